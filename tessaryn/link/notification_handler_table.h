// The table that names, for each of the nineteen notification opcodes, the handler type that
// decodes it: the subsystems that own handlers register them when the framework is set up, and
// the sessions' response observers look them up. The framework's own; not installed, so a host
// cannot put a decoder of its own in the case's path.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "tessaryn/link/bytes.h"
#include "tessaryn/link/op_code.h"

namespace tessaryn {

// Decodes one notification's payload (the bytes after the header; none when it had none).
// Called on the session's processing thread, once per notification frame.
using CaseNotificationHandler = std::function<void(const std::optional<Bytes>& data)>;

// The one way to a handler type's static parseData(): the handler types of the public headers
// keep it private and befriend this class, so that only the case's dispatch (and the
// framework's tests, which stand in for the case) feed them payloads.
class NotificationHandlerAccess {
 public:
  // Whether T decodes a payload in a static parseData().
  template <typename T>
  static constexpr bool isHandler = requires(const std::optional<Bytes>& data) {
    {T::parseData(data)};
  };
  // Hands `data` to T's parseData().
  template <typename T>
  static void parseData(const std::optional<Bytes>& data) {
    T::parseData(data);
  }

  NotificationHandlerAccess() = delete;
};

// A notification-handler type: decodes a payload in its static parseData().
template <typename T>
concept CaseNotificationHandlerProtocol = NotificationHandlerAccess::isHandler<T>;

// Maps each notification opcode to its handler type. The table's rows are fixed; a handler
// type registers itself for its opcode once its subsystem exists. Until then frames of that
// opcode are logged as not handled and dropped.
// Thread safety: any thread. A handler is called outside the table's lock.
class NotificationHandlerTable {
 public:
  // One row of the table: an opcode and the name of the handler type that reads it.
  struct Entry {
    OPCode opCode;  // the notification's opcode
    std::string_view handlerType;  // the handler type's name
  };
  // The nineteen rows. Two opcodes share the card-reader response handler, two the inertial
  // unit handler.
  static constexpr std::size_t kEntryCount = 19;
  // The table's rows.
  static const std::array<Entry, kEntryCount>& entries();

  // The table that the sessions' response observers use. It starts empty: the subsystems
  // that own handlers register them when the framework is set up.
  static const std::shared_ptr<NotificationHandlerTable>& shared();

  NotificationHandlerTable() = default;
  NotificationHandlerTable(const NotificationHandlerTable&) = delete;
  NotificationHandlerTable& operator=(const NotificationHandlerTable&) = delete;

  // Sets (or replaces) the handler of a row. False, logged, for an opcode without a row or an
  // empty handler.
  bool registerHandler(OPCode opCode, CaseNotificationHandler handler);
  template <CaseNotificationHandlerProtocol T>
  // Registers T::parseData for `opCode`.
  bool registerHandler(OPCode opCode) {
    return registerHandler(opCode, [](const std::optional<Bytes>& data) {
      NotificationHandlerAccess::parseData<T>(data);
    });
  }
  // Removes the handler of `opCode`, if any.
  void removeHandler(OPCode opCode);

  // The handler of `opCode`. None, with an `Error` line, for an opcode without a row ("Action
  // not defined for this OPCode: ") or whose handler is not registered yet.
  std::optional<CaseNotificationHandler> action(OPCode opCode) const;

  // The rows without a registered handler, in table order.
  std::vector<OPCode> unhandledOpCodes() const;

 private:
  mutable std::mutex mutex_;
  std::map<OPCode, CaseNotificationHandler> handlers_;
};

// The handler of `opCode` in the shared table (see NotificationHandlerTable::action).
std::optional<CaseNotificationHandler> action(OPCode opCode);

}  // namespace tessaryn
