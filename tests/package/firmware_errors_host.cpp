// A host that includes the firmware updater's header alone and tells its user what each error
// the updater documents means: scripts/check-package compiles it against the installed tree, so
// a code the header names that a host cannot name there fails the check.
#include <tessaryn/firmware/firmware_updater.h>

#include <array>
#include <optional>
#include <string>
#include <utility>

namespace {

using tessaryn::platform::NSError;

// What the user is told when an update ends with `error`.
std::string advice(const std::optional<NSError>& error) {
  using tessaryn::ErrorCode;
  using tessaryn::FwUpdateErrorCode;
  using tessaryn::HwCommunicationErrorCode;
  using tessaryn::makeNSError;
  if (!error) return "The case runs the new firmware.";
  const std::array<std::pair<NSError, const char*>, 8> told = {{
      {makeNSError(FwUpdateErrorCode::invalidParameter), "This app carries no usable image."},
      {makeNSError(FwUpdateErrorCode::alreadyRunning), "An update is under way."},
      {makeNSError(FwUpdateErrorCode::failed), "Try again."},
      {makeNSError(FwUpdateErrorCode::newFirmwareDidNotStart),
       "The case went back to its previous firmware."},
      {makeNSError(FwUpdateErrorCode::caseInBootloader), "Update again to bring the case back."},
      {makeNSError(FwUpdateErrorCode::imageNotShown), "Reconnect the case and try again."},
      {makeNSError(ErrorCode::operationCancelled), "Cancelled."},
      {makeNSError(HwCommunicationErrorCode::caseNotConnected), "Connect the case."},
  }};
  for (const auto& [known, text] : told) {
    if (*error == known) return text;
  }
  return error->localizedDescription;
}

}  // namespace

int main() {
  const auto updater = tessaryn::FirmwareUpdater::create();
  updater->updateTheFirmware(
      [](std::optional<NSError> error) { static_cast<void>(advice(error)); });
  return 0;
}
