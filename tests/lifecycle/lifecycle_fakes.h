// Recording stand-ins for the parts the connection lifecycle calls through its seams, and a
// scoped installation that puts the framework's own stand-ins back at the end of a test.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tessaryn/platform/application.h"
#include "tessaryn/platform/dispatch.h"
#include "tessaryn/platform/run_loop.h"
#include "tessaryn/database/mo_vevez_irod.h"
#include "tessaryn/model/vevez_irod_details.h"
#include "tessaryn/lifecycle/lifecycle_seams.h"
#include "tessaryn/settings/tessaryn_settings_access.h"

namespace entry_test {

struct RecordingPostConnect : tessaryn::PostConnectSteps {
  std::atomic<int> starts{0};
  std::atomic<int> processes{0};
  std::atomic<int> caseDetailsFinished{0};
  std::atomic<int> stops{0};
  void startPostConnectQueue() override { ++starts; }
  void processQueue() override { ++processes; }
  void markCaseDetailsFinished() override { ++caseDetailsFinished; }
  void stopQueue() override { ++stops; }
};

// Answers each details request, on the main queue, with the details set beforehand.
struct ScriptedStartupReport : tessaryn::CaseStartupReport {
  std::mutex mutex;
  std::shared_ptr<tessaryn::VevezIrodDetails> details;
  std::optional<tessaryn::platform::NSError> error;
  std::atomic<int> requests{0};
  std::atomic<int> boardDetails{0};
  // With a store: details with a serial number are saved as the current case row before the
  // completion, as the real report does.
  bool savesRow = false;

  void getVevezIrodDetails(DetailsCompletion completion) override {
    ++requests;
    std::lock_guard lock(mutex);
    tessaryn::platform::DispatchQueue::main().async(
        [completion, details = details, error = error, save = savesRow] {
          if (save && details && !details->serialNumber().empty()) {
            auto row = tessaryn::MOVevezIrod::saveVevezIrod(
                {details->serialNumber(), details->firmwareVersion(),
                 std::string(details->modelNumber()), true, false});
            if (row) tessaryn::TessarynSettingsAccess::setVevezIrodMO(std::move(row));
          }
          completion(details, error);
        });
  }
  void fetchVevezIrodBoardDetails() override { ++boardDetails; }
};

// Records each teardown: on which thread, and whether the background task that covers the
// core app's close was still running.
struct RecordingTeardown : tessaryn::CaseDisconnectTeardown {
  std::atomic<int> runs{0};
  std::atomic<bool> allOnMain{true};
  std::atomic<bool> insideBackgroundTask{false};
  void caseDisconnected() override {
    if (!tessaryn::platform::RunLoop::isMainThread()) allOnMain = false;
    const auto tasks = tessaryn::platform::Application::shared().backgroundTasks();
    insideBackgroundTask = !tasks.empty() && !tasks.back().ended;
    ++runs;
  }
};

struct RecordingScreens : tessaryn::FrameworkScreens {
  std::mutex mutex;
  std::vector<tessaryn::TessarynWindow> presented;
  bool succeed = true;
  bool presentRootWindow(tessaryn::TessarynWindow& window) override {
    std::lock_guard lock(mutex);
    presented.push_back(window);
    return succeed;
  }
};

struct RecordingDiagnostics : tessaryn::DiagnosticTools {
  std::mutex mutex;
  std::vector<tessaryn::BuildConfiguration> launches;
  std::atomic<int> recordings{0};
  void launchDiagnosticOptions(tessaryn::BuildConfiguration environment) override {
    std::lock_guard lock(mutex);
    launches.push_back(environment);
  }
  void recordLogs() override { ++recordings; }
};

// Installs `implementation` for the scope and puts back what was installed before.
template <class Interface>
class ScopedSeam {
 public:
  explicit ScopedSeam(std::shared_ptr<Interface> implementation)
      : previous_(tessaryn::LifecycleSeams::install(std::move(implementation))) {}
  ~ScopedSeam() { tessaryn::LifecycleSeams::install(std::move(previous_)); }
  ScopedSeam(const ScopedSeam&) = delete;
  ScopedSeam& operator=(const ScopedSeam&) = delete;

 private:
  std::shared_ptr<Interface> previous_;
};

inline std::shared_ptr<tessaryn::VevezIrodDetails> caseDetails(const std::string& serialNumber) {
  return std::make_shared<tessaryn::VevezIrodDetails>("80", "1.2.3", serialNumber, "VC-100", true,
                                                      false, "MB-1", 1, 1);
}

}  // namespace entry_test
