// Feeds arbitrary payloads to every payload decoder, as replies and notifications from the
// case reach them. The first byte picks the connected case's board revision and firmware for
// the sensor-list decoder; the rest is the payload. No decoder may read outside it, and each
// model decoder must give a model exactly when the payload covers its layout.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tessaryn/model/vevez_irod_details.h"
#include "tessaryn/model/response_parser.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tessaryn::ResponseParser;
  if (size == 0) return 0;
  const std::uint8_t selector = data[0];
  const tessaryn::ByteSpan payload(data + 1, size - 1);
  const std::size_t n = payload.size();

  const tessaryn::VevezIrodDetails connectedCase("", (selector & 1) ? "2.4.0" : "2.10.1", "SERIAL",
                                                 "Vintra, iOS, BCS", true, false, "MAIN", 2,
                                                 selector >> 1 & 3);

  (void)ResponseParser::serialNumber(payload);
  (void)ResponseParser::firmwareVersion(payload);
  (void)ResponseParser::modelNumber(payload);
  (void)ResponseParser::barcodeNumber(payload);
  check(ResponseParser::partNumber(payload) == 0 || n == 2);
  check(ResponseParser::revisionNumber(payload).has_value() == (n >= 1));
  (void)ResponseParser::environmentPollingRate(payload);
  check(ResponseParser::batteryDetails(payload).has_value() == (n >= 7));
  const auto sensors = ResponseParser::listOfSensors(payload, &connectedCase);
  check(sensors.size() <= n + 1);
  for (const auto& sensor : sensors) check(sensor.sensorId() != tessaryn::SensorId::none);
  check(ResponseParser::alertCondition(payload).has_value() == (n >= 7));
  check(ResponseParser::heatIndexConditions(payload).size() <= 6);
  check(ResponseParser::barometricConditions(payload).size() <= 2);
  check(ResponseParser::imuAlertCondition(payload).has_value() == (n >= 9));
  check(ResponseParser::environmentDetails(payload).has_value() == (n >= 23));
  check(ResponseParser::acceleration(payload).has_value() == (n >= 21));
  check(ResponseParser::imu(payload).has_value() == (n >= 44));
  check(ResponseParser::motion(payload).has_value() == (n >= 11));
  check(ResponseParser::shockEvent(payload, tessaryn::ShockEvent::ShockType::userDefined)
            .has_value() == (n >= 14));
  check(ResponseParser::shockData(payload).has_value() == (n >= 16));
  return 0;
}
