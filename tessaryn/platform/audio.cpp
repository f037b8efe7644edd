// The sound stand-ins: lists of what was asked, a volume and an activation switch.
#include "tessaryn/platform/audio.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tessaryn::platform {

// Two independent singletons, each guarding its own records with its own mutex: one appends the
// sounds asked for, the other keeps an activation flag, a volume and an optional error that
// decides whether activation succeeds. Getters return copies taken under the lock.
SystemSounds& SystemSounds::shared() {
  static auto* sounds = new SystemSounds;
  return *sounds;
}

void SystemSounds::play(SystemSoundID sound) {
  std::lock_guard lock(mutex_);
  played_.push_back(sound);
}

std::vector<SystemSoundID> SystemSounds::played() const {
  std::lock_guard lock(mutex_);
  return played_;
}

void SystemSounds::reset() {
  std::lock_guard lock(mutex_);
  played_.clear();
}

AudioSession& AudioSession::shared() {
  static auto* session = new AudioSession;
  return *session;
}

std::optional<NSError> AudioSession::setActive(bool active) {
  std::lock_guard lock(mutex_);
  // Recorded before the error check, so failed requests are listed as well.
  requests_.push_back(active);
  // The error is returned without being cleared, and deactivation fails on it just as activation
  // does.
  if (activationError_) return activationError_;
  active_ = active;
  return std::nullopt;
}

bool AudioSession::isActive() const {
  std::lock_guard lock(mutex_);
  return active_;
}

float AudioSession::outputVolume() const {
  std::lock_guard lock(mutex_);
  return volume_;
}

void AudioSession::setOutputVolume(float volume) {
  // Tested first because std::clamp would pass NaN through. Other values are limited: 1.7 becomes
  // 1.0 and -0.2 becomes 0.0.
  if (std::isnan(volume)) return;
  std::lock_guard lock(mutex_);
  volume_ = std::clamp(volume, 0.0f, 1.0f);
}

void AudioSession::failActivation(std::optional<NSError> error) {
  std::lock_guard lock(mutex_);
  activationError_ = std::move(error);
}

std::vector<bool> AudioSession::activationRequests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void AudioSession::reset() {
  std::lock_guard lock(mutex_);
  active_ = false;
  volume_ = kInitialOutputVolume;
  activationError_.reset();
  requests_.clear();
}

}  // namespace tessaryn::platform
