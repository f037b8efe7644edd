// A host may hold a lock across any asynchronous call, or start its next call from the
// completion: no host-facing operation answers inside the call that started it, each answers
// once, and on the thread it promises. Every operation is called from the main queue (the
// blocking device-details read from a thread of its own), and each call that may reach the
// organisation's server from a host thread too, with no case, with a case that dies as the
// call is made, and with a live simulated case. (No server address is set here: the web calls'
// other early failures meet the organisation simulator in safe_driver_e2e_test.cpp.)
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "endcaps/connected_case.h"
#include "host_operations.h"
#include "simulated_case_link.h"
#include "support/main_loop_fixture.h"
#include "support/temp_home.h"
#include "tessaryn/appliance/ea_router.h"
#include "tessaryn/appliance/enterprise_appliance_api.h"
#include "tessaryn/database/ts_database_manager.h"
#include "tessaryn/device/sensor_report.h"
#include "tessaryn/device/vevez_irod_report.h"
#include "tessaryn/device/vevez_irod_router.h"
#include "tessaryn/device/vevez_irod_version_report.h"
#include "tessaryn/endcaps/barcode_scan_report.h"
#include "tessaryn/endcaps/barcode_scanner_notification_handler.h"
#include "tessaryn/endcaps/end_cap_report.h"
#include "tessaryn/endcaps/mpos_bypass_manager.h"
#include "tessaryn/endcaps/mpos_report.h"
#include "tessaryn/firmware/firmware_updater.h"
#include "tessaryn/location/safe_driver_manager.h"
#include "tessaryn/platform/run_loop.h"
#include "tessaryn/platform/store/persistent_container.h"
#include "tessaryn/sensors/alert_reports.h"
#include "tessaryn/sensors/motion_report.h"
#include "tessaryn/sensors/sensor_calibration.h"
#include "tessaryn/sensors/sensor_polling_reports.h"
#include "tessaryn/sensors/shock_event_report.h"
#include "tessaryn/sensors/vevez_irod_settings.h"
#include "tools/case_sim/case_simulator.h"

namespace completion_rule_e2e {

using namespace tessaryn;
using e2e::AnyCompletion;
using e2e::HostOperation;
using e2e::Promise;

enum class Thread { main, processing, writeQueue, caller, other };

const char* name(Thread thread) {
  switch (thread) {
    case Thread::main:
      return "main";
    case Thread::processing:
      return "processing";
    case Thread::writeQueue:
      return "write queue";
    case Thread::caller:
      return "caller";
    case Thread::other:
      return "other";
  }
  return "?";
}

// How deep the calling thread is in an operation's call.
thread_local int callDepth = 0;

// What one call's completions looked like.
struct Record {
  std::mutex mutex;
  int calls = 0;
  bool insideCall = false;
  std::vector<Thread> threads;
  std::thread::id caller;

  int count() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

// A completion that tells the record how and where it was called.
AnyCompletion probe(std::shared_ptr<Record> record, std::function<Thread()> thread) {
  return {[record = std::move(record), thread = std::move(thread)] {
    const bool inside = callDepth > 0;
    const Thread here = thread();
    std::lock_guard lock(record->mutex);
    const Thread where = std::this_thread::get_id() == record->caller ? Thread::caller : here;
    ++record->calls;
    record->insideCall = record->insideCall || inside;
    record->threads.push_back(where);
  }};
}

enum class Scenario { noCase, caseDiesMidCall, liveCase };

class CompletionRule : public test_support::MainLoopFixture {
 protected:
  void SetUp() override {
    MainLoopFixture::SetUp();
    TSDatabaseManager::shared().setPersistentContainer(
        std::make_shared<tessaryn::platform::store::PersistentContainer>(
            "Tessaryn", TSDatabaseManager::shared().managedObjectModel(),
            home_.path() / "Database"));
    e2e::registerHostOperationHandlers(*link_.handlers());
  }
  void TearDown() override {
    link_.close();
    connected_.reset();
    BarcodeScannerNotificationHandler::resetAssembly();
    MainLoopFixture::TearDown();
  }

  bool openCase() {
    auto profile = case_sim::defaultCaseProfile();
    profile.endCap1PartNumber = 0x21;
    return link_.open(harness(), home_.path() / "Accessories", profile);
  }

  Thread threadNow() const {
    if (tessaryn::platform::RunLoop::isMainThread()) return Thread::main;
    if (link_.onProcessingThread()) return Thread::processing;
    if (TessarynTaskQueue::shared()->operationQueue().isCurrent()) return Thread::writeQueue;
    return Thread::other;
  }

