// The simulator runs one asio io_context on a thread of its own. Each phone connection keeps
// its own request reader and a queue of outgoing pieces, written one after another so that
// replies, notifications and raw bytes never interleave inside a frame.
#include "tools/case_sim/case_simulator.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio.hpp>
#include <algorithm>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/detail/accessory_folder.h"
#include "tessaryn/platform/files.h"
#include "tessaryn/link/byte_conversions.h"
#include "tessaryn/link/op_code.h"

namespace case_sim {
namespace {

namespace fs = std::filesystem;
using Local = asio::local::stream_protocol;

// How long a split waits for the phone to take a piece before it sends the next anyway.
constexpr auto kDrainPoll = std::chrono::milliseconds(1);
constexpr int kDrainPollLimit = 2000;

std::uint64_t nextConnectionID() {
  // Microseconds of wall time, kept rising within the process: a restarted simulator reads as a
  // new connection.
  static std::atomic<std::uint64_t> last{0};
  const auto now =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  std::uint64_t previous = last.load();
  std::uint64_t next;
  do {
    next = std::max(now, previous + 1);
  } while (!last.compare_exchange_weak(previous, next));
  return next;
}

tessaryn::platform::NSError simulatorError(tessaryn::platform::AccessoryErrorCode code, std::string text) {
  return tessaryn::platform::accessoryError(code, "Case simulator: " + std::move(text));
}

// Bytes the phone has not read yet.
int unreadByPeer(int descriptor) {
  int count = 0;
  if (::ioctl(descriptor, SIOCOUTQ, &count) != 0) return 0;
  return count;
}

}  // namespace

struct CaseSimulator::Impl : std::enable_shared_from_this<CaseSimulator::Impl> {
  // A member type rather than a file-local one: a connection holds pieces, and a member of
  // anonymous-namespace type in a named class is flagged when files are compiled together.
  struct Piece {
    Bytes bytes;
    // Wait until the phone has read everything before this piece.
    bool afterDrain = false;
    // The reply to a reset: once it is written the case restarts.
    bool restartAfter = false;
  };

  struct Connection : std::enable_shared_from_this<Connection> {
    explicit Connection(asio::io_context& io) : socket(io), drainTimer(io) {}
    Local::socket socket;
    asio::steady_timer drainTimer;
    RequestReader reader;
    std::array<std::uint8_t, 512> readBuffer{};
    std::deque<Piece> outgoing;
    bool writing = false;
    int drainPolls = 0;
  };

  explicit Impl(SimulatorOptions options)
      : options(std::move(options)), acceptor(io), work(io.get_executor()) {
    state.profile = this->options.profile;
    keepConnectionID = this->options.keepConnectionID;
  }

  SimulatorOptions options;
  std::atomic<bool> keepConnectionID{false};
  tessaryn::platform::EAAccessory accessory;  // guarded by mutex once started
  fs::path descriptor;
  fs::path socketFile;

  asio::io_context io;
  Local::acceptor acceptor;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread thread;
  bool stopped = false;  // guarded by stopMutex
  std::mutex stopMutex;

  // Reached only on the simulator's thread.
  std::set<std::shared_ptr<Connection>> connections;

  // Shared with callers.
  mutable std::mutex mutex;
  CaseState state;
  std::map<std::uint16_t, std::deque<ReplyFault>> faults;
  std::vector<RequestFrame> requests;
  std::size_t connectionTotal = 0;
  // How many times the case left; reached only on the simulator's thread.
  std::uint64_t leaves = 0;
  std::shared_ptr<tessaryn::platform::Clock> batteryClock;
  tessaryn::platform::ScheduleToken batteryToken = 0;
  std::uint16_t batteryInterval = 0;
  std::shared_ptr<SensorStreams> streams;
  std::shared_ptr<EnvironmentPlayer> environment;

  void log(const std::string& line) {
    if (options.log) options.log(line);
  }

  // Runs `block` on the simulator's thread.
  void post(std::function<void(Impl&)> block) {
    asio::post(io, [weak = weak_from_this(), block = std::move(block)] {
      if (auto self = weak.lock()) block(*self);
    });
  }

  void accept() {
    auto connection = std::make_shared<Connection>(io);
    acceptor.async_accept(connection->socket,
                          [weak = weak_from_this(), connection](const std::error_code& error) {
                            auto self = weak.lock();
                            if (!self || error) return;
                            // The case's link serves one session at a time, as the real one
                            // does: a new session ends the one before.
                            for (const auto& older : std::vector(self->connections.begin(),
                                                                 self->connections.end())) {
                              self->close(older);
                            }
                            self->connections.insert(connection);
                            {
                              std::lock_guard lock(self->mutex);
                              ++self->connectionTotal;
                            }
                            self->log("phone connected");
                            self->read(connection);
                            self->accept();
                          });
  }

