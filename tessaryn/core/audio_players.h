// Short audible feedback: one sound when a case has connected, one for every complete barcode
// scan, and a vibration instead of either while the output volume is at zero.
#pragma once

#include "tessaryn/platform/audio.h"

namespace tessaryn {

namespace detail {
// Queues the play of `sound` on the main queue (see TessarynSystmeAudioPlayer::playAudio).
void playSystemSoundOnMain(tessaryn::platform::SystemSoundID sound);
}  // namespace detail

// The shared behaviour of the players: each adopter holds a `soundID` and gets playAudio().
// Thread safety: playAudio() may be called from any thread; the sound is played on the main
// queue, one block per call, in the order of the calls.
template <class Player>
struct TessarynSystmeAudioPlayer {
  // Returns at once. On the main queue: activates the shared audio session (a failure is
  // ignored), then plays the vibration when the output volume is exactly zero and the
  // player's sound otherwise. Nothing is reported.
  void playAudio() const {
    detail::playSystemSoundOnMain(static_cast<const Player&>(*this).soundID);
  }
};

// Played by the post-connect step that announces a connection.
struct ConnectionAudioManager : TessarynSystmeAudioPlayer<ConnectionAudioManager> {
  static constexpr tessaryn::platform::SystemSoundID kDefaultSoundID = 1052;
  tessaryn::platform::SystemSoundID soundID = kDefaultSoundID;

  ConnectionAudioManager() = default;
  explicit ConnectionAudioManager(tessaryn::platform::SystemSoundID sound) : soundID(sound) {}
};

// Played when the scanner end cap has delivered a whole barcode.
struct BarcodeAudioManager : TessarynSystmeAudioPlayer<BarcodeAudioManager> {
  static constexpr tessaryn::platform::SystemSoundID kDefaultSoundID = 1054;
  tessaryn::platform::SystemSoundID soundID = kDefaultSoundID;

  BarcodeAudioManager() = default;
  explicit BarcodeAudioManager(tessaryn::platform::SystemSoundID sound) : soundID(sound) {}
};

// For the card reader; nothing plays it yet.
struct MPOSAudioManager : TessarynSystmeAudioPlayer<MPOSAudioManager> {
  static constexpr tessaryn::platform::SystemSoundID kDefaultSoundID = 1054;
  tessaryn::platform::SystemSoundID soundID = kDefaultSoundID;

  MPOSAudioManager() = default;
  explicit MPOSAudioManager(tessaryn::platform::SystemSoundID sound) : soundID(sound) {}
};

}  // namespace tessaryn
