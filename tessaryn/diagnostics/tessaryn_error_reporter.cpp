// The defect report: the consent to attach, the body, the sanitised store and the composer.
#include "tessaryn/diagnostics/tessaryn_error_reporter.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "tessaryn/diagnostics/tessaryn_logger.h"
#include "tessaryn/link/decimal_text.h"
#include "tessaryn/link/foundation_extensions.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/platform/bundle.h"
#include "tessaryn/platform/device.h"
#include "tessaryn/platform/dispatch.h"
#include "tessaryn/platform/files.h"
#include "tessaryn/core/top_view_controller.h"
#include "tessaryn/webservice/keychain_wrapper.h"

namespace tessaryn {

namespace fs = std::filesystem;
namespace ui = tessaryn::platform::ui;

namespace {

// Stands in for a missing bundle value, so the device block keeps its full set of lines.
constexpr std::string_view kNotFound = "Sorry! Not found.";

// The extension alone decides whether a file counts as a store, and with it the sanitised copy,
// the MIME type and the wording of body and alert. The match is exact: "store.sqlite" passes,
// "store.sqlite-wal" and "store.SQLITE" do not, nor does an absent path.
bool isDatabaseFile(const std::optional<fs::path>& path) {
  return path && path->extension() == ".sqlite";
}

std::string bundleValue(std::string_view key) {
  return tessaryn::platform::Bundle::main().infoValue(key).value_or(std::string(kNotFound));
}

// The file's bytes as they may leave the device: a log as it stands, a store as a copy without
// its secrets. No value when the file cannot be read.
std::optional<std::string> attachmentData(const fs::path& path) {
  std::error_code error;
  if (!isDatabaseFile(path)) return tessaryn::platform::readFile(path, error);
  const auto folder = TessarynCoreDataHelper::databaseCopiesDirectory();
  // createOwnerOnlyDirectory returns an error, so a true result here means failure.
  if (!folder || tessaryn::platform::createOwnerOnlyDirectory(*folder)) return std::nullopt;
  // The process id keeps two processes that share the caches folder off each other's copy: process
  // 4321 writes "attachment-4321.sqlite".
  const auto copy = *folder / ("attachment-" + std::to_string(::getpid()) + ".sqlite");
  // A value from copyDatabase is the failure; the report then goes on without the file.
  if (const auto failure = TessarynCoreDataHelper::copyDatabase(path, copy)) {
    print(PrintCategory::Error, "Copy error : " + failure->localizedDescription);
    return std::nullopt;
  }
  auto data = tessaryn::platform::readFile(copy, error);
  // Removed whether or not the read succeeded, since the bytes are already in memory. The call
  // overwrites the read's error code, which is not needed: `data` itself tells success.
  fs::remove(copy, error);
  return data;
}

}  // namespace

// The pointer is held on the heap and never freed, so the reporter outlives static destruction at
// exit. Ownership by a shared_ptr is also what makes weak_from_this() work in sendLogs and
// compose.
std::shared_ptr<TessarynErrorReporter> TessarynErrorReporter::shared() {
  static const auto* instance =
      new std::shared_ptr<TessarynErrorReporter>(std::make_shared<TessarynErrorReporter>());
  return *instance;
}

// The log's path is looked up when the block runs on the main queue, not at the call, so a
// recording stopped in between yields no path and the composer opens without a file.
void TessarynErrorReporter::sendConsoleLogs(std::optional<std::string> subject) {
  tessaryn::platform::DispatchQueue::main().async([subject = std::move(subject)] {
    shared()->sendLogs(TessarynLogger::URLForLogFile(), subject);
  });
}

// Passing nullopt explicitly selects the private two-argument overload; with the path alone this
// function would queue itself again.
void TessarynErrorReporter::sendLogs(std::optional<fs::path> path) {
  tessaryn::platform::DispatchQueue::main().async(
      [path = std::move(path)] { shared()->sendLogs(path, std::nullopt); });
}

// Nothing marks the path as a store here; only its ".sqlite" extension leads attachmentData to the
// sanitised copy.
void TessarynErrorReporter::sendDBFile(std::optional<fs::path> path) {
  sendLogs(std::move(path));
}

std::string TessarynErrorReporter::deviceInfo() {
  const auto& device = tessaryn::platform::Device::current();
  return "    App name                :: " + bundleValue("CFBundleName") +
         "\n    App Version             ::  " +
         bundleValue(tessaryn::platform::kBundleShortVersionStringKey) +
         "\n    Build no                ::  " + bundleValue(tessaryn::platform::kBundleVersionKey) +
         "\n    Model                   ::  " + device.model() +
         "\n    Model details           ::  " + modelName() +
         "\n    System Version          ::  " + device.systemVersion() +
         "\n    Framework version       ::  " + decimalText(TessarynVersionNumber);
}

std::string TessarynErrorReporter::body(bool databaseFile) {
  // The placeholder must appear here letter for letter, because compose hands the same constant to
  // setBodyPlaceholder.
  return std::string("Hey!\nPlease find attached attached ") +
         (databaseFile ? "database file" : "log file") +
         ". \n\n" + std::string(kCommentPlaceholder) + "\n" +
         "\n\n ----- Do not write below this line -----\n" + deviceInfo();
}

void TessarynErrorReporter::sendLogs(std::optional<fs::path> attachment,
                                     std::optional<std::string> subject) {
  const auto presenter = topViewController();
  if (!presenter) {
    print(PrintCategory::Error, "RootViewController not found can not present email composer!");
    return;
  }
  // Checked before the consent question, so the user is not asked about a file that could not be
  // mailed anyway.
  if (!ui::MailComposeViewController::canSendMail()) {
    auto alert = std::make_shared<ui::AlertController>(
        "Email not configured.", "Please setup email.", ui::AlertStyle::alert);
    alert->addAction(std::make_shared<ui::AlertAction>("OK", ui::AlertActionStyle::cancel));
    presenter->present(alert, true);
    return;
  }
  std::error_code error;
  // With no path, a missing file or a folder there is nothing to consent to, so the composer opens
  // directly with attach false. The error_code overload keeps a failed lookup from throwing.
  if (!attachment || !fs::is_regular_file(*attachment, error)) {
    compose(presenter, attachment, false, subject);
    return;
  }
  // The file leaves the device only with the user's consent.
  const auto name = attachment->filename().string();
  auto confirm = std::make_shared<ui::AlertController>(
      std::string(kConfirmTitle),
      "The e-mail will carry " + name +
          (isDatabaseFile(attachment) ? " (the database, without its credentials)" : "") +
          ". It can hold details of this device and its use; send it only to people you trust.",
      ui::AlertStyle::alert);
  // The handlers hold weak references, so an open alert keeps neither the reporter nor the
  // presenter alive; if either is gone by the time of the tap, nothing happens.
  std::weak_ptr<TessarynErrorReporter> weakSelf = weak_from_this();
  std::weak_ptr<ui::ViewController> weakPresenter = presenter;
  // Builds one handler per answer: choose(true) and choose(false) differ only in the flag passed
  // on to compose.
  const auto choose = [weakSelf, weakPresenter, attachment, subject](bool attach) {
    return [weakSelf, weakPresenter, attachment, subject, attach](ui::AlertAction&) {
      auto self = weakSelf.lock();
      auto on = weakPresenter.lock();
      if (self && on) self->compose(on, attachment, attach, subject);
    };
  };
  confirm->addAction(std::make_shared<ui::AlertAction>("Attach", ui::AlertActionStyle::defaultStyle,
                                                       choose(true)));
  confirm->addAction(std::make_shared<ui::AlertAction>(
      "Without attachment", ui::AlertActionStyle::defaultStyle, choose(false)));
  // Has no handler, so cancelling ends the report without a composer.
  confirm->addAction(std::make_shared<ui::AlertAction>("Cancel", ui::AlertActionStyle::cancel));
  presenter->present(confirm, true);
}

void TessarynErrorReporter::compose(const std::shared_ptr<ui::ViewController>& presenter,
                                    const std::optional<fs::path>& attachment, bool attach,
                                    const std::optional<std::string>& subject) {
  auto text = body(isDatabaseFile(attachment));
  auto composer = std::make_shared<ui::MailComposeViewController>();
  composer->setMailComposeDelegate(weak_from_this());
  composer->setSubject(subject.value_or(std::string(kDefaultSubject)));
  // Stays false when the user declined, when there is no path and when attachmentData failed; the
  // mail is composed in all three cases.
  bool added = false;
  if (attach && attachment) {
    if (auto data = attachmentData(*attachment)) {
      // The attachment carries the original file name, not that of the temporary copy.
      composer->addAttachmentData(
          std::move(*data), isDatabaseFile(attachment) ? "application/vnd.sqlite3" : "text/plain",
          attachment->filename().string());
      added = true;
    }
  }
  // A flag that was never stored counts as off. Declined with the flag on gives no advice; a
  // failed read with no flag stored gives it. Once a file is added the keychain is not read.
  if (!added && !KeychainWrapper::getBool(KeychainWrapper::Keys::recordLogs).value_or(false)) {
    text += kRecordLogsAdvice;
  }
  // Moves the text away, so the advice has to be appended before this.
  composer->setMessageBody(std::move(text), false);
  // The person's comment goes where the body asks for it; no recipient is set, they type it.
  composer->setBodyPlaceholder(std::string(kCommentPlaceholder));
  presenter->present(composer, true);
  // Comes after present, because the move leaves the local pointer empty.
  mailComposer_ = std::move(composer);
}

void TessarynErrorReporter::mailComposeControllerDidFinish(
    ui::MailComposeViewController&, ui::MailComposeResult,
    const std::optional<tessaryn::platform::NSError>&) {
  // Null until a first composer has been presented.
  if (mailComposer_) mailComposer_->dismiss(true);
}

}  // namespace tessaryn
