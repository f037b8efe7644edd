// The simulated case's enterprise-appliance board: twenty GPIO lines with their configuration,
// output states, PWM duty cycles and flash patterns, the two EA buttons on input lines 3 and 7,
// two action buttons and six action-button LED positions. Requests change it as the case's
// firmware would; the simulator sends its button notifications when a test presses a button.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "tools/case_sim/case_framing.h"

namespace case_sim {

// A plain value inside the case's state.
struct ApplianceBoard {
  // The configuration reply: ten port-number bytes, three direction bytes (bit set: output;
  // every LED line is one, lines 3 and 7 are inputs) and three polarity/default bytes.
  std::array<std::uint8_t, 16> config{0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                                      0x10, 0x32, 0x77, 0x00, 0x00, 0x88, 0x00, 0x00};
  // Per group of lines (0-7, 8-15, 16-19): the output lines' states, the input lines' levels,
  // which lines are enabled.
  std::array<std::uint8_t, 3> outputStates{};
  std::array<std::uint8_t, 3> inputStates{};
  std::array<std::uint8_t, 3> enabled{0xFF, 0xFF, 0x0F};
  std::array<std::uint8_t, 20> dutyCycles{};
  // Per line: long on, long off, long repetitions, short on, short off, short repetitions.
  std::array<std::array<std::uint8_t, 6>, 20> flashPatterns{};
  // The action-button LED positions: 1 lit, 0 dark.
  std::array<std::uint8_t, 6> actionLeds{};
  // actionButton0, actionButton1.
  std::array<bool, 2> actionButtonsDown{};

  bool operator==(const ApplianceBoard&) const = default;
};

using BoardBytes = std::span<const std::uint8_t>;

// The case's side of the board's requests (payload lengths checked by the caller).
Bytes boardConfig(const ApplianceBoard& board);
Bytes setBoardOutputStates(ApplianceBoard& board, BoardBytes payload);
// Also the payload of the GPIO-states notification.
Bytes boardGPIOStates(const ApplianceBoard& board);
Bytes setBoardPWM(ApplianceBoard& board, BoardBytes payload);
Bytes boardPWM(const ApplianceBoard& board);
// A line outside the board is ignored, as the phone never sends one.
Bytes setBoardFlashPattern(ApplianceBoard& board, BoardBytes payload);
// The line's pattern, the line first; all zeros for a line outside the board.
Bytes boardFlashPattern(const ApplianceBoard& board, BoardBytes payload);
Bytes setBoardActionLeds(ApplianceBoard& board, BoardBytes payload);

// The action-button notification: byte 0 bit 0 actionButton1, byte 1 bit 0 actionButton0.
Bytes actionButtonStatus(const ApplianceBoard& board);
// EA button `line` (3 or 7) down or up.
void setEAButton(ApplianceBoard& board, int line, bool pressed);

}  // namespace case_sim
