/// @file
/// The vocabulary of the organisation's web API: the server address (a setting), the endpoint
/// paths behind it, the OAuth query fragments, the header names, the request time-out, the
/// operating-system literal and the two error enumerations of the web side.
///
/// Thread safety: the settings may be set and read from any thread; everything else is pure.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tessaryn/link/raw_enumeration.h"
#include "tessaryn/link/tessaryn_error.h"
#include "tessaryn/platform/export.h"

namespace tessaryn {

/// Where the organisation's server is and which CA vouches for it. The host's configuration
/// wins; without it the environment (TESSARYN_SERVER_URL, TESSARYN_CA_FILE) is read on every
/// call. No server address means the web steps log that no server is configured and go on.
class TESSARYN_EXPORT WebServiceSettings {
 public:
  /// The base URL with its path prefix, e.g. "https://org.example/tessaryn-web-sensor/".
  /// No value hands the choice back to the environment.
  static void setServerUrl(std::optional<std::string> url);
  /// A PEM bundle of the CA certificates trusted for the server, in place of the system's
  /// trust store.
  static void setCaFile(std::optional<std::string> path);

  /// The configured or environment address, always ending with "/"; no value when neither
  /// names one.
  static std::optional<std::string> serverUrl();
  /// The configured CA file, else TESSARYN_CA_FILE; no value when neither names one.
  static std::optional<std::string> caFile();

  /// Why the configured address cannot serve (not an absolute http(s) URL with a host, or plain
  /// http to a host that is not loopback), naming where it came from: the host's setting or
  /// TESSARYN_SERVER_URL. No value when it can, or when none is configured.
  static std::optional<std::string> serverUrlProblem();
  /// Why the configured CA file cannot serve (missing, unreadable, or without a PEM
  /// certificate), naming the file and where it came from. No value when it can or none is set.
  static std::optional<std::string> caFileProblem();

  /// The environment variable read when no server URL is configured.
  static constexpr std::string_view kServerUrlVariable = "TESSARYN_SERVER_URL";
  /// The environment variable read when no CA file is configured.
  static constexpr std::string_view kCaFileVariable = "TESSARYN_CA_FILE";

