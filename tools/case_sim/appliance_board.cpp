// The board's requests and button notifications.
#include "tools/case_sim/appliance_board.h"

#include <algorithm>

namespace case_sim {
namespace {

constexpr std::size_t kLines = 20;

// The group (0-7, 8-15, 16-19) and bit of a line.
constexpr std::size_t groupOf(std::size_t line) {
  return line / 8;
}
constexpr std::uint8_t bitOf(std::size_t line) {
  return static_cast<std::uint8_t>(1u << (line % 8));
}

}  // namespace

Bytes boardConfig(const ApplianceBoard& board) {
  return Bytes(board.config.begin(), board.config.end());
}

Bytes setBoardOutputStates(ApplianceBoard& board, BoardBytes payload) {
  for (std::size_t group = 0; group < 3; ++group) {
    // Only output lines follow; an input line keeps its level.
    const std::uint8_t mask = payload[group] & board.config[10 + group];
    auto& states = board.outputStates[group];
    states = static_cast<std::uint8_t>((states & ~mask) | (payload[3 + group] & mask));
  }
  return {};
}

Bytes boardGPIOStates(const ApplianceBoard& board) {
  Bytes payload;
  for (std::size_t group = 0; group < 3; ++group) {
    const std::uint8_t outputs = board.config[10 + group];
    payload.push_back(static_cast<std::uint8_t>((board.outputStates[group] & outputs) |
                                                (board.inputStates[group] & ~outputs)));
  }
  payload.insert(payload.end(), board.config.begin() + 10, board.config.begin() + 13);
  payload.insert(payload.end(), board.enabled.begin(), board.enabled.end());
  return payload;
}

Bytes setBoardPWM(ApplianceBoard& board, BoardBytes payload) {
  for (std::size_t line = 0; line < kLines; ++line) {
    if (payload[groupOf(line)] & bitOf(line)) board.dutyCycles[line] = payload[3 + line];
  }
  return {};
}

Bytes boardPWM(const ApplianceBoard& board) {
  return Bytes(board.dutyCycles.begin(), board.dutyCycles.end());
}

Bytes setBoardFlashPattern(ApplianceBoard& board, BoardBytes payload) {
  if (payload[0] < kLines)
    std::copy_n(payload.begin() + 1, 6, board.flashPatterns[payload[0]].begin());
  return {};
}

Bytes boardFlashPattern(const ApplianceBoard& board, BoardBytes payload) {
  // The line and its six pattern bytes, zero for a line that does not exist. Made at its size:
  // g++ 12 misreads growing a one-byte vector (-Warray-bounds).
  const std::array<std::uint8_t, 6> none{};
  const auto& pattern = payload[0] < kLines ? board.flashPatterns[payload[0]] : none;
  Bytes reply(1 + pattern.size());
  reply[0] = payload[0];
  std::copy(pattern.begin(), pattern.end(), reply.begin() + 1);
  return reply;
}

Bytes setBoardActionLeds(ApplianceBoard& board, BoardBytes payload) {
  for (std::size_t position = 0; position < board.actionLeds.size(); ++position) {
    // 0 off, 1 on, anything else leaves the LED as it is.
    if (payload[position] <= 1) board.actionLeds[position] = payload[position];
  }
  return {};
}

Bytes actionButtonStatus(const ApplianceBoard& board) {
  return {static_cast<std::uint8_t>(board.actionButtonsDown[1] ? 1 : 0),
          static_cast<std::uint8_t>(board.actionButtonsDown[0] ? 1 : 0)};
}

void setEAButton(ApplianceBoard& board, int line, bool pressed) {
  const auto bit = bitOf(static_cast<std::size_t>(line));
  auto& levels = board.inputStates.at(groupOf(static_cast<std::size_t>(line)));
  levels = static_cast<std::uint8_t>(pressed ? (levels | bit) : (levels & ~bit));
}

}  // namespace case_sim
