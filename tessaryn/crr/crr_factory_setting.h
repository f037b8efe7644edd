// The configurable-rate records controller. After each case connection it builds the shared
// MQTT publisher from the broker details the certificate download stored, connects it, and
// registers one observer per record kind the settings enable, at the kind's interval. Each
// reading goes to the live sink when the network allows the kind and the publisher can
// publish, else to the store sink. When the broker accepts the login the stored records are
// resent; when the connection ends the resend stops. The disconnect teardown undoes it all.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "tessaryn/crr/crr_containers.h"
#include "tessaryn/link/diagnose_result.h"
#include "tessaryn/platform/dispatch.h"
#include "tessaryn/platform/notification_center.h"
#include "tessaryn/platform/reachability.h"
#include "tessaryn/model/device_settings.h"
#include "tessaryn/link/diagnose_result.h"

namespace tessaryn {

// Thread safety: every member may be called from any thread. Start, stop and the settings
// update are serialised; the broker notifications only touch atomics and queue the resend on
// "DatabaseSyncQueue". Record handlers run where their sources deliver (the main queue for
// the sensors).
class CRRFactorySetting {
 public:
  static CRRFactorySetting& shared();

  // A publisher was set up and its connection was last known to be starting or up.
  bool isMQTTStarted() const { return isMQTTStarted_.load(); }

  // Unless already started: reads the connected case and the stored broker address and port,
  // makes a new shared publisher, connects it and registers the observers of the enabled
  // kinds (whether or not the connection could start). Without a case or the broker details
  // it logs why and changes nothing.
  void startCRRObservers();
  // Removes the observers and ends the broker connection.
  void stopCRRObservers();
  // While started, registers the observers again with the settings the hub now holds.
  void deviceSettingsUpdated();

  // The sink for a reading of a kind with that cellular flag, as the network and the shared
  // publisher are now.
  CRRFactoryContainer& crrContainer(bool shouldSyncWithCellular);
  // The same rule for given conditions: publishing needs Wi-Fi, or cellular with the flag
  // set, and a publisher that can publish.
  static CRRFactoryContainer& crrContainer(tessaryn::platform::NetworkStatus network,
                                           bool shouldSyncWithCellular, bool canPublish);

  // The identifier a kind's observer is registered under.
  static std::string_view observerIdentifier(CRRKind kind);
  // Whether the settings enable the kind and give it a usable interval; its period then.
  static std::optional<double> period(const MobileDataTransferSetting& settings, CRRKind kind);
  static bool cellularAllowed(const MobileDataTransferSetting& settings, CRRKind kind);

  // Health checks for the diagnostics report. Success when a shared publisher exists and can
  // publish.
  DiagnoseResult crrConnectionStatus() const;
  // Success when a case is connected and the broker address and port are stored, not empty.
  DiagnoseResult didReceivedCRRConnectionDetails() const;

  // The port of the stored text: decimal digits only, 0 to 65535.
  static std::optional<std::uint16_t> parsePort(std::string_view text);

  // Runs `block` on "DatabaseSyncQueue" after everything queued there so far (tests wait
  // with it).
  void afterQueuedWork(std::function<void()> block);

  CRRFactorySetting(const CRRFactorySetting&) = delete;
  CRRFactorySetting& operator=(const CRRFactorySetting&) = delete;

 private:
  CRRFactorySetting();
  void mqttSessionConnected();
  void mqttSessionDisconnected();
  // Under mutex_.
  void setupObservers();
  void deregisterObservers();
  void syncCRREntriesFromDb();

  std::mutex mutex_;
  std::atomic<bool> isMQTTStarted_{false};
  tessaryn::platform::DispatchQueue databaseSyncQueue_;
  tessaryn::platform::NotificationCenter::Token connected_ = 0;
  tessaryn::platform::NotificationCenter::Token disconnected_ = 0;
  tessaryn::platform::NotificationCenter::Token settingsUpdated_ = 0;
};

}  // namespace tessaryn
