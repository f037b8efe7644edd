// The MQTT client over libmosquitto. One Session per client holds the libmosquitto handle and
// the state shared with the network thread; the thread runs libmosquitto's loop until the
// connection ends, and never reconnects. TLS uses a context of our own (trust store, host
// name, TLS 1.2 floor, client identity), so nothing of the key material touches the disk.
//
// The thread resolves the broker's name itself and makes the TCP connection address by address
// before libmosquitto's loop takes over: libmosquitto's own asynchronous connect tries only the
// first address, and with TLS it never notices a refused connection (the handshake's failing
// write counts as "try again"), so its loop would spin on the dead socket for ever.
//
// Only the network thread touches the connection. A stop is a flag it reads: before the TCP
// connection is begun it begins none; once begun, the set-up runs on to the broker's CONNACK
// and DISCONNECT follows it, so the broker always reads CONNECT first and sees a clean end.
// The stop's grace period bounds all of it; past it the socket is shut as it stands.
#include "tessaryn/platform/mqtt/mqtt_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <mosquitto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "tessaryn/platform/detail/openssl_until_exit.h"
#include "tessaryn/platform/dispatch.h"
#include "tessaryn/platform/log.h"
#include "tessaryn/platform/security/detail/identity.h"

namespace tessaryn::platform {

namespace {

// How long the loop waits for traffic before it looks at the keep-alive and the stop flag.
constexpr int kLoopTimeoutMs = 100;
// How long a disconnect may take to flush DISCONNECT before the socket is simply closed.
constexpr std::chrono::seconds kStopGrace{2};
// How long one address may take to accept the TCP connection.
constexpr std::chrono::seconds kTcpConnectTimeout{10};
// How long the TLS handshake and the broker's CONNACK may take once TCP is up.
constexpr std::chrono::seconds kAcknowledgeTimeout{30};

// Once the process has begun to exit no network thread starts: none would be joined before the
// process ends. A host may call exit() from a thread of its own while the framework's threads go
// on, and the records' set-up may then make its first connection, whose exit handler (the
// shared publisher's close) was never registered. Registered as the library loads, this handler
// runs after every exit handler registered later, and before those of what loaded first (a
// sanitizer's check for threads left unjoined among them); a thread started before it runs is
// the shared publisher's, which its own handler, registered later, closes and joins.
struct ExitWatch {
  std::mutex mutex;
  bool begun = false;  // under `mutex`, which connect() holds while it starts a thread
};

ExitWatch& exitWatch() {
  static auto* watch = new ExitWatch();  // read by threads still running at exit
  return *watch;
}

[[maybe_unused]] const bool exitWatched = [] {
  exitWatch();
  std::atexit([] {
    std::lock_guard lock(exitWatch().mutex);
    exitWatch().begun = true;
  });
  return true;
}();

void initialiseLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

int sessionIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

bool isIpAddress(const std::string& host) {
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

NSError mqttError(int code, std::string description) {
  return NSError{std::string(kMQTTErrorDomain), code, std::move(description)};
}

// The broker's addresses, in the resolver's order, as numeric text.
std::vector<std::string> resolveBroker(const std::string& host, std::uint16_t port,
                                       std::string& why) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) {
    why = std::string("the broker's name cannot be resolved: ") + ::gai_strerror(rc);
    return {};
  }
  std::vector<std::string> addresses;
  for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
    char text[NI_MAXHOST];
    if (::getnameinfo(entry->ai_addr, entry->ai_addrlen, text, sizeof text, nullptr, 0,
                      NI_NUMERICHOST) != 0) {
      continue;
    }
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
      addresses.emplace_back(text);
    }
  }
  ::freeaddrinfo(found);
  if (addresses.empty()) why = "the broker's name has no address";
  return addresses;
}

// The connection target as a log line names it: "host port N", with the address tried when
// it differs from the host.
std::string describeTarget(const std::string& host, const std::string& address,
                           std::uint16_t port) {
  std::string text = host;
  if (address != host) text += " (" + address + ")";
  return text + " port " + std::to_string(port);
}

}  // namespace

