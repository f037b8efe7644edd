/// @file
/// The board's four read replies and the info models a host receives from them: the
/// configuration (16 bytes), the GPIO states (9), the PWM duty cycles (20) and one line's flash
/// pattern (7). Each reply type names the bytes of its payload, one field per byte in order;
/// its info model carries the same fields. Nothing is interpreted: every field is its byte,
/// except the flash-pattern times, turned from tenths into seconds.
///
/// Thread safety: immutable values; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "tessaryn/platform/export.h"

namespace tessaryn {

/// The board's GPIO configuration, as OPC_GET_EA_CONFIG answers.
/// Bit n of every byte that covers a group of lines (0-7, 8-15, 16-19) stands for line n of
/// the group.
struct TESSARYN_EXPORT EAConfigInfo {
  /// @{
  /// Port numbers of a pair of GPIO lines, one byte for the pair (reply bytes 0-9).
  std::int64_t portNumbersGPIO0And1 = 0;
  std::int64_t portNumbersGPIO2And3 = 0;
  std::int64_t portNumbersGPIO4And5 = 0;
  std::int64_t portNumbersGPIO6And7 = 0;
  std::int64_t portNumbersGPIO8And9 = 0;
  std::int64_t portNumbersGPIO10And11 = 0;
  std::int64_t portNumbersGPIO12And13 = 0;
  std::int64_t portNumbersGPIO14And15 = 0;
  std::int64_t portNumbersGPIO16And17 = 0;
  std::int64_t portNumbersGPIO18And19 = 0;
  /// @}
  /// @{
  /// Direction bits of the lines in the name (reply bytes 10-12).
  std::int64_t directionGPIO0To7 = 0;
  std::int64_t directionGPIO8To15 = 0;
  std::int64_t directionGPIO16To19 = 0;
  /// @}
  /// @{
  /// Per line in the name: the input polarity of an input line, the default level of an output
  /// line (reply bytes 13-15).
  std::int64_t inputPolarityOrOutputDefaultGPIO0To7 = 0;
  std::int64_t inputPolarityOrOutputDefaultGPIO8To15 = 0;
  std::int64_t inputPolarityOrOutputDefaultGPIO16To19 = 0;
  /// @}

  /// Equal when every field is.
  bool operator==(const EAConfigInfo&) const = default;
  /// The fields, for logs.
  std::string description() const;
};

/// The state of the board's GPIO lines, as OPC_GET_GPIO_STATES answers: each field one byte of
/// per-line bits (bit n of a group's byte is line n of the group). The EA buttons are input
/// lines 3 and 7, bits 3 and 7 of `stateGPIO0To7`.
struct TESSARYN_EXPORT GetGPIOStatesInfo {
  /// @{
  /// State bits of the lines in the name.
  std::int64_t stateGPIO0To7 = 0;
  std::int64_t stateGPIO8To15 = 0;
  std::int64_t stateGPIO16To19 = 0;
  /// @}
  /// @{
  /// Direction bits of the lines in the name.
  std::int64_t directionGPIO0To7 = 0;
  std::int64_t directionGPIO8To15 = 0;
  std::int64_t directionGPIO16To19 = 0;
  /// @}
  /// @{
  /// Enabled bits of the lines in the name.
  std::int64_t enabledGPIO0To7 = 0;
  std::int64_t enabledGPIO8To15 = 0;
  std::int64_t enabledGPIO16To19 = 0;
/// @}

  /// Equal when every field is.
  bool operator==(const GetGPIOStatesInfo&) const = default;
  /// The fields, for logs.
  std::string description() const;
};

/// The PWM duty cycles of the board's 20 GPIO lines, as OPC_GET_GPIO_PWM answers.
struct TESSARYN_EXPORT GetGPIOPWMInfo {
  /// dutyCycleGPIO0 to dutyCycleGPIO19: 0 off to 255 full.
  std::array<std::int64_t, 20> dutyCycleGPIO{};

  /// The duty cycle of line `gpio` (0-19); std::out_of_range for any other line.
  std::int64_t dutyCycle(std::size_t gpio) const { return dutyCycleGPIO.at(gpio); }
  /// Equal when every duty cycle is.
  bool operator==(const GetGPIOPWMInfo&) const = default;
  /// The duty cycles, for logs.
  std::string description() const;
};

/// A GPIO line's flash pattern, as OPC_GET_GPIO_FLASH_PATTERN answers; times already in seconds
/// (the case sends tenths).
struct TESSARYN_EXPORT GetGPIOFlashPatternInfo {
  std::int64_t number = 0;  ///< the GPIO line the pattern belongs to, as the case sends it
  float longFlashOnTime = 0;  ///< seconds
  float longFlashOffTime = 0;  ///< seconds
  std::int64_t longFlashRepetitions = 0;  ///< count, as the case sends it
  float shortFlashOnTime = 0;  ///< seconds
  float shortFlashOffTime = 0;  ///< seconds
  std::int64_t shortFlashRepetitions = 0;  ///< count, as the case sends it

