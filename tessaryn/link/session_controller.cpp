// The session controller. The session, its response observer and the accessory are guarded by
// one lock and read as snapshots, so stream events, drains and the lifecycle calls (which may
// come from a background queue) never see a half-made change; the write buffer has a lock of
// its own, held for a whole drain so that the bytes leave in the order they were appended.
#include "tessaryn/link/session_controller.h"

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "tessaryn/link/detail/print_filter.h"
#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/run_loop.h"
#include "tessaryn/link/byte_conversions.h"
#include "tessaryn/link/case_response_observer.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/link/message_builder.h"
#include "tessaryn/link/notification_registry.h"

namespace tessaryn {
namespace {

using detail::writes;

constexpr double kResponsiveWindow = 1.0;
// Logged in place of a status when there is no output stream.
constexpr int kNoStatus = 404;

class ObserverReceiver final : public SessionDataReceiver {
 public:
  explicit ObserverReceiver(std::shared_ptr<CaseResponseObserver> observer)
      : observer_(std::move(observer)) {}
  void didReceiveData(Bytes data) override { observer_->didReceiveData(std::move(data)); }
  void afterReceivedData(std::function<void()> work) override {
    // The observer of a session that has ended lives on until the work is done, so that the
    // work runs as its own: on its processing queue.
    observer_->afterReceivedData([work = std::move(work), observer = observer_] { work(); });
  }
  void setAccessory(std::string serialNumber) override {
    observer_->setAccessory(std::move(serialNumber));
  }

