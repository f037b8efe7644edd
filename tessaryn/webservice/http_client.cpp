// One libcurl multi handle on one engine thread for every request: connections, TLS sessions
// and the trust store are reused, and the platform clock wakes the engine to abort a transfer
// the moment its time-out falls due.
#include "tessaryn/webservice/http_client.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "tessaryn/link/log_print.h"
#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/detail/openssl_until_exit.h"
#include "tessaryn/platform/dispatch.h"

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

// What `read` makes of `text` as libcurl parses it; a default Result when it does not parse.
template <class Read, class Result = std::invoke_result_t<Read&, CURLU*>>
Result readUrl(const char* text, Read read) {
  Result result{};
  CURLU* url = curl_url();
  if (!url) return result;
  if (curl_url_set(url, CURLUPART_URL, text, 0) == CURLUE_OK) result = read(url);
  curl_url_cleanup(url);
  return result;
}

// True for an absolute https URL with a host: the request path's every request, checked in
// place, where a ParsedUrl would copy the URL and its parts.
bool isHttpsWithHost(const std::string& text) {
  return readUrl(text.c_str(), [](CURLU* url) {
    char* scheme = nullptr;
    char* host = nullptr;
    const bool https = curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme &&
                       ::strcasecmp(scheme, "https") == 0 &&
                       curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host;
    curl_free(scheme);
    curl_free(host);
    return https;
  });
}

}  // namespace

std::string_view name(HTTPMethod method) {
  return method == HTTPMethod::post ? "POST" : "GET";
}

