// The three API verdicts, each starting as the default verdict.
#include "tessaryn/diagnostics/ts_diagnose_sdk.h"

#include <utility>

namespace tessaryn {

namespace {

struct Verdicts {
  std::mutex mutex;
  DiagnoseResult authentication = TSDiagnoseSDK::DefaultDiagnoseResultForAPI();
  DiagnoseResult crrDetails = TSDiagnoseSDK::DefaultDiagnoseResultForAPI();
  DiagnoseResult settings = TSDiagnoseSDK::DefaultDiagnoseResultForAPI();
};

Verdicts& verdicts() {
  static auto* instance = new Verdicts();
  return *instance;
}

DiagnoseResult read(DiagnoseResult Verdicts::*field) {
  auto& v = verdicts();
  std::lock_guard lock(v.mutex);
  return v.*field;
}

void write(DiagnoseResult Verdicts::*field, DiagnoseResult result) {
  auto& v = verdicts();
  std::lock_guard lock(v.mutex);
  v.*field = std::move(result);
}

}  // namespace

DiagnoseResult TSDiagnoseSDK::DefaultDiagnoseResultForAPI() {
  return {"API call has not been made yet.",
          "This step has not been executed yet, please try in few seconds. Do not close the app.",
          HealthCheckupStatus::unknown};
}

DiagnoseResult TSDiagnoseSDK::authenticationAPIDone() {
  return read(&Verdicts::authentication);
}
void TSDiagnoseSDK::setAuthenticationAPIDone(DiagnoseResult result) {
  write(&Verdicts::authentication, std::move(result));
}
DiagnoseResult TSDiagnoseSDK::crrDetailsAPIDone() {
  return read(&Verdicts::crrDetails);
}
void TSDiagnoseSDK::setCrrDetailsAPIDone(DiagnoseResult result) {
  write(&Verdicts::crrDetails, std::move(result));
}
DiagnoseResult TSDiagnoseSDK::settingsAPIDone() {
  return read(&Verdicts::settings);
}
void TSDiagnoseSDK::setSettingsAPIDone(DiagnoseResult result) {
  write(&Verdicts::settings, std::move(result));
}

}  // namespace tessaryn
