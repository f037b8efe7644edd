// What the home and registration screens ask of the rest of the framework, behind one table of
// functions: the real owners by default, fakes in tests. Each entry may be replaced on its own;
// an empty entry falls back to the real one.
//
// Thread safety: set before the screens run (tests set it on the main thread); read on the main
// thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tessaryn/platform/error.h"

namespace tessaryn {

class BarcodeScanReport;
class FirmwareUpdater;
class MPOSReport;

struct ScreenServices {
  // Runs the post-connect steps again from the registration step.
  std::function<void()> restartRegistrationStep;
  // The current case row's serial number; none without a current row.
  std::function<std::optional<std::string>()> currentCaseSerialNumber;
  // The current case row is enrolled.
  std::function<bool()> isVevezIrodRegistered;
  // Whether the firmware images are newer than the connected case's firmware.
  std::function<bool()> isNewFirmwareAvailable;
  // Makes the firmware updater the home screen keeps.
  std::function<std::shared_ptr<FirmwareUpdater>()> makeFirmwareUpdater;
  // Runs a whole update with the updater (its updateTheFirmware()); the completion is called once.
  std::function<void(FirmwareUpdater&,
                     std::function<void(std::optional<tessaryn::platform::NSError>)>)>
      updateTheFirmware;
  // The safe driver's settings: whether the feature is enabled; none while no settings exist
  // (or no safe-driver owner is in this build).
  std::function<std::optional<bool>()> safeDriverEnabled;
  // Registers the one handler for new safe-driver settings; called on the main queue.
  std::function<void(std::function<void()>)> registerForSafeDriverSettingsUpdate;

  // The table in force, with the real owners filling the empty entries.
  static ScreenServices current();
  // Replaces the table (entries left empty use the real owners); an empty table restores them.
  static void setCurrent(ScreenServices services);
};

}  // namespace tessaryn