std::optional<ParsedUrl> ParsedUrl::parse(std::string_view text) {
  initialiseCurl();
  const std::string whole(text);
  return readUrl(whole.c_str(), [&whole](CURLU* url) -> std::optional<ParsedUrl> {
    auto scheme = urlPart(url, CURLUPART_SCHEME);
    auto host = urlPart(url, CURLUPART_HOST);
    if (!scheme || !host || host->empty()) return std::nullopt;
    ParsedUrl parsed;
    parsed.text = whole;
    parsed.scheme = lowercase(*scheme);
    parsed.host = lowercase(*host);
    if (auto port = urlPart(url, CURLUPART_PORT)) parsed.port = std::atoi(port->c_str());
    parsed.path = urlPart(url, CURLUPART_PATH).value_or("/");
    parsed.query = urlPart(url, CURLUPART_QUERY).value_or("");
    if (parsed.scheme != "http" && parsed.scheme != "https") return std::nullopt;
    return parsed;
  });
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

// A request's header lines as libcurl takes them, with the pairs they were made from.
struct HttpHeaderList {
  std::vector<std::pair<std::string, std::string>> pairs;
  curl_slist* lines = nullptr;

  HttpHeaderList() = default;
  HttpHeaderList(const HttpHeaderList&) = delete;
  HttpHeaderList& operator=(const HttpHeaderList&) = delete;
  ~HttpHeaderList() { curl_slist_free_all(lines); }
};

struct HttpClient::Transfer {
  HttpRequest request;
  std::function<void(HttpResponse)> completion;
  tessaryn::platform::ScheduleToken deadline = 0;
  // When it joined the queue, on the platform clock (uploads only: how long it has waited).
  tessaryn::platform::Clock::Duration queuedAt{};
  // Set from any thread; the engine acts on them at its next turn.
  std::atomic<bool> aborted{false};
  std::atomic<bool> timedOut{false};
  // The engine thread's own from here on.
  CURL* easy = nullptr;
  std::shared_ptr<const HttpHeaderList> headers;
  std::string body;
  // How often it has gone out to the server on an open connection (libcurl sends a request
  // again on a fresh connection when a kept-alive one closed without an answer).
  int wentOut = 0;
  // libcurl's own words for a failure (what the TLS library said, say).
  char error[CURL_ERROR_SIZE] = {};
};

// The one engine: a libcurl multi handle driven by one thread, so that connections, TLS
// sessions and the loaded trust store carry over from one request to the next. At most
// kMaxInFlight transfers run at once; the rest wait their turn in the order they were sent,
// bulk uploads behind every other request. Bulk uploads hold at most kMaxBulkInFlight of the
// slots: with a slow server and a backlog of scans, the calls a session waits on (enrolment,
// tokens, settings) still start at once. And a steady stream of other requests does not hold
// the uploads back for ever: the oldest upload that has waited kBulkWaitBoundSeconds takes a
// slot that falls free, as long as fewer than kMaxAgedBulkInFlight uploads run, so the other
// requests keep the rest.
struct HttpClient::State : std::enable_shared_from_this<HttpClient::State> {
  static constexpr std::size_t kMaxInFlight = 8;
  static constexpr std::size_t kMaxBulkInFlight = kMaxInFlight - 1;
  static constexpr std::size_t kMaxAgedBulkInFlight = kMaxInFlight / 2;

  std::mutex mutex;
  std::condition_variable settled;  // outstanding fell to zero
  std::deque<std::shared_ptr<Transfer>> queued;
  std::deque<std::shared_ptr<Transfer>> queuedBulk;
  std::size_t outstanding = 0;  // queued, running, or whose completion is being handed on
  bool stopping = false;
  std::atomic<std::uint64_t> abortsRequested{0};
  std::atomic<bool> abortAllRunning{false};
  std::thread engine;

  // How the engine is told of new work, under `mutex`. With no transfer running it sleeps in
  // a read of `idleFd`; with transfers running it sleeps in a poll of their sockets, and a
  // waker rings `wakeFd`. Either is written only while the engine sleeps there, and once until it has
  // read it; while it is awake, `signalled` alone tells it to look again before it sleeps,
  // with no system call. (A condition variable would cost the engine a third futex call
  // for each wake-up: the mutex it takes back on waking counts as contended.)
  bool signalled = false;
  bool idle = false;
  bool polling = false;
  bool ringPending = false;
  int idleFd = -1;

  CURLM* multi = nullptr;
  // One write, and one read by the engine however many rings came, where curl_multi_wakeup
  // costs a send and two reads on its socket pair every time. Measured side by side (Release,
  // taskset -c 6,7, medians of three), this engine against one that sleeps in curl_multi_poll,
  // is rung by curl_multi_wakeup and drives libcurl with curl_multi_perform: a request with a
  // caller waiting for it (http_bench BM_OneWay/way:3) 118 us here, 460 us that way; a burst
  // of 800 on two processors (BM_BurstOf800/cores_two:1) 132 us and 114 us of processor time
  // per request here, 178 us and 173 us that way.
  int wakeFd = -1;
  // The engine thread's own.
  std::vector<std::shared_ptr<Transfer>> running;
  std::size_t runningBulk = 0;
  // The sockets libcurl asks to have watched (CURL_POLL_IN, _OUT or _INOUT), and those the
  // last wait found ready (CURL_CSELECT_ bits). libcurl is told which socket is ready and for
  // what, so it acts on that one alone and need not poll every transfer's socket again itself.
  std::vector<std::pair<curl_socket_t, int>> watched;
  std::vector<std::pair<curl_socket_t, int>> ready;
  std::vector<pollfd> pollSet;
  // Finished transfers' handles, reset: a new transfer takes one rather than allocating its
  // buffers afresh.
  std::vector<CURL*> idleHandles;
  // The header list of the last request that carried headers: the request path sends the
  // same few headers every time, so their list is built once and shared while they stay the
  // same (libcurl only reads it).
  std::shared_ptr<HttpHeaderList> lastHeaders;
  // Completions of this engine turn, handed to the main queue together at its end.
  std::vector<std::pair<std::function<void(HttpResponse)>, HttpResponse>> answers;
  std::uint64_t abortsSeen = 0;

  State() {
    multi = curl_multi_init();
    wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    idleFd = ::eventfd(0, EFD_CLOEXEC);
    if (multi && wakeFd < 0) {
      // Without its ring the engine could not be woken: every request fails as not set up.
      curl_multi_cleanup(multi);
      multi = nullptr;
    }
    if (!multi) return;
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(kMaxInFlight));
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &State::onSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
  }
  // Called by libcurl, on the engine thread, inside its calls.
  static int onSocket(CURL*, curl_socket_t socket, int what, void* user, void*) {
    auto& sockets = static_cast<State*>(user)->watched;
    const auto it = std::ranges::find(sockets, socket, &std::pair<curl_socket_t, int>::first);
    if (what == CURL_POLL_REMOVE) {
      if (it != sockets.end()) sockets.erase(it);
    } else if (it != sockets.end()) {
      it->second = what;
    } else {
      sockets.emplace_back(socket, what);
    }
    return 0;
  }
  // Milliseconds until libcurl's own timer is due: 0 when it is, -1 when it has none.
  long timerDueIn() const {
    long milliseconds = -1;
    curl_multi_timeout(multi, &milliseconds);
    return milliseconds;
  }
  ~State() {
    for (CURL* easy : idleHandles) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    if (wakeFd >= 0) ::close(wakeFd);
    if (idleFd >= 0) ::close(idleFd);
  }

  // What a waker must do once it lets go of `mutex`.
  struct Wakeup {
    bool notify = false;
    bool ring = false;
  };
  // Under `mutex`: the engine is to look at the queue, the abort requests and `stopping`
  // again.
  Wakeup signalLocked() {
    Wakeup wakeup;
    signalled = true;
    if (idle) {
      idle = false;
      wakeup.notify = true;
    } else if (polling && !ringPending) {
      ringPending = true;
      wakeup.ring = true;
    }
    return wakeup;
  }
  void deliver(Wakeup wakeup) {
    if (wakeup.notify) ring(idleFd);
    if (wakeup.ring) ring(wakeFd);
  }
  static void ring(int fd) {
    const std::uint64_t one = 1;
    // A full counter (EAGAIN) is still a pending ring.
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
  void wake() {
    Wakeup wakeup;
    {
      std::lock_guard lock(mutex);
      wakeup = signalLocked();
    }
    deliver(wakeup);
  }
  // Blocks until there is something to do: with nothing running, until wake(); with
  // transfers running, until one of their sockets is ready, a ring came or libcurl's own
  // timer is due.
  void waitForWork() {
    const long timer = timerDueIn();
    bool sleepIdle = false;
    {
      std::lock_guard lock(mutex);
      if (signalled || timer == 0) return;
      // Nothing of libcurl's needs a turn while no transfer runs: idle connections wait for
      // the next request, and no timer is set.
      if (running.empty() && idleFd >= 0) {
        idle = sleepIdle = true;
      } else {
        polling = true;
      }
    }
    if (sleepIdle) {
      std::uint64_t rings = 0;
      while (::read(idleFd, &rings, sizeof rings) < 0 && errno == EINTR) {
      }
      return;
    }
    pollSet.clear();
    for (const auto& [socket, what] : watched) {
      short events = 0;
      if (what & CURL_POLL_IN) events |= POLLIN;
      if (what & CURL_POLL_OUT) events |= POLLOUT;
      pollSet.push_back({socket, events, 0});
    }
    pollSet.push_back({wakeFd, POLLIN, 0});
    // A second at most even with no timer of libcurl's: a backstop, never the normal way out.
    const int wait = static_cast<int>(timer < 0 ? 1000 : std::min(timer, 1000L));
    const int count = ::poll(pollSet.data(), pollSet.size(), wait);
    const bool rung = count > 0 && (pollSet.back().revents & POLLIN);
    if (count > 0) {
      for (std::size_t i = 0; i + 1 < pollSet.size(); ++i) {
        const short revents = pollSet[i].revents;
        if (revents == 0) continue;
        int bits = 0;
        if (revents & (POLLIN | POLLPRI | POLLHUP)) bits |= CURL_CSELECT_IN;
        if (revents & POLLOUT) bits |= CURL_CSELECT_OUT;
        if (revents & (POLLERR | POLLNVAL)) bits |= CURL_CSELECT_ERR;
        ready.emplace_back(pollSet[i].fd, bits);
      }
    }
    if (rung) {
      std::uint64_t rings = 0;
      while (::read(wakeFd, &rings, sizeof rings) < 0 && errno == EINTR) {
      }
    }
    std::lock_guard lock(mutex);
    polling = false;
    // A ring written after the poll returned stays pending, and is read at the next poll.
    if (rung) ringPending = false;
  }
  void requestAbort(Transfer& transfer, bool byTimeOut) {
    if (byTimeOut) transfer.timedOut = true;
    transfer.aborted = true;
    ++abortsRequested;
    wake();
  }

  void run();
  void startQueued();
  // Under `mutex`: the queue the next free slot takes from.
  std::deque<std::shared_ptr<Transfer>>& nextQueueLocked();
  // Aborts `transfer` as timed out once its time-out has passed from now.
  void armDeadline(const std::shared_ptr<Transfer>& transfer);
  void finish(const std::shared_ptr<Transfer>& transfer, HttpResponse response);
  // Hands this turn's completions to the main queue in one block, and only then counts them
  // as no longer outstanding.
  void deliverAnswers();
};

namespace {

void answerOnMainQueue(std::function<void(HttpResponse)> completion, HttpResponse response) {
  if (!completion) return;
  tessaryn::platform::DispatchQueue::main().async(
      [completion = std::move(completion), response = std::move(response)]() mutable {
        completion(std::move(response));
      });
}

HttpResponse failureWithoutResponse(std::string description) {
  HttpResponse response;
  response.failure = std::move(description);
  return response;
}

HttpResponse abortedResponse(const HttpClient::Transfer& transfer) {
  auto response =
      failureWithoutResponse(transfer.timedOut ? std::string(kRequestTimedOutDescription)
                                               : std::string("The request was cancelled."));
  response.cancelled = !transfer.timedOut;
  return response;
}

// Prepares `transfer`'s easy handle; false when libcurl could not make one.
// `shared` is the header list of the last request with headers, taken over when this one
// carries the same and replaced when it does not.
bool prepare(HttpClient::Transfer& transfer, CURL* reused, std::shared_ptr<HttpHeaderList>& shared);
HttpResponse outcome(HttpClient::Transfer& transfer, CURLcode result);
// Frees what the transfer holds and hands back its easy handle, reset, for the next one.
CURL* release(HttpClient::Transfer& transfer);

}  // namespace

void HttpClient::State::run() {
  for (;;) {
    {
      std::lock_guard lock(mutex);
      signalled = false;
      if (stopping && queued.empty() && queuedBulk.empty() && running.empty()) return;
    }
    const auto aborts = abortsRequested.load();
    if (aborts != abortsSeen) {
      abortsSeen = aborts;
      if (abortAllRunning.exchange(false)) {
        for (auto& transfer : running) transfer->aborted = true;
      }
      // Snapshot: finishing one may not disturb the walk.
      for (auto transfer : std::vector(running)) {
        if (!transfer->aborted) continue;
        curl_multi_remove_handle(multi, transfer->easy);
        finish(transfer, abortedResponse(*transfer));
      }
      std::vector<std::shared_ptr<Transfer>> abortedWhileQueued;
      {
        std::lock_guard lock(mutex);
        for (auto* waiting : {&queued, &queuedBulk}) {
          for (auto it = waiting->begin(); it != waiting->end();) {
            if ((*it)->aborted) {
              abortedWhileQueued.push_back(std::move(*it));
              it = waiting->erase(it);
            } else {
              ++it;
            }
          }
        }
      }
      for (auto& transfer : abortedWhileQueued) {
        finish(transfer, abortedResponse(*transfer));
      }
    }
    startQueued();

    // The sockets the last wait found ready, each with what it is ready for, then libcurl's
    // timer if it is due (a transfer just added is due at once).
    bool engineFailed = false;
    int active = 0;
    for (const auto& [socket, bits] : ready) {
      if (curl_multi_socket_action(multi, socket, bits, &active) != CURLM_OK) engineFailed = true;
    }
    ready.clear();
    if (timerDueIn() == 0 &&
        curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &active) != CURLM_OK) {
      engineFailed = true;
    }
    if (engineFailed) {
      for (auto transfer : std::vector(running)) {
        curl_multi_remove_handle(multi, transfer->easy);
        finish(transfer, failureWithoutResponse("The request failed: the HTTP engine stopped."));
      }
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      const auto it = std::ranges::find_if(
          running, [easy = message->easy_handle](const auto& t) { return t->easy == easy; });
      if (it == running.end()) continue;
      const auto transfer = *it;
      const CURLcode result = message->data.result;
      curl_multi_remove_handle(multi, transfer->easy);
      finish(transfer, outcome(*transfer, result));
    }
    startQueued();
    deliverAnswers();
    waitForWork();
  }
}