  void read(const std::shared_ptr<Connection>& connection) {
    connection->socket.async_read_some(
        asio::buffer(connection->readBuffer),
        [weak = weak_from_this(), connection](const std::error_code& error, std::size_t count) {
          auto self = weak.lock();
          if (!self) return;
          if (error) {
            self->close(connection);
            return;
          }
          self->received(connection, std::span(connection->readBuffer.data(), count));
        });
  }

  void received(const std::shared_ptr<Connection>& connection,
                std::span<const std::uint8_t> bytes) {
    // Bytes read just before the connection was closed (a disconnect the handler ran behind)
    // are lost with it: the case never takes what it cannot answer, a reset included.
    if (!connection->socket.is_open()) return;
    connection->reader.append(bytes);
    while (auto request = connection->reader.next()) {
      answer(connection, std::move(*request));
      if (!connection->socket.is_open()) return;
    }
    read(connection);
  }

  // The operation's name for the log, or its number when the SDK does not know it.
  static std::string operationName(std::uint16_t opCode) {
    if (const auto known = tessaryn::fromRawValue<tessaryn::OPCode>(opCode)) {
      return std::string(tessaryn::caseName(*known));
    }
    char text[16];
    std::snprintf(text, sizeof text, "0x%04X", opCode);
    return text;
  }

  // A request frame as the log shows it: the bootloader's security header, in front of the
  // set-location, erase and write payloads, is masked as the SDK's own log masks it.
  static std::string requestLogText(const RequestFrame& request) {
    using tessaryn::OPCode;
    constexpr std::size_t kFrameHeader = 4;
    constexpr std::size_t kSecurityHeader = 4;
    const bool secured = request.opCode == tessaryn::rawValue(OPCode::OPC_SET_PRGRM_LOCTN) ||
                         request.opCode == tessaryn::rawValue(OPCode::OPC_ERASE_PRGRM_LOCTN) ||
                         request.opCode == tessaryn::rawValue(OPCode::OPC_WRITE_MMRY_ADDRESS_BLOCK);
    if (!secured || request.bytes.size() < kFrameHeader + kSecurityHeader) {
      return tessaryn::hexString(request.bytes);
    }
    const auto bytes = std::span(request.bytes);
    std::string text = tessaryn::hexString(bytes.first(kFrameHeader));
    text.pop_back();  // "]"
    text += ", ***";
    if (bytes.size() > kFrameHeader + kSecurityHeader) {
      const auto rest = tessaryn::hexString(bytes.subspan(kFrameHeader + kSecurityHeader));
      text += ", " + rest.substr(1);
    } else {
      text += "]";
    }
    return text;
  }

  // The case restarts after a reset: the phone's connection drops, and the case reappears
  // under a new connection ID with the firmware it now runs, as a case that boots again does.
  // Only now does what runs change: a reset that never restarts the case changes nothing.
  // The descriptor is rewritten before the connection drops: a phone that connects again as
  // soon as its link drops finds the case as it is now, and a connection made to the one it
  // was would be a second connection for one restart.
  // With keepConnectionID the descriptor is left in place: the case comes back under the
  // connection ID it had, and only the end of its session shows the restart.
  void restart() {
    const bool keep = keepConnectionID;
    tessaryn::platform::EAAccessory restarted;
    std::string line;
    {
      std::lock_guard lock(mutex);
      restartCase(state);
      if (!keep) {
        accessory.connectionID = nextConnectionID();
        accessory.firmwareRevision = state.profile.firmwareVersion;
      }
      restarted = accessory;
      line = "case restarted running " + std::string(tessaryn::caseName(state.bootloader.running)) +
             " with firmware " + state.profile.firmwareVersion;
    }
    // The connections of the case before its restart; none made after it is closed.
    const auto before = connections;
    if (keep) {
      log(line + " under the same connection ID");
    } else {
      reappear(restarted, line);
    }
    for (const auto& connection : before) close(connection);
  }

