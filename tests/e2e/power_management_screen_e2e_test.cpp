// The power-management screen over the framework's own power manager and the process-wide path
// to the simulated case: Cancel leaves without a word to the case or the keychain; Apply puts the
// chosen rules in force, which reads the case's battery at once.
#include <gtest/gtest.h>

#include <string>

#include "simulated_case_link.h"
#include "support/main_loop_fixture.h"
#include "support/temp_home.h"
#include "tessaryn/device/power_management.h"
#include "tessaryn/link/op_code.h"
#include "tessaryn/link/task_queue.h"
#include "tessaryn/platform/ui/events.h"
#include "tessaryn/platform/ui/view_controller.h"
#include "tessaryn/screens/power_management_view_controller.h"
#include "tessaryn/screens/tessaryn_screens.h"
#include "tessaryn/webservice/keychain_wrapper.h"
#include "tessaryn/device/power_management_access.h"

namespace {

namespace ui = tessaryn::platform::ui;
using tessaryn::KeychainWrapper;
using tessaryn::OPCode;

// Puts a plain host controller in a window and makes the screen its child, over the shared power
// manager and a case link on the shared task queue. SetUp leaves the screen's view unattached;
// open() attaches it, so a test can show, close and show again one and the same controller.
class PowerManagementScreenOnTheCase : public test_support::MainLoopFixture {
 protected:
  void SetUp() override {
    MainLoopFixture::SetUp();
    KeychainWrapper::resetForTesting();
    KeychainWrapper::setAccessGroupSource([] { return std::optional<std::string>("group.com.example.power"); });
    // The manager is shared by the whole process, so rules put in force by an earlier test would
    // still hold here; TearDown resets it again for the next one.
    tessaryn::PowerManagementAccess::resetForTesting(tessaryn::PowerManagement::shared());
    ASSERT_TRUE(link_.open(harness(), home_.path() / "Accessories"));
    runOnMain([this] {
      tessaryn::registerTessarynScenes();
      host_ = std::make_shared<ui::ViewController>();
      window_ = std::make_shared<ui::Window>();
      window_->setRootViewController(host_);
      window_->makeKeyAndVisible();
      // As the home screen shows it: a child whose view covers the host's.
      screen_ = std::dynamic_pointer_cast<tessaryn::PowerManagementViewController>(
          ui::Storyboard::named("Tessaryn")->instantiateViewController(
              tessaryn::PowerManagementViewController::kIdentifier));
      // A failed assertion leaves only this lambda, which skips addChild on a null screen;
      // TearDown tests screen_ for the same reason.
      ASSERT_TRUE(screen_);
      host_->addChild(screen_);
    });
  }
  void TearDown() override {
    runOnMain([this] {
      // A controller still presented over the screen is dismissed before the view goes, and
      // isViewLoaded() is asked first so that cleanup does not call view() on a screen that was
      // never shown.
      if (screen_ && screen_->presentedViewController()) screen_->presentedViewController()->dismiss(false);
      if (screen_ && screen_->isViewLoaded()) screen_->view()->removeFromSuperview();
      window_->setHidden(true);
      screen_.reset();
      host_.reset();
      window_.reset();
    });
    tessaryn::PowerManagementAccess::resetForTesting(tessaryn::PowerManagement::shared());
    link_.close();
    KeychainWrapper::resetForTesting();
    MainLoopFixture::TearDown();
  }

  void open() {
    runOnMain([this] { host_->view()->addSubview(screen_->view()); });
  }
  bool isOpen() {
    // Open means attached to a superview. Closing leaves screen_ alive, which is what allows a
    // second open().
    return runOnMain([this] { return screen_->view()->superview() != nullptr; });
  }
  void tap(const std::shared_ptr<ui::Button>& button) {
    // The tap is delivered as a point, the button's centre converted out of its own coordinates,
    // rather than by calling the button's action. Draining the main queue afterwards lets work
    // queued by the tap run before the test looks at the result.
    runOnMain([&] { ui::UIEvents::tap(button->convert(button->bounds().center(), nullptr)); });
    drainMain();
  }
  std::size_t batteryQueries() {
    std::size_t count = 0;
    // Counts what the case has received, not what the phone has queued, so a caller must first
    // wait for requests still on their way.
    for (const auto& request : link_.simulator().receivedRequests()) {
      if (request.opCode == tessaryn::rawValue(OPCode::OPC_CASE_BATT_STATUS)) ++count;
    }
    return count;
  }

  test_support::TempHome home_;
  // Declared after home_, so it is destroyed first and the directory holding its accessories
  // outlives it.
  e2e::SimulatedCaseLink link_{tessaryn::TessarynTaskQueue::shared()};
  std::shared_ptr<ui::Window> window_;
  std::shared_ptr<ui::ViewController> host_;
  std::shared_ptr<tessaryn::PowerManagementViewController> screen_;
};

TEST_F(PowerManagementScreenOnTheCase, CancelChangesNothingAndApplyPutsTheRulesInForce) {
  open();
  runOnMain([this] {
    // Both edits are left unsaved, so that Cancel has something to discard.
    screen_->advanceRadioClicked();
    screen_->tabletBatteryLowTextField->setText("");
  });
  tap(screen_->cancelButton);
  EXPECT_FALSE(isOpen());
  EXPECT_FALSE(KeychainWrapper::getValue(KeychainWrapper::Keys::caseBatteryLow));
  EXPECT_FALSE(tessaryn::PowerManagement::shared().powerManagementValues());
  // A query would have been queued by now, but it reaches the case later.
  ASSERT_TRUE(e2e::waitForEarlierRequests(*link_.requester()));
  EXPECT_EQ(batteryQueries(), 0u) << "nothing asked of the case";

  open();
  runOnMain([this] {
    // The same controller is shown again, so a 1 here proves that the choice did not survive in
    // its fields.
    EXPECT_EQ(screen_->algorithmType, 1) << "the cancelled choice is gone";
    screen_->tabletBatteryLowTextField->setText("60");
  });
  tap(screen_->applyButton);
  EXPECT_FALSE(isOpen());
  EXPECT_EQ(KeychainWrapper::getValue(KeychainWrapper::Keys::tabletBatteryHigh), "65");
  // Only the 60 was typed. The 10, 65 and 5 are what the screen held without input, and the 65 is
  // also what the keychain stores, as text.
  EXPECT_EQ(tessaryn::PowerManagement::shared().powerManagementValues(),
            (tessaryn::PowerSavingValues{10, 65, 60, 5}));
  ASSERT_TRUE(waitUntil([this] { return batteryQueries() == 1; })) << "the rules check the case at once";
}

}  // namespace