struct MQTTClient::Session : std::enable_shared_from_this<Session> {
  Session(const std::string& clientID, std::string host, std::uint16_t port)
      : host(std::move(host)), port(port) {
    initialiseLibrary();
    mosq = mosquitto_new(clientID.c_str(), true, this);
    if (mosq) {
      mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
      // Our own thread runs the loop: libmosquitto then leaves every socket write to it, so
      // the TLS connection is only ever used from one thread.
      mosquitto_threaded_set(mosq, true);
      mosquitto_connect_callback_set(mosq, &Session::onConnect);
      mosquitto_disconnect_callback_set(mosq, &Session::onDisconnect);
      mosquitto_publish_callback_set(mosq, &Session::onPublish);
      mosquitto_message_callback_set(mosq, &Session::onMessage);
      mosquitto_subscribe_callback_set(mosq, &Session::onSubscribe);
      mosquitto_unsubscribe_callback_set(mosq, &Session::onUnsubscribe);
      // libmosquitto has no callback for the keep-alive; its debug log is the only trace.
      mosquitto_log_callback_set(mosq, &Session::onLog);
    }
  }

  ~Session() {
    if (mosq) mosquitto_destroy(mosq);
  }

  // ---- libmosquitto's callbacks, on the network thread ----

  static void onConnect(mosquitto*, void* object, int returnCode) {
    auto* self = static_cast<Session*>(object);
    self->deliver([returnCode](MQTTClientDelegate& d) { d.mqttDidConnectAck(returnCode); });
    self->acknowledged = true;
    if (returnCode == 0) {
      self->state = MQTTConnState::connected;
      self->deliver([host = self->host, port = self->port](MQTTClientDelegate& d) {
        d.mqttDidConnect(host, port);
      });
    } else {
      std::lock_guard lock(self->mutex);
      self->refusal = mqttError(returnCode, std::string("The broker refused the connection: ") +
                                                mosquitto_connack_string(returnCode));
    }
  }

  // libmosquitto reports a QoS 0 PUBLISH once its last byte went to the socket, and one above
  // QoS 0 once the broker acknowledged it.
  static void onPublish(mosquitto*, void* object, int messageId) {
    auto* self = static_cast<Session*>(object);
    const auto id = static_cast<std::uint16_t>(messageId);
    {
      std::lock_guard lock(self->writtenMutex);
      if (self->awaitingAck.erase(id) == 0) {
        // A QoS 0 write, or an acknowledgement faster than publish() could note the id: that
        // one finds it here.
        self->written.push_back(id);
        // Nobody waits for most messages: keep only the recent ones.
        if (self->written.size() > kWrittenKept) self->written.pop_front();
        self->writtenChanged.notify_all();
        return;
      }
    }
    self->deliver([id](MQTTClientDelegate& d) { d.mqttDidPublishAck(id); });
  }

  static void onMessage(mosquitto*, void* object, const mosquitto_message* message) {
    std::string topic = message->topic ? message->topic : "";
    std::string payload(static_cast<const char*>(message->payload),
                        message->payload ? static_cast<std::size_t>(message->payloadlen) : 0);
    const auto id = static_cast<std::uint16_t>(message->mid);
    static_cast<Session*>(object)->deliver(
        [topic = std::move(topic), payload = std::move(payload), id](MQTTClientDelegate& d) {
          d.mqttDidReceiveMessage(topic, payload, id);
        });
  }

  static void onSubscribe(mosquitto*, void* object, int messageId, int, const int*) {
    auto* self = static_cast<Session*>(object);
    if (auto topic = self->takePending(messageId)) {
      self->deliver([topic = std::move(*topic)](MQTTClientDelegate& d) { d.mqttDidSubscribe(topic); });
    }
  }

  static void onUnsubscribe(mosquitto*, void* object, int messageId) {
    auto* self = static_cast<Session*>(object);
    if (auto topic = self->takePending(messageId)) {
      self->deliver([topic = std::move(*topic)](MQTTClientDelegate& d) { d.mqttDidUnsubscribe(topic); });
    }
  }

