// The one play path of every player: a main-queue block that checks the volume first.
#include "tessaryn/lifecycle/audio_players.h"

#include "platform/dispatch.h"

namespace tessaryn::detail {

void playSystemSoundOnMain(platform::SystemSoundID sound) {
  platform::DispatchQueue::main().async([sound] {
    auto& session = platform::AudioSession::shared();
    // Played whether or not the session could be activated.
    (void)session.setActive(true);
    if (session.outputVolume() == 0.0f) {
      platform::SystemSounds::shared().play(platform::kSystemSoundIDVibrate);
    } else {
      platform::SystemSounds::shared().play(sound);
    }
  });
}

}  // namespace tessaryn::detail
