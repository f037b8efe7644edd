// The home screen's lower pages against the simulated case, as the browser display renders
// them: an action-button press on the case lights its label, and a battery notification from
// the case moves the case gauge.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "simulated_case_link.h"
#include "support/main_loop_fixture.h"
#include "support/temp_home.h"
#include "tessaryn/appliance/action_buttons.h"
#include "tessaryn/appliance/action_button_scan_seam.h"
#include "tessaryn/appliance/enterprise_appliance_api.h"
#include "tessaryn/device/battery_status_notification_handler.h"
#include "tessaryn/link/requester_access.h"
#include "tessaryn/model/connected_vevez_irod.h"
#include "tessaryn/device/vevez_irod_report.h"
#include "tessaryn/link/op_code.h"
#include "tessaryn/platform/ui/view.h"
#include "tessaryn/screens/battery_status_view_controller.h"
#include "tessaryn/screens/button_press_view_controller.h"
#include "tessaryn/screens/lower_page_view_controller.h"
#include "tessaryn/screens/tessaryn_screens.h"
#include "tools/case_sim/case_simulator.h"
#include "tools/ui_display/ui_display.h"

namespace {

namespace ui = tessaryn::platform::ui;
using tessaryn::OPCode;
using ::testing::HasSubstr;
using ::testing::Not;

// Puts the lower pages on screen over a link to a simulated case and reads back what the display
// renders. SetUp registers notification handlers on the link, replaces the process-wide sources
// and shows the container in a window. A test then makes the simulator send something and polls
// the rendered HTML until the matching element changes. The container and its window are touched
// through runOnMain, and the clock moves only when a test calls advance().
class NoScans : public tessaryn::ActionButtonScanStarter {
 public:
  void startScanForHID() override { ++scans; }
  std::atomic<int> scans{0};
};

class LowerPagesOnTheCase : public test_support::MainLoopFixture {
 protected:
  void SetUp() override {
    MainLoopFixture::SetUp();
    ASSERT_TRUE(link_.open(harness(), home_.path() / "Accessories"));
    link_.handlers()->registerHandler<tessaryn::ActionButtonNotificationHandler>(
        OPCode::OPC_GET_ACTION_BUTTON_STATUS);
    link_.handlers()->registerHandler<tessaryn::EAButtonPressUnpressNotificationHandler>(OPCode::OPC_GET_GPIO_STATES);
    link_.handlers()->registerHandler<tessaryn::BatteryStatusNotificationHandler>(OPCode::OPC_CASE_BATT_STATUS);
    // Scans requested through this seam only raise a counter, so a button press needs no scanner
    // behind it.
    tessaryn::setActionButtonScanStarter(scans_);
    record_ = std::make_shared<tessaryn::VevezIrodDetails>("40", "2.5.4", "MB", "Vintra, iOS, BCS", true, false,
                                                           "CASE", 4660, 1);
    // The lambda holds its own reference to the record, so the source stays valid until TearDown
    // replaces it with an empty one.
    tessaryn::setConnectedVevezIrodSource([record = record_] { return record; });
    container_ = runOnMain([this] {
      tessaryn::registerTessarynScenes();
      auto container = std::dynamic_pointer_cast<tessaryn::LowerPageViewController>(
          ui::Storyboard::named("Tessaryn")->instantiateViewController("LowerPageViewController"));
      window_ = std::make_shared<ui::Window>();
      window_->setRootViewController(container);
      // The battery page asks the simulated case, not the process-wide path.
      container->batteryStatusViewController->vevezIrodReport =
          std::make_shared<tessaryn::VevezIrodReport>(
              tessaryn::RequesterAccess::makeShared<tessaryn::VevezIrodRouter>(link_.requester()));
      // The window is shown only after the battery page has its report object, so a query made as
      // a page appears already goes to link_.
      window_->makeKeyAndVisible();
      return container;
    });
    drainMain();
  }
  // The views go first, on the main loop, and the link closes last. The registrations and sources
  // in between are static or process-wide, so they would outlive this fixture and reach the next
  // test if left in place.
  void TearDown() override {
    runOnMain([this] {
      window_->setHidden(true);
      window_.reset();
      container_.reset();
    });
    tessaryn::VevezIrodReport::deRegisterForBatteryStatusNotification(
        tessaryn::BatteryStatusViewController::kIdentifier);
    tessaryn::EnterpriseApplianceAPI::deRegisterForEAButtonNotification(
        tessaryn::ButtonPressViewController::kIdentifier);
    tessaryn::EnterpriseApplianceAPI::deRegisterForActionButtonNotification(
        tessaryn::ButtonPressViewController::kIdentifier);
    tessaryn::setConnectedVevezIrodSource({});
    tessaryn::setActionButtonScanStarter(nullptr);
    link_.close();
    MainLoopFixture::TearDown();
  }

