// The notification names: every string exactly as hosts observe it, and no two alike.
#include "tessaryn/core/notification_names.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using tessaryn::NotificationName;

// Checks each listed constant against a table row that spells out its segment and member,
// rebuilding the full string from prefix, segment and member. The same loop gathers the strings in
// a set, whose size then tells whether two constants share a value.
TEST(NotificationName, EveryNameIsItsSegmentAndMemberBehindTheFrameworkPrefix) {
  struct Row {
    std::string_view name;
    const char* segment;
    const char* member;
  };
  // Each member is written twice, as a constant and as text, so a misspelt string or two swapped
  // constants show up as a mismatch.
  const Row rows[] = {
      {NotificationName::AccessoryConnected, "Public", "AccessoryConnected"},
      {NotificationName::AccessoryDisconnected, "Public", "AccessoryDisconnected"},
      {NotificationName::UpdatePeripheralList, "Public", "UpdatePeripheralList"},
      {NotificationName::MPOSCardReadEvent, "Public", "MPOSCardReadEvent"},
      {NotificationName::MPOSDeviceConnectionEvent, "Public", "MPOSDeviceConnectionEvent"},
      {NotificationName::RegistrationFailed, "Public", "RegistrationFailed"},
      {NotificationName::StoreUnavailable, "Public", "StoreUnavailable"},
      {NotificationName::PresentRegistrationView, "Internal", "PresentRegistrationView"},
      {NotificationName::DismissRegistrationView, "Internal", "DismissRegistrationView"},
      {NotificationName::RegistrationStatusChanged, "Internal", "RegistrationStatusChanged"},
      {NotificationName::DeviceSettingsUpdated, "Internal", "DeviceSettingsUpdated"},
      {NotificationName::NetworkReachabilityChanged, "Internal", "NetworkReachabilityChanged"},
      {NotificationName::EnrollDeviceNotification, "Internal", "EnrollDeviceNotification"},
      {NotificationName::AcknowledgementForEndCapA, "Internal", "AcknowledgementForEndCapA"},
      {NotificationName::DataReceivedForEndCapA, "Internal", "DataReceivedForEndCapA"},
      {NotificationName::AcknowledgementForEndCapB, "Internal", "AcknowledgementForEndCapB"},
      {NotificationName::DataReceivedForEndCapB, "Internal", "DataReceivedForEndCapB"},
      {NotificationName::MQTTConnected, "Internal", "MQTTConnected"},
      {NotificationName::MQTTDisconnected, "Internal", "MQTTDisconnected"},
      {NotificationName::MPOSResponse, "Internal", "MPOSResponse"},
      {NotificationName::AcknowledgementForSensorCalibration, "Internal",
       "AcknowledgementForSensorCalibration"},
  };
  std::set<std::string_view> distinct;
  for (const auto& row : rows) {
    // For example, "Internal" and "MQTTConnected" give "TessarynFramework.Internal.MQTTConnected".
    EXPECT_EQ(row.name, std::string("TessarynFramework.") + row.segment + "." + row.member);
    distinct.insert(row.name);
  }
  // Seven Public and fourteen Internal rows make 21; one repeated string would leave 20. A new
  // constant is covered only once it has a row above, and this number has to rise with it.
  EXPECT_EQ(distinct.size(), 21u);
  // One name is also written out in full, so the expected form does not rest only on the pieces
  // joined in the loop.
  EXPECT_EQ(NotificationName::AccessoryConnected, "TessarynFramework.Public.AccessoryConnected");
}

}  // namespace
