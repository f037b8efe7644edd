/// @file
/// A location source driven by its owner instead of a receiver: fixes are handed to it one by
/// one, or played from a recorded track (NMEA "RMC" sentences, as receivers write them and
/// gpsfake replays them) on the platform clock. Like a receiver, it always knows where it is
/// (the last fix given); it reports fixes only while started. Tests and the example host app use
/// it where no gpsd runs.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "tessaryn/platform/location/location_source.h"
#include "tessaryn/platform/timer.h"
#include "tessaryn/platform/export.h"

namespace tessaryn::platform {

/// The fixes of the valid RMC sentences of an NMEA log, in order: coordinate, speed (knots
/// turned into metres per second), course and UTC time. Sentences of other kinds, sentences
/// marked void ('V'), lines whose checksum is wrong and lines that do not parse are skipped.
TESSARYN_EXPORT std::vector<CLLocation> parseNMEATrack(std::string_view text);

/// A location source whose fixes and failures its owner decides, for hosts and tests without
/// gpsd.
///
/// Thread safety: every member may be called from any thread; handlers are called outside the
/// source's lock, on the caller's thread (a played track: the main run loop's).
class TESSARYN_EXPORT ScriptedLocationSource final
    : public LocationSource,
      public std::enable_shared_from_this<ScriptedLocationSource> {
 public:
  /// A new source: stopped, not failing, with no fix and no track.
  static std::shared_ptr<ScriptedLocationSource> create();

  void setHandlers(Handlers handlers) override;
  void start() override;
  void stop() override;

  /// The host is now at `fix`, which becomes lastFix(); reported to the fix handler when
  /// started and not failing.
  void move(const CLLocation& fix);
  /// The source fails (reported once to the failure handler, while started) until resume();
  /// while failing no fix is reported. A second call while failing changes nothing.
  void fail(const NSError& error);
  /// Ends a failure: when started, the resumed handler is called, then the last fix, if any,
  /// is reported. Changes nothing when the source is not failing.
  void resume();

  /// Moves along `track`, one fix every `interval` seconds of the platform clock on the main run
  /// loop, the first one at once (on the main run loop's next turn); replaces a track still
  /// playing. The last fix stays.
  void play(std::vector<CLLocation> track, TimeInterval interval);
  /// Whether fixes of the track last played remain to be moved to.
  bool isPlaying() const;

  /// Whether the source is started (start() called and no stop() since).
  bool isStarted() const;
  /// How often it was started (each start() of a stopped source counts).
  std::size_t startCount() const;
  /// The last fix given by move() or a played track; none before the first.
  std::optional<CLLocation> lastFix() const;

 private:
  ScriptedLocationSource() = default;
  void playNext();

  mutable std::mutex mutex_;
  Handlers handlers_;
  bool started_ = false;
  bool failing_ = false;
  std::size_t startCount_ = 0;
  std::optional<CLLocation> lastFix_;
  std::vector<CLLocation> track_;
  std::size_t trackPosition_ = 0;
  std::shared_ptr<Timer> trackTimer_;
};

}  // namespace tessaryn::platform
