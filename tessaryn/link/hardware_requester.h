/// @file
/// The request path every router shares: a request goes through the request queue, and the
/// answer comes back as the reply or as an error of the framework's domain, never both.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "tessaryn/platform/error.h"
#include "tessaryn/link/bytes.h"
#include "tessaryn/link/vintra_message.h"

namespace tessaryn {

class TessarynTaskQueue;

/// Exactly one of the two is present.
using RequestCompletion =
    std::function<void(std::shared_ptr<VintraMessage> reply, std::optional<tessaryn::platform::NSError>)>;

/// What a router needs to reach the case. Routers take it so that their tests can stand in
/// for the case without a queue.
class HardwareRequester {
 public:
  virtual ~HardwareRequester() = default;
  /// Returns at once; the completion is called once, later, on the thread that answers.
  virtual void send(std::shared_ptr<VintraMessage> requestMessage,
                    RequestCompletion completionHandler) = 0;
  /// A requester whose every request belongs to the case connection open now: once that
  /// connection has ended they end with caseNotConnected, unsent, whichever case is connected
  /// then. Null for a requester that does not reach the case through sessions.
  virtual std::shared_ptr<HardwareRequester> boundToCurrentConnection() const { return nullptr; }
};

/// The shared implementation over the request queue. It keeps no state of its own beyond the
/// queue, adds no retry and no time-out (the request's own is the queue's business), and does
/// not change thread.
/// Thread safety: any thread. The completion runs on the thread the queue answers on: the
/// processing thread for a reply, the main thread for a time-out, a write-queue thread for a
/// cancelled or unframeable request.
class HardwareCommunicator : public HardwareRequester {
 public:
  /// Over the process-wide queue.
  HardwareCommunicator();

  void send(std::shared_ptr<VintraMessage> requestMessage,
            RequestCompletion completionHandler) override;
  std::shared_ptr<HardwareRequester> boundToCurrentConnection() const override;

 private:
  // The framework's tests and tools make request queues of their own and reach this through
  // link/hardware_communicator_access.h. A host has no queue to give: all it could pass is
  // null, which the first send would dereference.
  friend class HardwareCommunicatorAccess;

  // Over `taskQueue` instead of the process-wide queue.
  explicit HardwareCommunicator(std::shared_ptr<TessarynTaskQueue> taskQueue);

  std::shared_ptr<TessarynTaskQueue> taskQueue_;
  // The session every request belongs to; none: the one open when the request is made.
  std::optional<std::uint64_t> session_;
};

/// The payload of an accepted reply; none when the reply carries no bytes.
std::optional<ByteSpan> payloadOf(const std::shared_ptr<VintraMessage>& reply);

/// The shape most readings share: an error of the request path, or a reply without payload,
/// gives `fallback` with that error (no error for the empty reply); any other reply gives
/// `decode(payload)` and no error. The completion runs where the requester answers; an empty
/// one is not called.
template <typename Value, typename Decode, typename Completion>
void sendAndDecode(HardwareRequester& requester, std::shared_ptr<VintraMessage> requestMessage,
                   Value fallback, Decode decode, Completion completionHandler) {
  requester.send(
      std::move(requestMessage),
      [fallback = std::move(fallback), decode = std::move(decode),
       completion = std::move(completionHandler)](std::shared_ptr<VintraMessage> reply,
                                                  std::optional<tessaryn::platform::NSError> error) mutable {
        // A host that wants no answer passes an empty function; calling it would throw on the
        // thread that answers.
        if constexpr (std::is_constructible_v<bool, const Completion&>) {
          if (!static_cast<bool>(completion)) return;
        }
        const auto payload = payloadOf(reply);
        if (error || !payload) return completion(std::move(fallback), std::move(error));
        completion(decode(*payload), std::nullopt);
      });
}

/// For commands whose reply carries nothing to read: the request path's error, or none for any
/// reply it accepted. The completion runs where the requester answers; an empty one is not
/// called.
void sendCommand(
    HardwareRequester& requester, std::shared_ptr<VintraMessage> requestMessage,
    std::function<void(std::optional<tessaryn::platform::NSError>)> completionHandler);

}  // namespace tessaryn
