// What the store keeps of each case's program locations: the location the case last started
// (so holding a whole image). Kept per case, known by its accessory's serial number and its
// own, so that a new process, or a new updater, finding the case in its bootloader tries the
// location it last started first. What is erased is decided by what the case shows, never by
// this row: another app may have updated the case since it was written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tessaryn {

// Program locations by the bootloader's raw value (1 or 2).
struct CaseFirmwareRecord {
  std::optional<std::uint8_t> lastStarted;
  bool operator==(const CaseFirmwareRecord&) const = default;
};

// Thread safety: any thread; each call works on a context of its own.
class CaseFirmwareRecords {
 public:
  // The row of the case; none when it has none or the store cannot be read (logged).
  static std::optional<CaseFirmwareRecord> load(const std::string& accessorySerialNumber,
                                                const std::string& serialNumber);
  // Writes the case's row and saves it before returning; false when it was not saved (logged).
  static bool save(const std::string& accessorySerialNumber, const std::string& serialNumber,
                   const CaseFirmwareRecord& record);

  CaseFirmwareRecords() = delete;
};

}  // namespace tessaryn
