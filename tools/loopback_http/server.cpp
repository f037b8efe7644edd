// The tools' HTTP server on Boost.Beast: one asio thread carries every connection's reads,
// writes and deadlines; handlers run on threads of their own.
#include "tools/loopback_http/server.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace loopback_http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Runs each job on a thread of its own, starting threads as jobs need them, keeping them for the
// next jobs and ending those left without one for `idleTime`. The server hands it at most one
// job per open connection, and a job keeps its connection open until it returns, so at most
// `maxThreads` (the connection limit) are ever running: a job that finds them all started
// waits for the one about to finish its job, which takes it next.
class Workers {
 public:
  Workers(std::size_t maxThreads, std::chrono::milliseconds idleTime)
      : maxThreads_(std::max<std::size_t>(maxThreads, 1)), idleTime_(idleTime) {}

  // A job handed over once join() has begun is dropped: its connection is closed already.
  void run(std::function<void()> job) {
    std::vector<std::thread> ended;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      jobs_.push_back(std::move(job));
      ended.swap(ended_);
      if (jobs_.size() > waiting_ && threads_.size() < maxThreads_) {
        std::thread thread([this] { work(); });
        const auto id = thread.get_id();
        threads_.emplace(id, std::move(thread));
      } else {
        wake_.notify_one();
      }
    }
    for (auto& thread : ended) thread.join();
  }

  // Runs the jobs already taken, then ends the threads.
  void join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      threads.swap(ended_);
      for (auto& [id, thread] : threads_) threads.push_back(std::move(thread));
      threads_.clear();
    }
    wake_.notify_all();
    for (auto& thread : threads) thread.join();
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++waiting_;
      const bool woken = wake_.wait_for(lock, idleTime_, [this] { return stopping_ || !jobs_.empty(); });
      --waiting_;
      if (jobs_.empty()) {
        // Unused for the idle time: the thread ends and the next run() or join() reaps it. Once
        // join() has begun, join() holds it already.
        if (!woken) {
          const auto self = threads_.find(std::this_thread::get_id());
          ended_.push_back(std::move(self->second));
          threads_.erase(self);
        }
        return;
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  }

  const std::size_t maxThreads_;
  const std::chrono::milliseconds idleTime_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> ended_;  // ended for want of jobs, not yet joined
  std::size_t waiting_ = 0;
  bool stopping_ = false;
};

// Hands the free memory of the heap back to the system: large bodies read on several threads
// leave it in the allocator's arenas otherwise, where the process keeps it after the load.
void handBackMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

// A request body kept as its bytes come, each piece claimed before it is kept (a claim refused
// ends the read). Beast's string_body reserves the whole declared length at once; this one
// grows by doubling while small, and reserves the rest of the declared length only once the
// body is past kGrowWhole: a client that declares much and sends little is given little, and a
// large body is copied only while small (the pages of what it reserved are taken as they are
// written).
struct ClaimedBody {
  static constexpr std::size_t kGrowWhole = 64 * 1024;

  struct value_type {
    std::string text;
    // Whether `bytes` more may be kept.
    std::function<bool(std::size_t bytes)> claim;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, beast::error_code& error) {
      declared_ = length ? static_cast<std::size_t>(std::min<std::uint64_t>(*length, body_.text.max_size())) : 0;
      error = {};
    }

    template <class Buffers>
    std::size_t put(const Buffers& buffers, beast::error_code& error) {
      const auto extra = beast::buffer_bytes(buffers);
      if (body_.claim && !body_.claim(extra)) {
        error = http::error::buffer_overflow;
        return 0;
      }
      auto& text = body_.text;
      if (const auto needed = text.size() + extra; needed > text.capacity()) {
        const auto whole = std::max(needed, declared_);
        text.reserve(needed > kGrowWhole ? whole : std::min(whole, std::max(needed, 2 * text.capacity())));
      }
      for (const auto piece : beast::buffers_range_ref(buffers)) {
        text.append(static_cast<const char*>(piece.data()), piece.size());
      }
      error = {};
      return extra;
    }

    void finish(beast::error_code& error) { error = {}; }

   private:
    value_type& body_;
    std::size_t declared_ = 0;
  };
};

bool isParseError(const beast::error_code& error) {
  return &error.category() == &http::make_error_code(http::error::bad_target).category() &&
         error != http::error::end_of_stream && error != http::error::partial_message &&
         error != http::error::need_more;
}

}  // namespace

bool Request::hasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& field) { return sameName(field.first, name); });
}

std::string Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (sameName(key, name)) return value;
  }
  return {};
}

bool Request::hasParam(std::string_view name) const { return params.find(std::string(name)) != params.end(); }

std::string Request::param(std::string_view name) const {
  const auto found = params.find(std::string(name));
  return found == params.end() ? std::string() : found->second;
}

