/// @file
/// The names under which the framework announces events on the default notification centre.
/// Each is "TessarynFramework." + segment + "." + the member's name. A host observes the
/// "Public" names and the five marked "Host-observable" below, by their exact strings (those
/// five keep the segment "Internal" in their strings, which the framework's own parts and
/// screens observe too); the other names connect parts of the framework that hold no reference
/// to each other, and a host leaves them alone.
///
/// Thread safety: constants; any thread.
#pragma once

#include <string_view>

#include "tessaryn/platform/export.h"

namespace tessaryn {

/// The names of the events the framework posts on the default notification centre, to observe
/// by their exact strings. The host observes the Public and the Host-observable names; the
/// thread each arrives on is in the host guide (docs/host-guide.md, "Notifications").
struct TESSARYN_EXPORT NotificationName {
  // Public. None carries an object unless said.

  /// The connected case's details, with its serial number, have arrived; also posted again
  /// when the app becomes active with the session's stream still there.
  static constexpr std::string_view AccessoryConnected =
      "TessarynFramework.Public.AccessoryConnected";
  /// The connected case has gone: removed, its process ended, or its socket refuses
  /// connections.
  static constexpr std::string_view AccessoryDisconnected =
      "TessarynFramework.Public.AccessoryDisconnected";
  /// The sensor details read after a connection have been stored.
  static constexpr std::string_view UpdatePeripheralList =
      "TessarynFramework.Public.UpdatePeripheralList";
  /// Declared for the host; nothing posts it.
  static constexpr std::string_view MPOSCardReadEvent =
      "TessarynFramework.Public.MPOSCardReadEvent";
  /// The card reader behind the back cap connected or disconnected. Object: the card reader's
  /// MPOSDeviceConnectionDetails. Posted on the queue that parses the case's notifications,
  /// not on the main thread.
  static constexpr std::string_view MPOSDeviceConnectionEvent =
      "TessarynFramework.Public.MPOSDeviceConnectionEvent";
  /// The enrolment run after a connection failed. Object: the NSError. A run that timed out is
  /// tried again a minute later while the case stays connected.
  static constexpr std::string_view RegistrationFailed =
      "TessarynFramework.Public.RegistrationFailed";
  /// The store could not be written (a full disk, say). Object: the NSError with the cause.
  /// Posted once, and again only after a save has gone through in between; the scans, shock
  /// events and the case's row that could not be stored are kept in memory meanwhile.
  static constexpr std::string_view StoreUnavailable =
      "TessarynFramework.Public.StoreUnavailable";
  /// Scans or shock events were dropped without being stored: past the 2000 kept in memory
  /// while the store cannot take them (the oldest first). Object: the number dropped since the
  /// last post (std::int64_t).
  /// Posted on the main thread, once for the drops that come before it runs.
  static constexpr std::string_view UnsavedRowsDropped =
      "TessarynFramework.Public.UnsavedRowsDropped";

  // Host-observable: the enrolment, the server's settings and the broker connection, told to
  // the host as to the framework's own parts (the strings keep the segment "Internal").

  /// The case is not enrolled yet: the code to enter on the organisation's server. Object: a
  /// dictionary (nlohmann::json) with "RegKey" (text) and "validTill" (milliseconds since
  /// 1970).
  static constexpr std::string_view PresentRegistrationView =
      "TessarynFramework.Internal.PresentRegistrationView";
  /// After an enrolment, an unenrolment and the disconnection teardown alike; the host asks
  /// TessarynSettings::isVevezIrodRegistered() which.
  static constexpr std::string_view RegistrationStatusChanged =
      "TessarynFramework.Internal.RegistrationStatusChanged";
  /// Object: the new DeviceSettings, or none.
  static constexpr std::string_view DeviceSettingsUpdated =
      "TessarynFramework.Internal.DeviceSettingsUpdated";
  /// The MQTT client reached the broker.
  static constexpr std::string_view MQTTConnected = "TessarynFramework.Internal.MQTTConnected";
  /// The MQTT connection ended, was refused, or was not attempted for want of a token.
  static constexpr std::string_view MQTTDisconnected =
      "TessarynFramework.Internal.MQTTDisconnected";

  // Internal: for the framework's own parts and screens; a host does not observe them.

  /// Never posted.
  static constexpr std::string_view DismissRegistrationView =
      "TessarynFramework.Internal.DismissRegistrationView";
  /// Object: what the reachability monitor's own change notification carried.
  static constexpr std::string_view NetworkReachabilityChanged =
      "TessarynFramework.Internal.NetworkReachabilityChanged";
  /// An enrolment push arrived.
  static constexpr std::string_view EnrollDeviceNotification =
      "TessarynFramework.Internal.EnrollDeviceNotification";
  /// Object: the scanner's acknowledgement EndCapMessage.
  static constexpr std::string_view AcknowledgementForEndCapA =
      "TessarynFramework.Internal.AcknowledgementForEndCapA";
  /// Never posted.
  static constexpr std::string_view DataReceivedForEndCapA =
      "TessarynFramework.Internal.DataReceivedForEndCapA";
  /// Never posted.
  static constexpr std::string_view AcknowledgementForEndCapB =
      "TessarynFramework.Internal.AcknowledgementForEndCapB";
  /// Never posted.
  static constexpr std::string_view DataReceivedForEndCapB =
      "TessarynFramework.Internal.DataReceivedForEndCapB";
  /// Object: the card reader's reply bytes.
  static constexpr std::string_view MPOSResponse = "TessarynFramework.Internal.MPOSResponse";
  /// Object: the decoded SensorCalibration.
  static constexpr std::string_view AcknowledgementForSensorCalibration =
      "TessarynFramework.Internal.AcknowledgementForSensorCalibration";

  NotificationName() = delete;
};

}  // namespace tessaryn
