// The MQTT publisher: the shared instance, the connection with its preconditions, the client
// identity from the stored PKCS#12 file, publishing, and the certificate file.
#include "tessaryn/crr/mqtt_publisher.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <utility>

#include "tessaryn/platform/notification_center.h"
#include "tessaryn/database/tessaryn_file_manager.h"
#include "tessaryn/model/connected_vevez_irod.h"
#include "tessaryn/core/notification_names.h"
#include "tessaryn/core/tessaryn_reachability.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/webservice/auth_token.h"
#include "tessaryn/webservice/keychain_wrapper.h"
#include "tessaryn/webservice/mqtt_certificate_service.h"
#include "tessaryn/webservice/web_service_url.h"

namespace tessaryn {

namespace {

using tessaryn::platform::NotificationCenter;

struct SharedPublisher {
  std::mutex mutex;
  std::shared_ptr<MQTTPublisher> publisher;
  // Serialises replacements, connection starts and the close at exit, so that two of them
  // never interleave their close and install, and no connection starts after that close.
  std::mutex replacing;
  // The process is exiting and the shared connection is closed: none is made again, since
  // nothing would join its network thread before the process ends. Under `replacing`.
  bool closedForExit = false;
};

SharedPublisher& sharedPublisher() {
  static auto* instance = new SharedPublisher();
  return *instance;
}

// Every scheme the certificate download accepts goes, wherever it stands, so that libmosquitto
// gets the bare host whichever of them the server named.
std::string withoutScheme(std::string host) {
  for (const auto scheme : GetSLLCertificateService::kBrokerSchemes) {
    for (auto at = host.find(scheme); at != std::string::npos; at = host.find(scheme)) {
      host.erase(at, scheme.size());
    }
  }
  return host;
}

// Whether the bytes read as UTF-8 text (no overlong forms, surrogates or code points past
// U+10FFFF).
bool isUtf8Text(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t length = 0;
    std::uint32_t point = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      point = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      point = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      point = lead & 0x07;
    } else {
      return false;
    }
    if (i + length > bytes.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = (point << 6) | (next & 0x3F);
    }
    static constexpr std::uint32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < kShortest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

void zeroFill(std::string& text) { std::fill(text.begin(), text.end(), '\0'); }

std::optional<std::vector<std::uint8_t>> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

}  // namespace

// ---- The shared publisher ----

void MQTTPublisher::initialiseMQTTPublisher(const MQTTSettings& settings) {
  auto& shared = sharedPublisher();
  // The shared connection's network thread ends before the process does: a host that leaves
  // main with the connection up gets it closed (DISCONNECT sent, the thread joined) before the
  // exit handlers registered earlier, and the static objects made earlier, go away under it.
  static std::once_flag closeAtExit;
  std::call_once(closeAtExit, [] {
    std::atexit([] {
      auto& atExit = sharedPublisher();
      std::lock_guard replacing(atExit.replacing);
      // Threads of the host may go on while the exit handlers run (exit() called from one of
      // them), and the framework's with them: a connection they start from now on would keep a
      // thread nobody joins.
      atExit.closedForExit = true;
      std::shared_ptr<MQTTPublisher> publisher;
      {
        std::lock_guard lock(atExit.mutex);
        publisher = atExit.publisher;
      }
      if (publisher) publisher->detach();
    });
  });
  std::lock_guard replacing(shared.replacing);
  if (shared.closedForExit) return;
  std::shared_ptr<MQTTPublisher> previous;
  {
    std::lock_guard lock(shared.mutex);
    previous = std::exchange(shared.publisher, nullptr);
  }
  if (previous) previous->detach();
  auto fresh = make(settings);
  std::lock_guard lock(shared.mutex);
  shared.publisher = std::move(fresh);
}

std::shared_ptr<MQTTPublisher> MQTTPublisher::shared() {
  auto& shared = sharedPublisher();
  std::lock_guard lock(shared.mutex);
  return shared.publisher;
}

std::shared_ptr<MQTTPublisher> MQTTPublisher::make(const MQTTSettings& settings) {
  return std::shared_ptr<MQTTPublisher>(new MQTTPublisher(settings));
}

MQTTPublisher::MQTTPublisher(const MQTTSettings& settings)
    : mqtt_(std::make_unique<tessaryn::platform::MQTTClient>(settings.clientID,
                                                         withoutScheme(settings.host),
                                                         settings.port)) {}

MQTTPublisher::~MQTTPublisher() = default;

void MQTTPublisher::detach() {
  canPublishMessage_ = false;
  mqtt_->setDelegate({});
  mqtt_->disconnect();
}

// ---- Connecting ----

bool MQTTPublisher::connectMQTT() {
  if (TessarynReachability::shared().reachabilityStatus() ==
      tessaryn::platform::NetworkStatus::notReachable) {
    canPublishMessage_ = false;
    return false;
  }
  const auto state = mqtt_->connState();
  if (state == tessaryn::platform::MQTTConnState::connecting ||
      state == tessaryn::platform::MQTTConnState::connected) {
    return false;
  }
  auto token = storedAccessToken();
  if (!token) {
    canPublishMessage_ = false;
    NotificationCenter::defaultCenter().post(NotificationName::MQTTDisconnected);
    return false;
  }
  const auto connectedCase = connectedVevezIrod();
  mqtt_->setUsername(connectedCase ? connectedCase->serialNumber() : std::string("tessaryn"));
  mqtt_->setPassword(std::move(*token));
  mqtt_->setDelegate(weak_from_this());

  mqtt_->setEnableSSL(true);
  tessaryn::platform::MQTTTLSSettings tls;
  // The broker is always verified; the client identity is presented on top when there is one.
  tls.caFile = WebServiceSettings::caFile();
  if (auto identity = clientCert()) tls.certificates = std::move(*identity);
  mqtt_->setSSLSettings(std::move(tls));
  // Started under the exit's lock: a connection begun before the close at exit is joined by
  // it, and none begins after it.
  auto& shared = sharedPublisher();
  std::lock_guard replacing(shared.replacing);
  if (shared.closedForExit) return false;
  return mqtt_->connect();
}

void MQTTPublisher::disconnectMQTT() {
  canPublishMessage_ = false;
  // This call announces the end itself; the client's own report of it would be a second one.
  mqtt_->setDelegate({});
  mqtt_->disconnect();
  {
    auto& shared = sharedPublisher();
    std::lock_guard lock(shared.mutex);
    if (shared.publisher.get() == this) shared.publisher.reset();
  }
  NotificationCenter::defaultCenter().post(NotificationName::MQTTDisconnected);
}

std::optional<std::vector<std::shared_ptr<const tessaryn::platform::SecIdentity>>>
MQTTPublisher::clientCert() {
  const auto path = KeychainWrapper::getValue(KeychainWrapper::Keys::mqttCerP12);
  auto bytes = path ? readFile(*path) : std::nullopt;
  auto passphrase = KeychainWrapper::getValue(KeychainWrapper::Keys::password);
  if (!path || !bytes || !passphrase) {
    print(PrintCategory::Error, "Failed to open the MQTT certificate file.");
    return std::nullopt;
  }
  std::vector<tessaryn::platform::PKCS12ImportItem> items;
  const auto status = tessaryn::platform::SecPKCS12Import(*bytes, *passphrase, items);
  std::fill(bytes->begin(), bytes->end(), 0);
  zeroFill(*passphrase);
  if (status == tessaryn::platform::errSecAuthFailed) {
    print(PrintCategory::Error,
          "ERROR: SecPKCS12Import returned errSecAuthFailed. Incorrect password?");
    return std::nullopt;
  }
  if (status != tessaryn::platform::errSecSuccess) {
    print(PrintCategory::Error, "Failed to open the certificate file: " + *path + ".p12");
    return std::nullopt;
  }
  if (items.empty() || !items.front().identity) return std::nullopt;
  return std::vector<std::shared_ptr<const tessaryn::platform::SecIdentity>>{items.front().identity};
}

// ---- Publishing ----

std::optional<std::string> MQTTPublisher::createJsonString(const nlohmann::json& object) {
  try {
    return object.dump(-1, ' ', true);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;  // text that is not UTF-8
  }
}

std::optional<std::uint16_t> MQTTPublisher::publishData(const MQTTPublish& message) {
  const auto text = createJsonString(message.data);
  if (!text) return std::nullopt;
  return mqtt_->publish(rawValue(message.topic), *text, MQTTPublish::qos, MQTTPublish::retained,
                        MQTTPublish::dup);
}

namespace {

std::mutex& publishLock() {
  static auto* lock = new std::mutex();
  return *lock;
}

}  // namespace

void TessarynMQTTQueue::publishData(const MQTTPublish& message) {
  std::lock_guard guard(publishLock());
  if (auto publisher = MQTTPublisher::shared()) publisher->publishData(message);
}

bool TessarynMQTTQueue::publishDataAndWait(const MQTTPublish& message,
                                           std::chrono::milliseconds timeout) {
  std::shared_ptr<MQTTPublisher> publisher;
  std::optional<std::uint16_t> messageId;
  {
    std::lock_guard guard(publishLock());
    publisher = MQTTPublisher::shared();
    if (!publisher) return false;
    messageId = publisher->publishData(message);
  }
  return messageId && publisher->mqtt().waitUntilWritten(*messageId, timeout);
}

// ---- The client's callbacks (main queue; the publish report on the publishing thread) ----

void MQTTPublisher::mqttDidConnect(const std::string&, std::uint16_t) {
  canPublishMessage_ = true;
  NotificationCenter::defaultCenter().post(NotificationName::MQTTConnected);
}

void MQTTPublisher::mqttDidConnectAck(int returnCode) {
  print(PrintCategory::CRR, "didConnectAck " + std::to_string(returnCode));
}

void MQTTPublisher::mqttDidPublishMessage(std::string_view topic, std::string_view payload,
                                          std::uint16_t messageId) {
  // The payload carries the access token: only its size and topic reach the log.
  print(PrintCategory::CRR, "didPublishMessage with message: <" + std::to_string(payload.size()) +
                                " bytes on " + std::string(topic) + "> PublishId : " +
                                std::to_string(messageId));
}

void MQTTPublisher::mqttDidPublishAck(std::uint16_t messageId) {
  print(PrintCategory::CRR, "didPublishAck with id: " + std::to_string(messageId));
}

void MQTTPublisher::mqttDidReceiveMessage(std::string_view, std::string_view payload,
                                          std::uint16_t messageId) {
  const std::string id = std::to_string(messageId);
  if (!isUtf8Text(payload)) {
    print(PrintCategory::CRR, "didReceivedMessage: NOT STRING with id " + id);
    return;
  }
  print(PrintCategory::CRR, "didReceivedMessage: " + std::string(payload) + " with id " + id);
}

void MQTTPublisher::mqttDidSubscribe(const std::string& topic) {
  print(PrintCategory::CRR, "didSubscribeTopic to " + topic);
}

void MQTTPublisher::mqttDidUnsubscribe(const std::string& topic) {
  print(PrintCategory::CRR, "didUnsubscribeTopic to " + topic);
}

void MQTTPublisher::mqttDidPing() { print(PrintCategory::CRR, "didPing"); }

void MQTTPublisher::mqttDidReceivePong() { print(PrintCategory::CRR, "didReceivePong"); }

void MQTTPublisher::mqttDidDisconnect(std::optional<tessaryn::platform::NSError> error) {
  canPublishMessage_ = false;
  NotificationCenter::defaultCenter().post(NotificationName::MQTTDisconnected);
  print(PrintCategory::Error,
        "MQTT error: " + (error ? error->localizedDescription : std::string("nil")));
}

// ---- The certificate file ----

std::optional<std::filesystem::path> MQTTPublisher::saveCertificate(
    std::span<const std::uint8_t> data) {
  const auto directory = TessarynFileManager::CertificateDirectory();
  return saveCertificate(data, directory ? std::optional<std::filesystem::path>(*directory)
                                         : std::nullopt);
}

std::optional<std::filesystem::path> MQTTPublisher::saveCertificate(
    std::span<const std::uint8_t> data, const std::optional<std::filesystem::path>& directory) {
  if (!directory) return std::nullopt;
  auto saved = GetSLLCertificateService::saveCertificate(data, *directory);
  if (!saved) print(PrintCategory::Error, "Error while storing certificate .p12");
  return saved;
}

}  // namespace tessaryn
