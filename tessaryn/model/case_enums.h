/// @file
/// What the case tells about itself in a few bytes or texts: its product model (from the
/// reported model-number text), its main board's configuration and type (from the board's part
/// number and revision), the two codes of a sensor-list entry and the status codes of the
/// battery record. Raw values come from the case firmware; the six host-visible enumerations
/// are seen by hosts only as their integer values, so those values are the interface.
///
/// Thread safety: pure functions of constant tables; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "tessaryn/model/text_enumeration.h"
#include "tessaryn/link/raw_enumeration.h"
#include "tessaryn/platform/export.h"

namespace tessaryn {

/// The case's product model: battery only, with a barcode scanner (BCS), with a mobile
/// point-of-sale card reader (MPOS), or with both.
///
/// Raw value: the model-number text a case reports at connection. It has no tolerant
/// constructor: an unmatched text gives no model, and the case details then fall back to the
/// main board's configuration.
enum class VevezIrodModelNumber {
  batteryOnly,
  bcsOnly,
  mposOnly,
  mposAndBCS,
  bcsWithMPOSAdded,
};

/// The cases of VevezIrodModelNumber in declaration order, with their names and texts.
template <>
struct TextEnumCases<VevezIrodModelNumber> {
  /// Every case with its text, in declaration order.
  static constexpr std::array all = {
      TESSARYN_TEXT_ENUM_CASE(VevezIrodModelNumber, batteryOnly, "Vintra, iOS, Batt-Only, iOS"),
      TESSARYN_TEXT_ENUM_CASE(VevezIrodModelNumber, bcsOnly, "Vintra, iOS, BCS"),
      TESSARYN_TEXT_ENUM_CASE(VevezIrodModelNumber, mposOnly, "Vintra, iOS, MPOS"),
      TESSARYN_TEXT_ENUM_CASE(VevezIrodModelNumber, mposAndBCS, "Vintra, iOS, BCS/MPOS"),
      TESSARYN_TEXT_ENUM_CASE(VevezIrodModelNumber, bcsWithMPOSAdded,
                              "Vintra, iOS, BCS with MPOS added"),
  };
};

/// The product model the case's main board is built for, from the board's part number: what
/// the case's model texts fall back to when its reported model-number text matches no model.
///
/// Raw value: the main board's part number. The values do not ascend in declaration order.
enum class BoardConfiguration : std::int64_t {
  unknown = 0,
  batteryOnly = 5,
  bcsOnly = 2,
  mposOnly = 11,
  mposAndBCS = 8,
};

/// The hardware revision of the case's main board (1 to 3; `unknown` for any other).
///
/// Raw value: the main board's revision. Visible to hosts. On a revision-2 board the sensor
/// list gets a temperature row derived from the Silicon Labs humidity chip and no added
/// thermistor row.
enum class BoardType : std::int64_t {
  unknown = 0,
  revision1 = 1,
  revision2 = 2,
  revision3 = 3,
};

/// A sensor's functional state as the case's sensor list reports it: the case firmware's own
/// code, passed on unchanged.
///
/// Bits 7 and 6 of a sensor-list state byte, kept in place (masked with 0xC0, not shifted).
/// The pattern 0xC0 is no member. Visible to hosts.
enum class FunctionalState : std::uint8_t {
  state0 = 0x00,
  state1 = 0x40,
  state2 = 0x80,
};

/// A sensor's status as the case's sensor list reports it: the case firmware's own code,
/// passed on unchanged.
///
/// Bits 5 to 0 of a sensor-list state byte; 6 to 63 are no members. Visible to hosts.
enum class SensorStatus : std::uint8_t {
  status0 = 0,
  status1 = 1,
  status2 = 2,
  status3 = 3,
  status4 = 4,
  status5 = 5,
};

/// What the case's charger is doing, as the battery record reports it: the case firmware's
/// own code, passed on unchanged.
///
/// Byte 2 of the battery record; there is no member 3. Visible to hosts.
enum class ChargerStatus : std::uint8_t {
  status0 = 0,
  status1 = 1,
  status2 = 2,
  status4 = 4,
};

/// Whether the case's own battery is charging, as the battery record reports it.
///
/// Byte 3 of the battery record: `charging` is the case battery charging; the firmware's
/// other two codes are passed on unchanged. Visible to hosts.
enum class CaseChargingStatus : std::uint8_t {
  status0 = 0,
  charging = 1,
  status2 = 2,
};

/// Whether the case is charging the phone, as the battery record reports it.
///
/// Byte 4 of the battery record. Visible to hosts.
enum class DeviceChargingStatus : std::uint8_t {
  notCharging = 0,
  charging = 1,
};

/// Whether an end cap is powered, as the battery record reports it.
///
/// Bytes 5 and 6 of the battery record, one per end cap.
enum class ECCurrentPoweredStatus : std::uint8_t {
  endCapNotPowered = 0,
  endCapPowered = 1,
};

/// The cases of BoardConfiguration in declaration order, with their names.
template <>
struct EnumCases<BoardConfiguration> {
  /// Every case, in declaration order.
  static constexpr std::array all = {
      TESSARYN_ENUM_CASE(BoardConfiguration, unknown),
      TESSARYN_ENUM_CASE(BoardConfiguration, batteryOnly),
      TESSARYN_ENUM_CASE(BoardConfiguration, bcsOnly),
      TESSARYN_ENUM_CASE(BoardConfiguration, mposOnly),
      TESSARYN_ENUM_CASE(BoardConfiguration, mposAndBCS),
  };
};
/// The cases of BoardType in declaration order, with their names.
template <>
struct EnumCases<BoardType> {
  /// Every case, in declaration order.
  static constexpr std::array all = {
      TESSARYN_ENUM_CASE(BoardType, unknown),
      TESSARYN_ENUM_CASE(BoardType, revision1),
      TESSARYN_ENUM_CASE(BoardType, revision2),
      TESSARYN_ENUM_CASE(BoardType, revision3),
  };
};
/// The cases of FunctionalState in declaration order, with their names.
template <>
struct EnumCases<FunctionalState> {
  /// Every case, in declaration order.
  static constexpr std::array all = {
      TESSARYN_ENUM_CASE(FunctionalState, state0),
      TESSARYN_ENUM_CASE(FunctionalState, state1),
      TESSARYN_ENUM_CASE(FunctionalState, state2),
  };
};
/// The cases of SensorStatus in declaration order, with their names.
template <>
struct EnumCases<SensorStatus> {
  /// Every case, in declaration order.
  static constexpr std::array all = {
      TESSARYN_ENUM_CASE(SensorStatus, status0), TESSARYN_ENUM_CASE(SensorStatus, status1),
      TESSARYN_ENUM_CASE(SensorStatus, status2), TESSARYN_ENUM_CASE(SensorStatus, status3),
      TESSARYN_ENUM_CASE(SensorStatus, status4), TESSARYN_ENUM_CASE(SensorStatus, status5),
  };
};
/// The cases of ChargerStatus in declaration order, with their names.
template <>
struct EnumCases<ChargerStatus> {
  /// Every case, in declaration order.
  static constexpr std::array all = {
      TESSARYN_ENUM_CASE(ChargerStatus, status0),
      TESSARYN_ENUM_CASE(ChargerStatus, status1),
      TESSARYN_ENUM_CASE(ChargerStatus, status2),
      TESSARYN_ENUM_CASE(ChargerStatus, status4),
  };
};
/// The cases of CaseChargingStatus in declaration order, with their names.
template <>
struct EnumCases<CaseChargingStatus> {
  /// Every case, in declaration order.
  static constexpr std::array all = {
      TESSARYN_ENUM_CASE(CaseChargingStatus, status0),
      TESSARYN_ENUM_CASE(CaseChargingStatus, charging),
      TESSARYN_ENUM_CASE(CaseChargingStatus, status2),
  };
};
/// The cases of DeviceChargingStatus in declaration order, with their names.
template <>
struct EnumCases<DeviceChargingStatus> {
  /// Every case, in declaration order.
  static constexpr std::array all = {
      TESSARYN_ENUM_CASE(DeviceChargingStatus, notCharging),
      TESSARYN_ENUM_CASE(DeviceChargingStatus, charging),
  };
};
/// The cases of ECCurrentPoweredStatus in declaration order, with their names.
template <>
struct EnumCases<ECCurrentPoweredStatus> {
  /// Every case, in declaration order.
  static constexpr std::array all = {
      TESSARYN_ENUM_CASE(ECCurrentPoweredStatus, endCapNotPowered),
      TESSARYN_ENUM_CASE(ECCurrentPoweredStatus, endCapPowered),
  };
};

/// The board configuration an unknown main-board part number reads as: `unknown`.
///
/// The decoders read the case's codes with the tolerant constructor (fromRawValueOrFallback),
/// which gives these cases for a value outside the table; note that an unknown sensor status
/// reads as `status5`.
template <>
struct FallbackCase<BoardConfiguration> {
  /// The fallback case.
  static constexpr auto value = BoardConfiguration::unknown;
};
/// The board type an unknown main-board revision reads as: `unknown`.
template <>
struct FallbackCase<BoardType> {
  /// The fallback case.
  static constexpr auto value = BoardType::unknown;
};
/// The functional state an unknown state-bit pattern (0xC0) reads as: `state0`.
template <>
struct FallbackCase<FunctionalState> {
  /// The fallback case.
  static constexpr auto value = FunctionalState::state0;
};
/// The sensor status an unknown status code (6 to 63) reads as: `status5`.
template <>
struct FallbackCase<SensorStatus> {
  /// The fallback case.
  static constexpr auto value = SensorStatus::status5;
};
/// The charger status an unknown code of the battery record reads as: `status0`.
template <>
struct FallbackCase<ChargerStatus> {
  /// The fallback case.
  static constexpr auto value = ChargerStatus::status0;
};
/// The case-charging status an unknown code of the battery record reads as: `status0`.
template <>
struct FallbackCase<CaseChargingStatus> {
  /// The fallback case.
  static constexpr auto value = CaseChargingStatus::status0;
};
/// The phone-charging status an unknown code of the battery record reads as: `notCharging`.
template <>
struct FallbackCase<DeviceChargingStatus> {
  /// The fallback case.
  static constexpr auto value = DeviceChargingStatus::notCharging;
};
/// The end-cap power status an unknown code of the battery record reads as:
/// `endCapNotPowered`.
template <>
struct FallbackCase<ECCurrentPoweredStatus> {
  /// The fallback case.
  static constexpr auto value = ECCurrentPoweredStatus::endCapNotPowered;
};

/// @{
/// The texts a host shows for the case's model: its name ("Korvane - Field Service, Apple iOS",
/// ...) and its product number ("KRV-TB1000XA", ...). The two enumerations share the same four
/// pairs; `bcsWithMPOSAdded` reads like `mposAndBCS`, and an unknown board like a
/// battery-only case. Pure; any thread.
TESSARYN_EXPORT std::string_view modelName(VevezIrodModelNumber model);
TESSARYN_EXPORT std::string_view modelNumber(VevezIrodModelNumber model);
TESSARYN_EXPORT std::string_view modelName(BoardConfiguration configuration);
TESSARYN_EXPORT std::string_view modelNumber(BoardConfiguration configuration);
/// @}

}  // namespace tessaryn