std::deque<std::shared_ptr<HttpClient::Transfer>>& HttpClient::State::nextQueueLocked() {
  if (queuedBulk.empty() || runningBulk >= kMaxBulkInFlight) return queued;
  if (queued.empty()) return queuedBulk;
  const auto waited = tessaryn::platform::Clock::current().uptime() - queuedBulk.front()->queuedAt;
  const bool overdue = waited >= tessaryn::platform::toDuration(kBulkWaitBoundSeconds);
  return overdue && runningBulk < kMaxAgedBulkInFlight ? queuedBulk : queued;
}

void HttpClient::State::armDeadline(const std::shared_ptr<Transfer>& transfer) {
  auto& clock = tessaryn::platform::Clock::current();
  transfer->deadline = clock.schedule(
      clock.uptime() + tessaryn::platform::toDuration(transfer->request.timeoutSeconds),
      [weak = std::weak_ptr<Transfer>(transfer), state = weak_from_this()] {
        const auto t = weak.lock();
        const auto s = state.lock();
        if (t && s) s->requestAbort(*t, true);
      });
}

void HttpClient::State::startQueued() {
  while (running.size() < kMaxInFlight) {
    std::shared_ptr<Transfer> transfer;
    {
      std::lock_guard lock(mutex);
      auto& from = nextQueueLocked();
      if (from.empty()) return;
      transfer = std::move(from.front());
      from.pop_front();
    }
    if (transfer->aborted) {
      finish(transfer, abortedResponse(*transfer));
      continue;
    }
    // An upload's time-out starts now: its wait in the queue says nothing of the server.
    if (transfer->request.bulk) armDeadline(transfer);
    if (transfer->request.takeCurrentCredentials) {
      transfer->request.takeCurrentCredentials(transfer->request.headers);
    }
    CURL* reused = nullptr;
    if (!idleHandles.empty()) {
      reused = idleHandles.back();
      idleHandles.pop_back();
    }
    if (!prepare(*transfer, reused, lastHeaders) ||
        curl_multi_add_handle(multi, transfer->easy) != CURLM_OK) {
      finish(transfer, failureWithoutResponse("The HTTP client could not be set up."));
      continue;
    }
    if (transfer->request.bulk) ++runningBulk;
    running.push_back(std::move(transfer));
  }
}