  std::string rendered() {
    return runOnMain([] { return tessaryn::tools::UIDisplay::renderWindows(); });
  }
  // The rendered element with `id`, up to the end of its opening tag and its text.
  std::string element(const std::string& id) {
    // Finds the id attribute, steps back to the '<' that opens its tag and returns up to 900
    // characters from there. That length is fixed, so the text can run on into the elements that
    // follow.
    const auto html = rendered();
    const auto at = html.find("id=\"" + id + "\"");
    // An element not rendered yet gives an empty string, in which no search succeeds, so a waiting
    // caller simply polls again.
    if (at == std::string::npos) return {};
    return html.substr(html.rfind('<', at), 900);
  }

  // Declared before link_, so it is destroyed after it: the link's accessory folder lies inside
  // this directory.
  test_support::TempHome home_;
  e2e::SimulatedCaseLink link_;
  std::shared_ptr<NoScans> scans_ = std::make_shared<NoScans>();
  std::shared_ptr<tessaryn::VevezIrodDetails> record_;
  std::shared_ptr<ui::Window> window_;
  std::shared_ptr<tessaryn::LowerPageViewController> container_;
};

TEST_F(LowerPagesOnTheCase, AnActionButtonPressLightsItsLabel) {
  const std::string lit = "data-bg=\"3,216,255,1\"";
  const std::string dark = "data-bg=\"85,85,85,1\"";
  // The search joins the id's closing quote to the colour, as in rear-left" data-bg="3,216,255,1",
  // so the colour must be the attribute right after that id. A neighbour's colour within the same
  // 900 characters cannot match.
  const auto shows = [&](const std::string& id, const std::string& colour) {
    return waitUntil([&] { return element(id).find(id + "\" " + colour) != std::string::npos; });
  };
  ASSERT_TRUE(shows("rear-left", dark));
  // The first status byte is the first element of the report: the board's button 1, shown on
  // the rear-left label; the second byte, its button 0, on the rear-right one. The registry
  // lets a notification through once its observer's waiting time has passed.
  advance(1);
  link_.simulator().setActionButton(1, true);
  EXPECT_TRUE(shows("rear-left", lit)) << element("rear-left");
  EXPECT_TRUE(shows("rear-right", dark)) << element("rear-right");
  advance(1);
  link_.simulator().setActionButton(0, true);
  EXPECT_TRUE(shows("rear-right", lit)) << element("rear-right");
  advance(1);
  // Button 0 is still held here, so the release has to darken rear-left alone while rear-right
  // stays lit.
  link_.simulator().setActionButton(1, false);
  EXPECT_TRUE(shows("rear-left", dark)) << element("rear-left");
  EXPECT_TRUE(shows("rear-right", lit)) << element("rear-right");
}

TEST_F(LowerPagesOnTheCase, ABatteryNotificationMovesTheCaseRing) {
  runOnMain([this] { container_->scrollToViewController(1); });
  drainMain();
  // The appearance shows the case's stored level, then the query's answer from the case.
  const auto answered = std::to_string(int(case_sim::defaultCaseProfile().battery.percentage)) + "%</span>";
  // Waiting for the query's answer first keeps it from arriving after the notification below and
  // overwriting the 57.
  ASSERT_TRUE(waitUntil([&] { return element("case-ring").find(">" + answered) != std::string::npos; }))
      << element("case-ring");
  advance(1);
  // The first byte is the percentage the ring shows. Of the other bytes only the fourth differs
  // between the two notifications: 1 here, where CHARGING appears, and 0 below, where it must be
  // gone.
  link_.simulator().sendNotification(OPCode::OPC_CASE_BATT_STATUS, {57, 0, 4, 1, 0, 1, 0});
  ASSERT_TRUE(waitUntil([&] { return element("case-ring").find(">57%</span>") != std::string::npos; }))
      << element("case-ring");
  EXPECT_TRUE(waitUntil([&] { return element("case-status").find(">CHARGING<") != std::string::npos; }))
      << element("case-status");
  // Checks the view's own value besides the HTML, so the number in the ring and its rendered text
  // are known to agree.
  EXPECT_EQ(runOnMain([this] { return container_->batteryStatusViewController->caseCircularView->value(); }), 57);

  advance(1);
  link_.simulator().sendNotification(OPCode::OPC_CASE_BATT_STATUS, {23, 0, 4, 0, 0, 1, 0});
  EXPECT_TRUE(waitUntil([&] { return element("case-ring").find(">23%</span>") != std::string::npos; }))
      << element("case-ring");
  // Read only once the ring shows 23%. Before the second notification is handled, the old CHARGING
  // text would still be there.
  EXPECT_THAT(element("case-status"), Not(HasSubstr("CHARGING")));
}

}  // namespace
