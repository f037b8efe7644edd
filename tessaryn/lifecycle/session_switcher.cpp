// The shared session file and the hand-over rules. The file is opened once, owner-only and
// without following links, and every later write and watch concerns that one file. A new text
// is written over the old one before the file is cut to its length, so that a watcher never
// reads a momentarily empty file (which would tell it that nobody holds the session). The core
// app's claim and the holder's mark are open-file-description locks on two bytes of the file:
// they bind the handle, not the process (so that two switchers of one process are told apart
// too), another handle can look at them without taking them, and the kernel lets them go when
// the process ends however it ends, so that nobody is kept waiting by an app that was killed.
#include "tessaryn/lifecycle/session_switcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "tessaryn/platform/bundle.h"
#include "tessaryn/database/tessaryn_file_manager.h"
#include "tessaryn/lifecycle/connection_manager.h"
#include "tessaryn/lifecycle/lifecycle_seams.h"
#include "tessaryn/lifecycle/tessaryn_manager.h"
#include "tessaryn/lifecycle/tessaryn_manager_access.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/link/session_controller.h"

namespace tessaryn {

namespace {

// Bundle identifiers are at most 255 bytes and the two words shorter still; a larger file is
// not one of ours and reads as no data.
constexpr std::size_t kMaxFileText = 4096;

// The byte the app holding the session keeps a shared lock on.
constexpr off_t kHolderByte = 0;
// The byte the core app keeps an exclusive lock on while it runs.
constexpr off_t kCoreAppByte = 1;

struct flock lockRange(off_t byte, short type) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = byte;
  range.l_len = 1;
  return range;
}

// True while another handle on the file holds a lock on `byte`. A file system without these
// locks tells nothing: nobody counts as holding one, and the file alone decides.
bool anotherHandleLocks(int fd, off_t byte) {
  struct flock probe = lockRange(byte, F_WRLCK);
  if (::fcntl(fd, F_OFD_GETLK, &probe) != 0) return false;
  return probe.l_type != F_UNLCK;
}

// True while another app holds the session (it holds the holder's lock).
bool anotherAppHolds(int fd) {
  return anotherHandleLocks(fd, kHolderByte);
}

// True while a core app of the group runs on this home (it holds the core app's lock).
bool aCoreAppRuns(int fd) {
  return anotherHandleLocks(fd, kCoreAppByte);
}

bool isSignal(std::string_view text) {
  return text == TessarynSessionSwitcher::RequestToRelease ||
         text == TessarynSessionSwitcher::SessionReleased;
}

// The whole text behind `fd`, read from its start, or no value.
std::optional<std::string> readHandleText(int fd) {
  std::string contents;
  char buffer[1024];
  for (;;) {
    const ssize_t count =
        ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(contents.size()));
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (count == 0) return contents;
    contents.append(buffer, static_cast<std::size_t>(count));
    if (contents.size() > kMaxFileText) return std::nullopt;
  }
}

std::string errorText() {
  return std::strerror(errno);
}

// The whole text of the regular file at `path` (a link is not followed), or no value.
std::optional<std::string> readWholeText(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat status {};
  std::optional<std::string> text;
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) text = readHandleText(fd);
  ::close(fd);
  return text;
}

}  // namespace

TessarynSessionSwitcher& TessarynSessionSwitcher::shared() {
  // Never destroyed: its watch and handle last for the process.
  static auto* switcher = new std::shared_ptr<TessarynSessionSwitcher>(create({
      .configuration = [] { return TessarynManagerAccess::tessarynConfig(); },
      .bundleIdentifier = [] { return tessaryn::platform::Bundle::main().bundleIdentifier(); },
      .tessarynDirectory = []() -> std::optional<std::string> {
        // The folder is looked up only for an identifier that can name one.
        const auto config = TessarynManagerAccess::tessarynConfig();
        if (!config || !config->hasValidAppGroupIdentifier()) return std::nullopt;
        return TessarynFileManager::TessarynDirectory();
      },
      .scanForAccessory = [] { ConnectionManager::shared().scanForAccessory(); },
      .giveUpSession = [] { ConnectionManager::shared().giveUpSession(); },
      .stopPostConnectQueue = [] { LifecycleSeams::postConnect()->stopQueue(); },
  }));
  return **switcher;
}