void HttpClient::State::finish(const std::shared_ptr<Transfer>& transfer, HttpResponse response) {
  if (std::erase(running, transfer) > 0 && transfer->request.bulk) --runningBulk;
  tessaryn::platform::Clock::current().cancel(transfer->deadline);
  if (CURL* easy = release(*transfer)) {
    if (idleHandles.size() < kMaxInFlight) {
      idleHandles.push_back(easy);
    } else {
      curl_easy_cleanup(easy);
    }
  }
  if (transfer->request.body) cleanseAndClear(*transfer->request.body);
  answers.emplace_back(std::move(transfer->completion), std::move(response));
}

void HttpClient::State::deliverAnswers() {
  if (answers.empty()) return;
  const std::size_t count = answers.size();
  if (count == 1) {
    // The usual turn: one answer goes on its own, and `answers` keeps its buffer for the next.
    answerOnMainQueue(std::move(answers.front().first), std::move(answers.front().second));
  } else {
    tessaryn::platform::DispatchQueue::main().async([answers = std::move(answers)]() mutable {
      for (auto& [completion, response] : answers) {
        if (completion) completion(std::move(response));
      }
    });
  }
  answers.clear();
  std::lock_guard lock(mutex);
  outstanding -= count;
  if (outstanding == 0) settled.notify_all();
}

