// The fixed texts of the case, link, firmware-update, health-check and server-call errors. Hosts show them
// and match on them, so they stay word for word.
#include "tessaryn/link/error_codes.h"

namespace tessaryn {

namespace {
// Shared by the link's catch-all cases and the firmware update's.
constexpr std::string_view kSomethingWentWrong = "Something went wrong, please try again.";
}  // namespace

// The views point at string literals, so they stay valid for the whole run and callers need not
// copy them. The switch has no default, which lets the compiler warn when a new case is left out;
// a value outside the declared cases ends at the text after the switch.
std::string_view errorMessage(ErrorCode e) {
  switch (e) {
    case ErrorCode::none:
      return "";
    case ErrorCode::deviceIOError:
      return "Device IO Error, please check the device.";
    case ErrorCode::busy:
      return "Device busy.";
    case ErrorCode::invalidMemoryAddress:
      return "Invalid Memory Address";
    case ErrorCode::insufficientBattery:
      return "Insufficient Battery";
    case ErrorCode::memoryLocationUsed:
      return "Memory Location Used";
    case ErrorCode::invalidParameter:
      return "Invalid Parameter";
    case ErrorCode::deviceNotPresent:
      return "Device Not Present";
    case ErrorCode::unrecognisedOpCode:
      return "Unrecognised OpCode";
    case ErrorCode::invalidPayloadLength:
      return "Invalid Payload Length";
    case ErrorCode::operationCancelled:
      return "Request cancelled. This happened because either the case has disconnected or "
             "failure in batch request.";
    case ErrorCode::requestTimeout:
      return "Request Timeout";
    case ErrorCode::unknown:
      break;
  }
  return "Error unknown";
}

// Two cases share the fallback text: invalidData and unknown both give the general sentence, so
// only their codes, 0x02 and 0xFE, tell them apart.
std::string_view errorMessage(HwCommunicationErrorCode e) {
  switch (e) {
    case HwCommunicationErrorCode::none:
      return "";
    case HwCommunicationErrorCode::caseNotConnected:
      return "Smart case is not connected, please connect the case.";
    case HwCommunicationErrorCode::invalidResponse:
      return "No valid data received from accessory.";
    case HwCommunicationErrorCode::invalidLEDParams:
      return "Brightness value must be between 0 to 255.";
    case HwCommunicationErrorCode::invalidData:
    case HwCommunicationErrorCode::unknown:
      break;
  }
  return kSomethingWentWrong;
}

std::string_view errorMessage(FwUpdateErrorCode e) {
  switch (e) {
    case FwUpdateErrorCode::none:
      return "";
    // The same words as ErrorCode::invalidParameter, though the codes differ (0x01 here, 0x06
    // there), so a match on the text alone cannot separate the two.
    case FwUpdateErrorCode::invalidParameter:
      return "Invalid Parameter";
    case FwUpdateErrorCode::alreadyRunning:
      return "Update process is already running. Please try again later.";
    case FwUpdateErrorCode::failed:
      return "Update failed! Please try again.";
    case FwUpdateErrorCode::newFirmwareDidNotStart:
      return "The new firmware did not start; the case was returned to its previous firmware.";
    case FwUpdateErrorCode::caseInBootloader:
      return "The case is in its bootloader and runs no firmware; updating it with a whole "
             "firmware image will bring it back.";
    case FwUpdateErrorCode::imageNotShown:
      return "The case did not show which firmware it starts; the firmware it last started was "
             "kept. Reconnect the case and try again.";
    case FwUpdateErrorCode::unknown:
      break;
  }
  // The constant is shared with the link errors, so a change to it alters the text of both
  // families.
  return kSomethingWentWrong;
}

// This enumeration has no success case, so the text is never empty, unlike the three overloads
// above.
std::string_view errorMessage(HealthCheckupError e) {
  switch (e) {
    case HealthCheckupError::notWorking:
      return "This feature is not working.";
    // Leaves the switch for the text that asks the user to wait, which a value outside the cases
    // gets too.
    case HealthCheckupError::unknown:
      break;
  }
  return "Please wait for 2-3 minute then launch diagnose screen again. Do not close the app.";
}

// Every value yields this one sentence. It names no particular reason for holding the call back,
// but keeps the "Not sent: " beginning that the error's texts share.
std::string_view errorMessage(ServerCallErrorCode e) {
  switch (e) {
    case ServerCallErrorCode::notSent:
      break;
  }
  return "Not sent: the server is not asked for now; it is asked again by itself.";
}

}  // namespace tessaryn
