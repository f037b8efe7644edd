// A connected case with the given peripherals, installed as the connected case for the life
// of the object, for tests of the end-cap reports that look their device up there.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "tessaryn/model/connected_vevez_irod.h"
#include "tessaryn/model/vevez_irod_details.h"

namespace endcaps_test {

class ConnectedCase {
 public:
  explicit ConnectedCase(
      std::vector<std::pair<tessaryn::PeripheralId, tessaryn::EndCapNumber>> peripherals) {
    using namespace tessaryn;
    record_ = std::make_shared<VevezIrodDetails>("80", "2.5.4", "SERIAL-1", "Vintra, iOS, BCS",
                                                 true, false, "MAIN", 4660, 1);
    std::vector<Peripheral> list;
    for (const auto& [id, endCap] : peripherals) {
      list.emplace_back(id, "NA", "NA", rawValue(id), 1, PowerCondition::on, endCap);
    }
    record_->setVevezirodSensorDetails(
        DeviceDetails(HostDevice{}, std::nullopt, record_, {}, std::move(list)));
    setConnectedVevezIrodSource([record = record_] { return record; });
  }
  ~ConnectedCase() {
    tessaryn::setConnectedVevezIrodSource({});
    // The details hold the record; let go of the pair.
    record_->setVevezirodSensorDetails(std::nullopt);
  }
  ConnectedCase(const ConnectedCase&) = delete;
  ConnectedCase& operator=(const ConnectedCase&) = delete;

 private:
  std::shared_ptr<tessaryn::VevezIrodDetails> record_;
};

}  // namespace endcaps_test
