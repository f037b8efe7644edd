// A host that includes the firmware updater's header alone and tells its user what each error
// the updater documents means: scripts/check-package compiles it against the installed tree, so
// a code the header names that a host cannot name there fails the check.
#include <tessaryn/firmware/firmware_updater.h>

#include <optional>
#include <string>

namespace {

using tessaryn::platform::NSError;

// What the user is told when an update ends with `error`.
std::string advice(const std::optional<NSError>& error) {
  using tessaryn::ErrorCode;
  using tessaryn::FwUpdateErrorCode;
  using tessaryn::HwCommunicationErrorCode;
  if (!error) return "The case runs the new firmware.";
  if (*error == tessaryn::makeNSError(FwUpdateErrorCode::invalidParameter)) {
    return "This app carries no usable image.";
  }
  if (*error == tessaryn::makeNSError(FwUpdateErrorCode::alreadyRunning)) {
    return "An update is under way.";
  }
  if (*error == tessaryn::makeNSError(FwUpdateErrorCode::failed)) return "Try again.";
  if (*error == tessaryn::makeNSError(FwUpdateErrorCode::newFirmwareDidNotStart)) {
    return "The case went back to its previous firmware.";
  }
  if (*error == tessaryn::makeNSError(FwUpdateErrorCode::caseInBootloader)) {
    return "Update again to bring the case back.";
  }
  if (*error == tessaryn::makeNSError(FwUpdateErrorCode::imageNotShown)) {
    return "Reconnect the case and try again.";
  }
  if (*error == tessaryn::makeNSError(ErrorCode::operationCancelled)) return "Cancelled.";
  if (*error == tessaryn::makeNSError(HwCommunicationErrorCode::caseNotConnected)) {
    return "Connect the case.";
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