  WebServiceSettings() = delete;
};

/// The organisation server's endpoints; endpointUrl() gives each one's address.
enum class WebServiceURL {
  checkIfRegistered,
  loginServiceURL,
  updateDeviceInfo,
  updateAPNSToken,
  unEnrollDevice,
  keyExchangeService,
  getSSlCertificateService,
  updateBaseCaseBatteryStatus,
  updateHostDeviceBatteryStatus,
  addOperationTimeDataEvent,
  getDeviceSettings,
  addUserDefinedShockEvent,
  addTessarynDefinedShockEvent,
  addBarcodeData,
  addLiveFeedAccelerationEvent,
  addDistanceTravelledDailyEvent,
  addWorkingEnvironmentDailyEvent,
  addBarometricPressureDailyEvent,
  addHeatIndexDailyEvent,
  addBarcodeDailyEvent,
  addDistanceTravelledRealTimeEvent,
  addWorkingEnvironmentRealTimeEvent,
  addBarometricPressureRealTimeEvent,
  addHeatIndexRealTimeEvent,
  blackListApp,
  whiteListApp,
  updateDeviceLocation,
  getIssueType,
  addIssue,
};

/// All 29 endpoints in declaration order.
extern TESSARYN_EXPORT const std::array<WebServiceURL, 29> kAllWebServiceURLs;

/// The endpoint's path behind the base URL, written exactly as the server expects it.
TESSARYN_EXPORT std::string_view rawValue(WebServiceURL endpoint);
/// The endpoint whose path is exactly `path`, or no value.
TESSARYN_EXPORT std::optional<WebServiceURL> webServiceURLFromRawValue(std::string_view path);

/// The base URL (WebServiceSettings::serverUrl()); no value when no server is configured, and
/// then, once until the address is set again, a log line saying so and naming `purpose`.
TESSARYN_EXPORT std::optional<std::string> baseUrl(std::string_view purpose);

/// The text of noServerUrlError().
inline constexpr std::string_view kNoServerUrlText =
    "No server URL is set (WebServiceSettings::setServerUrl or TESSARYN_SERVER_URL), so nothing "
    "is sent to the organisation's server";
/// What a service call answers when no server URL is set: nothing was sent (code of
/// `badRequest`, the framework's domain), the text says why.
TESSARYN_EXPORT tessaryn::platform::NSError noServerUrlError();

/// The MQTT client id: "tessaryn-" followed by the case's serial number.
inline constexpr std::string_view kMqttClientIDTemplate = "tessaryn-<serial_number>";
/// kMqttClientIDTemplate with `serialNumber` in place.
TESSARYN_EXPORT std::string mqttClientID(std::string_view serialNumber);

/// The full URL of an endpoint: base URL, path and, for the endpoints that take one, the
/// percent-encoded suffix (push token, serial number, battery level). No value when no server
/// is configured or the text is not a URL.
TESSARYN_EXPORT std::optional<std::string> endpointUrl(WebServiceURL endpoint,
                                                       std::string_view pathSuffix = {});

/// The same for a service call that answers its caller: no value and `*error` set to
/// noServerUrlError() without a server URL, or to `badRequest` when the text is not a URL.
TESSARYN_EXPORT std::optional<std::string> serviceUrl(WebServiceURL endpoint,
                                                      std::string_view pathSuffix,
                                                      tessaryn::platform::NSError* error);
/// The base URL for a call that builds its own URL, with the same error.
TESSARYN_EXPORT std::optional<std::string> serviceBaseUrl(std::string_view purpose,
                                                          tessaryn::platform::NSError* error);

/// The pieces of the login and token request bodies.
enum class URLKeys {
  grantTypeRefreshToken,
  grantTypePassword,
  clientId,
  clientSecrete,
  refreshToken,
  serialNo,
  secreteKey,
};
/// The piece's text, e.g. "grant_type=password" or "&client_id=".
TESSARYN_EXPORT std::string_view rawValue(URLKeys key);

/// Percent-encodes every byte outside the unreserved set (A-Z a-z 0-9 - . _ ~), so an outside
/// value can neither end a query value nor add a path segment.
TESSARYN_EXPORT std::string percentEncode(std::string_view value);

/// @{
/// Request header names and the body type every call sends.
inline constexpr std::string_view AuthorizationKey = "Authorization";
inline constexpr std::string_view ContentTypeKey = "Content-Type";
inline constexpr std::string_view ContentTypeValue = "application/json";
/// @}

/// The one time-out of the server calls.
enum class WebServiceTimeOut { webServiceTimeOut };
/// Seconds a server call may take.
inline constexpr double kWebServiceTimeOutSeconds = 60.0;
/// kWebServiceTimeOutSeconds.
constexpr double rawValue(WebServiceTimeOut) { return kWebServiceTimeOutSeconds; }

/// The operating-system name the server's device records carry.
inline constexpr std::string_view kDeviceOSType = "IOS";

/// The domain of failures of a sent request; the code is the HTTP status, or 418 when no
/// response arrived.
inline constexpr std::string_view kWebServiceErrorDomain = "com.tessaryn.webservice";

/// The codes of the server calls' errors (kWebServiceErrorDomain).
enum class WSErrorCode : std::int64_t {
  unAuthorizedError = 401,
  badRequest = 400,
  internetFailure = 100,
  requestTimeout = 408,
  badResponse = 418,
  userNotAuthorised = 419,
  unknown = 420,
};

/// The cases of WSErrorCode in declaration order, with their names.
template <>
struct EnumCases<WSErrorCode> {
  /// Every case, in declaration order.
  static constexpr std::array all = {
      TESSARYN_ENUM_CASE(WSErrorCode, unAuthorizedError),
      TESSARYN_ENUM_CASE(WSErrorCode, badRequest),
      TESSARYN_ENUM_CASE(WSErrorCode, internetFailure),
      TESSARYN_ENUM_CASE(WSErrorCode, requestTimeout),
      TESSARYN_ENUM_CASE(WSErrorCode, badResponse),
      TESSARYN_ENUM_CASE(WSErrorCode, userNotAuthorised),
      TESSARYN_ENUM_CASE(WSErrorCode, unknown),
  };
};

/// The code's number.
inline std::int64_t errorCode(WSErrorCode code) { return static_cast<std::int64_t>(code); }
/// The code's text for people.
TESSARYN_EXPORT std::string_view errorMessage(WSErrorCode code);

/// A call that needs the current case row found none, so nothing was sent: the framework's own
/// failure (code of `unknown`), told apart from a server's answer by its description.
TESSARYN_EXPORT tessaryn::platform::NSError noCurrentCaseError();

/// The codes of the safe driver's errors.
enum class SDErrorCode : std::int64_t {
  locationDenied = 418,
  userNotAuthorised = 419,
  unknown = 420,
};

/// The cases of SDErrorCode in declaration order, with their names.
template <>
struct EnumCases<SDErrorCode> {
  /// Every case, in declaration order.
  static constexpr std::array all = {
      TESSARYN_ENUM_CASE(SDErrorCode, locationDenied),
      TESSARYN_ENUM_CASE(SDErrorCode, userNotAuthorised),
      TESSARYN_ENUM_CASE(SDErrorCode, unknown),
  };
};

/// The code's number.
inline std::int64_t errorCode(SDErrorCode code) { return static_cast<std::int64_t>(code); }
/// The code's text for people.
TESSARYN_EXPORT std::string_view errorMessage(SDErrorCode code);

}  // namespace tessaryn