  static void onLog(mosquitto*, void* object, int level, const char* text) {
    if (level != MOSQ_LOG_DEBUG || !text) return;
    const std::string_view line(text);
    auto* self = static_cast<Session*>(object);
    if (line.ends_with(" sending PINGREQ")) {
      self->deliver([](MQTTClientDelegate& d) { d.mqttDidPing(); });
    } else if (line.ends_with(" received PINGRESP")) {
      self->deliver([](MQTTClientDelegate& d) { d.mqttDidReceivePong(); });
    }
  }

  // The topic of a SUBSCRIBE or UNSUBSCRIBE the broker answered.
  std::optional<std::string> takePending(int messageId) {
    std::lock_guard lock(pendingMutex);
    const auto found = pendingTopics.find(static_cast<std::uint16_t>(messageId));
    if (found == pendingTopics.end()) return std::nullopt;
    auto topic = std::move(found->second);
    pendingTopics.erase(found);
    return topic;
  }

  static void onDisconnect(mosquitto*, void* object, int rc) {
    static_cast<Session*>(object)->ended(rc);
  }

  // Reports the end once; `cause` describes a failure libmosquitto did not see itself.
  void ended(int rc, const std::string& cause = {}) {
    std::optional<NSError> error;
    {
      std::lock_guard lock(mutex);
      if (endReported) return;
      endReported = true;
      if (refusal) {
        error = refusal;
      } else if (rc != MOSQ_ERR_SUCCESS) {
        std::string text = std::string("The connection to the broker failed: ") +
                           (cause.empty() ? std::string(mosquitto_strerror(rc)) : cause);
        if (!verifyError.empty()) text += " (the broker's certificate: " + verifyError + ")";
        error = mqttError(rc, std::move(text));
      }
    }
    state = MQTTConnState::disconnected;
    {
      std::lock_guard lock(writtenMutex);
      writtenChanged.notify_all();
    }
    deliver([error](MQTTClientDelegate& d) { d.mqttDidDisconnect(error); });
  }

  // Hands a call of the delegate to the main queue; dropped when the client was detached or
  // destroyed by then.
  void deliver(std::function<void(MQTTClientDelegate&)> call) {
    DispatchQueue::main().async([self = shared_from_this(), call = std::move(call)] {
      if (self->detached) return;
      std::shared_ptr<MQTTClientDelegate> delegate;
      {
        std::lock_guard lock(self->mutex);
        delegate = self->delegate.lock();
      }
      if (delegate) call(*delegate);
    });
  }

