// Where the mail composer's Send puts mail on this host: a MIME message (.eml) in an outbox
// folder, <root>/Outbox under TESSARYN_HOME, one owner-only file per message, and a log line
// (NSLog) that says where. It is the composer's transport until another is installed.
//
// Thread safety: any thread.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/error.h"
#include "tessaryn/platform/ui/mail_composer.h"

namespace tessaryn::platform::ui {

inline constexpr std::string_view kMailErrorDomain = "MFMailComposeErrorDomain";

// The message as RFC 5322 / MIME text with CRLF line ends: multipart/mixed, the body as
// text/plain (or text/html) in UTF-8, each attachment in base64. The subject is written as
// RFC 2047 encoded words and file names as RFC 2231 parameters whenever they are not plain
// ASCII. A control character in the subject, a recipient, a file name or a type is refused
// (no value, `error` set): it could add header lines of its own.
std::optional<std::string> mimeMessage(const MailMessage& message, Date date,
                                                       const std::string& boundary,
                                                       NSError* error = nullptr);

class OutboxMailTransport final : public MailTransport {
 public:
  // The folder the messages go to; by default <root>/Outbox, looked up on each send.
  explicit OutboxMailTransport(std::optional<std::filesystem::path> folder = std::nullopt);
  static std::optional<std::filesystem::path> defaultFolder();

  std::optional<NSError> send(const MailMessage& message) override;
  // The file the last successful send wrote.
  std::optional<std::filesystem::path> lastMessagePath() const;

 private:
  std::optional<std::filesystem::path> folder_;
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> last_;
};

}  // namespace tessaryn::platform::ui
