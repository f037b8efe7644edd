/// @file
/// The board's buttons: two action buttons, reported by the case's action-button notification
/// (0x040A), and two EA buttons on GPIO input lines 3 and 7, reported by its GPIO-states
/// notification (0x0404). Here are their result models and decoders, the two notification
/// handlers that post the results to the observers registered through the enterprise-appliance
/// API, and the LED states of the action-button LED request. A notification in which an action
/// button reads as pressed also starts a barcode scan in HID mode.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessaryn/appliance/led_color.h"
#include "tessaryn/link/bytes.h"
#include "tessaryn/link/raw_enumeration.h"
#include "tessaryn/platform/export.h"

namespace tessaryn {

/// The observers of one kind of case data (button presses here), each under an identifier of
/// the host's; its members are the framework's own (link/notification_registry.h), and a host
/// registers through EnterpriseApplianceAPI's register and deregister calls instead.
template <typename Response>
class TessarynNotificationCenter;

class NotificationHandlerTable;

/// One entry of the action-button LED request.
enum class ActionLedState : std::int64_t { OFF = 0, ON = 1, DO_NOT_CHANGE = 2 };
/// The two action buttons; `none` for no button.
enum class ActionButtonNumber : std::int64_t { actionButton0 = 0, actionButton1 = 1, none = 2 };
/// Every action-button result carries direction2 and status2; the other cases are never made.
enum class ActionButtonDirection : std::int64_t { direction0 = 0, direction1 = 1, direction2 = 2 };
/// Every action-button result carries status2; the other cases are never made.
enum class ActionButtonEnableStatus : std::int64_t { status0 = 0, status1 = 1, status2 = 2 };
/// The EA buttons: left on input line 3, right on input line 7.
enum class ButtonNumber : std::int64_t { left = 0, right = 1, none = 2 };

/// The cases of ActionLedState in declaration order, with their names.
template <>
struct EnumCases<ActionLedState> {
  /// Every case, in declaration order.
  static constexpr std::array all = {TESSARYN_ENUM_CASE(ActionLedState, OFF),
                                     TESSARYN_ENUM_CASE(ActionLedState, ON),
                                     TESSARYN_ENUM_CASE(ActionLedState, DO_NOT_CHANGE)};
};
/// The cases of ActionButtonNumber in declaration order, with their names.
template <>
struct EnumCases<ActionButtonNumber> {
  /// Every case, in declaration order.
  static constexpr std::array all = {TESSARYN_ENUM_CASE(ActionButtonNumber, actionButton0),
                                     TESSARYN_ENUM_CASE(ActionButtonNumber, actionButton1),
                                     TESSARYN_ENUM_CASE(ActionButtonNumber, none)};
};
/// The cases of ActionButtonDirection in declaration order, with their names.
template <>
struct EnumCases<ActionButtonDirection> {
  /// Every case, in declaration order.
  static constexpr std::array all = {TESSARYN_ENUM_CASE(ActionButtonDirection, direction0),
                                     TESSARYN_ENUM_CASE(ActionButtonDirection, direction1),
                                     TESSARYN_ENUM_CASE(ActionButtonDirection, direction2)};
};
/// The cases of ActionButtonEnableStatus in declaration order, with their names.
template <>
struct EnumCases<ActionButtonEnableStatus> {
  /// Every case, in declaration order.
  static constexpr std::array all = {TESSARYN_ENUM_CASE(ActionButtonEnableStatus, status0),
                                     TESSARYN_ENUM_CASE(ActionButtonEnableStatus, status1),
                                     TESSARYN_ENUM_CASE(ActionButtonEnableStatus, status2)};
};
/// The cases of ButtonNumber in declaration order, with their names.
template <>
struct EnumCases<ButtonNumber> {
  /// Every case, in declaration order.
  static constexpr std::array all = {TESSARYN_ENUM_CASE(ButtonNumber, left),
                                     TESSARYN_ENUM_CASE(ButtonNumber, right),
                                     TESSARYN_ENUM_CASE(ButtonNumber, none)};
};

/// The six entries of the action-button LED request: the addressed LED's entry ON or OFF,
/// every other DO_NOT_CHANGE, so one request never touches another LED. Any value but
/// actionLed0 addresses the second entry.
class TESSARYN_EXPORT ActionLed {
 public:
  ActionLed() = delete;
  /// The request that switches the action-button LED on.
  static std::array<std::int64_t, 6> getPowerOnConfig(ActionLedNumber actionLedNumber);
  /// The request that switches the action-button LED off.
  static std::array<std::int64_t, 6> getPowerOffConfig(ActionLedNumber actionLedNumber);
};

/// One action button in one notification.
class TESSARYN_EXPORT ActionButtonResult {
 public:
  /// A result for `buttonNumber`, pressed or released.
  ActionButtonResult(ActionButtonNumber buttonNumber, bool isPressed)
      : buttonNumber_(buttonNumber), isButtonPressed_(isPressed) {}

