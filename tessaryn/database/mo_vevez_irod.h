/// @file
/// The case record: one MOVevezIrod row per case serial number, holding the identity read at
/// connection and the "active" and "registered" flags; every other row family points at its
/// case's row. Also the sensor row of a case.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/error.h"
#include "tessaryn/platform/store/managed_object.h"
#include "tessaryn/platform/store/managed_object_context.h"
#include "tessaryn/database/tessaryn_managed_object.h"

namespace tessaryn {

/// What a connection's case details give the case row.
struct VevezIrodRowValues {
  std::string serialNumber;  ///< the case's serial number
  std::optional<std::string> firmwareVersion;  ///< its firmware version, when read
  std::optional<std::string> modelNumber;  ///< its model-number text, when read
  bool isActive = true;  ///< whether the case is active
  bool hasIssue = false;  ///< whether the case has an issue
};

/// Thread safety: as tessaryn::platform::store::ManagedObject; the class operations may be called from
/// any thread.
class MOVevezIrod : public tessaryn::platform::store::ManagedObject {
 public:
  /// The entity's name in the model.
  static constexpr std::string_view entityName = "MOVevezIrod";

  /// @{
  /// The case row's stored attributes, each with its setter; a setter changes the row in its
  /// context until the next save.
  tessaryn::platform::Date createdAt() const;
  void setCreatedAt(tessaryn::platform::Date value);
  std::optional<std::string> firmwareVersion() const;
  void setFirmwareVersion(const std::optional<std::string>& value);
  bool hasIssue() const;
  void setHasIssue(bool value);
  std::optional<std::string> hwSwIdentifiers() const;
  void setHwSwIdentifiers(const std::optional<std::string>& value);
  bool isActive() const;
  void setIsActive(bool value);
  bool isRegistered() const;
  void setIsRegistered(bool value);
  bool isSynced() const;
  void setIsSynced(bool value);
  std::optional<std::string> modelNumber() const;
  void setModelNumber(const std::optional<std::string>& value);
  std::string serialNumber() const;
  void setSerialNumber(const std::string& value);
  tessaryn::platform::Date updatedAt() const;
  void setUpdatedAt(tessaryn::platform::Date value);
  /// @}

  /// The database's view context, where the case records live.
  static std::shared_ptr<tessaryn::platform::store::ManagedObjectContext> saveContext();

  /// The row with that serial number, or a new empty row in the view context; null when the
  /// lookup fails (logged).
  static std::shared_ptr<MOVevezIrod> getVevezIrod(std::string_view serialNumber);
  /// Creates or updates the case's row from `details` (active and issue flags, identity,
  /// unsynced, created and updated now; the registered flag is kept) and saves the view
  /// context. The row, also when the save failed but the row is in the store already (it keeps
  /// its stored values then, and is the case's row all the same); null when no row could be
  /// had, or a new row could not be saved (it was rolled back and must not be used as the
  /// current case row).
  static std::shared_ptr<MOVevezIrod> saveVevezIrod(const VevezIrodRowValues& details);

  /// The outcome of saveVevezIrodRow(): the row as saveVevezIrod() answers it, and whether
  /// the update was written.
  struct SavedRow {
    std::shared_ptr<MOVevezIrod> row;  ///< the case's row, or null
    bool written = false;  ///< the update is in the store
  };
  /// As saveVevezIrod(), telling also whether the update was written: a caller keeps an
  /// update that was not, to write it once the store takes writes again.
  static SavedRow saveVevezIrodRow(const VevezIrodRowValues& details);
};

/// Operations on the case flags. Thread safety: any thread.
class VevezIrodOperations {
 public:
  /// The database's view context, where the case records live.
  static std::shared_ptr<tessaryn::platform::store::ManagedObjectContext> saveContext();

  /// Saves the view context when it has changes; a failure is logged.
  static std::optional<tessaryn::platform::NSError> saveVevezIrod();
  /// Every case row marked active; nothing when the fetch fails (logged).
  static std::optional<std::vector<std::shared_ptr<MOVevezIrod>>> getAllActiveVevezIrods();
  /// The current case row's registered flag, or the one set in this launch that the store
  /// could not take yet; false without a current case row.
  static bool isVevezIrodRegistered();
  /// Sets the current case row's registered flag and saves; without a current row, nothing.
  /// A flag the store refuses (a full disk) holds in memory for the case and is written again
  /// every 5 s until the store takes it.
  static void setVevezIrodRegistered(bool registered);
  /// Marks every case row inactive and saves; nothing when no row is active.
  static void setAllDevicesInactive();
};

/// One sensor of a case. Thread safety: as tessaryn::platform::store::ManagedObject.
class MOSensor : public TessarynManagedObject {
 public:
  /// The entity's name in the model.
  static constexpr std::string_view entityName = "MOSensor";

  /// @{
  /// The sensor's identifier, status and state, as stored (signed 16-bit).
  std::int16_t id() const;
  std::int16_t status() const;
  std::int16_t state() const;
  /// @}
  /// The case row the sensor belongs to.
  std::shared_ptr<MOVevezIrod> vevezIrod() const;

  /// Inserts one sensor row of `vevezIrod` into `context` (the case row must be registered
  /// there); does not save. The identifier is kept as a signed 16-bit number.
  static std::shared_ptr<MOSensor> insert(std::uint16_t sensorId, std::uint8_t status,
                                          std::uint8_t state,
                                          const std::shared_ptr<MOVevezIrod>& vevezIrod,
                                          tessaryn::platform::store::ManagedObjectContext& context);
};

}  // namespace tessaryn