std::shared_ptr<TessarynSessionSwitcher> TessarynSessionSwitcher::create(
    Dependencies dependencies) {
  auto switcher = std::make_shared<TessarynSessionSwitcher>(Private{}, std::move(dependencies));
  switcher->prepareMonitoring();
  return switcher;
}

TessarynSessionSwitcher::TessarynSessionSwitcher(Private, Dependencies dependencies)
    : dependencies_(std::move(dependencies)) {}

TessarynSessionSwitcher::~TessarynSessionSwitcher() {
  if (requestToReleaseTimer_) requestToReleaseTimer_->invalidate();
  if (coreAppLook_) coreAppLook_->invalidate();
  if (holderLook_) holderLook_->invalidate();
  fileMonitor_.reset();
  if (fileHandle_ >= 0) ::close(fileHandle_);
}

void TessarynSessionSwitcher::prepareMonitoring() {
  {
    std::lock_guard lock(mutex_);
    if (prepared_) return;
  }
  // Before the host's configuration is known there is no app group to look in; looking now
  // would settle the folders for good without it.
  const auto configuration = dependencies_.configuration ? dependencies_.configuration() : nullptr;
  if (!configuration) return;
  {
    std::lock_guard lock(mutex_);
    prepared_ = true;
  }
  const auto url = connectionMonitoringFile();
  if (!url) return;
  auto monitor = std::make_unique<FileMonitor>(*url, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->connectionFileChanged();
  });
  {
    std::lock_guard lock(mutex_);
    fileMonitor_ = std::move(monitor);
  }
  if (configuration->isCoreApp()) claimCoreApp();
}

void TessarynSessionSwitcher::claimCoreApp() {
  int handle = -1;
  {
    std::lock_guard lock(mutex_);
    handle = fileHandle_;
  }
  struct flock claim = lockRange(kCoreAppByte, F_WRLCK);
  if (handle < 0 || ::fcntl(handle, F_OFD_SETLK, &claim) == 0) return;
  if (errno != EAGAIN && errno != EACCES) {
    // A file system without locks: the core apps go on as the file alone lets them.
    print(PrintCategory::Error, "TS: Unable to lock the session file: " + errorText());
    return;
  }
  const auto configuration = dependencies_.configuration ? dependencies_.configuration() : nullptr;
  print(PrintCategory::Error | PrintCategory::PublicRelease,
        "TS: Another core app of app group " +
            (configuration ? configuration->appGroupIdentifier() : std::string()) +
            " runs on this home and holds the session: this app opens none, and stores no scan "
            "or sample, until that one has ended");
  auto timer = tessaryn::platform::Timer::scheduledTimer(
      kCoreAppLookInterval, true,
      [weak = weak_from_this()](tessaryn::platform::Timer&) {
        if (auto self = weak.lock()) self->lookForTheCoreAppsEnd();
      },
      tessaryn::platform::RunLoop::main());
  std::lock_guard lock(mutex_);
  coreAppLook_ = std::move(timer);
}

void TessarynSessionSwitcher::lookForTheCoreAppsEnd() {
  std::shared_ptr<tessaryn::platform::Timer> look;
  bool asked = false;
  {
    std::lock_guard lock(mutex_);
    struct flock claim = lockRange(kCoreAppByte, F_WRLCK);
    if (!coreAppLook_ || fileHandle_ < 0 || ::fcntl(fileHandle_, F_OFD_SETLK, &claim) != 0) {
      return;
    }
    look = std::exchange(coreAppLook_, nullptr);
    asked = static_cast<bool>(completionHandler_);
  }
  look->invalidate();
  print(PrintCategory::PublicRelease,
        "TS: The other core app of this app group has ended: this app asks for the session");
  if (asked) captureSessionControl();
}

