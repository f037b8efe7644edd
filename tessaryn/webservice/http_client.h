// The HTTP client under the request path: libcurl with one engine thread that reuses
// connections, TLS sessions and the trust store, a bounded number of transfers in flight and
// the rest queued in order (bulk uploads behind the other calls, for a bounded wait), verified
// TLS that fails closed, plain http only to a loopback host, and a time-out measured on the
// platform clock so tests can drive it. Replies are parsed as JSON and delivered on the main
// queue.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessaryn {

enum class HTTPMethod { get, post };
std::string_view name(HTTPMethod method);

// The parts of an absolute http or https URL. Thread safety: a value.
struct ParsedUrl {
  std::string text;
  std::string scheme;  // lower case
  std::string host;
  std::optional<int> port;
  std::string path;
  std::string query;

  // No value for text that is not an absolute http(s) URL with a host.
  static std::optional<ParsedUrl> parse(std::string_view text);
  // scheme://host[:port]/path: what log lines show of a URL.
  std::string withoutQuery() const;
  // "localhost", 127.0.0.0/8 or ::1.
  bool hasLoopbackHost() const;
};

struct HttpRequest {
  std::string url;
  HTTPMethod method = HTTPMethod::get;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  double timeoutSeconds = 60.0;
  // A PEM bundle to trust instead of the system's trust store.
  std::optional<std::string> caFile;
  // One of many stored rows sent to the server (scans, shock events, daily figures, issues):
  // such uploads wait behind every other queued request, in the order they were sent, and
  // never take the last slot for a transfer, so an enrolment, token or settings call is not
  // stuck behind a backlog of them. Other requests go ahead only for so long: the oldest
  // upload that has waited kBulkWaitBoundSeconds takes the next free slot, while fewer than
  // half the slots carry uploads. An upload's time-out counts from when it leaves the queue
  // (its wait there is no sign of a slow server); any other request's counts from send(),
  // since a caller waits on it.
  bool bulk = false;
  // Run on the engine thread as the request leaves the queue, before anything of it is sent:
  // puts the credentials current at that moment into `headers`, so that a request that waited
  // while the tokens were renewed does not go out with the refused ones. It holds up every
  // transfer while it runs, so it reads memory only.
  std::function<void(std::vector<std::pair<std::string, std::string>>& headers)>
      takeCurrentCredentials;
  // Run on the engine thread as the request goes out: a connection to the server is open (its
  // TLS handshake done) and the request is about to be written on it. A request whose
  // connection could not be made (a server that is down) never gets here. Reads memory only,
  // like takeCurrentCredentials. A POST goes out once: when the server closes the connection
  // without an answer, it fails (no status), and only its caller sends it again.
  std::function<void()> goesOut;
};

// One response record: the HTTP status when a response arrived, and either the parsed value
// (any JSON value; null for an empty 204 or 205) or a failure's description.
// The failure text of a request whose time-out passed before any answer came.
inline constexpr std::string_view kRequestTimedOutDescription = "The request timed out.";

struct HttpResponse {
  std::optional<long> statusCode;
  std::optional<nlohmann::json> value;
  std::string failure;
  // Ended by the client (cancelAllAndWait, an exit), not by the server or the network.
  bool cancelled = false;
  // Refused by the client before anything was sent (a URL it may not send to).
  bool refusedHere = false;
  // The seconds the reply's Retry-After asked the client to wait, if it had one.
  std::optional<double> retryAfterSeconds;

  bool ok() const { return value.has_value(); }
  // "SUCCESS" or "FAILURE: <description>"; never the body.
  std::string resultDescription() const;
};

// Thread safety: every member may be called from any thread; completions run on the main
// queue.
class HttpClient {
 public:
  // The one client, made on first use and never destroyed.
  static HttpClient& shared();

  HttpClient();
  // Aborts what is queued or in flight and waits for the engine thread.
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request; `completion` runs once on the main queue. Only 2xx statuses succeed.
  // A body is parsed as JSON (a bare value at top level is fine); an empty body fails except
  // for 204 and 205. Refused before anything leaves: a scheme other than http(s), and plain
  // http to a host that is not loopback.
  void send(HttpRequest request, std::function<void(HttpResponse)> completion);

  // Aborts every transfer queued or in flight (their completions report the abort) and waits
  // until each has been handed to its completion's queue. For tests and shutdown.
  void cancelAllAndWait();

  // How long the oldest waiting upload lets other requests go ahead of it (HttpRequest::bulk).
  static constexpr double kBulkWaitBoundSeconds = 3.0;

  // Replies larger than this fail rather than fill memory.
  static constexpr std::size_t kMaxBodyBytes = 16 * 1024 * 1024;

  // One request with its transfer and its abort switches (internal).
  struct Transfer;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tessaryn
