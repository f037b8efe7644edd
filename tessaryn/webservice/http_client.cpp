// libcurl transfers, each on a thread of its own with its own multi handle, so the platform
// clock can wake and abort a transfer the moment its time-out falls due.
#include "tessaryn/webservice/http_client.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <list>
#include <mutex>
#include <thread>

#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/dispatch.h"
#include "tessaryn/link/logger.h"

namespace tessaryn {
namespace {

void initialiseCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lowercase(std::string text) {
  std::ranges::transform(text, text.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::optional<std::string> urlPart(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK || !value) return std::nullopt;
  std::string text(value);
  curl_free(value);
  return text;
}

size_t collectBody(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const size_t bytes = size * count;
  if (body->size() + bytes > HttpClient::kMaxBodyBytes) return 0;  // ends the transfer
  body->append(data, bytes);
  return bytes;
}

void cleanseAndClear(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

HttpResponse parseReply(long status, std::string& body) {
  HttpResponse response;
  response.statusCode = status;
  if (status < 200 || status > 299) {
    response.failure =
        "Response status code was unacceptable: " + std::to_string(status) + ".";
  } else if (body.empty()) {
    if (status == 204 || status == 205) {
      response.value = nlohmann::json(nullptr);
    } else {
      response.failure = "Response could not be serialized, input data was nil or zero length.";
    }
  } else {
    auto parsed = nlohmann::json::parse(body, nullptr, false);
    if (parsed.is_discarded()) {
      response.failure = "JSON could not be serialized because the reply is not valid JSON.";
    } else {
      response.value = std::move(parsed);
    }
  }
  cleanseAndClear(body);
  return response;
}

}  // namespace

std::string_view name(HTTPMethod method) {
  return method == HTTPMethod::post ? "POST" : "GET";
}

std::optional<ParsedUrl> ParsedUrl::parse(std::string_view text) {
  initialiseCurl();
  CURLU* url = curl_url();
  if (!url) return std::nullopt;
  std::optional<ParsedUrl> result;
  if (curl_url_set(url, CURLUPART_URL, std::string(text).c_str(), 0) == CURLUE_OK) {
    auto scheme = urlPart(url, CURLUPART_SCHEME);
    auto host = urlPart(url, CURLUPART_HOST);
    if (scheme && host && !host->empty()) {
      ParsedUrl parsed;
      parsed.text = std::string(text);
      parsed.scheme = lowercase(*scheme);
      parsed.host = lowercase(*host);
      if (auto port = urlPart(url, CURLUPART_PORT)) parsed.port = std::atoi(port->c_str());
      parsed.path = urlPart(url, CURLUPART_PATH).value_or("/");
      parsed.query = urlPart(url, CURLUPART_QUERY).value_or("");
      if (parsed.scheme == "http" || parsed.scheme == "https") result = std::move(parsed);
    }
  }
  curl_url_cleanup(url);
  return result;
}

std::string ParsedUrl::withoutQuery() const {
  std::string out = scheme + "://" + host;
  if (port) out += ":" + std::to_string(*port);
  return out + path;
}

bool ParsedUrl::hasLoopbackHost() const {
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  if (!host.starts_with("127.")) return false;
  return std::ranges::all_of(host, [](char c) { return c == '.' || std::isdigit(c); });
}

std::string HttpResponse::resultDescription() const {
  return ok() ? "SUCCESS" : "FAILURE: " + failure;
}

struct HttpClient::Transfer {
  std::mutex mutex;
  CURLM* multi = nullptr;  // valid while the transfer thread runs it
  std::atomic<bool> aborted{false};
  std::atomic<bool> timedOut{false};
  std::atomic<bool> finished{false};

  void abort(bool byTimeOut) {
    if (byTimeOut) timedOut = true;
    aborted = true;
    std::lock_guard lock(mutex);
    if (multi) curl_multi_wakeup(multi);
  }
};

struct HttpClient::State {
  std::mutex mutex;
  std::list<std::pair<std::shared_ptr<Transfer>, std::thread>> transfers;

  // Joins the threads whose transfers have ended. Called with `mutex` held.
  void reapFinished() {
    for (auto it = transfers.begin(); it != transfers.end();) {
      if (it->first->finished) {
        it->second.join();
        it = transfers.erase(it);
      } else {
        ++it;
      }
    }
  }
};

namespace {

HttpResponse failureWithoutResponse(std::string description) {
  HttpResponse response;
  response.failure = std::move(description);
  return response;
}

// Runs one transfer to its end on the calling (transfer) thread.
HttpResponse perform(const HttpRequest& request, const ParsedUrl& url,
                     const std::shared_ptr<HttpClient::Transfer>& transfer);

}  // namespace

HttpClient& HttpClient::shared() {
  static auto* client = new HttpClient();
  return *client;
}

HttpClient::HttpClient() : state_(std::make_shared<State>()) { initialiseCurl(); }

HttpClient::~HttpClient() { cancelAllAndWait(); }

void HttpClient::send(HttpRequest request, std::function<void(HttpResponse)> completion) {
  auto deliver = [completion = std::move(completion)](HttpResponse response) mutable {
    tessaryn::platform::DispatchQueue::main().async(
        [completion = std::move(completion), response = std::move(response)]() mutable {
          if (completion) completion(std::move(response));
        });
  };

  const auto url = ParsedUrl::parse(request.url);
  if (!url) {
    deliver(failureWithoutResponse("unsupported URL"));
    return;
  }
  if (url->scheme == "http") {
    if (!url->hasLoopbackHost()) {
      print(PrintCategory::Error | PrintCategory::WebService,
            "Refused plain http to " + url->host + ": only https with a verified certificate "
            "may leave this device.");
      deliver(failureWithoutResponse("Plain http is only allowed to a loopback host."));
      return;
    }
    print(PrintCategory::WebService | PrintCategory::PublicRelease,
          "Warning: plain http to loopback host " + url->host + ": the traffic is not encrypted.");
  }

  auto transfer = std::make_shared<Transfer>();
  auto& clock = tessaryn::platform::Clock::current();
  const auto token =
      clock.schedule(clock.uptime() + tessaryn::platform::toDuration(request.timeoutSeconds),
                     [weak = std::weak_ptr<Transfer>(transfer)] {
                       if (auto t = weak.lock()) t->abort(true);
                     });

  std::lock_guard lock(state_->mutex);
  state_->reapFinished();
  std::thread thread([transfer, token, request = std::move(request), url = *url,
                      deliver = std::move(deliver)]() mutable {
    auto response = perform(request, url, transfer);
    tessaryn::platform::Clock::current().cancel(token);
    if (request.body) cleanseAndClear(*request.body);
    deliver(std::move(response));
    transfer->finished = true;
  });
  state_->transfers.emplace_back(std::move(transfer), std::move(thread));
}

void HttpClient::cancelAllAndWait() {
  std::list<std::pair<std::shared_ptr<Transfer>, std::thread>> transfers;
  {
    std::lock_guard lock(state_->mutex);
    transfers.swap(state_->transfers);
  }
  for (auto& [transfer, thread] : transfers) transfer->abort(false);
  for (auto& [transfer, thread] : transfers) thread.join();
}

namespace {

HttpResponse perform(const HttpRequest& request, const ParsedUrl& url,
                     const std::shared_ptr<HttpClient::Transfer>& transfer) {
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  if (!easy || !multi) {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    return failureWithoutResponse("The HTTP client could not be set up.");
  }
  std::string body;
  curl_slist* headers = nullptr;
  bool hasContentType = false;
  for (const auto& [name, value] : request.headers) {
    if (lowercase(name) == "content-type") hasContentType = true;
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  // libcurl would announce a form body and wait for "100 Continue"; neither is ours.
  if (!hasContentType) headers = curl_slist_append(headers, "Content-Type:");
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  // Verified TLS only: the peer's chain and its name must check out, or nothing is sent.
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (request.caFile) curl_easy_setopt(easy, CURLOPT_CAINFO, request.caFile->c_str());
  // A backstop in real time; the platform clock's deadline is the one that normally ends it.
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::max(1.0, request.timeoutSeconds) * 1000));
  if (request.method == HTTPMethod::post) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    // libcurl reads the body in place while the transfer runs; the request outlives it.
    static const char kEmpty[] = "";
    const char* payload = request.body ? request.body->data() : kEmpty;
    const std::size_t size = request.body ? request.body->size() : 0;
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, payload);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }
  (void)url;