std::optional<std::filesystem::path> TessarynSessionSwitcher::connectionMonitoringFile() {
  const auto folder =
      dependencies_.tessarynDirectory ? dependencies_.tessarynDirectory() : std::nullopt;
  if (!folder) {
    print(PrintCategory::Error,
          "TS: Unable to retrieve container directory, please verify applicationGroupIdentifier. "
          "We are trying nil");
    return std::nullopt;
  }
  const std::filesystem::path url =
      std::filesystem::path(*folder) / std::string(ConnectionMonitorFile);
  // Created owner-only when missing; a link standing in its place is refused, not followed.
  const int fd = ::open(url.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) {
    print(PrintCategory::Error, "TS: Unable to open " + url.string() + ": " + errorText());
    return url;
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    print(PrintCategory::Error, "TS: Unable to open " + url.string() + ": not a regular file");
    ::close(fd);
    return url;
  }
  std::lock_guard lock(mutex_);
  fileHandle_ = fd;
  return url;
}

void TessarynSessionSwitcher::requestForExternalAccessorySession(
    std::function<void()> completionHandler) {
  {
    std::lock_guard lock(mutex_);
    completionHandler_ = std::move(completionHandler);
  }
  prepareMonitoring();
  captureSessionControl();
}

void TessarynSessionSwitcher::captureSessionControl() {
  // Asked again once the other core app has ended, or once the app that took the session has
  // let it go or ended.
  if (waitsForAnotherCoreApp() || leavesTheSessionToAnotherApp()) return;
  const auto configuration = dependencies_.configuration ? dependencies_.configuration() : nullptr;
  const auto text = getConnectionFileData();
  const auto identifier =
      dependencies_.bundleIdentifier ? dependencies_.bundleIdentifier() : std::nullopt;
  if (configuration && configuration->isCoreApp() && text && identifier && !text->empty() &&
      *text != *identifier) {
    // Another app holds the session, or a request of ours is still pending: ask for it and
    // give the holder a moment to answer.
    auto timer = tessaryn::platform::Timer::scheduledTimer(
        kRequestToReleaseTimeout, false,
        [weak = weak_from_this()](tessaryn::platform::Timer&) {
          if (auto self = weak.lock()) self->requestToReleaseTimeout();
        },
        tessaryn::platform::RunLoop::main());
    std::shared_ptr<tessaryn::platform::Timer> previous;
    {
      std::lock_guard lock(mutex_);
      previous = std::exchange(requestToReleaseTimer_, std::move(timer));
    }
    if (previous) previous->invalidate();
    notifyRequestToRelease();
    if (dependencies_.stopPostConnectQueue) dependencies_.stopPostConnectQueue();
    return;
  }
  notifySessionCaptured();
}

void TessarynSessionSwitcher::requestToReleaseTimeout() {
  // The holder did not answer: release on its behalf; the change handler then takes over.
  notifySessionReleased();
}

void TessarynSessionSwitcher::leaveSessionControl() {
  const auto identifier =
      dependencies_.bundleIdentifier ? dependencies_.bundleIdentifier() : std::nullopt;
  std::lock_guard lock(mutex_);
  if (fileHandle_ < 0) return;
  holdTheHolderLockLocked(false);
  // Emptied, a file naming another app (or the core app's signal) would tell every app that
  // nobody holds the session, and they would take it from its holder. Unreadable text is no
  // data, and is emptied as before.
  const auto text = readHandleText(fileHandle_);
  if (text && (text->empty() || !identifier || *text != *identifier)) return;
  if (::ftruncate(fileHandle_, 0) != 0) {
    print(PrintCategory::Error, "TS: Unable to empty the session file: " + errorText());
  }
}