  /// Equal when every field is.
  bool operator==(const GetGPIOFlashPatternInfo&) const = default;
  /// The fields, for logs.
  std::string description() const;
};

/// The decoder of the board's 16-byte configuration reply (OPC_GET_EA_CONFIG).
/// Like the other reply types, its constructor takes one entry per payload byte (0 to 255);
/// the router checks the length first, so the response holds at least kLength entries (more
/// are ignored).
class TESSARYN_EXPORT EAConfigMessage {
 public:
  /// Each field's byte in the reply.
  enum class ResponseFieldMapper : std::size_t {
    PortNumbersGPIO0And1,
    PortNumbersGPIO2And3,
    PortNumbersGPIO4And5,
    PortNumbersGPIO6And7,
    PortNumbersGPIO8And9,
    PortNumbersGPIO10And11,
    PortNumbersGPIO12And13,
    PortNumbersGPIO14And15,
    PortNumbersGPIO16And17,
    PortNumbersGPIO18And19,
    DirectionGPIO0To7,
    DirectionGPIO8To15,
    DirectionGPIO16To19,
    InputPolarityOrOutputDefaultGPIO0To7,
    InputPolarityOrOutputDefaultGPIO8To15,
    InputPolarityOrOutputDefaultGPIO16To19,
  };
  /// The reply's length in bytes.
  static constexpr std::size_t kLength = 16;
  /// Decodes the reply, one entry per payload byte (0 to 255); at least kLength entries.
  explicit EAConfigMessage(std::span<const std::int64_t> response);
  /// The decoded configuration, a new copy on each call.
  EAConfigInfo getEAConfigInfo() const { return info_; }

 private:
  EAConfigInfo info_;
};

/// The decoder of the board's 9-byte GPIO-states reply (OPC_GET_GPIO_STATES).
class TESSARYN_EXPORT GetGPIOStatesMessage {
 public:
  /// Each field's byte in the reply.
  enum class ResponseFieldMapper : std::size_t {
    stateGPIO0To7,
    stateGPIO8To15,
    stateGPIO16To19,
    directionGPIO0To7,
    directionGPIO8To15,
    directionGPIO16To19,
    enabledGPIO0To7,
    enabledGPIO8To15,
    enabledGPIO16To19,
  };
  /// The reply's length in bytes.
  static constexpr std::size_t kLength = 9;
  /// Decodes the reply, one entry per payload byte (0 to 255); at least kLength entries.
  explicit GetGPIOStatesMessage(std::span<const std::int64_t> response);
  /// The decoded states, a new copy on each call.
  GetGPIOStatesInfo getGetGPIOStatesInfo() const { return info_; }

 private:
  GetGPIOStatesInfo info_;
};

/// The decoder of the board's 20-byte PWM duty-cycle reply (OPC_GET_GPIO_PWM).
class TESSARYN_EXPORT GetGPIOPWMMessage {
 public:
  /// dutyCycleGPIO0 at 0 to dutyCycleGPIO19 at 19.
  static constexpr std::size_t kLength = 20;
  /// Decodes the reply, one entry per payload byte (0 to 255); at least kLength entries.
  explicit GetGPIOPWMMessage(std::span<const std::int64_t> response);
  /// The decoded duty cycles, a new copy on each call.
  GetGPIOPWMInfo getGetGPIOPWMInfo() const { return info_; }

 private:
  GetGPIOPWMInfo info_;
};

/// The decoder of the board's 7-byte flash-pattern reply (OPC_GET_GPIO_FLASH_PATTERN).
class TESSARYN_EXPORT GetGPIOFlashPatternMessage {
 public:
  /// Each field's byte in the reply.
  enum class ResponseFieldMapper : std::size_t {
    number,
    longFlashOnTime,
    longFlashOffTime,
    longFlashRepetitions,
    shortFlashOnTime,
    shortFlashOffTime,
    shortFlashRepetitions,
  };
  /// The reply's length in bytes.
  static constexpr std::size_t kLength = 7;
  /// Decodes the reply, one entry per payload byte (0 to 255); at least kLength entries; the
  /// times are converted to seconds.
  explicit GetGPIOFlashPatternMessage(std::span<const std::int64_t> response);
  /// The decoded pattern, a new copy on each call.
  GetGPIOFlashPatternInfo getGPIOFlashPatternInfo() const { return info_; }

 private:
  GetGPIOFlashPatternInfo info_;
};

}  // namespace tessaryn