  // The case drops its link (a `disconnect` fault, disconnect()) without restarting: the
  // phone's connections close, and the case, still plugged in, reappears under a new
  // connection ID, as an accessory that connects again does; what it runs is unchanged. A
  // reset already answered on a dropped connection restarts the case instead, which gives it
  // its new connection ID. Without a phone connected there is no link to drop.
  void dropLink(const std::vector<std::shared_ptr<Connection>>& dropped) {
    if (dropped.empty()) return;  // no link to drop
    const bool restarts =
        std::any_of(dropped.begin(), dropped.end(), [](const std::shared_ptr<Connection>& c) {
          return std::any_of(c->outgoing.begin(), c->outgoing.end(),
                             [](const Piece& piece) { return piece.restartAfter; });
        });
    if (!restarts) {
      tessaryn::platform::EAAccessory reconnected;
      {
        std::lock_guard lock(mutex);
        accessory.connectionID = nextConnectionID();
        reconnected = accessory;
      }
      reappear(reconnected,
               "link dropped; case connected again as " + std::to_string(reconnected.connectionID));
    }
    for (const auto& connection : dropped) close(connection);
  }

  // Writes the descriptor of the case as `now`, before the connections drop: a phone that
  // connects again as soon as its link drops finds the case as it is now, and a connection
  // made to the one it was would be a second connection for one drop.
  void reappear(const tessaryn::platform::EAAccessory& now, const std::string& line) {
    // Written under the stop lock, so that a stop never leaves this descriptor behind.
    std::lock_guard stopLock(stopMutex);
    if (stopped) return;
    if (auto written =
            tessaryn::platform::writeAccessoryDescriptor(options.folder, options.name, now)) {
      log("case could not reappear: " + written.message());
    } else {
      log(line);
    }
  }

  void answer(const std::shared_ptr<Connection>& connection, RequestFrame request) {
    const std::string operation = operationName(request.opCode);
    log("request " + operation + " " + requestLogText(request));
    Bytes frame;
    std::optional<ReplyFault> fault;
    bool intervalChanged = false;
    std::optional<StreamRates> streamRates;
    std::vector<Bytes> followUps;
    bool restartAfter = false;
    bool lost = false;
    // A calibration's status notification, and when it goes out.
    Bytes calibrationStatus;
    bool statusFirst = false;
    tessaryn::platform::TimeInterval statusDelay = 0;
    {
      // A delayed reply is scheduled before the request shows in receivedRequests(), so a test
      // that has seen the request may advance the clock past the delay.
      std::lock_guard lock(mutex);
      requests.push_back(request);
      if (auto found = faults.find(request.opCode); found != faults.end()) {
        auto& pending = found->second;
        if (pending.front().skip > 0) {
          --pending.front().skip;
        } else {
          fault = pending.front();
          if (pending.front().times > 0 && --pending.front().times == 0) pending.pop_front();
          if (pending.empty()) faults.erase(found);
        }
      }
      // A request lost on its way is neither taken nor answered.
      lost = fault && fault->kind == ReplyFault::Kind::lose;
      if (!lost) {
        const auto reply = answerRequest(state, request.opCode, request.payload);
        frame =
            caseFrame(kResponseType, request.opCode, tessaryn::rawValue(reply.status), reply.payload);
        restartAfter = request.opCode == tessaryn::rawValue(tessaryn::OPCode::OPC_RESET_CASE) &&
                       reply.status == tessaryn::ErrorCode::none;
        intervalChanged = state.profile.batteryNotificationInterval != batteryInterval;
        streamRates = streamRatesAfter(state, request.opCode, reply.status);
        if (reply.status == tessaryn::ErrorCode::none) {
          followUps = peripheralNotifications(state.peripherals, request.opCode, request.payload);
          if (isCalibrationOpCode(request.opCode) && state.calibration.sendStatus) {
            calibrationStatus = caseFrame(
                kNotificationType, tessaryn::rawValue(tessaryn::OPCode::OPC_CALIBRATION_STATUS), 0,
                calibrationStatusPayload(request.payload, state.calibration));
            statusFirst = state.calibration.statusBeforeReply;
            statusDelay = state.calibration.statusDelay;
          }
          for (auto& logged : shockLogNotifications(state.shockLog, request.opCode)) {
            followUps.push_back(std::move(logged));
          }
        }
        if (fault && fault->kind == ReplyFault::Kind::delay) {
          scheduleFrame(connection, frame, fault->delay, restartAfter);
        }
      }
    }
    if (lost) {
      log("request " + operation + " lost before the case read it");
      return;
    }
    if (intervalChanged) scheduleBattery();
    if (streamRates) streams->setRates(*streamRates);

    if (!fault) {
      if (!calibrationStatus.empty() && statusFirst) enqueue(connection, {calibrationStatus});
      log("reply " + operation + " " + tessaryn::hexString(frame));
      enqueue(connection, {std::move(frame), false, restartAfter});
      // What the device behind the case answers comes after the case's own reply.
      for (auto& followUp : followUps) enqueue(connection, {std::move(followUp)});
      if (!calibrationStatus.empty() && !statusFirst) {
        if (statusDelay > 0) {
          scheduleFrame(connection, std::move(calibrationStatus), statusDelay);
        } else {
          enqueue(connection, {std::move(calibrationStatus)});
        }
      }
      return;
    }
    switch (fault->kind) {
      case ReplyFault::Kind::drop:
        log("reply " + operation + " dropped");
        // The reset was taken; only its reply is lost.
        if (restartAfter) restart();
        return;
      // The case refused the reset, or went away before taking it: it does not restart.
      case ReplyFault::Kind::status:
        enqueue(connection,
                {caseFrame(kResponseType, request.opCode, tessaryn::rawValue(fault->status), {})});
        return;
      case ReplyFault::Kind::disconnect:
        log("disconnecting instead of replying to " + operation);
        dropLink({connection});
        return;
      case ReplyFault::Kind::split: {
        std::size_t offset = 0;
        for (std::size_t size : fault->pieces) {
          if (offset >= frame.size()) break;
          const std::size_t end = std::min(frame.size(), offset + size);
          enqueue(connection, {Bytes(frame.begin() + static_cast<long>(offset),
                                     frame.begin() + static_cast<long>(end)),
                               offset > 0});
          offset = end;
        }
        if (offset < frame.size()) {
          enqueue(connection,
                  {Bytes(frame.begin() + static_cast<long>(offset), frame.end()), offset > 0});
        }
        return;
      }
      case ReplyFault::Kind::delay:
      case ReplyFault::Kind::lose:
        return;  // scheduled above, or never read
    }
  }

