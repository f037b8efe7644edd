// The one play path of every player: a main-queue block that checks the volume first.
#include "tessaryn/core/audio_players.h"

#include "tessaryn/platform/dispatch.h"

namespace tessaryn::detail {

void playSystemSoundOnMain(tessaryn::platform::SystemSoundID sound) {
  tessaryn::platform::DispatchQueue::main().async([sound] {
    auto& session = tessaryn::platform::AudioSession::shared();
    // Played whether or not the session could be activated.
    (void)session.setActive(true);
    if (session.outputVolume() == 0.0f) {
      tessaryn::platform::SystemSounds::shared().play(tessaryn::platform::kSystemSoundIDVibrate);
    } else {
      tessaryn::platform::SystemSounds::shared().play(sound);
    }
  });
}

}  // namespace tessaryn::detail