HttpClient& HttpClient::shared() {
  static auto* client = new HttpClient();
  return *client;
}

HttpClient::HttpClient() : state_(std::make_shared<State>()) { initialiseCurl(); }

HttpClient::~HttpClient() {
  cancelAllAndWait();
  std::thread engine;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    engine = std::move(state_->engine);
  }
  state_->wake();
  if (engine.joinable()) engine.join();
}

void HttpClient::send(HttpRequest request, std::function<void(HttpResponse)> completion) {
  // What this client refuses before anything is sent says nothing of the server.
  auto deliver = [&completion](HttpResponse response) {
    response.refusedHere = true;
    answerOnMainQueue(std::move(completion), std::move(response));
  };

  if (!isHttpsWithHost(request.url)) {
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
            "Warning: plain http to loopback host " + url->host +
                ": the traffic is not encrypted.");
    }
  }
  if (!state_->multi) {
    deliver(failureWithoutResponse("The HTTP client could not be set up."));
    return;
  }

  auto transfer = std::make_shared<Transfer>();
  transfer->completion = std::move(completion);
  transfer->request = std::move(request);
  if (transfer->request.bulk) {
    transfer->queuedAt = tessaryn::platform::Clock::current().uptime();
  } else {
    // The time-out counts from here, waiting in the queue included: the caller's wait is
    // what it bounds.
    state_->armDeadline(transfer);
  }

  State::Wakeup wakeup;
  {
    std::lock_guard lock(state_->mutex);
    ++state_->outstanding;
    (transfer->request.bulk ? state_->queuedBulk : state_->queued).push_back(std::move(transfer));
    if (!state_->engine.joinable()) {
      state_->engine = std::thread([state = state_] { state->run(); });
    }
    wakeup = state_->signalLocked();
  }
  state_->deliver(wakeup);
}