void Response::setHeader(std::string name, std::string value) {
  for (auto& field : headers) {
    if (sameName(field.first, name)) {
      field.second = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

void Response::setContent(std::string content, std::string type) {
  body = std::move(content);
  setHeader("Content-Type", std::move(type));
}

std::optional<Response> refusedBody(const Request& head, std::size_t maxBytes) {
  const auto refusal = [](int status, std::string text) {
    Response response;
    response.status = status;
    response.setContent(std::move(text) + "\n", "text/plain");
    return response;
  };
  if (head.hasHeader("Transfer-Encoding")) return refusal(411, "A request body needs a Content-Length.");
  if (!head.hasHeader("Content-Length")) return std::nullopt;
  const auto declared = head.header("Content-Length");
  const auto tooLarge = [&] { return refusal(413, "The body is larger than " + std::to_string(maxBytes) + " bytes."); };
  std::size_t length = 0;
  for (const char c : declared) {
    if (c < '0' || c > '9') return refusal(400, "The Content-Length is not a number.");
    if (length > maxBytes) return tooLarge();  // before it could overflow
    length = length * 10 + static_cast<std::size_t>(c - '0');
  }
  if (declared.empty()) return refusal(400, "The Content-Length is not a number.");
  if (length > maxBytes) return tooLarge();
  return std::nullopt;
}

struct Server::Impl {
  explicit Impl(Options given)
      : options(std::move(given)), workers(options.limits.maxConnections, options.limits.idle) {}

  // Of a body being read: how many bytes it is behind the floor rate now (negative: ahead or
  // within the floor's window), its share of the budget (the bytes it holds) and when it began.
  struct BodyPace {
    double behind = 0;
    std::size_t share = 0;
    std::chrono::steady_clock::time_point started;
  };
  // Why a body being read is cut: it came too slowly (408), or it gives way to one begun before
  // it (503, to come back in a moment).
  enum class Cut { slow, busy };

  // All from the asio thread only.
  class Connection {
   public:
    virtual ~Connection() = default;
    virtual void close() = 0;
    virtual const std::string& address() const = 0;
    // Since when it has waited: for a request to come in whole, or in a long poll; no value
    // while a request is answered otherwise, while its body comes at the floor rate or faster,
    // or once it has been told to make room.
    virtual std::optional<std::chrono::steady_clock::time_point> waitingSince() const = 0;
    // Frees its place for a new client: closed when waiting for a request, a long poll told to
    // answer at once and the connection ended with the answer.
    virtual void makeRoom() = 0;
    // Of the body it reads, if any (see BodyPace); and cutting that body, its share handed back
    // at once.
    virtual std::optional<BodyPace> bodyPace(std::chrono::steady_clock::time_point now) const = 0;
    virtual void cutBody(Cut why) = 0;
  };

  // A body's share of maxBodyBytesInFlight: the bytes it holds, claimed as they come and handed
  // back when it goes.
  class BodyShare {
   public:
    BodyShare() = default;
    explicit BodyShare(Impl& server) : server_(&server) {}
    BodyShare(BodyShare&& other) noexcept
        : server_(std::exchange(other.server_, nullptr)), bytes_(other.bytes_) {}
    BodyShare& operator=(BodyShare&& other) noexcept {
      if (this != &other) {
        reset();
        server_ = std::exchange(other.server_, nullptr);
        bytes_ = other.bytes_;
      }
      return *this;
    }
    ~BodyShare() { reset(); }
    std::size_t bytes() const { return server_ ? bytes_ : 0; }
    // Takes `more` bytes of the budget; false when they are not free (or the share has gone).
    bool add(std::size_t more) {
      if (!server_ || !server_->reserveBody(more)) return false;
      bytes_ += more;
      return true;
    }
    void reset() {
      if (server_) std::exchange(server_, nullptr)->releaseBody(std::exchange(bytes_, 0));
    }

   private:
    Impl* server_ = nullptr;
    std::size_t bytes_ = 0;
  };

  template <class Stream>
  class Session;

  Options options;
  std::optional<asio::ssl::context> tls;
  Workers workers;

  // The open connections, by address, and those turned away; with the mutex held.
  mutable std::mutex mutex;
  std::map<Connection*, std::weak_ptr<Connection>> open;
  std::map<std::string, std::size_t> perAddress;
  std::size_t refused = 0;
  std::size_t roomMade = 0;
  bool stopping = false;
  // Bytes of the bodies being read or answered, and the most of them since memory was last
  // handed back.
  std::size_t bodyBytes = 0;
  std::size_t bodyBytesPeak = 0;

  // Bodies at least this large in all are worth handing their memory back for.
  static constexpr std::size_t kHandBackAfter = 1024 * 1024;

  std::size_t freeBodyBytesLocked() const {
    return options.limits.maxBodyBytesInFlight - std::min(bodyBytes, options.limits.maxBodyBytesInFlight);
  }
  std::size_t freeBodyBytes() const {
    std::lock_guard lock(mutex);
    return freeBodyBytesLocked();
  }
  bool reserveBody(std::size_t bytes) {
    std::lock_guard lock(mutex);
    if (bytes > freeBodyBytesLocked()) return false;
    bodyBytes += bytes;
    bodyBytesPeak = std::max(bodyBytesPeak, bodyBytes);
    return true;
  }
  void releaseBody(std::size_t bytes) {
    if (bytes == 0) return;
    bool handBack = false;
    {
      std::lock_guard lock(mutex);
      bodyBytes -= bytes;
      if (bodyBytes == 0 && bodyBytesPeak >= kHandBackAfter) {
        bodyBytesPeak = 0;
        handBack = true;
      }
    }
    if (handBack) handBackMemory();
  }

  // Declared last, so it goes first: handlers it still holds release their connections while
  // the counts above are still there.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::steady_timer acceptPause{io};
  std::thread ioThread;

  void accept();
  void admit(tcp::socket socket);
  void closeAll() {
    beast::error_code ignored;
    acceptor.close(ignored);
    acceptPause.cancel();
    std::vector<std::shared_ptr<Connection>> connections;
    {
      std::lock_guard lock(mutex);
      for (auto& [raw, weak] : open) {
        if (auto connection = weak.lock()) connections.push_back(std::move(connection));
      }
    }
    for (auto& connection : connections) connection->close();
  }
  // Room in the budget for `bytes`, for a new body (no `claimant`) or for more of the body
  // `claimant` reads: the bodies being read that are behind the floor rate are cut (408), those
  // furthest behind first, and then, for a claimant, the bodies begun after it give way (503),
  // the latest first; as many as it takes, when cutting all of them would make the room, else
  // none. So a body at the floor rate is never cut for one begun after it, and of the bodies
  // under way the earliest is always read whole.
  void makeBodyRoom(std::size_t bytes, const Connection* claimant) {
    const auto now = std::chrono::steady_clock::now();
    struct Candidate {
      BodyPace pace;
      std::shared_ptr<Connection> connection;
    };
    std::vector<Candidate> behind, later;
    std::optional<std::chrono::steady_clock::time_point> claimantStarted;
    if (claimant) {
      if (const auto pace = claimant->bodyPace(now)) claimantStarted = pace->started;
    }
    std::size_t room = 0;
    {
      std::lock_guard lock(mutex);
      room = freeBodyBytesLocked();
      for (auto& [raw, weak] : open) {
        auto connection = weak.lock();
        if (!connection || connection.get() == claimant) continue;
        const auto pace = connection->bodyPace(now);
        if (!pace) continue;
        if (pace->behind > 0) {
          behind.push_back({*pace, std::move(connection)});
        } else if (claimantStarted && pace->started > *claimantStarted) {
          later.push_back({*pace, std::move(connection)});
        }
      }
    }
    std::size_t freeable = room;
    for (const auto& candidate : behind) freeable += candidate.pace.share;
    for (const auto& candidate : later) freeable += candidate.pace.share;
    if (freeable < bytes) return;
    std::sort(behind.begin(), behind.end(), [](const auto& a, const auto& b) { return a.pace.behind > b.pace.behind; });
    std::sort(later.begin(), later.end(), [](const auto& a, const auto& b) { return a.pace.started > b.pace.started; });
    for (auto* candidates : {&behind, &later}) {
      for (auto& candidate : *candidates) {
        if (room >= bytes) return;
        candidate.connection->cutBody(candidates == &behind ? Cut::slow : Cut::busy);
        room += candidate.pace.share;
        std::lock_guard lock(mutex);
        ++roomMade;
      }
    }
  }
  void forget(Connection* connection, const std::string& address) {
    std::lock_guard lock(mutex);
    open.erase(connection);
    if (const auto found = perAddress.find(address); found != perAddress.end() && --found->second == 0) {
      perAddress.erase(found);
    }
  }
};

// One connection: reads a request, screens its head, reads its body, hands it to a worker,
// writes the answer, and again while the client keeps the connection; all on the asio thread
// but the handler.
template <class Stream>
class Server::Impl::Session final : public Server::Impl::Connection,
                                    public std::enable_shared_from_this<Session<Stream>> {
 public:
  template <class... Args>
  Session(Impl& server, std::string address, Args&&... streamArguments)
      : server_(server),
        address_(std::move(address)),
        stream_(std::forward<Args>(streamArguments)...),
        bodyTimer_(beast::get_lowest_layer(stream_).get_executor()) {}
  ~Session() override { forgetOnce(); }

  void start() {
    waitingSince_ = std::chrono::steady_clock::now();
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      awaitRequest();
    } else {
      socket().expires_after(headTime());
      stream_.async_handshake(asio::ssl::stream_base::server,
                              [self = this->shared_from_this()](const beast::error_code& error) {
                                if (!error) self->awaitRequest();
                              });
    }
  }

  // From the asio thread only. Its place, and its body's share, are free at once, for the
  // client it made room for.
  void close() override {
    closed_ = true;
    beast::error_code ignored;
    socket().socket().close(ignored);
    bodyTimer_.cancel();
    body_.reset();
    forgetOnce();
  }

  const std::string& address() const override { return address_; }

  std::optional<std::chrono::steady_clock::time_point> waitingSince() const override {
    // A body coming at the floor rate or faster is a request under way, not a wait: an honest
    // upload is never the one to make room, however long it takes. One that falls behind the
    // rate waits, counted from when the connection began to wait for this request.
    if (const auto pace = bodyPace(std::chrono::steady_clock::now()); pace && pace->behind <= 0) {
      return std::nullopt;
    }
    return waitingSince_;
  }

  void makeRoom() override {
    if (!answering_) return close();
    // A long poll: it answers with what it has, and the connection ends with the answer.
    waitingSince_.reset();
    leaving_ = true;
    placeNeeded_->store(true);
    if (server_.options.wake) server_.options.wake();
  }

  // Behind the floor rate only by what the floor asks for beyond its window: the bytes of the
  // last window may still be on the way, so a body at the floor rate or above is never behind,
  // however its bytes are bunched in transit.
  std::optional<Impl::BodyPace> bodyPace(std::chrono::steady_clock::time_point now) const override {
    if (!readingBody_ || cut_) return std::nullopt;
    const double judged = std::chrono::duration<double>(now - bodyStarted_ - limits().floorWindow).count();
    return Impl::BodyPace{judged * static_cast<double>(minBodyRate()) - static_cast<double>(bodyReceived()),
                          body_.bytes(), bodyStarted_};
  }

  void cutBody(Impl::Cut why) override {
    if (why == Impl::Cut::busy) return cutBody(busy());
    cutBody(plain(408, "The body came slower than " + std::to_string(minBodyRate()) + " bytes a second; send it again."));
  }

 private:
  const Limits& limits() const { return server_.options.limits; }
  std::chrono::milliseconds headTime() const { return std::min(limits().head, limits().request); }
  std::size_t minBodyRate() const { return std::max<std::size_t>(limits().minBodyRate, 1); }
  std::size_t bodyReceived() const { return parser_ ? parser_->get().body().text.size() : 0; }
  void forgetOnce() {
    if (!forgotten_.exchange(true)) server_.forget(this, address_);
  }
  beast::tcp_stream& socket() { return beast::get_lowest_layer(stream_); }

  // Waits for the next request's first byte, for `idle` at most.
  void awaitRequest() {
    if (closed_) return;
    if (buffer_.size() > 0) return readHead();
    socket().expires_after(limits().idle);
    stream_.async_read_some(buffer_.prepare(1024), [self = this->shared_from_this()](
                                                       const beast::error_code& error, std::size_t read) {
      if (error) return;
      self->buffer_.commit(read);
      self->readHead();
    });
  }

  // Reads the head within its own deadline; the request's runs from here through its body.
  void readHead() {
    requestStarted_ = std::chrono::steady_clock::now();
    socket().expires_after(headTime());
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits().maxHeaderBytes, UINT32_MAX)));
    // The screen refuses by the declared length first. (Not boost::none: Boost 1.74 compares a
    // declared length with an empty limit as larger.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    http::async_read_header(stream_, buffer_, *parser_, [self = this->shared_from_this()](
                                                            const beast::error_code& error, std::size_t) {
      self->onHead(error);
    });
  }

  void onHead(const beast::error_code& error) {
    if (error == http::error::header_limit) {
      return refuse(plain(431, "The request's headers are larger than " +
                                   std::to_string(limits().maxHeaderBytes) + " bytes."));
    }
    // A declared length past what the parser counts in: too large, if it is one number at all.
    if (error == http::error::bad_content_length && declaresOneLength()) {
      return refuse(plain(413, "The body is larger than " + std::to_string(limits().maxBodyBytes) + " bytes."));
    }
    if (error == http::error::bad_content_length) {
      return refuse(plain(400, "The request does not declare one Content-Length."));
    }
    if (isParseError(error)) return refuse(plain(400, "Not an HTTP request."));
    if (error) return;
    for (const auto field : {http::field::host, http::field::authorization}) {
      if (parser_->get().count(field) > 1) {
        return refuse(plain(400, "The request names more than one " + std::string(http::to_string(field)) + "."));
      }
    }
    auto head = request(parser_->get(), false);
    if (server_.options.screen) {
      if (auto refusal = server_.options.screen(head)) return refuse(std::move(*refusal));
    }
    if (auto refusal = refusedBody(head, limits().maxBodyBytes)) return refuse(std::move(*refusal));
    parser_->body_limit(limits().maxBodyBytes);
    const auto declared = parser_->content_length();
    if (!declared || *declared == 0) {
      socket().expires_at(requestStarted_ + limits().request);
      return readBody();
    }
    // Refused by its declared length when the bytes the others hold leave no room for it: told
    // before a byte of it is read. What it is let in with is not kept for it; its bytes are
    // claimed as they come (claimBody).
    const auto bytes = static_cast<std::size_t>(*declared);
    if (server_.freeBodyBytes() < bytes) server_.makeBodyRoom(bytes, nullptr);
    if (server_.freeBodyBytes() < bytes) return refuse(busy());
    body_ = Impl::BodyShare(server_);
    parser_->get().body().claim = [this](std::size_t more) { return claimBody(more); };
    // A client that waits to be told before it sends its body (curl does, for a large one) is
    // told now; HTTP/1.0 knows no such answer.
    if (parser_->get().version() < 11 || !sameName(head.header("Expect"), "100-continue")) return beginBody();
    socket().expires_after(limits().write);
    auto proceed = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
    http::async_write(stream_, *proceed, [self = this->shared_from_this(), proceed](const beast::error_code& error,
                                                                                    std::size_t) {
      if (error || self->closed_) return;
      self->beginBody();
    });
  }

  // Reads the body the head declared, at the floor rate within the request's deadline.
  void beginBody() {
    // The body's deadlines are the session's own timer, which leaves the connection open for
    // the 408 (the stream's own deadline would close it).
    socket().expires_never();
    bodyStarted_ = std::chrono::steady_clock::now();
    readingBody_ = true;
    awaitBodyDeadline();
    readBody();
  }

  // Whether the body being read may keep `bytes` more: when the budget has no room for them, the
  // bodies behind the floor rate and those begun after this one make it if they can; else this
  // one gives way (503).
  bool claimBody(std::size_t bytes) {
    if (cut_ || closed_) return false;
    if (body_.add(bytes)) return true;
    server_.makeBodyRoom(bytes, this);
    if (body_.add(bytes)) return true;
    cut_ = busy();
    body_.reset();
    bodyTimer_.cancel();
    return false;
  }

  void readBody() {
    http::async_read(stream_, buffer_, *parser_, [self = this->shared_from_this()](
                                                     const beast::error_code& error, std::size_t) {
      self->readingBody_ = false;
      self->bodyTimer_.cancel();
      if (self->cut_ && !self->closed_) return self->refuse(*std::exchange(self->cut_, std::nullopt));
      if (error == http::error::body_limit) {
        return self->refuse(plain(413, "The body is larger than " +
                                           std::to_string(self->limits().maxBodyBytes) + " bytes."));
      }
      if (isParseError(error)) return self->refuse(plain(400, "Not an HTTP request."));
      if (error) return;
      self->handle();
    });
  }

  // Ends the body being read with `refusal`: its share goes back at once, the refusal once the
  // read has stopped.
  void cutBody(Response refusal) {
    if (!readingBody_ || cut_) return;
    cut_ = std::move(refusal);
    body_.reset();
    bodyTimer_.cancel();
    socket().cancel();
  }

  // When the body being read would fall `head` (or the floor's window, if longer) behind the
  // floor rate with no more bytes.
  std::chrono::steady_clock::time_point floorDue() const {
    return bodyStarted_ + std::max<std::chrono::steady_clock::duration>(limits().head, limits().floorWindow) +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(
               static_cast<double>(bodyReceived()) / static_cast<double>(minBodyRate())));
  }

  void awaitBodyDeadline() {
    const auto requestDue = requestStarted_ + limits().request;
    bodyTimer_.expires_at(std::min(requestDue, floorDue()));
    bodyTimer_.async_wait([self = this->shared_from_this(), requestDue](const beast::error_code& error) {
      if (error || self->closed_ || !self->readingBody_ || self->cut_) return;
      const auto now = std::chrono::steady_clock::now();
      if (now >= requestDue) {
        return self->cutBody(plain(408, "The request did not come whole within " +
                                            std::to_string(self->limits().request.count()) + " ms; send it again."));
      }
      if (now >= self->floorDue()) return self->cutBody(Impl::Cut::slow);
      self->awaitBodyDeadline();  // bytes came meanwhile
    });
  }

  // Whether the head still in the buffer declares one length, larger than the parser counts:
  // every Content-Length value (a field may repeat, or list values) the same run of digits, and
  // no Transfer-Encoding beside them. Different values leave the body's end unknown, which is
  // a malformed request rather than a large one.
  bool declaresOneLength() const {
    // The parser has taken the fields before the one it stopped at out of the buffer: they are
    // in its message, the rest of the head still in the buffer.
    std::string head = "\n";
    for (const auto& field : parser_->get()) {
      head.append(field.name_string().data(), field.name_string().size()).append(":");
      head.append(field.value().data(), field.value().size()).append("\r\n");
    }
    const auto data = buffer_.data();
    const std::string_view rest(static_cast<const char*>(data.data()), data.size());
    head.append(rest.substr(0, rest.find("\r\n\r\n")));
    std::transform(head.begin(), head.end(), head.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (head.find("\ntransfer-encoding:") != std::string::npos) return false;
    std::optional<std::string> length;
    for (auto at = head.find("\ncontent-length:"); at != std::string::npos;
         at = head.find("\ncontent-length:", at + 1)) {
      const auto start = at + 16;
      std::string_view values(head.data() + start, std::min(head.find('\r', start), head.size()) - start);
      while (!values.empty()) {
        const auto comma = std::min(values.find(','), values.size());
        auto value = values.substr(0, comma);
        values.remove_prefix(std::min(comma + 1, values.size()));
        const auto first = value.find_first_not_of(" \t");
        if (first == std::string_view::npos) return false;
        value = value.substr(first, value.find_last_not_of(" \t") + 1 - first);
        if (!std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
        // Leading zeros name the same length.
        value.remove_prefix(std::min(value.find_first_not_of('0'), value.size()));
        if (length && *length != value) return false;
        length = std::string(value);
      }
    }
    return length.has_value();
  }

  void handle() {
    if (closed_) return;
    socket().expires_never();
    const bool keepAlive = parser_->get().keep_alive();
    auto message = parser_->release();
    parser_.reset();
    auto incoming = request(message, true);
    gone_ = std::make_shared<std::atomic<bool>>(false);
    incoming.clientClosed = gone_;
    placeNeeded_ = std::make_shared<std::atomic<bool>>(false);
    incoming.placeNeeded = placeNeeded_;
    answering_ = true;
    // A long poll waits as a connection waiting for its request does: the first to make room.
    waitingSince_.reset();
    if (server_.options.longPoll && server_.options.longPoll(incoming)) waitingSince_ = std::chrono::steady_clock::now();
    watch();
    // The body's share goes once the handler is done with it, after the body itself.
    auto share = std::make_shared<Impl::BodyShare>(std::move(body_));
    server_.workers.run([self = this->shared_from_this(), incoming = std::move(incoming), keepAlive,
                         share]() mutable {
      Response response;
      try {
        self->server_.options.handler(incoming, response);
      } catch (const std::exception&) {
        response = plain(500, "The server failed to answer.");
      }
      incoming = Request();
      share->reset();
      asio::post(self->server_.io, [self, response = std::move(response), keepAlive]() mutable {
        self->answer(std::move(response), keepAlive);
      });
    });
  }

  // Reads on while the request is answered, with no deadline: what the client sends meanwhile
  // (its next requests) waits in the buffer, up to the two caps, and the end of the connection
  // tells that the client has gone. Past the caps the connection is not read until the answer
  // is out, and its end is seen at the next request.
  void watch() {
    if (closed_ || reading_ || buffer_.size() >= limits().maxHeaderBytes + limits().maxBodyBytes) return;
    reading_ = true;
    stream_.async_read_some(buffer_.prepare(1024), [self = this->shared_from_this()](
                                                       const beast::error_code& error, std::size_t read) {
      self->onWatched(error, read);
    });
  }

  void onWatched(const beast::error_code& error, std::size_t read) {
    reading_ = false;
    if (!error) buffer_.commit(read);
    if (afterRead_) {
      // The answer went out while this read was under way: it was cancelled (or had ended) so
      // that the connection goes on.
      const bool keepAlive = *afterRead_;
      afterRead_.reset();
      if (closed_ || (error && error != asio::error::operation_aborted)) return;
      return keepAlive ? awaitRequest() : linger();
    }
    if (closed_) return;
    if (error) {
      gone_->store(true);
      if (server_.options.wake) server_.options.wake();
      return;
    }
    watch();
  }

  // Once an answer is out: the next request, or the end of the connection.
  void afterAnswer(bool keepAlive) {
    answering_ = false;
    if ((gone_ && gone_->load()) || leaving_) keepAlive = false;  // it left, or made room, meanwhile
    waitingSince_ = keepAlive ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point::min();
    if (reading_) {
      afterRead_ = keepAlive;
      socket().cancel();
      return;
    }
    if (keepAlive) {
      awaitRequest();
    } else {
      linger();
    }
  }

  // The request as the handler sees it; the body is moved out of `message`.
  Request request(http::request<ClaimedBody>& message, bool withBody) const {
    Request out;
    const auto method = message.method_string();
    out.method.assign(method.data(), method.size());
    const std::string_view target(message.target().data(), message.target().size());
    const auto question = target.find('?');
    out.path = decode(target.substr(0, question), false);
    if (question != std::string_view::npos) {
      std::string_view query = target.substr(question + 1);
      while (!query.empty()) {
        const auto end = std::min(query.find('&'), query.size());
        const auto pair = query.substr(0, end);
        if (!pair.empty()) {
          const auto equals = pair.find('=');
          out.params.emplace(decode(pair.substr(0, equals), true),
                             equals == std::string_view::npos ? std::string() : decode(pair.substr(equals + 1), true));
        }
        query.remove_prefix(std::min(end + 1, query.size()));
      }
    }
    for (const auto& field : message) {
      const auto name = field.name_string();
      const auto value = field.value();
      out.headers.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
    }
    if (withBody) out.body = std::move(message.body().text);
    out.remoteAddress = address_;
    return out;
  }

  static Response plain(int status, std::string text) {
    Response response;
    response.status = status;
    response.setContent(std::move(text) + "\n", "text/plain");
    return response;
  }

  // No room for a body: its client comes back in a moment.
  static Response busy() {
    auto response = plain(503, "The server is reading other bodies; try again in a moment.");
    response.setHeader("Retry-After", "1");
    return response;
  }

  void answer(Response response, bool keepAlive) {
    if (closed_) return;
    if (response.dropConnection) return close();
    // To a client that has gone this answer is the last: it reaches one that closed only its
    // sending side, and nothing it sent after is read as a request.
    if (answering_ && (gone_->load() || leaving_)) keepAlive = false;
    waitingSince_.reset();
    auto message = std::make_shared<http::response<http::string_body>>();
    message->result(static_cast<unsigned>(response.status));
    message->version(11);
    for (const auto& [name, value] : server_.options.defaultHeaders) message->set(name, value);
    for (const auto& [name, value] : response.headers) message->set(name, value);
    message->body() = std::move(response.body);
    const auto status = message->result();
    if (status == http::status::no_content || status == http::status::not_modified) {
      message->body().clear();
    } else {
      message->prepare_payload();
    }
    message->keep_alive(keepAlive);
    socket().expires_after(limits().write);
    http::async_write(stream_, *message, [self = this->shared_from_this(), message, keepAlive](
                                             const beast::error_code& error, std::size_t) {
      if (error) return;
      self->afterAnswer(keepAlive);
    });
  }

  // Answers with the refusal and ends the connection: nothing after it is read as a request.
  void refuse(Response response) {
    readingBody_ = false;
    parser_.reset();
    body_.reset();
    buffer_.clear();
    answer(std::move(response), false);
  }

  // The sending side is closed after the answer; what the client still sends is read and
  // dropped for a moment, so that closing with unread bytes does not reset the connection
  // before the client has read the answer.
  void linger() {
    beast::error_code ignored;
    socket().socket().shutdown(tcp::socket::shutdown_send, ignored);
    socket().expires_after(limits().drain);
    drain();
  }

  void drain() {
    if (closed_ || drained_ >= limits().maxDrainBytes) return;
    socket().async_read_some(asio::buffer(drainBuffer_), [self = this->shared_from_this()](
                                                             const beast::error_code& error, std::size_t read) {
      if (error) return;
      self->drained_ += read;
      self->drain();
    });
  }

  Impl& server_;
  const std::string address_;
  Stream stream_;
  beast::flat_buffer buffer_;
  // Before the parser, so that it goes after the body the parser holds.
  Impl::BodyShare body_;
  std::optional<http::request_parser<ClaimedBody>> parser_;
  std::array<char, 4096> drainBuffer_{};
  std::size_t drained_ = 0;
  bool closed_ = false;
  std::atomic<bool> forgotten_{false};
  // Since when the connection has waited for a request (time_point::min() once it only ends);
  // no value while one is answered.
  std::optional<std::chrono::steady_clock::time_point> waitingSince_;
  std::chrono::steady_clock::time_point requestStarted_;
  // While a request is answered: whether its client has gone, and whether its place is wanted
  // (once it has been told to make room: leaving_), shared with its handler.
  std::shared_ptr<std::atomic<bool>> gone_;
  std::shared_ptr<std::atomic<bool>> placeNeeded_;
  bool leaving_ = false;
  // A body being read: since when, its deadline's timer, and the answer once it has been cut.
  bool readingBody_ = false;
  std::chrono::steady_clock::time_point bodyStarted_;
  asio::steady_timer bodyTimer_;
  std::optional<Response> cut_;
  bool answering_ = false;
  bool reading_ = false;  // a read of watch() is under way
  // Where the connection goes once that read has ended: on (true) or to its end (false).
  std::optional<bool> afterRead_;
};

void Server::Impl::accept() {
  acceptor.async_accept([this](const beast::error_code& error, tcp::socket socket) {
    if (!acceptor.is_open()) return;
    if (!error) {
      admit(std::move(socket));
      return accept();
    }
    // Out of descriptors, say: a moment's pause rather than a busy loop.
    acceptPause.expires_after(std::chrono::milliseconds(50));
    acceptPause.async_wait([this](const beast::error_code& waited) {
      if (!waited) accept();
    });
  });
}

void Server::Impl::admit(tcp::socket socket) {
  beast::error_code error;
  const auto peer = socket.remote_endpoint(error);
  if (error) return;
  std::string address = peer.address().to_string();
  // Only this thread admits, so the counts can only fall between the looks at them.
  bool atAddressCap = false;
  std::vector<std::shared_ptr<Connection>> candidates;
  {
    std::lock_guard lock(mutex);
    if (stopping) {
      ++refused;
      return;  // the socket closes as it goes
    }
    const auto from = perAddress.find(address);
    atAddressCap = from != perAddress.end() && from->second >= options.limits.maxConnectionsPerAddress;
    if (atAddressCap || open.size() >= options.limits.maxConnections) {
      for (auto& [raw, weak] : open) {
        if (auto connection = weak.lock()) candidates.push_back(std::move(connection));
      }
      if (candidates.empty()) {
        ++refused;
        return;
      }
    }
  }
  if (!candidates.empty()) {
    // Room for the newcomer: the connection (of its address, at that cap) that has waited
    // longest goes. A long poll goes once its answer is out and counts until then, so the
    // newcomer is over the cap for that moment.
    std::shared_ptr<Connection> longest;
    std::chrono::steady_clock::time_point longestSince;
    for (auto& candidate : candidates) {
      if (atAddressCap && candidate->address() != address) continue;
      const auto since = candidate->waitingSince();
      if (since && (!longest || *since < longestSince)) {
        longest = candidate;
        longestSince = *since;
      }
    }
    if (!longest) {
      std::lock_guard lock(mutex);
      ++refused;
      return;
    }
    longest->makeRoom();
    std::lock_guard lock(mutex);
    ++roomMade;
  }
  {
    std::lock_guard lock(mutex);
    ++perAddress[address];
  }
  socket.set_option(tcp::no_delay(true), error);
  std::shared_ptr<Connection> connection;
  const auto register_ = [this](const std::shared_ptr<Connection>& made) {
    std::lock_guard lock(mutex);
    open.emplace(made.get(), made);
  };
  if (tls) {
    auto session = std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(
        *this, std::move(address), std::move(socket), *tls);
    register_(session);
    session->start();
  } else {
    auto session = std::make_shared<Session<beast::tcp_stream>>(*this, std::move(address), std::move(socket));
    register_(session);
    session->start();
  }
}

Server::Server(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {}

Server::~Server() { stop(); }

int Server::listen(const std::string& host, int port) {
  auto& impl = *impl_;
  if (impl.ioThread.joinable()) return impl.acceptor.local_endpoint().port();
  if (impl.options.tls) {
    impl.tls.emplace(asio::ssl::context::tls_server);
    impl.tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                          asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                          asio::ssl::context::no_tlsv1_1);
    impl.options.tls(impl.tls->native_handle());
  }
  beast::error_code error;
  const auto address = asio::ip::make_address(host, error);
  if (error) throw std::runtime_error("not an address to listen on: " + host);
  const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  impl.acceptor.open(endpoint.protocol(), error);
  if (!error) impl.acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) impl.acceptor.bind(endpoint, error);
  if (!error) impl.acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    // The usual cause is another program on the port; that says what to do about it.
    const std::string reason = error == asio::error::address_in_use
                                   ? std::string("the port is in use by another program")
                                   : error.message();
    beast::error_code ignored;
    impl.acceptor.close(ignored);
    throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port) + ": " +
                             reason);
  }
  const int bound = impl.acceptor.local_endpoint().port();
  impl.accept();
  impl.ioThread = std::thread([&impl] { impl.io.run(); });
  return bound;
}

void Server::stop() {
  auto& impl = *impl_;
  if (!impl.ioThread.joinable()) return;
  {
    std::lock_guard lock(impl.mutex);
    impl.stopping = true;
  }
  asio::post(impl.io, [&impl] { impl.closeAll(); });
  impl.workers.join();
  // Answers the handlers posted meanwhile find their connections closed.
  asio::post(impl.io, [&impl] {
    impl.closeAll();
    impl.io.stop();
  });
  impl.ioThread.join();
}

std::size_t Server::openConnections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->open.size();
}

std::size_t Server::turnedAway() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->refused;
}

std::size_t Server::madeRoom() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->roomMade;
}

std::size_t Server::bodyBytesInFlight() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->bodyBytes;
}

}  // namespace loopback_http
