// The one HTTP server of the tools (the organisation simulator over TLS, the browser display in
// plain HTTP), on Boost.Beast over asio, held at the connection level against slow or hostile
// clients:
// - in time: a request's first byte within `idle` of the connection's start or of the previous
//   answer (so kept-alive connections end when unused), its head within `head` of that first
//   byte, the request whole (headers and body) within `request` of it, a TLS handshake within
//   `head`, an answer taken by the client within `write`. A body comes at `minBodyRate` at
//   least, judged over `floorWindow`: it is behind that pace only once it holds less than the
//   rate asks for by a window before now (so bytes still on the way never count against it, and
//   a body at the rate or above is never behind); one that falls `head` (or the window, if
//   longer) behind the pace is cut, as is one not whole at the request's deadline, with 408 (a
//   client still sending is told, not dropped). A client that waits to be told before it sends
//   its body (Expect: 100-continue) is answered at once: 100 Continue, or the refusal of its
//   head. No deadline runs while the handler answers.
// - in memory: headers over `maxHeaderBytes` are refused (431) while they are read; a body is
//   refused by its declared length before a byte of it is read (over `maxBodyBytes`: 413; no
//   declared length: 411; different lengths declared: 400), so a connection holds at most the
//   two caps, and the two again of what the client sends on while its request is answered.
//   The bodies being read and answered share `maxBodyBytesInFlight`, counted in the bytes they
//   hold (a length declared and not sent holds nothing): a body whose declared length would not
//   fit beside the bytes held is let in by cutting (408) the bodies being read that are behind
//   the floor rate, the furthest behind first, and refused by its declared length (503 with
//   Retry-After) when they would not make room. A body let in claims its bytes as they come;
//   when they would take the budget past, the bodies behind the floor rate are cut and those
//   begun after it give way (503), else it gives way itself: a body at the floor rate is never
//   cut for one begun after it. A body's share comes back once it has been answered, cut, or
//   its client has left;
// - in form: a request naming more than one Host or Authorization (whose first value one reader
//   and whose last another may take) is malformed (400);
// - in number: at most `maxConnections` connections, `maxConnectionsPerAddress` from one client
//   address. At either cap a new client is let in by freeing the place of the connection (of
//   its address, at that cap) that has waited longest: for its request to come in whole (it is
//   closed) or in a long poll (Options::longPoll; the poll is told to answer at once, and its
//   connection ends with that answer, the newcomer counted over the cap until then). A request
//   whose body comes at `minBodyRate` or faster is not waiting, nor is one being answered
//   otherwise: neither is ever cut for a newcomer, so slow clients and long polls cannot lock
//   out others, nor can a stream of new connections end an upload; with every place busy so,
//   the new one is closed at once rather than queued.
// A refused request ends its connection: the refusal is sent, the sending side closed, what the
// client still sends is read and dropped (at most `maxDrainBytes`, for at most `drain`) so that
// the refusal is not lost to a reset, and nothing after it is read as a request.
//
// Handlers run on threads of the server's own, one per request being answered (so at most one
// per connection): a handler may wait (a long poll, a held answer) without holding up others.
// There are never more of them than `maxConnections`, and one left without a request for
// `idle` ends. While a request is answered its connection is still read: a client that closes
// it (or resets it) has gone, which Request::clientGone() tells and Options::wake announces,
// so that a handler waiting for it ends its wait and the connection is let go; its answer is
// still sent, to a client that only closed its sending side, and ends the connection.
//
// Thread safety: listen() and stop() from one thread; the screen and the handler are called on
// the server's threads, several at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct ssl_ctx_st;

namespace loopback_http {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string path;  // percent-decoded, without the query
  std::multimap<std::string, std::string> params;  // the query, decoded ('+' is a space)
  Fields headers;
  std::string body;  // empty while the request is screened
  std::string remoteAddress;
  // Set by the server while the request is answered (see clientGone() and placeWanted()).
  std::shared_ptr<const std::atomic<bool>> clientClosed;
  std::shared_ptr<const std::atomic<bool>> placeNeeded;

  // Whether the client has closed or reset its connection since the request came in.
  bool clientGone() const { return clientClosed && clientClosed->load(); }
  // Whether the connection's place is wanted for a new client: a long poll answers now, with
  // what it has ("nothing new"), and its connection ends with the answer.
  bool placeWanted() const { return placeNeeded && placeNeeded->load(); }
  bool hasHeader(std::string_view name) const;
  // The first value of the header (names ignore case); empty when there is none.
  std::string header(std::string_view name) const;
  bool hasParam(std::string_view name) const;
  std::string param(std::string_view name) const;
};

struct Response {
  int status = 200;
  Fields headers;
  std::string body;
  // No answer at all: the connection is closed as it stands, as a proxy that drops a request
  // does (for tests of clients that meet one).
  bool dropConnection = false;

  void setHeader(std::string name, std::string value);
  void setContent(std::string content, std::string type);
};

struct Limits {
  std::size_t maxConnections = 64;
  std::size_t maxConnectionsPerAddress = 16;
  std::size_t maxHeaderBytes = 8 * 1024;
  std::size_t maxBodyBytes = 64 * 1024;
  std::size_t maxBodyBytesInFlight = 256 * 1024;
  std::chrono::milliseconds idle{5000};
  std::chrono::milliseconds head{3000};
  std::chrono::milliseconds request{10000};
  // Bytes a second: far below any client that sends its body at once, or even slowly.
  std::size_t minBodyRate = 4 * 1024;
  // The room the floor rate leaves for the network: a body's bytes may come this late.
  std::chrono::milliseconds floorWindow{1000};
  std::chrono::milliseconds write{10000};
  std::size_t maxDrainBytes = 64 * 1024;
  std::chrono::milliseconds drain{1000};
};

// For a screen: the refusal of a request whose body would be larger than `maxBytes`, has no
// declared length (a chunked body could be of any size) or declares one that is not a number.
std::optional<Response> refusedBody(const Request& head, std::size_t maxBytes);

class Server {
 public:
  // Sees each request once its headers are in, before its body is read; a response returned
  // refuses the request with it and ends the connection.
  using Screen = std::function<std::optional<Response>(const Request& head)>;
  using Handler = std::function<void(const Request& request, Response& response)>;

  struct Options {
    Limits limits;
    Screen screen;  // null: every request whose body fits is handled
    Handler handler;
    Fields defaultHeaders;  // on every answer, before the handler's own
    // Sets up TLS (certificate, key) on the context; null: plain HTTP.
    std::function<void(ssl_ctx_st*)> tls;
    // Whether a request (by its head) is a long poll: one that waits for something of its own
    // and may be told to answer at once to make room (Request::placeWanted()). Null: none is.
    std::function<bool(const Request& head)> longPoll;
    // Called on the server's thread when a handler that waits should end its wait: the client
    // of a request being answered has gone, or a long poll's place is wanted.
    std::function<void()> wake;
  };

  explicit Server(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds `host`:`port` (0: a free port) and serves; returns the port. Serving when it returns.
  // Throws std::runtime_error when the address cannot be had or TLS cannot be set up.
  int listen(const std::string& host, int port);
  // Closes every connection and waits for the handlers to return: whatever a handler waits for
  // must be released first.
  void stop();

  // Connections open now; those closed at once for being over a limit since the start; the
  // connections closed, long polls ended and bodies cut to make room for a new client or for
  // an earlier body; the bytes bodies being read or answered hold now.
  std::size_t openConnections() const;
  std::size_t turnedAway() const;
  std::size_t madeRoom() const;
  std::size_t bodyBytesInFlight() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace loopback_http
