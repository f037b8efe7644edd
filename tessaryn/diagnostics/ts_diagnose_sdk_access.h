// The framework's own way to record the verdicts of the server calls made after a connection,
// which the public TSDiagnoseSDK only lets a host read: the post-connect steps write them and
// the disconnect teardown puts them back; and its way to say where the two link checks ask,
// which the shared connection manager (and a test's own) installs. Not installed.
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

  static void setLinkProducers(TSDiagnoseSDK::Producer detected,
                               TSDiagnoseSDK::Producer responding) {
    TSDiagnoseSDK::setLinkProducers(std::move(detected), std::move(responding));
  }
  static void setCaseDetectionSource(TSDiagnoseSDK::Producer source) {
    TSDiagnoseSDK::setCaseDetectionSource(std::move(source));
  }

  TSDiagnoseSDKAccess() = delete;
};

}  // namespace tessaryn
