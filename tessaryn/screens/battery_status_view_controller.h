// The second lower page: two battery gauges, the phone's level (from the platform) and the
// case's (from the case: one query at each appearance, then every battery notification it
// sends), with the charging state of each under it. The gauges empty and refill, animated,
// whenever the rings change width (rotation, connection, disconnection). Without a case the
// case gauge is light grey and empty; a phone level the platform does not know shows as an
// empty grey gauge without a value, not as a negative one.
//
// Thread safety: main thread only; the notification handlers hop to the main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "tessaryn/model/battery_info.h"
#include "tessaryn/device/vevez_irod_report.h"
#include "tessaryn/platform/device.h"
#include "tessaryn/platform/ui/controls.h"
#include "tessaryn/platform/ui/view_controller.h"
#include "tessaryn/screens/circular_progress_ring.h"

namespace tessaryn {

// What a ring of the page is given for the phone's level: whole percent, none when unknown.
std::optional<std::int64_t> phoneRingValue(float batteryLevel);

class BatteryStatusViewController : public tessaryn::platform::ui::ViewController {
 public:
  static constexpr const char* kIdentifier = "BatteryStatusViewController";
  static constexpr double kPortraitRingWidth = 7;
  static constexpr double kPhoneLandscapeRingWidth = 3;

  BatteryStatusViewController();
  ~BatteryStatusViewController() override;

  std::shared_ptr<UICircularProgressRing> phoneCircularView, caseCircularView;
  std::shared_ptr<tessaryn::platform::ui::Label> phone, phoneBatteryStatus, caseStatus;
  // The page's own report, for the battery query; a test may replace it before the view loads.
  std::shared_ptr<VevezIrodReport> vevezIrodReport;
  double caseBatteryStatus = 0;

  float batteryLevel() const { return tessaryn::platform::Device::current().batteryLevel(); }
  tessaryn::platform::BatteryState batteryState() const {
    return tessaryn::platform::Device::current().batteryState();
  }

  void loadView() override;
  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  // Fits the titles, the rings and the states into the page's own height, whatever the home
  // screen gives it: nothing runs into the page dots below.
  void viewDidLayoutSubviews() override;
  // The platform's size change (a rotation).
  void viewWillTransition();

  void updateBatteryLevel();
  void orientationChanged();
  void changeRingWidth();
  void updateVevezirodBatteryLevel();
  void batteryLevelDidChange() { updatePhoneBatteryLevel(); }
  void batteryStateDidChange() { updatePhoneBatteryState(); }
  void updateBatteryStatus(const BatteryInfo& info);

 private:
  void updatePhoneBatteryLevel();
  void updatePhoneBatteryState();
  void accessoryDidConnect();
  void accessoryDidDisconnect();
  std::vector<std::uint64_t> observers_;
  std::shared_ptr<tessaryn::platform::ui::Label> caseTitle_;
};

}  // namespace tessaryn