std::optional<std::string> TessarynSessionSwitcher::sessionTakenByAnotherApp() const {
  const auto identifier =
      dependencies_.bundleIdentifier ? dependencies_.bundleIdentifier() : std::nullopt;
  auto text = getConnectionFileData();
  if (!text || !identifier || text->empty() || *text == *identifier || isSignal(*text)) {
    return std::nullopt;
  }
  return text;
}

std::optional<std::string> TessarynSessionSwitcher::leaveTheSessionToItsTaker() {
  const auto configuration = dependencies_.configuration ? dependencies_.configuration() : nullptr;
  // The core app asks for the session back through the file instead.
  if (!configuration || configuration->isCoreApp()) return std::nullopt;
  const auto taker = sessionTakenByAnotherApp();
  if (!taker) return std::nullopt;
  startLeavingTheSession(
      "TS: " + *taker +
      ", another app of this app group, took the case's session: this app leaves it to that "
      "one, and takes it again once that one gives it up or ends");
  return taker;
}

bool TessarynSessionSwitcher::startLeavingTheSession(const std::string& why) {
  {
    std::lock_guard lock(mutex_);
    if (holderLook_) return false;
  }
  auto timer = tessaryn::platform::Timer::scheduledTimer(
      kHolderLookInterval, true,
      [weak = weak_from_this()](tessaryn::platform::Timer&) {
        if (auto self = weak.lock()) self->lookForTheHoldersEnd();
      },
      tessaryn::platform::RunLoop::main());
  {
    std::lock_guard lock(mutex_);
    holderLook_ = std::move(timer);
    holdTheHolderLockLocked(false);
  }
  print(PrintCategory::PublicRelease, why);
  return true;
}

bool TessarynSessionSwitcher::leavesTheSessionToAnotherApp() const {
  std::lock_guard lock(mutex_);
  return holderLook_ != nullptr;
}

bool TessarynSessionSwitcher::mayOpenASession() const {
  return !waitsForAnotherCoreApp() && !leavesTheSessionToAnotherApp() && !isWaitingForRelease();
}

void TessarynSessionSwitcher::lookForTheHoldersEnd() {
  bool coreAppRuns = false;
  {
    std::lock_guard lock(mutex_);
    if (!holderLook_ || fileHandle_ < 0 || anotherAppHolds(fileHandle_)) return;
    coreAppRuns = aCoreAppRuns(fileHandle_);
  }
  // A signal in the file while the core app runs is a hand-over to it under way: the core app
  // takes the session and its lock, and this app goes on leaving it. Left by a core app that
  // has ended since, it is no one's.
  const auto text = getConnectionFileData();
  if (text && isSignal(*text) && coreAppRuns) return;
  if (!stopLeavingTheSession()) return;
  print(PrintCategory::PublicRelease,
        "TS: The app this app left the case's session to has ended: this app takes it again");
  captureSessionControl();
}

bool TessarynSessionSwitcher::stopLeavingTheSession() {
  std::shared_ptr<tessaryn::platform::Timer> look;
  {
    std::lock_guard lock(mutex_);
    look = std::exchange(holderLook_, nullptr);
  }
  if (!look) return false;
  look->invalidate();
  return true;
}

void TessarynSessionSwitcher::holdTheHolderLockLocked(bool hold) {
  if (fileHandle_ < 0) return;
  struct flock range = lockRange(kHolderByte, hold ? F_RDLCK : F_UNLCK);
  if (::fcntl(fileHandle_, F_OFD_SETLK, &range) != 0 && hold) {
    // Without it, an app this one took the session from takes it back once it looks.
    print(PrintCategory::Error, "TS: Unable to lock the session file: " + errorText());
  }
}

void TessarynSessionSwitcher::notifySessionReleased() {
  writeText(SessionReleased);
}

void TessarynSessionSwitcher::notifyRequestToRelease() {
  writeText(RequestToRelease);
}