  // Sends `frame` to the connection `delay` seconds from now on the platform clock (the reply
  // to a reset when `restartAfter`: the case restarts once it is out).
  void scheduleFrame(const std::shared_ptr<Connection>& connection, Bytes frame,
                     tessaryn::platform::TimeInterval delay, bool restartAfter = false) {
    auto clock = tessaryn::platform::Clock::currentShared();
    std::weak_ptr<Connection> weakConnection = connection;
    clock->schedule(
        clock->uptime() + tessaryn::platform::toDuration(delay),
        [weak = weak_from_this(), weakConnection, frame = std::move(frame),
         restartAfter]() mutable {
          auto self = weak.lock();
          if (!self) return;
          self->post([weakConnection, frame = std::move(frame), restartAfter](Impl& impl) {
            if (auto c = weakConnection.lock()) {
              impl.enqueue(c, {frame, false, restartAfter});
            }
          });
        });
  }

  void enqueue(const std::shared_ptr<Connection>& connection, Piece piece) {
    if (!connection->socket.is_open()) return;
    connection->outgoing.push_back(std::move(piece));
    write(connection);
  }

  void broadcast(const Bytes& bytes) {
    for (const auto& connection : connections) enqueue(connection, {bytes});
  }

  void write(const std::shared_ptr<Connection>& connection) {
    if (connection->writing || connection->outgoing.empty() || !connection->socket.is_open()) {
      return;
    }
    auto& piece = connection->outgoing.front();
    // A piece after a split waits at least one poll, and until the phone has read what came
    // before it, so that the phone's reads see it on its own.
    if (piece.afterDrain && connection->drainPolls < kDrainPollLimit &&
        (connection->drainPolls == 0 || unreadByPeer(connection->socket.native_handle()) > 0)) {
      ++connection->drainPolls;
      connection->writing = true;
      connection->drainTimer.expires_after(kDrainPoll);
      connection->drainTimer.async_wait(
          [weak = weak_from_this(), connection](const std::error_code& error) {
            auto self = weak.lock();
            if (!self || error) return;
            connection->writing = false;
            self->write(connection);
          });
      return;
    }
    connection->drainPolls = 0;
    connection->writing = true;
    asio::async_write(
        connection->socket, asio::buffer(piece.bytes),
        [weak = weak_from_this(), connection](const std::error_code& error, std::size_t) {
          auto self = weak.lock();
          if (!self) return;
          connection->writing = false;
          if (error) {
            self->close(connection);
            return;
          }
          bool restart = false;
          if (!connection->outgoing.empty()) {
            restart = connection->outgoing.front().restartAfter;
            connection->outgoing.pop_front();
          }
          if (restart) return self->restart();
          self->write(connection);
        });
  }

  void close(const std::shared_ptr<Connection>& connection) {
    if (connections.erase(connection) == 0) return;
    std::error_code ignored;
    connection->drainTimer.cancel();
    connection->socket.shutdown(Local::socket::shutdown_both, ignored);
    connection->socket.close(ignored);
    // A reset restarts the case whether or not its reply got out.
    const bool resetPending =
        std::any_of(connection->outgoing.begin(), connection->outgoing.end(),
                    [](const Piece& piece) { return piece.restartAfter; });
    connection->outgoing.clear();
    log("phone disconnected");
    if (resetPending) restart();
  }

