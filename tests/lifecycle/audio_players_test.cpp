// The connection and scan sounds: played later on the main queue, the vibration in their place
// at zero volume, and played even when the audio session cannot be activated.
#include "tessaryn/core/audio_players.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/main_loop_fixture.h"

namespace {

using tessaryn::platform::AudioSession;
using tessaryn::platform::SystemSoundID;
using tessaryn::platform::SystemSounds;

class AudioPlayersTest : public test_support::MainLoopFixture {
 protected:
  void SetUp() override {
    MainLoopFixture::SetUp();
    SystemSounds::shared().reset();
    AudioSession::shared().reset();
  }
  void TearDown() override {
    MainLoopFixture::TearDown();
    SystemSounds::shared().reset();
    AudioSession::shared().reset();
  }
};

TEST_F(AudioPlayersTest, EachPlayerPlaysItsSoundOnMainAfterTheCall) {
  AudioSession::shared().setOutputVolume(0.4f);
  runOnMain([] {
    tessaryn::ConnectionAudioManager().playAudio();
    // Returns at once; the sound comes on a later turn of the main queue.
    EXPECT_TRUE(SystemSounds::shared().played().empty());
  });
  tessaryn::BarcodeAudioManager().playAudio();
  tessaryn::BarcodeAudioManager().playAudio();
  tessaryn::MPOSAudioManager().playAudio();
  tessaryn::ConnectionAudioManager(1304).playAudio();
  drainMain();
  EXPECT_EQ(SystemSounds::shared().played(),
            (std::vector<SystemSoundID>{1052, 1054, 1054, 1054, 1304}));
  EXPECT_TRUE(AudioSession::shared().isActive());
}

TEST_F(AudioPlayersTest, AtZeroVolumeThePhoneVibratesInstead) {
  AudioSession::shared().setOutputVolume(0.0f);
  tessaryn::ConnectionAudioManager().playAudio();
  tessaryn::BarcodeAudioManager().playAudio();
  drainMain();
  EXPECT_EQ(SystemSounds::shared().played(),
            (std::vector<SystemSoundID>{tessaryn::platform::kSystemSoundIDVibrate,
                                        tessaryn::platform::kSystemSoundIDVibrate}));
}

TEST_F(AudioPlayersTest, AFailedActivationStillPlays) {
  AudioSession::shared().failActivation(tessaryn::platform::NSError{"audio", 1, "busy"});
  tessaryn::ConnectionAudioManager().playAudio();
  drainMain();
  EXPECT_EQ(SystemSounds::shared().played(), (std::vector<SystemSoundID>{1052}));
  EXPECT_EQ(AudioSession::shared().activationRequests(), (std::vector<bool>{true}));
}

}  // namespace
