// Decoding the battery status record.
#include "tessaryn/model/battery_info.h"

#include <string>

#include "tessaryn/link/log_print.h"
#include "tessaryn/link/raw_enumeration.h"

namespace tessaryn {

// Decodes the battery status record and renders it for logs. fromResponse checks the length and
// passes exactly the record's bytes to the private constructor, which maps them by position and
// relies on that check. Status codes without a matching member are replaced during decoding, so
// the raw byte is not kept.
std::optional<BatteryInfo> BatteryInfo::fromResponse(ByteSpan response) {
  if (response.size() < kRecordSize) return std::nullopt;
  return BatteryInfo(response.first(kRecordSize));
}

// Indexes bytes 0 to 6 without checking, so any new caller must ensure the length first.
BatteryInfo::BatteryInfo(ByteSpan record)
    : percentage_(record[0]),
      fraction_(record[1]),
      chargerStatus_(fromRawValueOrFallback<ChargerStatus>(record[2])),
      caseChargingStatus_(fromRawValueOrFallback<CaseChargingStatus>(record[3])),
      deviceChargingStatus_(fromRawValueOrFallback<DeviceChargingStatus>(record[4])),
      ec1CurrentPoweredStatus_(fromRawValueOrFallback<ECCurrentPoweredStatus>(record[5])),
      ec2CurrentPoweredStatus_(fromRawValueOrFallback<ECCurrentPoweredStatus>(record[6])) {}

std::string BatteryInfo::description() const {
  // Shows decoded values: a charger byte of 3 prints as status0, just like a real 0.
  return objectDescription(
      "BatteryInfo",
      {{"percentage", std::to_string(percentage_)},
       {"fraction", std::to_string(fraction_)},
       {"chargerStatus", std::string(caseName(chargerStatus_))},
       {"caseChargingStatus", std::string(caseName(caseChargingStatus_))},
       {"deviceChargingStatus", std::string(caseName(deviceChargingStatus_))},
       {"ec1CurrentPoweredStatus", std::string(caseName(ec1CurrentPoweredStatus_))},
       {"ec2CurrentPoweredStatus", std::string(caseName(ec2CurrentPoweredStatus_))}});
}

}  // namespace tessaryn