  void sendBattery() {
    Bytes record;
    {
      std::lock_guard lock(mutex);
      record = batteryRecordBytes(state.profile.battery);
    }
    broadcast(caseFrame(kNotificationType,
                        tessaryn::rawValue(tessaryn::OPCode::OPC_CASE_BATT_STATUS), 0, record));
  }

  // (Re)arms the periodic battery notification from the current interval.
  void scheduleBattery() {
    std::lock_guard lock(mutex);
    if (batteryClock && batteryToken != 0) batteryClock->cancel(batteryToken);
    batteryToken = 0;
    batteryInterval = state.profile.batteryNotificationInterval;
    if (batteryInterval == 0) return;
    batteryClock = tessaryn::platform::Clock::currentShared();
    armBatteryLocked(batteryClock->uptime() + tessaryn::platform::toDuration(batteryInterval));
  }

  void armBatteryLocked(tessaryn::platform::Clock::Duration deadline) {
    const auto interval = tessaryn::platform::toDuration(batteryInterval);
    const auto clock = batteryClock;
    batteryToken = clock->schedule(deadline, [weak = weak_from_this(), deadline, interval] {
      auto self = weak.lock();
      if (!self) return;
      {
        std::lock_guard lock(self->mutex);
        if (self->batteryToken == 0) return;
        self->armBatteryLocked(deadline + interval);
      }
      self->post([](Impl& impl) { impl.sendBattery(); });
    });
  }

  // Listens on the socket file, made owner-only.
  std::optional<tessaryn::platform::NSError> listen() {
    using tessaryn::platform::AccessoryErrorCode;
    // A folder deep enough for the socket's path to overflow an address is reached through its
    // descriptor.
    auto reachable = tessaryn::platform::UnixSocketPath::make(socketFile);
    if (!reachable) {
      return simulatorError(AccessoryErrorCode::endpointUnavailable,
                            reachable.error().localizedDescription);
    }
    std::error_code error;
    acceptor.open(Local(), error);
    if (!error) acceptor.bind(Local::endpoint(reachable.value().path()), error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) {
      std::error_code ignored;
      acceptor.close(ignored);
      return simulatorError(AccessoryErrorCode::endpointUnavailable,
                            "cannot listen at " + socketFile.string() + ": " + error.message());
    }
    ::chmod(socketFile.c_str(), 0600);
    return std::nullopt;
  }

  // The case leaves as an unplugged accessory does: its link drops and its socket goes at once,
  // its descriptor `back` / 2 seconds later, and `back` seconds after it left it is listed
  // again, listening before its descriptor is written.
  void leave(tessaryn::platform::TimeInterval back) {
    std::error_code ignored;
    acceptor.close(ignored);
    ::unlink(socketFile.c_str());
    for (const auto& connection : std::set(connections)) close(connection);
    const std::uint64_t away = ++leaves;
    log("case left");
    auto clock = tessaryn::platform::Clock::currentShared();
    const auto left = clock->uptime();
    clock->schedule(left + tessaryn::platform::toDuration(back / 2), [weak = weak_from_this(), away] {
      if (auto self = weak.lock()) {
        self->post([away](Impl& impl) {
          if (impl.leaves != away) return;
          std::lock_guard stopLock(impl.stopMutex);
          if (impl.stopped) return;
          std::error_code ignored;
          fs::remove(impl.descriptor, ignored);
          impl.log("case no longer listed");
        });
      }
    });
    clock->schedule(left + tessaryn::platform::toDuration(back), [weak = weak_from_this(), away] {
      if (auto self = weak.lock()) {
        self->post([away](Impl& impl) {
          if (impl.leaves != away) return;
          impl.comeBack();
        });
      }
    });
  }

  void comeBack() {
    if (auto failed = listen()) {
      log("case could not come back: " + failed->localizedDescription);
      return;
    }
    accept();
    tessaryn::platform::EAAccessory listed;
    {
      std::lock_guard lock(mutex);
      if (!keepConnectionID) accessory.connectionID = nextConnectionID();
      listed = accessory;
    }
    reappear(listed, "case listed again as " + std::to_string(listed.connectionID));
  }

