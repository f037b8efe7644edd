/// @file
/// The case's 7-byte battery status record, as the battery-status reply and the unsolicited
/// battery notification carry it: charge in percent, a fraction byte passed on unread, the
/// charger, case-charging and phone-charging codes, and whether each end cap is powered.
///
/// Thread safety: immutable value; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "tessaryn/model/case_enums.h"
#include "tessaryn/link/bytes.h"
#include "tessaryn/platform/export.h"

namespace tessaryn {

/// The case's battery and charging status: charge in percent, what the charger does, whether
/// the case and the phone are charging and whether each end cap is powered.
///
/// The case sends it unasked when its battery status changes and in reply to a battery-status
/// request. Thread safety: immutable value; any thread.
class TESSARYN_EXPORT BatteryInfo {
 public:
  /// The record's length in bytes.
  static constexpr std::size_t kRecordSize = 7;

  /// Decodes the 7-byte record: bytes 0 to 6 in order; bytes after the seventh are ignored. A
  /// status byte that is no member gives its enumeration's fallback case (FallbackCase), which
  /// for these is the first member. No record for fewer than seven bytes. Any thread.
  static std::optional<BatteryInfo> fromResponse(ByteSpan response);

  /// The case battery's charge in percent, as the case reports it (one byte, 0-255).
  std::int64_t percentage() const { return percentage_; }
  /// A fraction byte of the charge (0-255), passed on unchanged; nothing in the framework reads
  /// it.
  std::int64_t fraction() const { return fraction_; }
  /// What the charger is doing: the case firmware's code, passed on unchanged.
  ChargerStatus chargerStatus() const { return chargerStatus_; }
  /// Whether the case's own battery is charging (`charging`).
  CaseChargingStatus caseChargingStatus() const { return caseChargingStatus_; }
  /// Whether the case is charging the phone (`charging`).
  DeviceChargingStatus deviceChargingStatus() const { return deviceChargingStatus_; }
  /// Whether end cap 1 is powered.
  ECCurrentPoweredStatus ec1CurrentPoweredStatus() const { return ec1CurrentPoweredStatus_; }
  /// Whether end cap 2 is powered.
  ECCurrentPoweredStatus ec2CurrentPoweredStatus() const { return ec2CurrentPoweredStatus_; }

  /// Each field with its value or case name, one per line, for logs.
  std::string description() const;

 private:
  explicit BatteryInfo(ByteSpan record);

  std::int64_t percentage_;
  std::int64_t fraction_;
  ChargerStatus chargerStatus_;
  CaseChargingStatus caseChargingStatus_;
  DeviceChargingStatus deviceChargingStatus_;
  ECCurrentPoweredStatus ec1CurrentPoweredStatus_;
  ECCurrentPoweredStatus ec2CurrentPoweredStatus_;
};

}  // namespace tessaryn