  static int verifyCallback(int preverifyOk, X509_STORE_CTX* context) {
    if (preverifyOk) return preverifyOk;
    auto* ssl = static_cast<SSL*>(
        X509_STORE_CTX_get_ex_data(context, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* self = ssl ? static_cast<Session*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), sessionIndex()))
                     : nullptr;
    if (self) {
      std::lock_guard lock(self->mutex);
      self->verifyError = X509_verify_cert_error_string(X509_STORE_CTX_get_error(context));
    }
    return preverifyOk;
  }

  // libmosquitto names the numeric address it was given in the handshake's server name; the
  // broker is told the name it was asked for instead, before the ClientHello is written.
  static void infoCallback(const SSL* ssl, int where, int) {
    if (!(where & SSL_CB_HANDSHAKE_START)) return;
    auto* self = static_cast<Session*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), sessionIndex()));
    if (self) SSL_set_tlsext_host_name(const_cast<SSL*>(ssl), self->host.c_str());
  }

  // The TLS context of one connection attempt; null (with `why`) when it cannot be made.
  SSL_CTX* makeContext(const MQTTTLSSettings& settings, std::string& why) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (!context) {
      why = "no TLS context";
      return nullptr;
    }
    auto fail = [&](std::string reason) {
      why = std::move(reason);
      SSL_CTX_free(context);
      ERR_clear_error();
      return nullptr;
    };
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_options(context, SSL_OP_NO_COMPRESSION);
    const bool trusted =
        settings.caFile
            ? SSL_CTX_load_verify_locations(context, settings.caFile->c_str(), nullptr) == 1
            : SSL_CTX_set_default_verify_paths(context) == 1;
    if (!trusted) {
      return fail(settings.caFile ? "the CA file " + *settings.caFile + " cannot be read"
                                  : std::string("the system's trust store cannot be read"));
    }
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, &Session::verifyCallback);
    SSL_CTX_set_ex_data(context, sessionIndex(), this);
    SSL_CTX_set_info_callback(context, &Session::infoCallback);
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(context);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const bool named = isIpAddress(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1
                                         : X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0) == 1;
    if (!named) return fail("the broker's host name cannot be checked: " + host);
    if (!settings.certificates.empty() && settings.certificates.front()) {
      const auto& identity = settings.certificates.front()->impl();
      if (SSL_CTX_use_certificate(context, identity.certificate.get()) != 1 ||
          SSL_CTX_use_PrivateKey(context, identity.key.get()) != 1 ||
          SSL_CTX_check_private_key(context) != 1) {
        return fail("the client identity cannot be used");
      }
      for (const auto& certificate : identity.chain) {
        SSL_CTX_add1_chain_cert(context, certificate.get());
      }
    }
    return context;
  }

  // The network thread: connects, then runs the loop until the connection has ended.
  void run(std::string hostCopy, std::uint16_t portCopy) {
    if (stopping) {
      ended(MOSQ_ERR_SUCCESS);
      return;
    }
    std::string why;
    const auto addresses = resolveBroker(hostCopy, portCopy, why);
    if (addresses.empty()) {
      ended(MOSQ_ERR_EAI, why);
      return;
    }
    bool reached = false;
    for (const auto& address : addresses) {
      if (stopping) {
        ended(MOSQ_ERR_SUCCESS);
        return;
      }
      errno = 0;
      const int rc = mosquitto_connect_async(mosq, address.c_str(), portCopy, keepAlive.load());
      const int cause = errno;
      if (rc != MOSQ_ERR_SUCCESS) {
        // A refusal the kernel knows at once (loopback) fails the call itself.
        why = (rc == MOSQ_ERR_ERRNO && cause ? std::string(std::strerror(cause))
                                             : std::string(mosquitto_strerror(rc))) +
              " (" + describeTarget(hostCopy, address, portCopy) + ")";
        continue;
      }
      const auto outcome = awaitTcp();
      if (stopping && !outcome.empty()) {
        shutSocket();
        ended(MOSQ_ERR_SUCCESS);
        return;
      }
      if (outcome.empty()) {
        reached = true;
        break;
      }
      why = outcome + " (" + describeTarget(hostCopy, address, portCopy) + ")";
    }
    if (!reached) {
      ended(MOSQ_ERR_ERRNO, why);
      return;
    }
    const auto acknowledgeDeadline = std::chrono::steady_clock::now() + kAcknowledgeTimeout;
    for (;;) {
      // DISCONNECT only once the broker has answered CONNECT: before, it could reach the broker
      // first, or cut the handshake.
      if (stopping && acknowledged) sendDisconnect();
      if (stopping && std::chrono::steady_clock::now() > stopDeadline()) {
        shutSocket();
        break;
      }
      if (!acknowledged) {
        // libmosquitto takes a handshake whose socket died for one that is still under way.
        if (const auto failure = deadSocket(); !failure.empty()) {
          ended(stopping ? MOSQ_ERR_SUCCESS : MOSQ_ERR_CONN_LOST, failure);
          return;
        }
        if (std::chrono::steady_clock::now() > acknowledgeDeadline) {
          ended(MOSQ_ERR_TIMEOUT, "no answer from the broker within " +
                                      std::to_string(kAcknowledgeTimeout.count()) + " s");
          return;
        }
      }
      if (mosquitto_loop(mosq, kLoopTimeoutMs, 1) != MOSQ_ERR_SUCCESS) break;
    }
    // A loop that ended without libmosquitto's callback (a stop that timed out) is reported
    // here, once.
    ended(stopping ? MOSQ_ERR_SUCCESS : MOSQ_ERR_CONN_LOST);
  }

  // The end of the stop's grace period, from when this thread first saw the stop.
  std::chrono::steady_clock::time_point stopDeadline() {
    if (!stopSeen) stopSeen = std::chrono::steady_clock::now() + kStopGrace;
    return *stopSeen;
  }

  // Ends a connection the stop's grace period ran out on, as it stands: nothing more is
  // written, and the broker sees its end at once rather than when the process exits.
  void shutSocket() {
    if (const int fd = mosquitto_socket(mosq); fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }

  // Waits for the TCP connection libmosquitto started: empty once it is up, else why not (the
  // socket's own error, the time-out, or the stop's grace period).
  std::string awaitTcp() {
    const auto deadline = std::chrono::steady_clock::now() + kTcpConnectTimeout;
    for (;;) {
      if (stopping && std::chrono::steady_clock::now() > stopDeadline()) return "stopped";
      const int fd = mosquitto_socket(mosq);
      if (fd < 0) return "no socket";
      pollfd entry{fd, POLLOUT, 0};
      const int ready = ::poll(&entry, 1, kLoopTimeoutMs);
      if (ready < 0 && errno != EINTR) return std::strerror(errno);
      if (ready > 0) {
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
        if (error != 0) return std::strerror(error);
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0) return {};
        // libmosquitto starts the handshake at once, and its first write took the socket's
        // error: the connection never came up.
        return "the connection was refused or the broker is unreachable";
      }
      if (std::chrono::steady_clock::now() > deadline) {
        return "no TCP connection within " + std::to_string(kTcpConnectTimeout.count()) + " s";
      }
    }
  }

  // Why the connection's socket can no longer carry the handshake, or empty while it can.
  std::string deadSocket() {
    const int fd = mosquitto_socket(mosq);
    if (fd < 0) return {};  // closed by libmosquitto, which reports it itself
    pollfd entry{fd, 0, 0};
    if (::poll(&entry, 1, 0) <= 0 || !(entry.revents & (POLLERR | POLLHUP))) return {};
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    return error ? std::string(std::strerror(error)) : std::string("the broker closed the connection");
  }

  // DISCONNECT goes out once, from the network thread.
  void sendDisconnect() {
    if (!disconnectSent.exchange(true)) mosquitto_disconnect(mosq);
  }

  mosquitto* mosq = nullptr;
  const std::string host;
  const std::uint16_t port;
  std::atomic<MQTTConnState> state{MQTTConnState::initial};
  std::atomic<bool> stopping{false};
  std::atomic<bool> detached{false};
  std::atomic<bool> disconnectSent{false};
  // A CONNACK arrived in this attempt: the handshake is over.
  std::atomic<bool> acknowledged{false};
  // The network thread's own: when the grace period of a stop it has seen ends.
  std::optional<std::chrono::steady_clock::time_point> stopSeen;
  std::atomic<int> keepAlive{60};

  std::mutex mutex;  // everything below
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::weak_ptr<MQTTClientDelegate> delegate;
  bool enableSSL = false;
  std::optional<MQTTTLSSettings> tls;
  std::optional<NSError> refusal;
  std::string verifyError;
  bool endReported = false;
  std::thread thread;

  static constexpr std::size_t kWrittenKept = 1024;
  std::mutex writtenMutex;  // `written`, `awaitingAck`
  std::condition_variable writtenChanged;
  std::deque<std::uint16_t> written;
  // PUBLISHes above QoS 0 whose acknowledgement has not come yet.
  std::set<std::uint16_t> awaitingAck;

  // Held across the SUBSCRIBE or UNSUBSCRIBE call, so that the broker's answer, read on the
  // network thread, always finds its topic.
  std::mutex pendingMutex;
  std::map<std::uint16_t, std::string> pendingTopics;
};