  void shutdown() {
    std::error_code ignored;
    acceptor.close(ignored);
    for (const auto& connection : std::set(connections)) close(connection);
    if (streams) streams->stop();
    environment->stop();
    std::lock_guard lock(mutex);
    if (batteryClock && batteryToken != 0) batteryClock->cancel(batteryToken);
    batteryToken = 0;
  }
};

std::string accessorySerialNumber(const CaseProfile& profile, std::string_view name) {
  if (profile.accessorySerialNumber) return *profile.accessorySerialNumber;
  constexpr std::string_view kBuiltIn = "VX25CASE";
  if (name == kDefaultSimulatorName) return std::string(kBuiltIn);
  return std::string(kBuiltIn) + "-" + std::string(name);
}

tessaryn::platform::AccessoryResult<std::unique_ptr<CaseSimulator>> CaseSimulator::start(
    SimulatorOptions options) {
  using tessaryn::platform::AccessoryErrorCode;
  if (!tessaryn::platform::isPlainFileName(options.name)) {
    return simulatorError(AccessoryErrorCode::unsafeEndpoint,
                          "the name \"" + options.name + "\" is not a plain file name.");
  }
  if (auto folder = tessaryn::platform::detail::prepareAccessoryDirectory(options.folder, {});
      !folder) {
    return folder.error();
  }

  auto impl = std::make_shared<Impl>(std::move(options));
  const auto& opts = impl->options;
  impl->socketFile = opts.folder / (opts.name + ".sock");
  impl->descriptor = opts.folder / (opts.name + ".json");

  // A socket left behind by a simulator that did not stop is taken over; a live one is not.
  struct stat info {};
  if (::lstat(impl->socketFile.c_str(), &info) == 0) {
    if (!S_ISSOCK(info.st_mode)) {
      return simulatorError(AccessoryErrorCode::unsafeEndpoint,
                            impl->socketFile.string() + " exists and is not a socket.");
    }
    auto reachable = tessaryn::platform::UnixSocketPath::make(impl->socketFile);
    if (!reachable) {
      return simulatorError(AccessoryErrorCode::endpointUnavailable,
                            reachable.error().localizedDescription);
    }
    Local::socket probe(impl->io);
    std::error_code error;
    probe.connect(Local::endpoint(reachable.value().path()), error);
    if (!error) {
      return simulatorError(AccessoryErrorCode::endpointUnavailable,
                            "another case is listening at " + impl->socketFile.string() + ".");
    }
    ::unlink(impl->socketFile.c_str());
  }

  if (auto listening = impl->listen()) return *listening;

  auto& accessory = impl->accessory;
  const auto& profile = opts.profile;
  accessory.connectionID = nextConnectionID();
  accessory.name = profile.accessoryName;
  accessory.manufacturer = profile.manufacturer;
  accessory.modelNumber = profile.accessoryModelNumber;
  accessory.serialNumber = accessorySerialNumber(profile, opts.name);
  accessory.firmwareRevision = profile.firmwareVersion;
  accessory.hardwareRevision = profile.hardwareRevision;
  accessory.protocolStrings = profile.protocolStrings;
  accessory.endpoint = {tessaryn::platform::AccessoryEndpoint::Kind::socket, opts.name + ".sock",
                        impl->socketFile};

  impl->streams = SensorStreams::create([weak = std::weak_ptr<Impl>(impl)](StreamedSensor sensor) {
    auto self = weak.lock();
    if (!self) return;
    std::vector<Bytes> frames;
    {
      std::lock_guard lock(self->mutex);
      const auto sample = nextStreamedSample(self->state, sensor);
      frames.push_back(
          caseFrame(kNotificationType, tessaryn::rawValue(sample.opCode), 0, sample.payload));
      // A streamed reading that crosses into an alert condition is followed by its event.
      for (auto& alert : alertEventsFor(self->state.alerts, sample.opCode, sample.payload)) {
        frames.push_back(
            caseFrame(kNotificationType, tessaryn::rawValue(alert.opCode), 0, alert.payload));
      }
    }
    self->post([frames = std::move(frames)](Impl& impl) {
      for (const auto& frame : frames) impl.broadcast(frame);
    });
  });
  impl->environment = std::make_shared<EnvironmentPlayer>(
      [weak = std::weak_ptr<Impl>(impl)](const Bytes& payload) {
        auto self = weak.lock();
        if (!self) return;
        self->post([frame = caseFrame(kNotificationType,
                                      tessaryn::rawValue(tessaryn::OPCode::OPC_READ_ENVIRONMENTAL_SENSORS),
                                      0, payload)](Impl& impl) { impl.broadcast(frame); });
      });
  impl->accept();
  impl->scheduleBattery();
  impl->thread = std::thread([impl = impl.get()] { impl->io.run(); });

  // The simulator's thread runs from here on: a reset answered at once restarts the case and
  // changes the accessory under the lock. The first descriptor is written, as a restart writes
  // its own, under the stop lock, so that a restart's newer descriptor is never overwritten.
  std::error_code written;
  {
    std::lock_guard stopLock(impl->stopMutex);
    tessaryn::platform::EAAccessory first;
    {
      std::lock_guard lock(impl->mutex);
      first = impl->accessory;
    }
    written = tessaryn::platform::writeAccessoryDescriptor(opts.folder, opts.name, first);
  }
  if (written) {
    CaseSimulator failed(impl);
    return simulatorError(AccessoryErrorCode::endpointUnavailable,
                          "cannot write " + impl->descriptor.string() + ": " + written.message());
  }
  impl->log("case " + opts.name + " listening at " + impl->socketFile.string());
  return std::unique_ptr<CaseSimulator>(new CaseSimulator(std::move(impl)));
}

CaseSimulator::CaseSimulator(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

CaseSimulator::~CaseSimulator() {
  stop();
}

void CaseSimulator::stop() {
  {
    std::lock_guard lock(impl_->stopMutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  // The descriptor goes first, so the phone hears of the disconnection from the folder.
  std::error_code ignored;
  fs::remove(impl_->descriptor, ignored);
  std::promise<void> done;
  impl_->post([&done](Impl& impl) {
    impl.shutdown();
    done.set_value();
  });
  done.get_future().wait();
  impl_->work.reset();
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  fs::remove(impl_->socketFile, ignored);
  impl_->log("case stopped");
}

tessaryn::platform::EAAccessory CaseSimulator::accessory() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accessory;
}

std::filesystem::path CaseSimulator::descriptorPath() const {
  return impl_->descriptor;
}

std::filesystem::path CaseSimulator::socketPath() const {
  return impl_->socketFile;
}

void CaseSimulator::injectFault(tessaryn::OPCode opCode, ReplyFault fault) {
  std::lock_guard lock(impl_->mutex);
  impl_->faults[tessaryn::rawValue(opCode)].push_back(std::move(fault));
}

void CaseSimulator::clearFaults() {
  std::lock_guard lock(impl_->mutex);
  impl_->faults.clear();
}

void CaseSimulator::setBuiltImages(std::optional<Bytes> location1, std::optional<Bytes> location2) {
  std::lock_guard lock(impl_->mutex);
  impl_->state.bootloader.builtImage1 = std::move(location1);
  impl_->state.bootloader.builtImage2 = std::move(location2);
}

void CaseSimulator::setBootloaderFaults(BootloaderFaults faults) {
  std::lock_guard lock(impl_->mutex);
  impl_->state.bootloader.faults = std::move(faults);
}

void CaseSimulator::sendNotification(tessaryn::OPCode opCode, Bytes payload,
                                     tessaryn::ErrorCode status) {
  std::vector<AlertEvent> alerts;
  {
    // A reading the case sends is also what it judges its alert conditions by.
    std::lock_guard lock(impl_->mutex);
    alerts = alertEventsFor(impl_->state.alerts, opCode, payload);
  }
  impl_->post(
      [frame = caseFrame(kNotificationType, tessaryn::rawValue(opCode), tessaryn::rawValue(status),
                         payload)](Impl& impl) { impl.broadcast(frame); });
  for (auto& alert : alerts) sendNotification(alert.opCode, std::move(alert.payload));
}

void CaseSimulator::setCalibrationBehaviour(CalibrationBehaviour behaviour) {
  std::lock_guard lock(impl_->mutex);
  impl_->state.calibration = std::move(behaviour);
}

void CaseSimulator::raiseIMUAlert(float ax, float ay, float az, float gx, float gy, float gz) {
  sendNotification(tessaryn::OPCode::OPC_IMU_ALERT_EVENT, imuAlertPayload(ax, ay, az, gx, gy, gz));
}

void CaseSimulator::raiseBarometricAlert(float pressure) {
  sendNotification(tessaryn::OPCode::OPC_BAROMETRIC_ALERT_EVENT, barometricAlertPayload(pressure));
}

void CaseSimulator::raiseHeatIndexAlert(float temperature, float humidity) {
  sendNotification(tessaryn::OPCode::OPC_HEAT_INDEX_ALERT_EVENT,
                   heatIndexAlertPayload(temperature, humidity));
}

void CaseSimulator::sendCardReaderConnection(bool connected) {
  Bytes payload;
  {
    std::lock_guard lock(impl_->mutex);
    payload = cardReaderConnectionPayload(impl_->state.peripherals.cardReader, connected);
  }
  sendNotification(tessaryn::OPCode::OPC_MPOS_Device_Connection_Status, std::move(payload));
}

void CaseSimulator::setCardReaderPacketSize(std::size_t bytes) {
  std::lock_guard lock(impl_->mutex);
  impl_->state.peripherals.cardReader.packetSize = bytes;
}

void CaseSimulator::scanBarcode(const std::string& text, std::size_t packetSize,
                                std::uint8_t barcodeType) {
  auto packets = decodedDataPackets(text, barcodeType, packetSize);
  Bytes first;
  {
    std::lock_guard lock(impl_->mutex);
    auto& decoder = impl_->state.peripherals.decoder;
    first = packets.front();
    decoder.lastPacket = first;
    decoder.pendingPackets.assign(packets.begin() + 1, packets.end());
  }
  sendNotification(tessaryn::OPCode::OPC_ENDCAP_A_DATA_OUT, std::move(first));
}

void CaseSimulator::sendCorruptedScan(const std::string& text, std::uint8_t barcodeType) {
  const auto packets = decodedDataPackets(text, barcodeType, text.size());
  Bytes corrupted = packets.front();
  corrupted.back() ^= 0x5A;
  {
    std::lock_guard lock(impl_->mutex);
    auto& decoder = impl_->state.peripherals.decoder;
    decoder.lastPacket = packets.front();  // what a request to resend gets
    decoder.pendingPackets.clear();
  }
  sendNotification(tessaryn::OPCode::OPC_ENDCAP_A_DATA_OUT, std::move(corrupted));
}

void CaseSimulator::sendBatteryNotification() {
  impl_->post([](Impl& impl) { impl.sendBattery(); });
}

void CaseSimulator::setActionButton(int button, bool pressed) {
  Bytes payload;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->state.appliance.actionButtonsDown.at(static_cast<std::size_t>(button)) = pressed;
    payload = actionButtonStatus(impl_->state.appliance);
  }
  sendNotification(tessaryn::OPCode::OPC_GET_ACTION_BUTTON_STATUS, std::move(payload));
}

void CaseSimulator::setEAButton(int line, bool pressed) {
  Bytes payload;
  {
    std::lock_guard lock(impl_->mutex);
    case_sim::setEAButton(impl_->state.appliance, line, pressed);
    payload = boardGPIOStates(impl_->state.appliance);
  }
  sendNotification(tessaryn::OPCode::OPC_GET_GPIO_STATES, std::move(payload));
}

void CaseSimulator::sendEnvironment(const EnvironmentReading& reading) {
  sendNotification(tessaryn::OPCode::OPC_READ_ENVIRONMENTAL_SENSORS, environmentPayload(reading));
}

void CaseSimulator::playEnvironment(std::vector<EnvironmentReading> series,
                                    tessaryn::platform::TimeInterval every, bool repeat) {
  impl_->environment->play(std::move(series), every, repeat);
}

std::size_t CaseSimulator::environmentReadingsSent() const {
  return impl_->environment->sent();
}

void CaseSimulator::sendShockEvents(std::vector<CaseShockEvent> events, bool interleaved,
                                    std::size_t samplesPerPacket) {
  auto frames = shockEventFrames(events, samplesPerPacket, interleaved);
  {
    std::lock_guard lock(impl_->mutex);
    auto& logged = impl_->state.shockLog.events;
    logged.insert(logged.end(), events.begin(), events.end());
  }
  impl_->post([frames = std::move(frames)](Impl& impl) {
    for (const auto& frame : frames) impl.broadcast(frame);
  });
}

void CaseSimulator::sendMotion(bool active, bool valid, std::uint8_t orientation) {
  sendNotification(tessaryn::OPCode::OPC_READ_MOTION, motionPayload(active, valid, orientation));
}

void CaseSimulator::sendRaw(Bytes bytes) {
  impl_->post([bytes = std::move(bytes)](Impl& impl) { impl.broadcast(bytes); });
}

void CaseSimulator::disconnect() {
  {
    std::lock_guard lock(impl_->stopMutex);
    if (impl_->stopped) return;
  }
  std::promise<void> done;
  impl_->post([&done](Impl& impl) {
    impl.dropLink(std::vector(impl.connections.begin(), impl.connections.end()));
    done.set_value();
  });
  done.get_future().wait();
}

void CaseSimulator::setKeepConnectionID(bool keep) {
  impl_->keepConnectionID = keep;
}

void CaseSimulator::leave(tessaryn::platform::TimeInterval back) {
  {
    std::lock_guard lock(impl_->stopMutex);
    if (impl_->stopped) return;
  }
  std::promise<void> done;
  impl_->post([&done, back](Impl& impl) {
    impl.leave(back);
    done.set_value();
  });
  done.get_future().wait();
}

std::vector<RequestFrame> CaseSimulator::receivedRequests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t CaseSimulator::acceptedConnections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connectionTotal;
}

CaseState CaseSimulator::state() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->state;
}

}  // namespace case_sim