  /// Which action button: actionButton0 or actionButton1.
  ActionButtonNumber buttonNumber() const { return buttonNumber_; }
  /// True when pressed, false when released.
  bool isButtonPressed() const { return isButtonPressed_; }
  /// Always direction2.
  ActionButtonDirection direction() const { return ActionButtonDirection::direction2; }
  /// Always status2.
  ActionButtonEnableStatus enable() const { return ActionButtonEnableStatus::status2; }
  /// Equal when button and state are.
  bool operator==(const ActionButtonResult&) const = default;
  /// The values, for logs.
  std::string description() const;

 private:
  ActionButtonNumber buttonNumber_;
  bool isButtonPressed_;
};

/// One EA button in one notification.
class TESSARYN_EXPORT EActionButtonResult {
 public:
  /// A result for `buttonNumber`, pressed or released.
  EActionButtonResult(ButtonNumber buttonNumber, bool isPressed)
      : buttonNumber_(buttonNumber), isButtonPressed_(isPressed) {}

  /// The button: left (input line 3) or right (input line 7).
  ButtonNumber buttonNumber() const { return buttonNumber_; }
  /// True when pressed, false when released.
  bool isButtonPressed() const { return isButtonPressed_; }
  /// Equal when button and state are.
  bool operator==(const EActionButtonResult&) const = default;
  /// The values, for logs.
  std::string description() const;

 private:
  ButtonNumber buttonNumber_;
  bool isButtonPressed_;
};

/// A holder's view of one action button, and the decoder of the action-button notification.
class TESSARYN_EXPORT ActionButtonStateReport {
 public:
  ActionButtonNumber buttonNumber = ActionButtonNumber::none;  ///< the button
  bool isButtonDown = false;  ///< whether it is held down

  /// Bit 0 of byte 0 is actionButton1, bit 0 of byte 1 actionButton0, in that order. A button
  /// whose byte is missing from a short payload is left out rather than guessed.
  static std::vector<ActionButtonResult> getActionButtonsReports(ByteSpan responseData);
};

/// The decoder of the GPIO-states notification's button bits.
class TESSARYN_EXPORT ButtonStateReport {
 public:
  ButtonStateReport() = delete;
  /// right (bit 7 of byte 0) then left (bit 3); empty for an empty payload.
  static std::vector<EActionButtonResult> getEAButtonsReports(ByteSpan responseData);
};

/// The barcode scanner's part in an action-button press: it sends the scanner's start-session
/// command when the scan mode is HID and the case has a scanner end cap, and reports nothing.
/// Thread safety: called on the session's processing thread.
class TESSARYN_EXPORT ActionButtonScanStarter {
 public:
  virtual ~ActionButtonScanStarter() = default;
  /// Starts a scan session of the scanner in HID mode.
  virtual void startScanForHID() = 0;
};
/// The starter in use; the default is the case's barcode scanner.
TESSARYN_EXPORT std::shared_ptr<ActionButtonScanStarter> actionButtonScanStarter();

/// Decodes the case's action-button notification and tells its observers; a press also starts
/// a barcode scan in HID mode.
/// Thread safety (both handlers): parseData() runs on the session's processing thread; the
/// registries may be used from any thread and call their observers on the main queue.
class TESSARYN_EXPORT ActionButtonNotificationHandler {
 public:
  ActionButtonNotificationHandler() = delete;
  /// The observers of the decoded results, called on the main queue.
  static TessarynNotificationCenter<std::vector<ActionButtonResult>>& observers();

 private:
  // Only the case's notification dispatch decodes what the case sent (through
  // link/notification_handler_table.h); a host that called it would fake a press.
  friend class NotificationHandlerAccess;

  // Posts the decoded results; when either button reads as pressed, then starts a scan.
  static void parseData(const std::optional<Bytes>& data);
};

/// Decodes the GPIO-states notification's EA button bits and tells its observers.
class TESSARYN_EXPORT EAButtonPressUnpressNotificationHandler {
 public:
  EAButtonPressUnpressNotificationHandler() = delete;
  /// The observers of the decoded results, called on the main queue.
  static TessarynNotificationCenter<std::vector<EActionButtonResult>>& observers();

 private:
  // Only the case's notification dispatch decodes what the case sent.
  friend class NotificationHandlerAccess;

  // Posts the decoded results, also an empty list; never starts a scan.
  static void parseData(const std::optional<Bytes>& data);
};

/// Puts this folder's handlers (GPIO states, action buttons) in their rows of `table` (the
/// framework's own table, which a host does not reach).
TESSARYN_EXPORT void registerApplianceNotificationHandlers(NotificationHandlerTable& table);

}  // namespace tessaryn