MQTTClient::MQTTClient(std::string clientID, std::string host, std::uint16_t port)
    : clientID_(std::move(clientID)),
      host_(std::move(host)),
      port_(port),
      session_(std::make_shared<Session>(clientID_, host_, port_)) {}

MQTTClient::~MQTTClient() {
  session_->detached = true;
  session_->stopping = true;
  std::thread thread;
  {
    std::lock_guard lock(session_->mutex);
    thread = std::move(session_->thread);
  }
  if (thread.joinable()) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

void MQTTClient::setUsername(std::optional<std::string> username) {
  std::lock_guard lock(session_->mutex);
  session_->username = std::move(username);
}

void MQTTClient::setPassword(std::optional<std::string> password) {
  std::lock_guard lock(session_->mutex);
  session_->password = std::move(password);
}

void MQTTClient::setDelegate(std::weak_ptr<MQTTClientDelegate> delegate) {
  std::lock_guard lock(session_->mutex);
  session_->delegate = std::move(delegate);
}

void MQTTClient::setEnableSSL(bool enable) {
  std::lock_guard lock(session_->mutex);
  session_->enableSSL = enable;
}

void MQTTClient::setSSLSettings(std::optional<MQTTTLSSettings> settings) {
  std::lock_guard lock(session_->mutex);
  session_->tls = std::move(settings);
}

void MQTTClient::setKeepAlive(std::chrono::seconds interval) {
  session_->keepAlive = static_cast<int>(std::clamp<std::chrono::seconds::rep>(interval.count(), 5, 65535));
}

std::uint16_t MQTTClient::keepAlive() const {
  return static_cast<std::uint16_t>(session_->keepAlive.load());
}

MQTTConnState MQTTClient::connState() const { return session_->state.load(); }

bool MQTTClient::connect() {
  Session& s = *session_;
  const auto current = s.state.load();
  if (current == MQTTConnState::connecting || current == MQTTConnState::connected) return false;
  if (!s.mosq || host_.empty()) {
    NSLog("MQTT client: cannot connect without a broker host");
    return false;
  }
  std::lock_guard lock(s.mutex);
  if (s.thread.joinable()) s.thread.join();  // the previous attempt has ended
  s.stopping = false;
  s.stopSeen.reset();
  s.disconnectSent = false;
  s.acknowledged = false;
  s.refusal.reset();
  s.verifyError.clear();
  s.endReported = false;
  {
    std::lock_guard guard(s.writtenMutex);
    s.written.clear();
    s.awaitingAck.clear();
  }
  {
    std::lock_guard guard(s.pendingMutex);
    s.pendingTopics.clear();
  }
  if (s.username) {
    mosquitto_username_pw_set(s.mosq, s.username->c_str(), s.password ? s.password->c_str() : nullptr);
  } else {
    mosquitto_username_pw_set(s.mosq, nullptr, nullptr);
  }
  if (s.enableSSL) {
    std::string why;
    SSL_CTX* context = s.makeContext(s.tls.value_or(MQTTTLSSettings{}), why);
    if (!context) {
      NSLog("MQTT client: TLS cannot be set up: " + why);
      return false;
    }
    // libmosquitto keeps its own reference and uses the context as it is, without its
    // defaults (which would ask for CA files of its own).
    mosquitto_int_option(s.mosq, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
    const int rc = mosquitto_void_option(s.mosq, MOSQ_OPT_SSL_CTX, context);
    SSL_CTX_free(context);
    if (rc != MOSQ_ERR_SUCCESS) {
      NSLog(std::string("MQTT client: TLS cannot be set up: ") + mosquitto_strerror(rc));
      return false;
    }
  }
  std::lock_guard exiting(exitWatch().mutex);
  if (exitWatch().begun) return false;
  s.state = MQTTConnState::connecting;
  try {
    s.thread = std::thread([session = session_, host = host_, port = port_] {
      session->run(host, port);
    });
  } catch (const std::system_error& error) {
    s.state = MQTTConnState::disconnected;
    NSLog(std::string("MQTT client: no network thread: ") + error.what());
    return false;
  }
  return true;
}

void MQTTClient::disconnect() {
  const auto current = session_->state.load();
  // The network thread sends DISCONNECT when the connection is at a point to take it.
  if (current == MQTTConnState::connecting || current == MQTTConnState::connected) session_->stopping = true;
  // The network thread sees the stop within a loop's time-out and ends within the stop's grace
  // period; it is joined here, so that a stopped client leaves no thread behind (nothing else
  // would join it before a next connect() or the client's end, which a shared client never
  // reaches before the process exits).
  std::thread thread;
  {
    std::lock_guard lock(session_->mutex);
    thread = std::move(session_->thread);
  }
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else {
    thread.join();
  }
}

std::optional<std::uint16_t> MQTTClient::publish(std::string_view topic, std::string_view text,
                                                 int qos, bool retained, bool dup) {
  // libmosquitto sets DUP itself when it resends above QoS 0; a first sending never has it.
  (void)dup;
  Session& s = *session_;
  if (s.state.load() != MQTTConnState::connected || s.stopping) return std::nullopt;
  int messageId = 0;
  const std::string topicText(topic);
  const int rc = mosquitto_publish(s.mosq, &messageId, topicText.c_str(),
                                   static_cast<int>(text.size()), text.data(), qos, retained);
  if (rc != MOSQ_ERR_SUCCESS) return std::nullopt;
  const auto id = static_cast<std::uint16_t>(messageId);
  if (qos > 0) {
    bool early = false;
    {
      std::lock_guard lock(s.writtenMutex);
      const auto found = std::find(s.written.begin(), s.written.end(), id);
      if (found != s.written.end()) {
        s.written.erase(found);
        early = true;
      } else {
        s.awaitingAck.insert(id);
      }
    }
    if (early) s.deliver([id](MQTTClientDelegate& d) { d.mqttDidPublishAck(id); });
  }
  if (!s.detached) {
    std::shared_ptr<MQTTClientDelegate> delegate;
    {
      std::lock_guard lock(s.mutex);
      delegate = s.delegate.lock();
    }
    if (delegate) delegate->mqttDidPublishMessage(topic, text, id);
  }
  return id;
}

std::optional<std::uint16_t> MQTTClient::subscribe(std::string_view topic, int qos) {
  Session& s = *session_;
  if (s.state.load() != MQTTConnState::connected || s.stopping) return std::nullopt;
  const std::string topicText(topic);
  std::lock_guard lock(s.pendingMutex);
  int messageId = 0;
  if (mosquitto_subscribe(s.mosq, &messageId, topicText.c_str(), qos) != MOSQ_ERR_SUCCESS) {
    return std::nullopt;
  }
  const auto id = static_cast<std::uint16_t>(messageId);
  s.pendingTopics[id] = topicText;
  return id;
}

std::optional<std::uint16_t> MQTTClient::unsubscribe(std::string_view topic) {
  Session& s = *session_;
  if (s.state.load() != MQTTConnState::connected || s.stopping) return std::nullopt;
  const std::string topicText(topic);
  std::lock_guard lock(s.pendingMutex);
  int messageId = 0;
  if (mosquitto_unsubscribe(s.mosq, &messageId, topicText.c_str()) != MOSQ_ERR_SUCCESS) {
    return std::nullopt;
  }
  const auto id = static_cast<std::uint16_t>(messageId);
  s.pendingTopics[id] = topicText;
  return id;
}

bool MQTTClient::waitUntilWritten(std::uint16_t messageId,
                                  std::chrono::milliseconds timeout) const {
  Session& s = *session_;
  std::unique_lock lock(s.writtenMutex);
  bool wasWritten = false;
  s.writtenChanged.wait_for(lock, timeout, [&] {
    const auto found = std::find(s.written.begin(), s.written.end(), messageId);
    if (found != s.written.end()) {
      s.written.erase(found);
      wasWritten = true;
      return true;
    }
    return s.state.load() == MQTTConnState::disconnected;
  });
  return wasWritten;
}

}  // namespace tessaryn::platform
