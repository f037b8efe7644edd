// The endpoint table, the server settings and the URL helpers.
#include "tessaryn/webservice/web_service_url.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <system_error>
#include <filesystem>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "tessaryn/link/log_print.h"
#include "tessaryn/platform/detail/openssl_until_exit.h"
#include "tessaryn/webservice/http_client.h"

namespace tessaryn {
namespace {

// Said once until the address is set again: every call on every connection meets the same
// missing address, and a line per call would bury the one that says why.
std::atomic<bool>& missingServerUrlLogged() {
  static std::atomic<bool> logged{false};
  return logged;
}

// One mutex guards both values. An absent value means the host chose nothing and the environment
// decides; the setters keep empty strings out, so a present value is non-empty.
struct Settings {
  std::mutex mutex;
  std::optional<std::string> serverUrl;
  std::optional<std::string> caFile;
};

Settings& settings() {
  // Allocated once and never deleted, so calls made during static destruction at exit still find a
  // live mutex.
  static auto* instance = new Settings();
  return *instance;
}

std::optional<std::string> nonEmpty(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// An unset and an empty variable both count as absent, so serverUrl() needs no emptiness check.
// The copy into a string supplies the terminating null that getenv needs and a string_view does
// not promise.
std::optional<std::string> environment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

// Indexed by the enumerator's number: updateAPNSToken is 3, so it gives
// "rest/hostDevice/updateFCMId/". A new endpoint must take the same position here and in the
// enumeration; the assertion below checks the count, not the order.
constexpr std::string_view kPaths[] = {
    "rest/register/checkIfRegistered",
    "oauth/token?",
    "rest/device/update",
    "rest/hostDevice/updateFCMId/",
    "rest/register/unenrollDevice/",
    "rest/handShake/init",
    "rest/handShake/getSslCert",
    "rest/baseCase/updateBatteryStatus/",
    "rest/hostDevice/updateBatteryStatus/",
    "rest/operationTime/add/",
    "rest/settings/get",
    "rest/shockEvent/add",
    "rest/tessarynAdminShockEvent/add",
    "rest/barcodeTransation/add",
    "rest/shockEvent/add/realTime",
    "rest/distanceTravelled/add/",
    "rest/workingEnvironment/add/daily",
    "rest/barometricPressureNAltitude/add/daily",
    "rest/heatIndex/add/daily",
    "rest/barcodeScan/add",
    "rest/distanceTravelled/add/realTime",
    "rest/workingEnvironment/add/realTime",
    "rest/barometricPressure/add/realTime",
    "rest/heatIndex/add/realTime",
    "rest/safeDriver/deviceInMotion",
    "rest/safeDriver/deviceNotInMotion",
    "rest/device/updateDeviceLocation",
    "rest/issue/get/types",
    "rest/issue/add",
};
static_assert(std::size(kPaths) == 29);

}  // namespace

// An empty string is stored as no value and so hands the choice to the environment. Clearing the
// flag lets baseUrl() log again if the new setting still leaves no address.
void WebServiceSettings::setServerUrl(std::optional<std::string> url) {
  std::lock_guard lock(settings().mutex);
  settings().serverUrl = nonEmpty(url);
  missingServerUrlLogged() = false;
}

void WebServiceSettings::setCaFile(std::optional<std::string> path) {
  std::lock_guard lock(settings().mutex);
  settings().caFile = nonEmpty(path);
}

std::optional<std::string> WebServiceSettings::serverUrl() {
  std::optional<std::string> url;
  {
    std::lock_guard lock(settings().mutex);
    url = settings().serverUrl;
  }
  if (!url) url = environment(kServerUrlVariable);
  // The paths carry no leading slash, so a base ending in "/app" must become "/app/" before one is
  // appended. back() is valid because neither source yields an empty string.
  if (url && url->back() != '/') url->push_back('/');
  return url;
}

std::optional<std::string> WebServiceSettings::caFile() {
  {
    std::lock_guard lock(settings().mutex);
    if (settings().caFile) return settings().caFile;
  }
  return environment(kCaFileVariable);
}

std::optional<std::string> WebServiceSettings::serverUrlProblem() {
  std::optional<std::string> given;
  {
    std::lock_guard lock(settings().mutex);
    given = settings().serverUrl;
  }
  // Must be taken before the environment fills `given`, or the message would blame the host for
  // the variable's value.
  const bool fromHost = given.has_value();
  if (!given) given = environment(kServerUrlVariable);
  // serverUrl() locks the same non-recursive mutex, so this call has to stay outside the block
  // above.
  const auto url = serverUrl();
  if (!url || !given) return std::nullopt;
  const std::string origin = fromHost ? std::string("The server URL the host set")
                                      : std::string(kServerUrlVariable);
  // Quoted as given: the slash serverUrl() adds is not the user's.
  const auto parsed = ParsedUrl::parse(*url);
  if (!parsed) {
    return origin + " (\"" + *given + "\") is not an absolute https URL with a host.";
  }
  if (parsed->scheme != "https" && !parsed->hasLoopbackHost()) {
    return origin + " (\"" + *given +
           "\") must use https: plain http is only allowed to a loopback host.";
  }
  return std::nullopt;
}

std::optional<std::string> WebServiceSettings::caFileProblem() {
  bool fromHost = false;
  {
    std::lock_guard lock(settings().mutex);
    fromHost = settings().caFile.has_value();
  }
  const auto path = caFile();
  if (!path) return std::nullopt;
  const std::string origin = fromHost ? std::string("The CA file the host set")
                                      : std::string(kCaFileVariable);
  const std::string named = origin + " (" + *path + ")";
  std::error_code error;
  if (!std::filesystem::exists(*path, error)) return named + " does not exist.";
  if (std::filesystem::is_directory(*path, error)) return named + " is a folder, not a file.";
  std::ifstream file(*path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // A failed open sets failbit without eofbit and ends here. An empty file opens normally and
  // falls through to the certificate check, which refuses it.
  if (!file && !file.eof()) return named + " cannot be read.";
  // The TLS layers read the file again on every connection; what counts here is that it holds
  // at least one certificate they can take.
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  // The parser skips PEM blocks of other kinds until it finds a certificate. The BIO reads from
  // `text` without copying it, so `text` must outlive it.
  X509* certificate = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  const bool pem = certificate != nullptr;
  X509_free(certificate);
  BIO_free(bio);
  // A failed parse leaves entries in this thread's OpenSSL error queue, where a later TLS call
  // could mistake them for its own failure.
  ERR_clear_error();
  if (!pem) return named + " holds no PEM certificate.";
  return std::nullopt;
}

const std::array<WebServiceURL, 29> kAllWebServiceURLs = [] {
  std::array<WebServiceURL, 29> all{};
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<WebServiceURL>(i);
  return all;
}();

std::string_view rawValue(WebServiceURL endpoint) {
  return kPaths[static_cast<std::size_t>(endpoint)];
}

std::optional<WebServiceURL> webServiceURLFromRawValue(std::string_view path) {
  for (std::size_t i = 0; i < std::size(kPaths); ++i) {
    if (kPaths[i] == path) return static_cast<WebServiceURL>(i);
  }
  return std::nullopt;
}

std::optional<std::string> baseUrl(std::string_view purpose) {
  auto url = WebServiceSettings::serverUrl();
  // exchange() returns the old flag while setting it, so among threads that find no address at
  // once only one prints. The && leaves the flag alone when there is an address.
  if (!url && !missingServerUrlLogged().exchange(true)) {
    print(PrintCategory::WebService | PrintCategory::PublicRelease,
          std::string(kNoServerUrlText) + " (first: " + std::string(purpose) + ").");
  }
  return url;
}

tessaryn::platform::NSError noServerUrlError() {
  return tessaryn::platform::NSError{std::string(kTessarynErrorDomain),
                                     errorCode(WSErrorCode::badRequest),
                                     std::string(kNoServerUrlText) + "."};
}

std::optional<std::string> serviceBaseUrl(std::string_view purpose,
                                          tessaryn::platform::NSError* error) {
  auto url = baseUrl(purpose);
  if (!url && error) *error = noServerUrlError();
  return url;
}

std::optional<std::string> serviceUrl(WebServiceURL endpoint, std::string_view pathSuffix,
                                      tessaryn::platform::NSError* error) {
  // Checked first to tell the two failures apart: without a server the caller gets
  // noServerUrlError(), so an empty result from endpointUrl() afterwards is reported as
  // badRequest. A null `error` is allowed; the result alone then shows the failure.
  if (!serviceBaseUrl(rawValue(endpoint), error)) return std::nullopt;
  auto url = endpointUrl(endpoint, pathSuffix);
  if (!url && error) *error = makeNSError(WSErrorCode::badRequest);
  return url;
}

std::string mqttClientID(std::string_view serialNumber) {
  return "tessaryn-" + std::string(serialNumber);
}

std::optional<std::string> endpointUrl(WebServiceURL endpoint, std::string_view pathSuffix) {
  auto base = baseUrl(rawValue(endpoint));
  if (!base) return std::nullopt;
  // Only the suffix is encoded, and no separator is added, so the path must bring its own slash:
  // "a/b" behind updateAPNSToken gives "rest/hostDevice/updateFCMId/a%2Fb", a single segment.
  std::string text = *base + std::string(rawValue(endpoint)) + percentEncode(pathSuffix);
  if (!ParsedUrl::parse(text)) return std::nullopt;
  return text;
}

// All but the two grant types begin with "&", so a body starts with a grant type and the other
// pieces follow, as in "grant_type=password&client_id=".
std::string_view rawValue(URLKeys key) {
  switch (key) {
    case URLKeys::grantTypeRefreshToken: return "grant_type=refresh_token";
    case URLKeys::grantTypePassword: return "grant_type=password";
    case URLKeys::clientId: return "&client_id=";
    case URLKeys::clientSecrete: return "&client_secret=";
    case URLKeys::refreshToken: return "&refresh_token=";
    case URLKeys::serialNo: return "&serialNo=";
    case URLKeys::secreteKey: return "&secretKey=";
  }
  return "";
}

std::string percentEncode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    // char may be signed; without the cast a byte such as 0xC3 would be negative and give a
    // negative index into kHex.
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                            byte == '_' || byte == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      // The high four bits come first, then the low four: "/" is 0x2F, giving 2 and F, so "%2F".
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

std::string_view errorMessage(WSErrorCode code) {
  switch (code) {
    case WSErrorCode::unAuthorizedError: return "Authorized user.";
    case WSErrorCode::badRequest: return "Bad request";
    case WSErrorCode::internetFailure: return "Please check network.";
    case WSErrorCode::requestTimeout: return "Requeset timed out, please check network.";
    case WSErrorCode::badResponse:
      return "An unexpected error has occurred. Please try again later.";
    case WSErrorCode::userNotAuthorised: return "User not authorised, please call login again.";
    case WSErrorCode::unknown: return "Error unknown";
  }
  return "Error unknown";
}

tessaryn::platform::NSError noCurrentCaseError() {
  return tessaryn::platform::NSError{
      std::string(kTessarynErrorDomain), errorCode(WSErrorCode::unknown),
      "No case identified yet: its details have not been read, so nothing was sent."};
}

// The numbers overlap with WSErrorCode but the meanings differ: 418 is a denied location here and
// a bad response there, so the enumeration's type selects the text.
std::string_view errorMessage(SDErrorCode code) {
  switch (code) {
    case SDErrorCode::locationDenied:
      return "GPS access is restricted. In order to use tracking, please enable GPS in the "
             "Settigs app under Privacy, Location Services.";
    case SDErrorCode::userNotAuthorised: return "User not authorised, please call login again.";
    case SDErrorCode::unknown: return "Error unknown";
  }
  return "Error unknown";
}

}  // namespace tessaryn
