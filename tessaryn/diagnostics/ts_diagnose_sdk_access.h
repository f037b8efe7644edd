// The framework's own way to record the verdicts of the server calls made after a connection,
// which the public TSDiagnoseSDK only lets a host read: the post-connect steps write them and
// the disconnect teardown puts them back. Not installed.
#pragma once

#include <utility>

#include "tessaryn/diagnostics/ts_diagnose_sdk.h"

namespace tessaryn {

// Thread safety: as TSDiagnoseSDK's, any thread.
class TSDiagnoseSDKAccess {
 public:
  static void setAuthenticationAPIDone(DiagnoseResult result) {
    TSDiagnoseSDK::setAuthenticationAPIDone(std::move(result));
  }
  static void setCrrDetailsAPIDone(DiagnoseResult result) {
    TSDiagnoseSDK::setCrrDetailsAPIDone(std::move(result));
  }
  static void setSettingsAPIDone(DiagnoseResult result) {
    TSDiagnoseSDK::setSettingsAPIDone(std::move(result));
  }

  TSDiagnoseSDKAccess() = delete;
};

}  // namespace tessaryn
