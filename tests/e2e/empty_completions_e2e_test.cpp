// A host that wants no answer passes an empty completion. Each host-facing asynchronous
// operation (the table the completion rule walks too) is called so against the simulated case,
// then again with a completion that is awaited: the process has to live through both answers.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "endcaps/connected_case.h"
#include "host_operations.h"
#include "simulated_case_link.h"
#include "support/main_loop_fixture.h"
#include "support/temp_home.h"
#include "tessaryn/appliance/ea_router.h"
#include "tessaryn/appliance/enterprise_appliance_api.h"
#include "tessaryn/database/ts_database_manager.h"
#include "tessaryn/endcaps/barcode_scan_report.h"
#include "tessaryn/endcaps/barcode_scanner_notification_handler.h"
#include "tessaryn/endcaps/end_cap_report.h"
#include "tessaryn/endcaps/mpos_report.h"
#include "tessaryn/platform/store/persistent_container.h"
#include "tessaryn/sensors/alert_notification_handlers.h"
#include "tessaryn/sensors/alert_reports.h"
#include "tessaryn/sensors/motion_report.h"
#include "tessaryn/sensors/sensor_calibration.h"
#include "tessaryn/sensors/sensor_polling_reports.h"
#include "tessaryn/sensors/shock_event_report.h"
#include "tools/case_sim/case_simulator.h"

namespace empty_completions_e2e {

using namespace tessaryn;

using e2e::AnyCompletion;

class EmptyCompletionsOverCaseLink : public test_support::MainLoopFixture {
 protected:
  void SetUp() override {
    MainLoopFixture::SetUp();
    TSDatabaseManager::shared().setPersistentContainer(
        std::make_shared<tessaryn::platform::store::PersistentContainer>(
            "Tessaryn", TSDatabaseManager::shared().managedObjectModel(),
            home_.path() / "Database"));
    auto profile = case_sim::defaultCaseProfile();
    profile.endCap1PartNumber = 0x21;
    ASSERT_TRUE(link_.open(harness(), home_.path() / "Accessories", profile));
    e2e::registerHostOperationHandlers(*link_.handlers());
  }
  void TearDown() override {
    link_.close();
    BarcodeScannerNotificationHandler::resetAssembly();
    MainLoopFixture::TearDown();
  }

  test_support::TempHome home_;
  endcaps_test::ConnectedCase connected_{
      {{PeripheralId::zebraBCS, EndCapNumber::endCapOne},
       {PeripheralId::idTech4880, EndCapNumber::endCapTwo}}};
  e2e::SimulatedCaseLink link_{TessarynTaskQueue::shared()};
};

TEST_F(EmptyCompletionsOverCaseLink, EveryReportOperationTakesAnEmptyCompletion) {
  for (const auto& operation : e2e::hostOperations(link_.requester())) {
    SCOPED_TRACE(operation.name);
    operation.call(AnyCompletion{});
    // The same call with a completion: requests go one at a time and the waiters of one
    // opcode are answered in order, so once this one is answered the empty one was too.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    operation.call(AnyCompletion{[answered] { answered->store(true); }});
    // A scan started for the action button answers nothing while the case has a scanner: the
    // next operation's answer, written after it on the one request queue, stands for it.
    if (operation.answersOnlyWithoutScanner) continue;
    ASSERT_TRUE(waitUntil([&] { return answered->load(); }));
    drainMain();
  }
}

}  // namespace empty_completions_e2e
