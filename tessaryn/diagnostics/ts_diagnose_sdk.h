// The diagnostics' record of the last verdict of each server call made after a connection
// (authentication, MQTT connection details, device settings). The post-connect steps write
// them, the disconnect teardown puts them back to "not made yet", the diagnostics show them.
#pragma once

#include <mutex>

#include "tessaryn/diagnostics/diagnose_result.h"

namespace tessaryn {

// Thread safety: any thread; each read gives a copy.
class TSDiagnoseSDK {
 public:
  // The verdict of a call that has not been made since the last connection.
  static DiagnoseResult DefaultDiagnoseResultForAPI();

  static DiagnoseResult authenticationAPIDone();
  static void setAuthenticationAPIDone(DiagnoseResult result);
  static DiagnoseResult crrDetailsAPIDone();
  static void setCrrDetailsAPIDone(DiagnoseResult result);
  static DiagnoseResult settingsAPIDone();
  static void setSettingsAPIDone(DiagnoseResult result);

  TSDiagnoseSDK() = delete;
};

}  // namespace tessaryn