void TessarynSessionSwitcher::notifySessionCaptured() {
  const auto identifier =
      dependencies_.bundleIdentifier ? dependencies_.bundleIdentifier() : std::nullopt;
  std::function<void()> completion;
  {
    std::lock_guard lock(mutex_);
    if (fileHandle_ < 0 || !identifier) return;
    completion = completionHandler_;
  }
  // The mark goes before the name: an app that waits and finds the name without the mark takes
  // the holder for ended.
  {
    std::lock_guard lock(mutex_);
    holdTheHolderLockLocked(true);
  }
  if (!writeText(*identifier)) {
    std::lock_guard lock(mutex_);
    holdTheHolderLockLocked(false);
  }
  if (completion) completion();
}

bool TessarynSessionSwitcher::writeText(std::string_view text) {
  std::lock_guard lock(mutex_);
  if (fileHandle_ < 0) return false;
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t count = ::pwrite(fileHandle_, text.data() + written, text.size() - written,
                                   static_cast<off_t>(written));
    if (count < 0) {
      if (errno == EINTR) continue;
      print(PrintCategory::Error, "TS: Unable to write the session file: " + errorText());
      return false;
    }
    written += static_cast<std::size_t>(count);
  }
  if (::ftruncate(fileHandle_, static_cast<off_t>(text.size())) != 0) {
    print(PrintCategory::Error, "TS: Unable to write the session file: " + errorText());
    return false;
  }
  return true;
}

std::optional<std::string> TessarynSessionSwitcher::getConnectionFileData() const {
  std::filesystem::path url;
  {
    std::lock_guard lock(mutex_);
    if (!fileMonitor_) return std::nullopt;
    url = fileMonitor_->fileURL();
  }
  return readWholeText(url);
}

std::optional<std::filesystem::path> TessarynSessionSwitcher::connectionFileURL() const {
  std::lock_guard lock(mutex_);
  if (!fileMonitor_) return std::nullopt;
  return fileMonitor_->fileURL();
}

bool TessarynSessionSwitcher::isWaitingForRelease() const {
  std::lock_guard lock(mutex_);
  return requestToReleaseTimer_ && requestToReleaseTimer_->isValid();
}

bool TessarynSessionSwitcher::waitsForAnotherCoreApp() const {
  std::lock_guard lock(mutex_);
  return coreAppLook_ != nullptr;
}

void TessarynSessionSwitcher::connectionFileChanged() {
  const auto configuration = dependencies_.configuration ? dependencies_.configuration() : nullptr;
  // Before the host built the framework this app has asked for nothing: it neither takes nor
  // gives up the session; nor does a core app while another one runs.
  if (!configuration || waitsForAnotherCoreApp()) return;
  const auto text = getConnectionFileData();
  // Unreadable text is no data: the event is ignored.
  if (!text) return;
  // The whole text is compared: a bundle identifier that merely contains one of the words is
  // an identifier, not a signal.
  if (!configuration->isCoreApp()) {
    if (text->empty()) {
      stopLeavingTheSession();
      if (dependencies_.scanForAccessory) dependencies_.scanForAccessory();
      notifySessionCaptured();
    } else if (*text == RequestToRelease && !leavesTheSessionToAnotherApp()) {
      // An app that left the session to another one holds none: the holder answers. It waits
      // from now on, so that nothing the end of its connection sets off opens a session again
      // behind the core app's back.
      startLeavingTheSession(
          "TS: The core app of this app group asked for the case's session: this app gives it "
          "up, and takes it again once that one gives it up or ends");
      if (dependencies_.giveUpSession) dependencies_.giveUpSession();
      notifySessionReleased();
    }
    return;
  }
  if (*text == SessionReleased) {
    std::shared_ptr<tessaryn::platform::Timer> timer;
    {
      std::lock_guard lock(mutex_);
      timer = std::exchange(requestToReleaseTimer_, nullptr);
    }
    if (timer) timer->invalidate();
    if (dependencies_.scanForAccessory) dependencies_.scanForAccessory();
    notifySessionCaptured();
  }
}

}  // namespace tessaryn
