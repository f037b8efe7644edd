// The simulated appliance board: masks decide which lines a request changes, input lines keep
// their level, and the button notifications carry the board's state.
#include "tools/case_sim/appliance_board.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace case_sim {
namespace {

using ::testing::ElementsAre;

TEST(ApplianceBoard, MasksSelectTheLinesARequestChanges) {
  ApplianceBoard board;
  // Three mask bytes are followed by three state bytes. Every line of the first byte is requested
  // high, but bits 3 and 7 are left out: 0xFF without 0x88 is 0x77.
  setBoardOutputStates(board, Bytes{0xFF, 0, 0, 0xFF, 0, 0});  // lines 3 and 7 are inputs
  EXPECT_EQ(board.outputStates[0], 0x77);
  setBoardOutputStates(board, Bytes{0x07, 0, 0, 0x00, 0, 0});
  EXPECT_EQ(board.outputStates[0], 0x70);

  Bytes pwm(23, 0x80);
  pwm[0] = 0x70;
  pwm[1] = pwm[2] = 0;
  setBoardPWM(board, pwm);
  EXPECT_THAT(boardPWM(board),
              ElementsAre(0, 0, 0, 0, 0x80, 0x80, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));

  setBoardActionLeds(board, Bytes{1, 1, 2, 2, 2, 2});
  // A 2 leaves an LED as it is, 0 turns it off and 1 turns it on, so the first LED keeps its 1.
  setBoardActionLeds(board, Bytes{2, 0, 2, 2, 2, 2});
  EXPECT_THAT(board.actionLeds, ElementsAre(1, 0, 0, 0, 0, 0));
}

TEST(ApplianceBoard, FlashPatternsPerLine) {
  ApplianceBoard board;
  setBoardFlashPattern(board, Bytes{4, 10, 5, 3, 2, 2, 1});
  setBoardFlashPattern(board, Bytes{200, 1, 1, 1, 1, 1, 1});  // no such line: ignored
  EXPECT_THAT(boardFlashPattern(board, Bytes{4}), ElementsAre(4, 10, 5, 3, 2, 2, 1));
  // Reading an unknown line still echoes its number, with zeros for the pattern.
  EXPECT_THAT(boardFlashPattern(board, Bytes{200}), ElementsAre(200, 0, 0, 0, 0, 0, 0));
}

TEST(ApplianceBoard, ButtonNotificationsCarryTheBoardsState) {
  ApplianceBoard board;
  setBoardOutputStates(board, Bytes{0x07, 0, 0, 0x07, 0, 0});
  setEAButton(board, 3, true);
  EXPECT_THAT(boardGPIOStates(board), ElementsAre(0x0F, 0, 0, 0x77, 0, 0, 0xFF, 0xFF, 0x0F));
  setEAButton(board, 3, false);
  setEAButton(board, 7, true);
  EXPECT_EQ(boardGPIOStates(board)[0], 0x87);

  board.actionButtonsDown = {true, false};
  // The status is inverted: a pressed button reads 0 and a released one 1.
  EXPECT_THAT(actionButtonStatus(board), ElementsAre(0, 1));
  board.actionButtonsDown = {false, true};
  EXPECT_THAT(actionButtonStatus(board), ElementsAre(1, 0));
}

}  // namespace
}  // namespace case_sim