  {
    std::lock_guard lock(transfer->mutex);
    transfer->multi = multi;
  }
  curl_multi_add_handle(multi, easy);
  CURLcode result = CURLE_OK;
  bool done = false;
  while (!done && !transfer->aborted) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE) {
        result = message->data.result;
        done = true;
      }
    }
    if (done) break;
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  {
    std::lock_guard lock(transfer->mutex);
    transfer->multi = nullptr;
  }

  HttpResponse response;
  if (!done) {
    response = failureWithoutResponse(transfer->timedOut ? std::string(kRequestTimedOutDescription)
                                                         : std::string("The request was cancelled."));
    cleanseAndClear(body);
  } else if (result != CURLE_OK) {
    const bool tls = result == CURLE_PEER_FAILED_VERIFICATION || result == CURLE_SSL_CONNECT_ERROR ||
                     result == CURLE_SSL_CACERT_BADFILE || result == CURLE_SSL_CERTPROBLEM;
    response = failureWithoutResponse(
        result == CURLE_OPERATION_TIMEDOUT
            ? std::string(kRequestTimedOutDescription)
            : std::string(tls ? "The server's certificate could not be verified: "
                              : "The request failed: ") +
                  curl_easy_strerror(result));
    cleanseAndClear(body);
  } else {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    response = parseReply(status, body);
  }
  curl_multi_remove_handle(multi, easy);
  curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);
  curl_slist_free_all(headers);
  return response;
}

}  // namespace

}  // namespace tessaryn
