// Encoding and decoding alert conditions.
#include "tessaryn/model/alert_conditions.h"

#include <sstream>

#include "tessaryn/link/byte_conversions.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/link/payload_reader.h"
#include "tessaryn/model/detail/float_text.h"

namespace tessaryn {
namespace {

using detail::text;

// Converts the inertial and environment alert conditions between their wire bytes and plain
// values. Decoding checks the length once and then reads each field at a fixed offset; encoding
// builds the payload by appending the fields in that same order. The two directions therefore have
// to change together. An environment request starts with an index byte that a reply record lacks,
// so its offsets are one higher than those used for decoding.
void append(Bytes& bytes, const Bytes& more) {
  bytes.insert(bytes.end(), more.begin(), more.end());
}

}  // namespace

IMUIssueCondition::IMUIssueCondition(bool shouldEnable, float accelerometerThreshold,
                                     float gyroscopeThreshold)
    : enable(shouldEnable),
      accelerometerThreshold(accelerometerThreshold),
      gyroscopeThreshold(gyroscopeThreshold) {}

std::optional<IMUIssueCondition> IMUIssueCondition::fromResponse(ByteSpan response) {
  // The fixed offsets below rely on this check: the flag is byte 0, the accelerometer float bytes
  // 1 to 4 and the gyroscope float bytes 5 to 8, so nine bytes are needed.
  if (response.size() < kSize) return std::nullopt;
  return IMUIssueCondition(detail::flagAt(response, 0), detail::floatAt(response, 1),
                           detail::floatAt(response, 5));
}

Bytes IMUIssueCondition::data() const {
  // The append order is the wire layout: 1 flag byte plus two 4-byte floats gives the kSize of 9
  // that fromResponse reads back.
  Bytes bytes = DataConvertible<bool>::data(enable);
  append(bytes, DataConvertible<float>::data(accelerometerThreshold));
  append(bytes, DataConvertible<float>::data(gyroscopeThreshold));
  return bytes;
}

std::string IMUIssueCondition::description() const {
  return objectDescription("IMUIssueCondition",
                           {{"enable", enable ? "true" : "false"},
                            {"accelerometerThreshold", text(accelerometerThreshold)},
                            {"gyroscopeThreshold", text(gyroscopeThreshold)}});
}

EnvironmentIssueCondition::EnvironmentIssueCondition(std::uint8_t index, bool enable,
                                                     std::uint16_t duration, AlertCondition type,
                                                     float threshold)
    : index(index), enable(enable), duration(duration), type(type), threshold(threshold) {}

std::optional<EnvironmentIssueCondition> EnvironmentIssueCondition::fromResponse(std::uint8_t index,
                                                                                 ByteSpan record) {
  if (record.size() < kRecordSize) return std::nullopt;
  // The slot comes from the caller because the record does not contain it. The remaining fields
  // sit at byte 0, bytes 1 to 2, byte 3 and bytes 4 to 7. An unexpected type byte does not reject
  // the record: a 7 still yields a condition, with the fallback direction.
  return EnvironmentIssueCondition(
      index, detail::flagAt(record, 0), detail::uint16At(record, 1),
      fromRawValueOrFallback<AlertCondition>(detail::byteAt(record, 3)),
      detail::floatAt(record, 4));
}

Bytes EnvironmentIssueCondition::data() const {
  // The index shifts what follows by one byte: the threshold starts at byte 5 here but at byte 4
  // in a reply record. The total is 1 + 1 + 2 + 1 + 4 = 9 bytes, matching kRequestSize.
  Bytes bytes{index};
  append(bytes, DataConvertible<bool>::data(enable));
  append(bytes, DataConvertible<std::uint16_t>::data(duration));
  bytes.push_back(rawValue(type));
  append(bytes, DataConvertible<float>::data(threshold));
  return bytes;
}

std::string EnvironmentIssueCondition::description() const {
  // std::to_string promotes the one-byte index to an integer, so slot 1 prints as the digit 1 and
  // not as a control character.
  return objectDescription("EnvironmentIssueCondition", {{"index", std::to_string(index)},
                                                         {"enable", enable ? "true" : "false"},
                                                         {"duration", std::to_string(duration)},
                                                         {"type", std::string(caseName(type))},
                                                         {"threshold", text(threshold)}});
}

}  // namespace tessaryn