void HttpClient::cancelAllAndWait() {
  std::unique_lock lock(state_->mutex);
  if (state_->outstanding == 0) return;
  for (auto& transfer : state_->queued) transfer->aborted = true;
  for (auto& transfer : state_->queuedBulk) transfer->aborted = true;
  lock.unlock();
  // Running transfers are the engine's; it aborts each one flagged here.
  state_->abortAllRunning = true;
  ++state_->abortsRequested;
  state_->wake();
  lock.lock();
  state_->settled.wait(lock, [&] { return state_->outstanding == 0; });
}

namespace {

std::shared_ptr<HttpHeaderList> headerList(const HttpRequest& request) {
  auto list = std::make_shared<HttpHeaderList>();
  list->pairs = request.headers;
  bool hasContentType = false;
  for (const auto& [name, value] : request.headers) {
    if (lowercase(name) == "content-type") hasContentType = true;
    list->lines = curl_slist_append(list->lines, (name + ": " + value).c_str());
  }
  // libcurl would announce a form body and wait for "100 Continue"; neither is ours.
  if (!hasContentType) list->lines = curl_slist_append(list->lines, "Content-Type:");
  list->lines = curl_slist_append(list->lines, "Expect:");
  return list;
}

// The failure of a POST that went out and that the server closed without an answer.
constexpr std::string_view kClosedWithoutAnswer =
    "The request failed: the server closed the connection without an answer.";

// libcurl has a connection for the request and writes it next. It asks again when the server
// closed a kept-alive connection without answering and it would send the request once more on
// a fresh one: a GET goes (it changes nothing), a POST does not, since the server may have
// taken it; whether it goes again is the retry policy's to say, which reads the missing answer.
int requestGoesOut(void* data, char*, char*, int, int) {
  auto* transfer = static_cast<HttpClient::Transfer*>(data);
  if (++transfer->wentOut > 1 && transfer->request.method == HTTPMethod::post) {
    return CURL_PREREQFUNC_ABORT;
  }
  if (transfer->wentOut == 1 && transfer->request.goesOut) transfer->request.goesOut();
  return CURL_PREREQFUNC_OK;
}

// The seconds a Retry-After header of the reply asks for (a number of seconds, or a date), if
// one came.
std::optional<double> retryAfter(CURL* easy) {
  curl_header* header = nullptr;
  if (curl_easy_header(easy, "Retry-After", 0, CURLH_HEADER, -1, &header) != CURLHE_OK || !header ||
      !header->value) {
    return std::nullopt;
  }
  const std::string_view text(header->value);
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos) {
    return text.size() > 9 ? 1e9 : std::stod(std::string(text));
  }
  const auto at = curl_getdate(header->value, nullptr);
  if (at < 0) return std::nullopt;
  return std::max(0.0, static_cast<double>(at - std::time(nullptr)));
}

