// The mail composer: a screen that shows an e-mail the app prepared (subject, recipients, body,
// attachments) with Send and Cancel. Sending goes through the installed transport, at first the
// outbox (mail_outbox.h: a .eml file under TESSARYN_HOME); with the transport removed the device
// "cannot send mail" (canSendMail() is false), as a phone without a mail account.
//
// Thread safety: main thread only, except installTransport() and canSendMail(), any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessaryn/platform/error.h"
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
  void setToRecipients(std::vector<std::string> recipients) { message_.toRecipients = std::move(recipients); }
  void setMessageBody(std::string body, bool isHTML);
  void addAttachmentData(std::string data, std::string mimeType, std::string fileName);
  const MailMessage& message() const { return message_; }
  void setMailComposeDelegate(std::weak_ptr<MailComposeDelegate> delegate) { delegate_ = std::move(delegate); }

  // What the two buttons do: the delegate hears the result; the composer does not dismiss itself.
  void send();
  void cancel();

  void loadView() override;

 private:
  void finish(MailComposeResult result, const std::optional<NSError>& error);
  MailMessage message_;
  std::weak_ptr<MailComposeDelegate> delegate_;
};

}  // namespace tessaryn::platform::ui
