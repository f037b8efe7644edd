// System sounds and the shared audio session: the short feedback sounds the SDK plays and the
// output volume it checks first. This host plays nothing: the stand-ins record which sounds
// were asked for and keep the volume and the session's state that the host (or a test) sets.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "tessaryn/platform/error.h"

namespace tessaryn::platform {

using SystemSoundID = std::uint32_t;

// The identifier that makes the phone vibrate instead of sounding.
inline constexpr SystemSoundID kSystemSoundIDVibrate = 4095;

// Thread safety: every member may be called from any thread; no callbacks.
class SystemSounds {
 public:
  static SystemSounds& shared();

  // Fire and forget: returns at once and reports nothing.
  void play(SystemSoundID sound);

  // Every sound asked for, oldest first.
  std::vector<SystemSoundID> played() const;
  void reset();

 private:
  SystemSounds() = default;

  mutable std::mutex mutex_;
  std::vector<SystemSoundID> played_;
};

// Thread safety: every member may be called from any thread; no callbacks.
class AudioSession {
 public:
  static constexpr float kInitialOutputVolume = 0.5f;

  static AudioSession& shared();

  // Makes the session active or inactive; no value on success. Fails, changing nothing, with
  // the error given to failActivation() while one is set.
  std::optional<NSError> setActive(bool active);
  bool isActive() const;

  // 0.0 (silent) to 1.0, as the host's output is set.
  float outputVolume() const;
  // For the host or a test: values outside 0.0 to 1.0 are clamped; NaN changes nothing.
  void setOutputVolume(float volume);

  // Makes every later setActive() fail with `error` (no value: succeed again).
  void failActivation(std::optional<NSError> error);

  // The argument of every setActive() call, oldest first, whether it succeeded or not.
  std::vector<bool> activationRequests() const;

  // Inactive, the initial volume, activations succeed, nothing recorded.
  void reset();

 private:
  AudioSession() = default;

  mutable std::mutex mutex_;
  bool active_ = false;
  float volume_ = kInitialOutputVolume;
  std::optional<NSError> activationError_;
  std::vector<bool> requests_;
};

}  // namespace tessaryn::platform