bool prepare(HttpClient::Transfer& transfer, CURL* reused, std::shared_ptr<HttpHeaderList>& shared) {
  const HttpRequest& request = transfer.request;
  CURL* easy = reused ? reused : curl_easy_init();
  if (!easy) return false;
  transfer.easy = easy;
  if (!shared || shared->pairs != request.headers) shared = headerList(request);
  transfer.headers = shared;

  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  transfer.error[0] = '\0';
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.error);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.headers->lines);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer.body);
  transfer.wentOut = 0;
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, requestGoesOut);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &transfer);
  // Verified TLS only: the peer's chain and its name must check out, or nothing is sent.
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (request.caFile) curl_easy_setopt(easy, CURLOPT_CAINFO, request.caFile->c_str());
  // The trust store is parsed once and kept with the engine's handle; a different CA file
  // (the setting changed) is loaded afresh. A day is libcurl's own default, said out loud.
  curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 24L * 60 * 60);
  // HTTP/2 where the server offers it over TLS, HTTP/1.1 keep-alive otherwise.
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // A backstop in real time; the platform clock's deadline is the one that normally ends it.
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::max(1.0, request.timeoutSeconds) * 1000));
  if (request.method == HTTPMethod::post) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    // libcurl reads the body in place while the transfer runs; the transfer owns it.
    static const char kEmpty[] = "";
    const char* payload = request.body ? request.body->data() : kEmpty;
    const std::size_t size = request.body ? request.body->size() : 0;
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, payload);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }
  return true;
}

HttpResponse outcome(HttpClient::Transfer& transfer, CURLcode result) {
  if (result == CURLE_ABORTED_BY_CALLBACK && transfer.wentOut > 1) {
    cleanseAndClear(transfer.body);
    return failureWithoutResponse(std::string(kClosedWithoutAnswer));
  }
  if (result != CURLE_OK) {
    // A handshake failure is the certificate's unless the connection itself ended during it
    // (reset or closed by the peer before the handshake was done): libcurl's own words say so.
    const std::string said = transfer.error;
    const bool cut = result == CURLE_SSL_CONNECT_ERROR &&
                     (said.find("reset") != std::string::npos ||
                      said.find("Recv failure") != std::string::npos ||
                      said.find("Send failure") != std::string::npos ||
                      said.find("unexpected eof") != std::string::npos ||
                      said.find("SSL_ERROR_SYSCALL") != std::string::npos);
    const bool certificate =
        !cut && (result == CURLE_PEER_FAILED_VERIFICATION || result == CURLE_SSL_CONNECT_ERROR ||
                 result == CURLE_SSL_CACERT_BADFILE || result == CURLE_SSL_CERTPROBLEM);
    const std::string detail = transfer.error[0] != '\0'
                                   ? std::string(curl_easy_strerror(result)) + " (" +
                                         transfer.error + ")"
                                   : std::string(curl_easy_strerror(result));
    cleanseAndClear(transfer.body);
    return failureWithoutResponse(
        result == CURLE_OPERATION_TIMEDOUT ? std::string(kRequestTimedOutDescription)
        : certificate ? "The server's certificate could not be verified: " + detail
        : cut ? "The secure connection to the server could not be set up (the connection was "
                "cut during its TLS handshake): " + detail
            : std::string("The request failed: ") + curl_easy_strerror(result));
  }
  long status = 0;
  curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
  auto response = parseReply(status, transfer.body);
  response.retryAfterSeconds = retryAfter(transfer.easy);
  return response;
}

CURL* release(HttpClient::Transfer& transfer) {
  cleanseAndClear(transfer.body);
  transfer.headers.reset();
  CURL* easy = transfer.easy;
  transfer.easy = nullptr;
  // Settings go; the engine's connections and TLS sessions stay with the multi handle.
  if (easy) curl_easy_reset(easy);
  return easy;
}

}  // namespace

}  // namespace tessaryn
