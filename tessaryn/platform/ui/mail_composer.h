// The mail composer: a screen that shows an e-mail the app prepared (subject, recipients, body,
// attachments) with Send and Cancel. The person types the recipients (a "To" field, addresses
// separated by commas) and edits the body; Send refuses a message without a recipient or with
// something that is not an address, saying why, and keeps the composer open. Sending goes
// through the installed transport, at first the
// outbox (mail_outbox.h: a .eml file under TESSARYN_HOME); with the transport removed the device
// "cannot send mail" (canSendMail() is false), as a phone without a mail account.
//
// Thread safety: main thread only, except installTransport() and canSendMail(), any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessaryn/platform/error.h"
#include "tessaryn/platform/ui/controls.h"
#include "tessaryn/platform/ui/view_controller.h"

namespace tessaryn::platform::ui {

struct MailAttachment {
  std::string data;
  std::string mimeType;
  std::string fileName;
};

struct MailMessage {
  std::string subject;
  std::vector<std::string> toRecipients;
  std::string body;
  bool isHTML = false;
  std::vector<MailAttachment> attachments;
};

// Where sent mail goes. Called on the main thread; an error is the send's failure.
class MailTransport {
 public:
  virtual ~MailTransport() = default;
  virtual std::optional<NSError> send(const MailMessage& message) = 0;
};

enum class MailComposeResult { cancelled = 0, saved = 1, sent = 2, failed = 3 };

class MailComposeViewController;

// The addresses in a "To" field: split at commas and semicolons, blanks around them dropped.
std::vector<std::string> splitRecipients(std::string_view text);
// A plain address: one "@" with text on both sides and a dot-separated domain, printable ASCII
// without blanks, quotes, brackets or separators.
bool isMailAddress(std::string_view address);

class MailComposeDelegate {
 public:
  virtual ~MailComposeDelegate() = default;
  virtual void mailComposeControllerDidFinish(MailComposeViewController& controller,
                                              MailComposeResult result,
                                              const std::optional<NSError>& error) = 0;
};

class MailComposeViewController : public ViewController {
 public:
  static bool canSendMail();
  // Null removes the transport. Gives the one installed before.
  static std::shared_ptr<MailTransport> installTransport(std::shared_ptr<MailTransport> transport);

  void setSubject(std::string subject) { message_.subject = std::move(subject); }
  void setToRecipients(std::vector<std::string> recipients);
  void setMessageBody(std::string body, bool isHTML);
  // Text of the body the person is asked to replace (a "<Please enter ...>" line): typing into
  // the body replaces it first. Ignored when the body does not hold it.
  void setBodyPlaceholder(std::string placeholder);
  void addAttachmentData(std::string data, std::string mimeType, std::string fileName);
  // The message as it stands, with what the person typed.
  const MailMessage& message() const;
  void setMailComposeDelegate(std::weak_ptr<MailComposeDelegate> delegate) { delegate_ = std::move(delegate); }

  // What the two buttons do: the delegate hears the result; the composer does not dismiss itself.
  // Send without a valid recipient shows why and reports nothing.
  void send();
  void cancel();

  void loadView() override;
  const std::shared_ptr<TextField>& toField() const { return toField_; }
  const std::shared_ptr<TextView>& bodyView() const { return bodyView_; }

 private:
  void finish(MailComposeResult result, const std::optional<NSError>& error);
  void selectPlaceholder();
  // What the person typed, into the message.
  void takeEdits() const;
  mutable MailMessage message_;
  std::string bodyPlaceholder_;
  std::shared_ptr<TextField> toField_;
  std::shared_ptr<TextView> bodyView_;
  std::weak_ptr<MailComposeDelegate> delegate_;
};

}  // namespace tessaryn::platform::ui