 private:
  std::shared_ptr<CaseResponseObserver> observer_;
};

std::string_view eventName(tessaryn::platform::StreamEvent event) {
  switch (event) {
    case tessaryn::platform::StreamEvent::hasBytesAvailable:
      return "hasBytesAvailable";
    case tessaryn::platform::StreamEvent::hasSpaceAvailable:
      return "hasSpaceAvailable";
    case tessaryn::platform::StreamEvent::errorOccurred:
      return "errorOccurred";
    case tessaryn::platform::StreamEvent::endEncountered:
      return "endEncountered";
    case tessaryn::platform::StreamEvent::openCompleted:
      return "openCompleted";
    default:
      return "Unknown";
  }
}

// Lines on the path of every request are only put together when their category is written.
int statusNumber(const std::optional<tessaryn::platform::StreamStatus>& status) {
  return status ? static_cast<int>(*status) : kNoStatus;
}

// A stream that is there and ended or failed.
bool hasEnded(const std::shared_ptr<tessaryn::platform::Stream>& stream) {
  if (!stream) return false;
  const auto status = stream->streamStatus();
  return status == tessaryn::platform::StreamStatus::atEnd ||
         status == tessaryn::platform::StreamStatus::error;
}

void detach(tessaryn::platform::Stream& stream) {
  stream.close();
  stream.remove(tessaryn::platform::RunLoop::main(), tessaryn::platform::kDefaultRunLoopMode);
  stream.setDelegate({});
}

TSEASessionController::Dependencies withDefaults(TSEASessionController::Dependencies d) {
  if (!d.makeSession) {
    d.makeSession = [](const TessarynAccessory& accessory) {
      return tessaryn::platform::EASession::create(accessory.eaAccessory, accessory.protocolString);
    };
  }
  if (!d.makeResponseObserver) {
    d.makeResponseObserver = []() -> std::shared_ptr<SessionDataReceiver> {
      return makeSessionDataReceiver(CaseResponseObserver::create());
    };
  }
  if (!d.endSession) {
    d.endSession = [](std::uint64_t session) { TessarynTaskQueue::shared()->endSession(session); };
  }
  return d;
}

}  // namespace

std::shared_ptr<SessionDataReceiver> makeSessionDataReceiver(
    std::shared_ptr<CaseResponseObserver> observer) {
  return std::make_shared<ObserverReceiver>(std::move(observer));
}

const std::shared_ptr<TSEASessionController>& TSEASessionController::shared() {
  // Never destroyed: stream events and drains may still reach it while the process exits.
  static auto* controller = [] {
    auto* made = new std::shared_ptr<TSEASessionController>(create());
    TessarynTaskQueue::shared()->setFrameSink(*made);
    return made;
  }();
  return *controller;
}

std::shared_ptr<TSEASessionController> TSEASessionController::create(Dependencies dependencies) {
  return std::make_shared<TSEASessionController>(Private{}, std::move(dependencies));
}

TSEASessionController::TSEASessionController(Private, Dependencies dependencies)
    : dependencies_(withDefaults(std::move(dependencies))),
      concurrentQueue_("ConcurrentQueueForWriteData",
                       tessaryn::platform::DispatchQueue::Attributes::concurrent),
      lastResponseReceivedFromAccessory_(std::numeric_limits<double>::quiet_NaN()) {}

void TSEASessionController::setupController(TessarynAccessory accessory) {
  std::lock_guard lock(mutex_);
  accessory_ = std::move(accessory);
}

SessionStatus TSEASessionController::openSession() {
  std::shared_ptr<tessaryn::platform::EASession> replaced;
  std::optional<TessarynAccessory> accessory;
  {
    std::lock_guard lock(mutex_);
    if (session_) {
      if (const auto& output = session_->outputStream()) {
        const auto status = output->streamStatus();
        if (status == tessaryn::platform::StreamStatus::open || status == tessaryn::platform::StreamStatus::opening) {
          return SessionStatus::alreadyOpen;
        }
      }
    }
    if (!accessory_) return SessionStatus::notOpen;
    accessory = accessory_;
    replaced = session_;
  }
  // The streams of a session being replaced are closed, so that the endpoint is let go.
  if (replaced) {
    if (const auto& input = replaced->inputStream()) detach(*input);
    if (const auto& output = replaced->outputStream()) detach(*output);
  }

  auto made = dependencies_.makeSession(*accessory);
  if (!made) {
    print(PrintCategory::Error, "Unable to create a session: " + made.error().localizedDescription);
  }
  auto session = made ? std::move(made).value() : nullptr;
  const bool usable = session && session->inputStream() && session->outputStream();
  auto observer = usable ? dependencies_.makeResponseObserver() : nullptr;
  if (observer) observer->setAccessory(accessory->eaAccessory.serialNumber);
  std::uint64_t ended = 0;
  std::shared_ptr<SessionDataReceiver> endedObserver;
  {
    std::lock_guard lock(mutex_);
    session_ = session;
    const std::uint64_t number = usable ? ++lastSession_ : 0;
    // The session replaced has ended, whatever replaces it.
    ended = currentSession_.exchange(number);
    if (usable) {
      endedObserver = std::exchange(caseResponseObserver_, observer);
      // Bytes left for the session before belong to requests that session can no longer
      // answer; written into this one they would reach the case out of turn.
      std::lock_guard bufferLock(bufferMutex_);
      writeData_.clear();
      bufferSession_ = number;
    } else if (ended != 0) {
      endedObserver = caseResponseObserver_;
    }
  }
  if (ended != 0) endRequests(ended, endedObserver);
  if (!usable) return SessionStatus::notOpen;

  const auto self = weak_from_this();
  for (tessaryn::platform::Stream* stream : {static_cast<tessaryn::platform::Stream*>(session->inputStream().get()),
                                   static_cast<tessaryn::platform::Stream*>(session->outputStream().get())}) {
    stream->setDelegate(self);
    stream->schedule(tessaryn::platform::RunLoop::main(), tessaryn::platform::kDefaultRunLoopMode);
    stream->open();
  }
  print(PrintCategory::HwCommunication,
        "Session opened - current status " + std::to_string(statusNumber(writeStreamStatus())));
  return SessionStatus::open;
}

void TSEASessionController::closeSession() {
  std::shared_ptr<tessaryn::platform::EASession> session;
  std::uint64_t ended = 0;
  std::shared_ptr<SessionDataReceiver> observer;
  {
    std::lock_guard lock(mutex_);
    if (!session_ || !session_->inputStream() || !session_->outputStream()) return;
    session = session_;
    // From here on nothing more is written for the session's requests.
    ended = currentSession_.exchange(0);
    observer = caseResponseObserver_;
  }
  if (ended != 0) endRequests(ended, observer);
  detach(*session->inputStream());
  detach(*session->outputStream());
  std::lock_guard lock(mutex_);
  // A session opened meanwhile keeps its own first frames.
  if (session_ != session) return;
  caseResponseObserver_.reset();
  session_.reset();
  // The ended requests' bytes must not reach the next session.
  std::lock_guard bufferLock(bufferMutex_);
  writeData_.clear();
}

void TSEASessionController::endRequests(std::uint64_t session,
                                        const std::shared_ptr<SessionDataReceiver>& receiver) {
  auto end = [endSession = dependencies_.endSession, session] { endSession(session); };
  if (receiver) {
    receiver->afterReceivedData(std::move(end));
  } else {
    end();
  }
}

void TSEASessionController::setLinkLostHandler(LinkLostHandler handler) {
  std::lock_guard lock(mutex_);
  linkLostHandler_ = std::move(handler);
}

void TSEASessionController::linkLost() {
  std::shared_ptr<tessaryn::platform::EASession> session;
  std::uint64_t ended = 0;
  std::shared_ptr<SessionDataReceiver> observer;
  LinkLostHandler handler;
  {
    std::lock_guard lock(mutex_);
    // Only when a stream of the open session has ended: the event may be a late one of a
    // session closed or replaced already, which ended with it.
    if (!session_ || !(hasEnded(session_->inputStream()) || hasEnded(session_->outputStream()))) {
      return;
    }
    session = std::exchange(session_, nullptr);
    ended = currentSession_.exchange(0);
    observer = std::exchange(caseResponseObserver_, nullptr);
    handler = linkLostHandler_;
    std::lock_guard bufferLock(bufferMutex_);
    writeData_.clear();
  }
  // Said as an error, or not, by the handler, which knows why: another app of the group may
  // have taken the session.
  print(PrintCategory::General, "The case's link ended: session closed");
  // Chunks read before the end are still dealt with first: a reply among them answers.
  if (ended != 0) endRequests(ended, observer);
  if (const auto& input = session->inputStream()) detach(*input);
  if (const auto& output = session->outputStream()) detach(*output);
  if (handler) handler(session->accessory());
}

std::optional<tessaryn::platform::StreamStatus> TSEASessionController::writeStreamStatus() const {
  std::shared_ptr<tessaryn::platform::OutputStream> output;
  {
    std::lock_guard lock(mutex_);
    if (!session_) return std::nullopt;
    output = session_->outputStream();
  }
  if (!output) return std::nullopt;
  return output->streamStatus();
}

std::uint64_t TSEASessionController::currentSession() const {
  return currentSession_.load();
}

void TSEASessionController::writeDataToStream(Bytes data) {
  if (!writeFrame(std::move(data), currentSession())) {
    print(PrintCategory::Error,
          "Request received but session is not available. Please call - openSession()");
  }
}

bool TSEASessionController::writeFrame(Bytes data, std::uint64_t session) {
  {
    // Under the session lock, so that a session ending cannot slip between the check and the
    // append: its close clears the buffer after.
    std::lock_guard lock(mutex_);
    if (session == 0 || currentSession_.load() != session) return false;
    // Logged frame by frame, while the frame's bounds are known, so that the card reader's
    // payloads can be withheld.
    if (writes(PrintCategory::CaseResponse)) {
      print(PrintCategory::CaseResponse, "Request: " + MessageBuilder::logText(data, false));
    }
    std::lock_guard bufferLock(bufferMutex_);
    writeData_.insert(writeData_.end(), data.begin(), data.end());
  }
  // The drain is still a barrier block of the write queue, but it runs on the writing thread
  // once its turn comes: a drain never blocks, and a hop to another thread per request would
  // cost more than the write itself.
  concurrentQueue_.syncBarrier([this] { drain(); });
  return true;
}

void TSEASessionController::writeDataToOutputStream() {
  concurrentQueue_.asyncBarrier([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->drain();
  });
}

void TSEASessionController::drain() {
  std::shared_ptr<tessaryn::platform::OutputStream> output;
  std::uint64_t session = 0;
  {
    std::lock_guard lock(mutex_);
    if (session_) output = session_->outputStream();
    session = currentSession_.load();
  }
  std::lock_guard lock(bufferMutex_);
  if (writeData_.empty()) return;
  // The bytes belong to a session opened since this drain looked: that session's own drains
  // write them, to its own stream.
  if (output && bufferSession_ != session) return;
  if (!output) {
    print(PrintCategory::Error,
          "Request received but session is not available. Please call - openSession()");
    return;
  }
  const auto status = output->streamStatus();
  if (status != tessaryn::platform::StreamStatus::open) {
    print(PrintCategory::Error, "Write stream not open yet. Current status : " +
                                    std::to_string(static_cast<int>(status)) +
                                    "). Data will written on stream once it is opened completely.");
    return;
  }
  while (!writeData_.empty() && output->hasSpaceAvailable()) {
    const auto written = output->write(writeData_.data(), writeData_.size());
    if (written < 0) {
      print(PrintCategory::Error, "Error in writing bytes to output stream");
      return;
    }
    if (written == 0) {
      print(PrintCategory::Error, "No bytes written on output stream");
      continue;
    }
    if (writes(PrintCategory::HwCommunication)) {
      print(PrintCategory::HwCommunication,
            "Request executed, " + std::to_string(written) + " bytes wrote to the output stream.");
    }
    const auto taken = std::min(static_cast<std::size_t>(written), writeData_.size());
    writeData_.erase(writeData_.begin(), writeData_.begin() + static_cast<long>(taken));
  }
}

void TSEASessionController::stream(tessaryn::platform::Stream&, tessaryn::platform::StreamEvent event) {
  lastResponseReceivedFromAccessory_.store(tessaryn::platform::now().sinceReferenceDate);
  switch (event) {
    case tessaryn::platform::StreamEvent::hasBytesAvailable:
      readDataFromSession();
      break;
    case tessaryn::platform::StreamEvent::hasSpaceAvailable:
      writeDataToOutputStream();
      break;
    default:
      break;
  }
  if (writes(PrintCategory::HwCommunication)) {
    print(PrintCategory::HwCommunication, "Stream event : " + std::string(eventName(event)));
  }
  // A stream that ends or fails ends its session: what was sent on it gets no reply.
  if (event == tessaryn::platform::StreamEvent::endEncountered ||
      event == tessaryn::platform::StreamEvent::errorOccurred) {
    linkLost();
  }
}

void TSEASessionController::readDataFromSession() {
  std::shared_ptr<tessaryn::platform::InputStream> input;
  std::shared_ptr<SessionDataReceiver> observer;
  {
    std::lock_guard lock(mutex_);
    if (session_) input = session_->inputStream();
    observer = caseResponseObserver_;
  }
  if (!input) {
    print(PrintCategory::Error,
          "Data received in input stream but session is not available. Please call - "
          "openSession()");
    return;
  }
  Bytes chunk;
  // The stream delivers this event only once bytes are waiting, so reading needs no question
  // before it; and a read that leaves the piece short has taken all there was. Bytes that come
  // after it bring an event of their own. So a read event costs no more than its reads.
  if (input->streamStatus() == tessaryn::platform::StreamStatus::open) {
    for (;;) {
      std::uint8_t piece[MAX_BUFFER_SIZE] = {};
      const auto count = input->read(piece, MAX_BUFFER_SIZE);
      if (count < 0) {
        // What was read before the error still goes on; the error itself is the stream's to
        // report (an error event follows).
        print(PrintCategory::Error, "Error in reading bytes from input stream");
        break;
      }
      if (count == 0) break;  // nothing more after all; asking again would spin
      chunk.insert(chunk.end(), piece, piece + count);
      if (static_cast<std::size_t>(count) < MAX_BUFFER_SIZE) break;
    }
  }
  if (observer) observer->didReceiveData(std::move(chunk));
}

DiagnoseResult TSEASessionController::isVevezIrodResponding() const {
  const double last = lastResponseReceivedFromAccessory_.load();
  if (!std::isnan(last) && tessaryn::platform::now().sinceReferenceDate < last + kResponsiveWindow) {
    return {"Connection with accessory is active.",
            "No error found, connection with accessory is active.", HealthCheckupStatus::success};
  }
  const bool hasAccessory = accessory().has_value();
  return {"Connection not made with accessory.",
          hasAccessory ? "We have detected the accessory but cannot create communication session. "
                         "Please disconnect and re-connect the accessory."
                       : "Accessory either not connected or we have not detected.",
          HealthCheckupStatus::failed};
}

std::optional<TessarynAccessory> TSEASessionController::accessory() const {
  std::lock_guard lock(mutex_);
  return accessory_;
}

std::shared_ptr<tessaryn::platform::EASession> TSEASessionController::session() const {
  std::lock_guard lock(mutex_);
  return session_;
}

std::shared_ptr<SessionDataReceiver> TSEASessionController::caseResponseObserver() const {
  std::lock_guard lock(mutex_);
  return caseResponseObserver_;
}

Bytes TSEASessionController::writeData() const {
  std::lock_guard lock(bufferMutex_);
  return writeData_;
}

std::optional<double> TSEASessionController::lastResponseReceivedFromAccessory() const {
  const double last = lastResponseReceivedFromAccessory_.load();
  if (std::isnan(last)) return std::nullopt;
  return last;
}

}  // namespace tessaryn