  // Calls `operation` and waits for its completion, moving the clock on while nothing comes
  // (time-outs are on the platform clock). True once it was called or, for an operation that
  // does not answer here, once the clock has gone past every time-out.
  void callAndWait(const HostOperation& operation, Scenario scenario,
                   const std::shared_ptr<Record>& record, bool fromHostThread = false) {
    const AnyCompletion completion = probe(record, [this] { return threadNow(); });
    const bool silent = operation.answersOnlyWithoutScanner && scenario != Scenario::noCase;
    std::thread blocking;
    if (operation.promise == Promise::callerBlocks) {
      std::atomic<bool> started{false};
      if (scenario == Scenario::caseDiesMidCall) runOnMain([&] { link_.simulator().stop(); });
      blocking = std::thread([&, completion] {
        {
          std::lock_guard lock(record->mutex);
          record->caller = std::this_thread::get_id();
        }
        started = true;
        operation.call(completion);
      });
      while (!started) std::this_thread::yield();
    } else if (fromHostThread) {
      // A thread of the host's own, which is neither the main thread nor one of ours.
      if (scenario == Scenario::caseDiesMidCall) runOnMain([&] { link_.simulator().stop(); });
      std::thread([&, completion] {
        {
          std::lock_guard lock(record->mutex);
          record->caller = std::this_thread::get_id();
        }
        ++callDepth;
        operation.call(completion);
        --callDepth;
      }).join();
    } else {
      runOnMain([&] {
        // The case goes away while the call is being made: the session learns of it on the
        // main loop, once the call has returned.
        if (scenario == Scenario::caseDiesMidCall) link_.simulator().stop();
        ++callDepth;
        operation.call(completion);
        --callDepth;
      });
    }
    // A live case answers in real time; time-outs and waits for the decoder are on the clock.
    for (int step = 0; step < 120 && (silent || record->count() == 0); ++step) {
      if (!waitUntil([&] { return record->count() > 0; },
                     std::chrono::milliseconds(silent ? 20 : 200))) {
        advance(0.5);
      }
    }
    if (blocking.joinable()) blocking.join();
    // Anything still owed (a late time-out, a second answer) comes out now.
    advance(10);
    drainMain();
  }

  void checkEveryOperation(Scenario scenario) {
    if (scenario == Scenario::liveCase) {
      ASSERT_TRUE(openCase());
    }
    if (scenario != Scenario::noCase) {
      connected_.emplace(std::vector<std::pair<PeripheralId, EndCapNumber>>{
          {PeripheralId::zebraBCS, EndCapNumber::endCapOne},
          {PeripheralId::idTech4880, EndCapNumber::endCapTwo}});
    }
    const auto table = e2e::hostOperations(link_.requester());
    for (const auto& operation : table) {
      SCOPED_TRACE(operation.name);
      if (scenario == Scenario::caseDiesMidCall) {
        // A fresh case for each call, which it does not live through.
        link_.close();
        ASSERT_TRUE(openCase());
      }
      for (const bool fromHostThread : {false, true}) {
        if (fromHostThread && !operation.webService) continue;
        SCOPED_TRACE(fromHostThread ? "from a host thread" : "from the main queue");
        if (fromHostThread && scenario == Scenario::caseDiesMidCall) {
          link_.close();
          ASSERT_TRUE(openCase());
        }
        auto record = std::make_shared<Record>();
        callAndWait(operation, scenario, record, fromHostThread);
        checkRecord(operation, scenario, *record);
      }
    }
  }

  void checkRecord(const HostOperation& operation, Scenario scenario, Record& record) {
    std::lock_guard lock(record.mutex);
    const bool silent = operation.answersOnlyWithoutScanner && scenario != Scenario::noCase;
    EXPECT_EQ(record.calls, silent ? 0 : 1);
    if (operation.promise == Promise::callerBlocks) {
      for (const auto thread : record.threads) EXPECT_STREQ(name(thread), name(Thread::caller));
      return;
    }
    EXPECT_FALSE(record.insideCall) << "answered inside the call";
    for (const auto thread : record.threads) {
      if (operation.promise == Promise::mainQueue) {
        EXPECT_STREQ(name(thread), name(Thread::main));
      } else {
        EXPECT_TRUE(thread == Thread::main || thread == Thread::processing ||
                    thread == Thread::writeQueue)
            << name(thread);
      }
    }
  }

  test_support::TempHome home_;
  std::optional<endcaps_test::ConnectedCase> connected_;
  e2e::SimulatedCaseLink link_{TessarynTaskQueue::shared()};
};

TEST_F(CompletionRule, WithNoCaseEveryOperationAnswersOnceAfterTheCall) {
  checkEveryOperation(Scenario::noCase);
}

TEST_F(CompletionRule, WithACaseThatDiesMidCallEveryOperationAnswersOnceAfterTheCall) {
  checkEveryOperation(Scenario::caseDiesMidCall);
}

TEST_F(CompletionRule, WithALiveCaseEveryOperationAnswersOnceAfterTheCall) {
  checkEveryOperation(Scenario::liveCase);
}

}  // namespace completion_rule_e2e
