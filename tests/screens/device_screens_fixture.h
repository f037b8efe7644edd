// What the device screens' tests share: a main loop, the storyboard's scenes, a connected case
// built to order, and a window to show a screen in.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/main_loop_fixture.h"
#include "tessaryn/appliance/enterprise_appliance_api.h"
#include "tessaryn/device/vevez_irod_report.h"
#include "support/temp_home.h"
#include "tessaryn/model/connected_vevez_irod.h"
#include "tessaryn/model/vevez_irod_details.h"
#include "tessaryn/platform/device.h"
#include "tessaryn/platform/ui/view_controller.h"
#include "tessaryn/screens/tessaryn_screens.h"
#include "tessaryn/webservice/keychain_wrapper.h"

namespace screens_test {

// A colour's four components (all -1 for no colour), for comparing.
inline std::array<double, 4> rgba(const std::optional<tessaryn::platform::UIColor>& color) {
  std::array<double, 4> out{-1, -1, -1, -1};
  // The output slots start at -1, outside the range of a real component, so a missing colour
  // cannot compare equal to transparent black.
  if (color) color->getRed(out[0], out[1], out[2], out[3]);
  return out;
}

// A test overrides just the fields it is about; the defaults describe a case with no peripherals,
// sensors, board, card or battery.
struct CaseSpec {
  std::int64_t boardRevision = 1;
  std::string batteryStatus = "80";
  std::string firmware = "2.5.4";
  std::vector<tessaryn::Peripheral> peripherals;
  std::vector<tessaryn::Sensor> sensors;
  std::optional<tessaryn::PCBBoard> pcb;
  std::optional<tessaryn::SDCard> sd;
  std::optional<tessaryn::VevezIrodBattery> battery;
  // False leaves the record without sensor details, and sensors and peripherals are then ignored.
  bool sensorDetails = true;
};

inline tessaryn::Peripheral peripheral(tessaryn::PeripheralId id, std::string serial = "NA",
                                       std::string firmware = "NA") {
  return tessaryn::Peripheral(id, std::move(serial), std::move(firmware), 0, 1, tessaryn::PowerCondition::on,
                              tessaryn::EndCapNumber::endCapOne);
}

// Builds the record first, because the sensor details are constructed with a pointer to it and set
// on it afterwards. Unset optionals are passed on as they are.
inline std::shared_ptr<tessaryn::VevezIrodDetails> makeCase(const CaseSpec& spec) {
  using namespace tessaryn;
  auto record = std::make_shared<VevezIrodDetails>(spec.batteryStatus, spec.firmware, "CASE-SERIAL", "Vintra, iOS, BCS",
                                                   true, false, "MB-SERIAL", 4660, spec.boardRevision, "1.0.7");
  record->setPcbBoard(spec.pcb);
  record->setSdCard(spec.sd);
  record->setBattery(spec.battery);
  if (spec.sensorDetails) {
    record->setVevezirodSensorDetails(DeviceDetails(HostDevice{"Pixel 9", "Apple", "", "iOS", "17.4"}, std::nullopt,
                                                    record, spec.sensors, spec.peripherals));
  }
  return record;
}

class DeviceScreensTest : public test_support::MainLoopFixture {
 protected:
  void SetUp() override {
    // The base goes first, since runOnMain below depends on its main loop.
    MainLoopFixture::SetUp();
    tessaryn::KeychainWrapper::resetForTesting();
    // Set after the reset, so the group stands whatever the reset clears.
    tessaryn::KeychainWrapper::setAccessGroupSource([] { return std::string("group.com.example.screens"); });
    tessaryn::platform::Device::current().reset();
    runOnMain([] { tessaryn::registerTessarynScenes(); });
  }
  void TearDown() override {
    // The pages stay registered for the case's reports until replaced; a later test starts clean.
    tessaryn::EnterpriseApplianceAPI::deRegisterForEAButtonNotification("ButtonPressViewController");
    tessaryn::EnterpriseApplianceAPI::deRegisterForActionButtonNotification("ButtonPressViewController");
    tessaryn::VevezIrodReport::deRegisterForBatteryStatusNotification("BatteryStatusViewController");
    // Empties the source and drops this fixture's own reference to the record.
    connect(nullptr);
    runOnMain([this] {
      // The window is null when the test showed nothing. It is let go on the main thread while the
      // loop still exists, so the base TearDown comes last.
      if (window_) window_->setHidden(true);
      window_.reset();
    });
    tessaryn::platform::Device::current().reset();
    tessaryn::KeychainWrapper::resetForTesting();
    MainLoopFixture::TearDown();
  }

  // Installs the record as the connected case, or none for null. It posts no notification, so a
  // screen already shown is not told by this call.
  void connect(std::shared_ptr<tessaryn::VevezIrodDetails> record) {
    connected_ = std::move(record);
    if (connected_) {
      // The source holds its own reference, so the record lives until another source replaces this
      // one.
      tessaryn::setConnectedVevezIrodSource([record = connected_] { return record; });
    } else {
      tessaryn::setConnectedVevezIrodSource({});
    }
  }

  // A new controller of the scene (main thread).
  template <class T>
  static std::shared_ptr<T> make(const std::string& identifier) {
    // The cast gives null when the scene's controller is of another type. The expectation then
    // reports the identifier but does not stop the test, and the caller receives null.
    auto controller = std::dynamic_pointer_cast<T>(
        tessaryn::platform::ui::Storyboard::named("Tessaryn")->instantiateViewController(identifier));
    EXPECT_TRUE(controller) << identifier;
    return controller;
  }
  // Shows the controller as the root of a key window (main thread).
  void present(const std::shared_ptr<tessaryn::platform::ui::ViewController>& controller) {
    // One window is held at a time; presenting again replaces the reference to the previous one.
    window_ = std::make_shared<tessaryn::platform::ui::Window>();
    window_->setRootViewController(controller);
    window_->makeKeyAndVisible();
  }
  // Makes and presents in one step, with both halves on the main thread.
  template <class T>
  std::shared_ptr<T> show(const std::string& identifier) {
    auto controller = make<T>(identifier);
    present(controller);
    return controller;
  }

  // As a member it is constructed before SetUp and destroyed after TearDown, so it spans the whole
  // test.
  test_support::TempHome home_;
  std::shared_ptr<tessaryn::VevezIrodDetails> connected_;
  std::shared_ptr<tessaryn::platform::ui::Window> window_;
};

}  // namespace screens_test
