// The hand-over of the case's one accessory session between the apps of one app group. The
// apps share a small text file in the group's container: the holder writes its bundle
// identifier into it, and the apps signal each other with two fixed words. Every app watches
// the file; the core app may demand the session, any other app takes it when the file is
// empty and gives it up when the core app asks. An app that gave the session up, or whose
// session another app took, waits until the file empties or the app holding it has ended,
// however it ended. One core app of the group holds a lock on one byte of the file for as long
// as it runs: a second one started on the same home waits, taking no session, until the first
// has ended, and an app that waits tells from it whether a hand-over to the core app is still
// under way. The app holding the session holds a shared lock on another byte, which tells an app
// that waits whether that one still runs.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/timer.h"
#include "tessaryn/lifecycle/file_monitor.h"
#include "tessaryn/core/tessaryn_config.h"

namespace tessaryn {

// Thread safety: call on the main thread. The completion, the scans, the session close and the
// file-change handling run on the main queue, never while a lock of the switcher is held;
// getConnectionFileData() and connectionFileURL() may be called from any thread.
class TessarynSessionSwitcher : public std::enable_shared_from_this<TessarynSessionSwitcher> {
 public:
  static constexpr std::string_view ConnectionMonitorFile = "TessarynConnection.ez";
  static constexpr std::string_view RequestToRelease = "RequestToRelease";
  static constexpr std::string_view SessionReleased = "SessionReleased";
  // How long the core app waits for the holder to release the session.
  static constexpr tessaryn::platform::TimeInterval kRequestToReleaseTimeout = 0.25;
  // How often a core app that waits for another one looks whether that one has ended.
  static constexpr tessaryn::platform::TimeInterval kCoreAppLookInterval = 0.5;
  // How often an app that left the session to another app looks whether that one has ended.
  static constexpr tessaryn::platform::TimeInterval kHolderLookInterval = 0.5;

  // What the switcher needs of its neighbours; shared() wires the framework's own.
  struct Dependencies {
    // The host's configuration; null before the host built the framework.
    std::function<std::shared_ptr<const TessarynConfig>()> configuration;
    // This app's bundle identifier, which names it in the file.
    std::function<std::optional<std::string>()> bundleIdentifier;
    // The framework's folder in the app-group container, which holds the file.
    std::function<std::optional<std::string>()> tessarynDirectory;
    // Looks for the case among the connected accessories.
    std::function<void()> scanForAccessory;
    // Ends this app's connection to the case because another app of the group asked for the
    // session: its session closed, told the host as a disconnection.
    std::function<void()> giveUpSession;
    // Stops the post-connect steps of this app.
    std::function<void()> stopPostConnectQueue;
  };

  // The switcher of the process, made on first use and never destroyed.
  static TessarynSessionSwitcher& shared();
  // A switcher of its own. It prepares and watches the file at once when a configuration is
  // stored, otherwise at the first session request.
  static std::shared_ptr<TessarynSessionSwitcher> create(Dependencies dependencies);

  // Stores `completionHandler` (replacing any earlier one) and asks for the session. The
  // completion runs each time this app takes the session: at once inside this call, or later
  // from the file-change handling.
  void requestForExternalAccessorySession(std::function<void()> completionHandler);

  // This app no longer holds the session: empties the file while it names this app (or is
  // empty). A file naming another app, or carrying a signal, is left as it is: emptied, it would
  // tell every app that nobody holds the session.
  void leaveSessionControl();

  // The app of the group the file names as the session's holder, when that is another app
  // than this one (no value for an empty file, a signal, or this app's identifier).
  std::optional<std::string> sessionTakenByAnotherApp() const;
  // Called when this app's session ended without this app closing it. When the file names
  // another app of the group (that app took the session, and the case ended this app's for it)
  // and this is not the core app, this app leaves the session to it: it says so once, opens no
  // session until the file empties or that app has ended, and the taker's identifier is
  // returned. Otherwise (the link dropped for another reason, or the core app, which asks for
  // the session back instead) no value, and nothing changes.
  std::optional<std::string> leaveTheSessionToItsTaker();
  // True while this app leaves the session to another app: one that took it, or the core app
  // this app gave it up to.
  bool leavesTheSessionToAnotherApp() const;
  // False while this app may open no session with the case: it waits for another core app to
  // end, leaves the session to another app, or (the core app) waits for the holder's answer.
  bool mayOpenASession() const;

  // The file's whole text; no value when there is no watch on it or it cannot be read.
  std::optional<std::string> getConnectionFileData() const;
  // The file's path once it has been prepared.
  std::optional<std::filesystem::path> connectionFileURL() const;
  // True while the core app waits for the holder's answer.
  bool isWaitingForRelease() const;
  // True while this core app waits for another core app of the group to end: it may hold no
  // session meanwhile.
  bool waitsForAnotherCoreApp() const;

  // Runs on the main queue for every change of the file, this app's own writes included (the
  // watch calls it). Takes or gives up the session as the file's whole text asks.
  void connectionFileChanged();

  // Use shared() or create().
  struct Private {};
  TessarynSessionSwitcher(Private, Dependencies dependencies);
  ~TessarynSessionSwitcher();
  TessarynSessionSwitcher(const TessarynSessionSwitcher&) = delete;
  TessarynSessionSwitcher& operator=(const TessarynSessionSwitcher&) = delete;

 private:
  // Prepares the file and its watch once a configuration is stored; later calls do nothing.
  void prepareMonitoring();
  std::optional<std::filesystem::path> connectionMonitoringFile();
  void captureSessionControl();
  // A core app takes the file's lock; without it, it says so once and looks again every
  // kCoreAppLookInterval, asking for the session once it has the lock.
  void claimCoreApp();
  void lookForTheCoreAppsEnd();
  // Starts leaving the session to another app (said in `why`, once); false when it already did.
  bool startLeavingTheSession(const std::string& why);
  // While this app leaves the session to another one: takes it again once no app holds the
  // holder's lock (the taker has ended without emptying the file), unless a hand-over to a
  // core app that still runs is under way.
  void lookForTheHoldersEnd();
  // Stops leaving the session to another app; true when it did.
  bool stopLeavingTheSession();
  // The holder's shared lock on its byte of the file, taken or let go through this app's
  // handle; mutex_ held.
  void holdTheHolderLockLocked(bool hold);
  void requestToReleaseTimeout();
  void notifySessionReleased();
  void notifyRequestToRelease();
  void notifySessionCaptured();
  // Replaces the file's text through the handle; false (logged) when it could not.
  bool writeText(std::string_view text);

  const Dependencies dependencies_;

  mutable std::mutex mutex_;
  bool prepared_ = false;
  std::unique_ptr<FileMonitor> fileMonitor_;
  int fileHandle_ = -1;
  std::function<void()> completionHandler_;
  std::shared_ptr<tessaryn::platform::Timer> requestToReleaseTimer_;
  // Set while another core app holds the file's lock.
  std::shared_ptr<tessaryn::platform::Timer> coreAppLook_;
  // Set while this app leaves the session to another app.
  std::shared_ptr<tessaryn::platform::Timer> holderLook_;
};

}  // namespace tessaryn
