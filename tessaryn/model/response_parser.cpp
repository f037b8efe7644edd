// The payload decoders.
#include "tessaryn/model/response_parser.h"

#include <algorithm>
#include <cctype>

#include "tessaryn/platform/numeric_compare.h"
#include "tessaryn/model/connected_vevez_irod.h"
#include "tessaryn/link/byte_conversions.h"
#include "tessaryn/link/payload_reader.h"

namespace tessaryn {
namespace {

// Turns the payload bytes of the case's replies and notifications into numbers, texts and model
// objects. Simple fields are converted on the spot, while most models are left to their own
// fromResponse. Two jobs take more work: the sensor list pairs bytes from the two halves of its
// payload and then adds derived rows, and the condition tables are cut into equal records. Nothing
// is kept between calls; the one input besides the arguments is the connected case, which the
// one-argument listOfSensors fetches.
constexpr std::size_t kPartNumberSize = 2;
constexpr float kPollingRateScale = 10.0f;
// One flag byte, a four-byte float at offset 1 and a 16-bit number at offset 5: 1 + 4 + 2 = 7.
constexpr std::size_t kShockConditionSize = 7;
constexpr std::size_t kHeatIndexRecords = 6;
constexpr std::size_t kTwoRecordTable = 2;
// Cases that report an older firmware than this do not list their thermistor.
constexpr std::string_view kFirstFirmwareListingThermistor = "2.5.1";

bool isLetterOrDigit(char c) {
  // The cast is needed because isalnum is undefined for negative values, which a plain char can
  // hold.
  return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

std::int64_t twoByteNumber(ByteSpan data) {
  // The value is read as unsigned before it is widened, so FF FF gives 65535 and not -1.
  return DataConvertible<std::uint16_t>::init(data).value_or(0);
}

float pollingRate(ByteSpan data) {
  // The number counts tenths: 25 gives a rate of 2.5. A payload that does not convert gives 0.
  const std::int64_t tenths = DataConvertible<std::int64_t>::init(data).value_or(0);
  return static_cast<float>(tenths) / kPollingRateScale;
}

std::optional<std::int64_t> firstByte(ByteSpan data) {
  const std::optional<int> value = intValueOfFirstByte(data);
  // Passing the empty result on keeps "no byte" distinct from a byte of 0.
  if (!value) return std::nullopt;
  return *value;
}

bool isAllZero(ByteSpan bytes) {
  return std::ranges::all_of(bytes, [](std::uint8_t b) { return b == 0; });
}

}  // namespace

std::string ResponseParser::serialNumber(ByteSpan data) {
  std::string text = base32EncodedString(data);
  const auto first = std::ranges::find_if(text, isLetterOrDigit);
  // base() of the reverse iterator points one past the last letter or digit, so first and last
  // bound a half-open range.
  const auto last = std::find_if(text.rbegin(), text.rend(), isLetterOrDigit).base();
  // With no letter or digit in the text, first is its end and last its beginning, which must not
  // reach the string constructor as a range.
  if (first >= last) return {};
  return std::string(first, last);
}

std::string ResponseParser::firmwareVersion(ByteSpan data) {
  return joined(data, ".");
}

std::optional<std::string> ResponseParser::modelNumber(ByteSpan data) {
  return asciiStringByRemovingNullChar(data);
}

std::optional<std::string> ResponseParser::barcodeNumber(ByteSpan data) {
  return asciiStringByRemovingNullChar(data);
}

std::int64_t ResponseParser::partNumber(ByteSpan data) {
  // A longer payload gives 0 as well; it is not cut down to its first two bytes.
  return data.size() == kPartNumberSize ? twoByteNumber(data) : 0;
}

std::int64_t ResponseParser::endcapPartNumber(ByteSpan data) {
  return partNumber(data);
}

std::optional<std::int64_t> ResponseParser::revisionNumber(ByteSpan data) {
  return firstByte(data);
}

std::optional<std::int64_t> ResponseParser::endcapRevision(ByteSpan data) {
  return firstByte(data);
}

float ResponseParser::environmentPollingRate(ByteSpan data) {
  return pollingRate(data);
}

float ResponseParser::accelerationPollingRate(ByteSpan data) {
  return pollingRate(data);
}

float ResponseParser::imuPollingRate(ByteSpan data) {
  return pollingRate(data);
}

std::optional<BatteryInfo> ResponseParser::batteryDetails(ByteSpan data) {
  return BatteryInfo::fromResponse(data);
}

std::vector<Sensor> ResponseParser::listOfSensors(ByteSpan data) {
  // This shared pointer keeps the details alive while the other overload works on the raw pointer.
  const std::shared_ptr<VevezIrodDetails> connectedCase = connectedVevezIrod();
  return listOfSensors(data, connectedCase.get());
}

std::vector<Sensor> ResponseParser::listOfSensors(ByteSpan data,
                                                  const VevezIrodDetails* connectedCase) {
  // Also false when no case is connected, so the thermistor step below has to test connectedCase
  // again.
  const bool revision2Board = connectedCase && connectedCase->boardType() == BoardType::revision2;
  std::vector<Sensor> sensors;
  // An odd length cannot be split into equal halves and adds no entries, but the thermistor step
  // below still runs.
  if (data.size() % 2 == 0) {
    const std::size_t count = data.size() / 2;
    for (std::size_t i = 0; i < count; ++i) {
      // Identifier i belongs to the state byte count places later: 01 05 80 41 has count 2 and
      // gives the entries 01 80 and 05 41.
      const std::uint8_t entry[] = {data[i], data[count + i]};
      const std::optional<Sensor> sensor = Sensor::fromResponse(entry);
      if (!sensor) continue;
      // The base row goes in before its derived row, so a derived row directly follows the chip it
      // comes from.
      sensors.push_back(*sensor);
      std::optional<Sensor> derived;
      if (sensor->sensorId() == SensorId::inertialMeasurementUnit) {
        derived = Sensor::magnetometerSensor(*sensor);
      } else if (sensor->sensorId() == SensorId::relativeHumidity_Bosch) {
        derived = Sensor::barometricPressureSensor(*sensor);
      } else if (sensor->sensorId() == SensorId::relativeHumidity_SiliconLabs && revision2Board) {
        // Reached only on a revision2 board; on other boards, or with no case connected, this chip
        // gives just its humidity row.
        derived = Sensor::temperatureSensor(*sensor);
      }
      if (derived) sensors.push_back(*derived);
    }
  }

  const bool listsThermistor = std::ranges::any_of(
      sensors, [](const Sensor& s) { return s.sensorId() == SensorId::thermistor; });
  // The comparison is strict, so a case that reports 2.5.1 itself gets no added row. An empty
  // payload can still give a list holding just this row.
  if (connectedCase && !revision2Board && !listsThermistor &&
      tessaryn::platform::compareNumerically(connectedCase->firmwareVersion(),
                                   kFirstFirmwareListingThermistor) < 0) {
    sensors.push_back(Sensor::thermistorSensor());
  }
  return sensors;
}

std::optional<ShockEventConfig> ResponseParser::alertCondition(ByteSpan data) {
  if (data.size() < kShockConditionSize) return std::nullopt;
  return ShockEventConfig{detail::flagAt(data, 0), detail::floatAt(data, 1),
                          detail::uint16At(data, 5)};
}

std::vector<EnvironmentIssueCondition> ResponseParser::heatIndexConditions(ByteSpan data) {
  return getCondition(kHeatIndexRecords, data);
}

std::vector<EnvironmentIssueCondition> ResponseParser::barometricConditions(ByteSpan data) {
  return getCondition(kTwoRecordTable, data);
}

std::vector<EnvironmentIssueCondition> ResponseParser::getCondition(std::size_t numberOfPackets,
                                                                    ByteSpan data) {
  constexpr std::size_t kRecord = EnvironmentIssueCondition::kRecordSize;
  // Six records of 8 bytes need at least 48 bytes; bytes after the last record are ignored.
  if (data.size() < numberOfPackets * kRecord) return {};
  std::vector<EnvironmentIssueCondition> conditions;
  for (std::size_t i = 0; i < numberOfPackets; ++i) {
    const ByteSpan record = data.subspan(i * kRecord, kRecord);
    // Skipping does not renumber: if only the second record is set, the single condition returned
    // has index 1.
    if (isAllZero(record)) continue;
    if (auto condition = alertCondition(static_cast<std::uint8_t>(i), record)) {
      conditions.push_back(*condition);
    }
  }
  return conditions;
}

std::optional<EnvironmentIssueCondition> ResponseParser::alertCondition(std::uint8_t index,
                                                                        ByteSpan data) {
  return EnvironmentIssueCondition::fromResponse(index, data);
}

std::optional<IMUIssueCondition> ResponseParser::imuAlertCondition(ByteSpan data) {
  return IMUIssueCondition::fromResponse(data);
}

std::optional<Environment> ResponseParser::environmentDetails(ByteSpan data) {
  return Environment::fromResponse(data);
}

std::optional<Acceleration> ResponseParser::acceleration(ByteSpan data) {
  return Acceleration::fromResponse(data);
}

std::optional<IMU> ResponseParser::imu(ByteSpan data) {
  return IMU::fromResponse(data);
}

std::optional<Motion> ResponseParser::motion(ByteSpan data) {
  return Motion::fromResponse(data);
}

std::optional<ShockEvent> ResponseParser::shockEvent(ByteSpan data,
                                                     ShockEvent::ShockType shockType) {
  return ShockEvent::fromResponse(data, shockType);
}

std::optional<ShockData> ResponseParser::shockData(ByteSpan data) {
  return ShockData::fromResponse(data);
}

}  // namespace tessaryn
