// The configurable-rate records controller, as far as this build has it: after each case
// connection it builds the shared MQTT publisher from the broker details the certificate
// download stored and connects it; the disconnect teardown ends that connection. The record
// observers themselves are not in this build yet (their set-up says so in the log).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "tessaryn/platform/notification_center.h"
#include "tessaryn/diagnostics/diagnose_result.h"

namespace tessaryn {

// Thread safety: every member may be called from any thread; start and stop are serialised.
class CRRFactorySetting {
 public:
  static CRRFactorySetting& shared();

  // A publisher was set up and its connection was last known to be starting or up.
  bool isMQTTStarted() const { return isMQTTStarted_.load(); }

  // Unless already started: reads the connected case and the stored broker address and port,
  // makes a new shared publisher and connects it. Without a case or the broker details it
  // logs why and changes nothing.
  void startCRRObservers();
  // Ends the broker connection and clears the started flag.
  void stopCRRObservers();

  // Health checks for the diagnostics report. Success when a shared publisher exists and can
  // publish.
  DiagnoseResult crrConnectionStatus() const;
  // Success when a case is connected and the broker address and port are stored, not empty.
  DiagnoseResult didReceivedCRRConnectionDetails() const;

  // The port of the stored text: decimal digits only, 0 to 65535.
  static std::optional<std::uint16_t> parsePort(std::string_view text);

  CRRFactorySetting(const CRRFactorySetting&) = delete;
  CRRFactorySetting& operator=(const CRRFactorySetting&) = delete;

 private:
  CRRFactorySetting();
  void mqttSessionChanged();

  std::mutex mutex_;
  std::atomic<bool> isMQTTStarted_{false};
  tessaryn::platform::NotificationCenter::Token connected_ = 0;
  tessaryn::platform::NotificationCenter::Token disconnected_ = 0;
};

}  // namespace tessaryn
