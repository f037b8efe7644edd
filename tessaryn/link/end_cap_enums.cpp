// The texts of the decoder's negative-acknowledgement causes and the names of the message kinds.
#include "tessaryn/link/end_cap_enums.h"

namespace tessaryn {

// Maps the decoder's error causes and message kinds to fixed texts by switch, with a fallback text
// after each switch for a value that matches no case.
std::string_view errorMessage(ECErrorCode e) {
  switch (e) {
    case ECErrorCode::checksumFailure:
      return "Checksum failure. (RESEND)";
    case ECErrorCode::unexpectedMessage:
      return "Unexpected or Unknown message. (BAD_CONTEXT)";
    case ECErrorCode::hostDirectiveDenied:
      return "Host Directive Denied. (DENIED)";
    case ECErrorCode::undesiredMessage:
      return "Undesired Message. (CANCEL)";
    case ECErrorCode::unknown:
      break;
  }
  // Shared by the unknown cause and by a value outside the listed causes.
  return "Error unknown";
}

// The view refers to a string literal, so it stays valid after the call.
std::string_view caseName(ECMessageType type) {
  switch (type) {
    case ECMessageType::request:
      return "request";
    case ECMessageType::ack:
      return "ack";
    case ECMessageType::packeted:
      return "packeted";
    case ECMessageType::replyRevision:
      return "replyRevision";
    case ECMessageType::rawData:
      return "rawData";
    case ECMessageType::nullChar:
      return "nullChar";
  }
  // Reached only when the value equals none of the cases above.
  return "?";
}

std::ostream& operator<<(std::ostream& out, ECMessageType type) {
  return out << caseName(type);
}

}  // namespace tessaryn
