// The defect report: an e-mail in the mail composer with a fixed body that asks for the user's
// comment, a block of device and version information, and the log file or a copy of the store
// attached. The user addresses and sends it; the framework sets no recipient. Before a file is
// attached the user is asked ("Attach file?"): a log or the database leaves the device only
// with their consent. A store is attached as a sanitised copy (tessaryn_logger.h), never as the
// live file with its credentials.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tessaryn/platform/ui/mail_composer.h"

namespace tessaryn {

// The framework's version number as the diagnostics show it.
inline constexpr double TessarynVersionNumber = 1.2;

// Thread safety: the three static entry points may be called from any thread; they return at
// once and do their work later on the main queue. Everything else is main thread only.
class TessarynErrorReporter final : public tessaryn::platform::ui::MailComposeDelegate,
                                    public std::enable_shared_from_this<TessarynErrorReporter> {
 public:
  static constexpr std::string_view kDefaultSubject = "Tessaryn debugger!";
  // The line of the body the person replaces with their comment.
  static constexpr std::string_view kCommentPlaceholder = "<Please enter your comment here>";
  static constexpr std::string_view kConfirmTitle = "Attach file?";

  static std::shared_ptr<TessarynErrorReporter> shared();

  // Attaches the log file being recorded (TessarynLogger::URLForLogFile()).
  static void sendConsoleLogs(std::optional<std::string> subject = std::nullopt);
  // Attaches the given log file.
  static void sendLogs(std::optional<std::filesystem::path> path);
  // Attaches a sanitised copy of the given store file (.sqlite) under the store's file name.
  static void sendDBFile(std::optional<std::filesystem::path> path);

  // The seven lines of device and version information below the separator.
  static std::string deviceInfo();
  // The body before the advice: the opening with the file kind, the prompt, the separator and
  // deviceInfo().
  static std::string body(bool databaseFile);
  // Appended when nothing is attached and the record-logs flag is not on.
  static constexpr std::string_view kRecordLogsAdvice =
      "\n\nUnable to add logs. It is recommended to turn ON 'Record logs' before reporting defect. "
      "It will help us to diagnose the defect.\nOpen debug options -> Turn ON 'Record logs'";

  // The composer last presented; kept until the next report replaces it.
  std::shared_ptr<tessaryn::platform::ui::MailComposeViewController> mailComposer() const {
    return mailComposer_;
  }

  // Dismisses the stored composer, whatever the result.
  void mailComposeControllerDidFinish(
      tessaryn::platform::ui::MailComposeViewController& controller,
      tessaryn::platform::ui::MailComposeResult result,
      const std::optional<tessaryn::platform::NSError>& error) override;

 private:
  void sendLogs(std::optional<std::filesystem::path> attachment,
                std::optional<std::string> subject);
  void compose(const std::shared_ptr<tessaryn::platform::ui::ViewController>& presenter,
               const std::optional<std::filesystem::path>& attachment, bool attach,
               const std::optional<std::string>& subject);

  std::shared_ptr<tessaryn::platform::ui::MailComposeViewController> mailComposer_;
};

}  // namespace tessaryn
