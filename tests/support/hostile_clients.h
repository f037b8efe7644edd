// Loopback clients that behave as a hostile local program would, for the tools' servers: raw
// connections (from any address of 127.0.0.0/8, so an honest client can stand apart from the
// others), a flood of huge bodies with the server's resident memory sampled meanwhile, and the
// median of timed requests. Every loop here is bounded in count and time and sends only to
// 127.0.0.1.
//
// Thread safety: a connection is used by one thread at a time; the functions may be called
// from any thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace test_support {

// A byte stream to a server: plain TCP here, TLS where a test wraps one.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual bool connected() const = 0;
  // False once the server has closed, refused or stopped reading for the send time-out.
  virtual bool send(std::string_view bytes) = 0;
  // Up to `size` bytes; 0 when the server has closed, -1 on an error or time-out.
  virtual long receive(char* into, std::size_t size) = 0;
  // Whether the server has answered or closed: something to read, at once.
  virtual bool answerWaiting() = 0;

  // Everything the server sends until it closes (true) or a read times out (false).
  std::pair<std::string, bool> readToEnd() {
    std::string out;
    char buffer[4096];
    for (;;) {
      const long got = receive(buffer, sizeof buffer);
      if (got == 0) return {out, true};
      if (got < 0) return {out, false};
      out.append(buffer, static_cast<std::size_t>(got));
      if (out.size() > (1 << 20)) return {out, false};
    }
  }

  // One answer's head and its Content-Length body; empty when none came.
  std::string readAnswer() {
    std::string out;
    char c = 0;
    while (out.find("\r\n\r\n") == std::string::npos) {
      if (receive(&c, 1) != 1) return {};
      out += c;
    }
    std::size_t length = 0;
    for (const char* name : {"Content-Length: ", "content-length: "}) {
      if (const auto at = out.find(name); at != std::string::npos) length = std::stoul(out.substr(at + 16));
    }
    std::string body(length, '\0');
    for (std::size_t got = 0; got < length;) {
      const long n = receive(body.data() + got, length - got);
      if (n <= 0) return {};
      got += static_cast<std::size_t>(n);
    }
    return out + body;
  }
};

// A TCP connection to 127.0.0.1:`port` from `source`; reads and sends give up after `patience`.
class LoopbackSocket final : public Channel {
 public:
  explicit LoopbackSocket(int port, const char* source = "127.0.0.1",
                          std::chrono::milliseconds patience = std::chrono::seconds(10))
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const timeval wait{static_cast<time_t>(patience.count() / 1000),
                       static_cast<suseconds_t>(patience.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    connected_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
                 ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~LoopbackSocket() override { ::close(fd_); }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  int fd() const { return fd_; }
  bool connected() const override { return connected_; }
  bool send(std::string_view bytes) override {
    while (!bytes.empty()) {
      const auto sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }
  long receive(char* into, std::size_t size) override { return ::recv(fd_, into, size, 0); }
  bool answerWaiting() override {
    pollfd readable{fd_, POLLIN, 0};
    return ::poll(&readable, 1, 0) == 1;
  }
  // A byte without waiting; false once the server has closed the connection.
  bool dribble(char byte) {
    if (::send(fd_, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) return false;
    char ignored = 0;
    return ::recv(fd_, &ignored, 1, MSG_DONTWAIT) != 0;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// Slow clients from many loopback addresses (127.0.0.`firstHost` on, `perAddress` connections
// from each of `addresses`): each opens with `opening` and then sends a byte of `dribble` every
// 100 ms, never finishing its request; one the server has closed is opened again a second
// later, as a client that keeps trying does. Connects all of them before the constructor
// returns and dribbles on a thread of its own until destroyed.
class SlowCrowd {
 public:
  SlowCrowd(int port, int addresses, int perAddress, std::string opening, char dribble, int firstHost = 10)
      : port_(port), opening_(std::move(opening)), dribble_(dribble) {
    for (int a = 0; a < addresses; ++a) {
      for (int c = 0; c < perAddress; ++c) {
        members_.push_back({"127.0.0." + std::to_string(firstHost + a), nullptr, 0});
        reopen(members_.back());
      }
    }
    thread_ = std::thread([this] {
      for (int pass = 1; !done_; ++pass) {
        for (auto& member : members_) {
          if (member.connection && !member.connection->dribble(dribble_)) {
            member.connection.reset();
            member.closedAt = pass;
            ++closed_;
          } else if (!member.connection && pass - member.closedAt >= 10) {
            reopen(member);
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  ~SlowCrowd() {
    done_ = true;
    thread_.join();
  }
  SlowCrowd(const SlowCrowd&) = delete;
  SlowCrowd& operator=(const SlowCrowd&) = delete;

  // How many of its connections the server has closed so far.
  int closed() const { return closed_; }

 private:
  struct Member {
    std::string source;
    std::unique_ptr<LoopbackSocket> connection;
    int closedAt;
  };
  void reopen(Member& member) {
    member.connection = std::make_unique<LoopbackSocket>(port_, member.source.c_str(), std::chrono::seconds(2));
    if (!member.connection->connected() || !member.connection->send(opening_)) member.connection.reset();
  }

  const int port_;
  const std::string opening_;
  const char dribble_;
  std::vector<Member> members_;
  std::atomic<bool> done_{false};
  std::atomic<int> closed_{0};
  std::thread thread_;
};

// Idle clients that keep a server's places taken: `perAddress` connections from each of
// `addresses` loopback addresses (127.0.0.`firstHost` on) that never send a byte; one the
// server closes is opened again at the next look (every 50 ms), so a server at its cap sees new
// clients all the time. Connects all of them before the constructor returns (the server may
// let them in later: waitUntilCapReached() tells when it has) and watches them on a thread of
// its own until destroyed.
class IdleCrowd {
 public:
  IdleCrowd(int port, int addresses, int perAddress, int firstHost) : port_(port) {
    for (int a = 0; a < addresses; ++a) {
      for (int c = 0; c < perAddress; ++c) {
        members_.push_back({"127.0.0." + std::to_string(firstHost + a), nullptr});
        reopen(members_.back());
      }
    }
    thread_ = std::thread([this] {
      while (!done_) {
        for (auto& member : members_) {
          if (!member.connection || member.connection->answerWaiting()) reopen(member);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  ~IdleCrowd() {
    done_ = true;
    thread_.join();
  }
  IdleCrowd(const IdleCrowd&) = delete;
  IdleCrowd& operator=(const IdleCrowd&) = delete;

  // How many connections it has opened again after the server closed them.
  int reopened() const { return reopened_; }

  // Waits until the server has closed one of its connections sooner after its opening than
  // `ownDeadline`, the soonest the server closes a silent client by itself: that place went to
  // a newcomer, so the server was at its cap (its deadlines run from when it let the connection
  // in, never before the client opened it). False when none has within `patience`.
  bool waitUntilCapReached(std::chrono::milliseconds ownDeadline, std::chrono::milliseconds patience) const {
    const auto until = std::chrono::steady_clock::now() + patience;
    while (std::chrono::milliseconds(shortestClosedLife_.load()) >= ownDeadline) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  struct Member {
    std::string source;
    std::unique_ptr<LoopbackSocket> connection;
    std::chrono::steady_clock::time_point openedAt{};
  };
  void reopen(Member& member) {
    if (member.connection) {
      ++reopened_;
      const auto life = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                              member.openedAt);
      if (life.count() < shortestClosedLife_) shortestClosedLife_ = life.count();
    }
    member.connection.reset();
    member.openedAt = std::chrono::steady_clock::now();
    member.connection = std::make_unique<LoopbackSocket>(port_, member.source.c_str(), std::chrono::seconds(2));
    if (!member.connection->connected()) member.connection.reset();
  }

  const int port_;
  std::vector<Member> members_;
  std::atomic<bool> done_{false};
  std::atomic<int> reopened_{0};
  // In milliseconds, of the connections the server closed; written by the watching thread only.
  std::atomic<long long> shortestClosedLife_{std::numeric_limits<long long>::max()};
  std::thread thread_;
};

// Sends `body` on `channel` at `bytesPerSecond` on average, in pieces every `tick`, each piece
// bringing it to the pace (a byte ahead), catching up after a late wake so a loaded machine
// slows no piece below the pace. False once the server stops taking it (closed, or answered
// before the body was whole).
inline bool sendPaced(Channel& channel, std::string_view body, std::size_t bytesPerSecond,
                      std::chrono::milliseconds tick = std::chrono::milliseconds(20)) {
  const auto start = std::chrono::steady_clock::now();
  std::size_t sent = 0;
  while (sent < body.size()) {
    if (channel.answerWaiting()) return false;
    const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto due = std::min(body.size(), static_cast<std::size_t>(elapsed * static_cast<double>(bytesPerSecond)) + 1);
    if (due > sent) {
      if (!channel.send(body.substr(sent, due - sent))) return false;
      sent = due;
    }
    std::this_thread::sleep_for(tick);
  }
  return true;
}

// Clients that hold a server's body budget: `count` channels, each sending `head` (which
// declares a body) and then `piece` of the body every 100 ms, never fast enough to finish it;
// one the server answers or closes is opened again at once, as a hostile program would. Opens
// all of them before the constructor returns and trickles on a thread of its own until
// destroyed.
class BodyTricklers {
 public:
  BodyTricklers(std::function<std::unique_ptr<Channel>()> open, std::string head, std::string piece, int count)
      : open_(std::move(open)), head_(std::move(head)), piece_(std::move(piece)), channels_(static_cast<std::size_t>(count)) {
    for (auto& channel : channels_) reopen(channel);
    thread_ = std::thread([this] {
      while (!done_) {
        for (auto& channel : channels_) {
          if (!channel || channel->answerWaiting() || !channel->send(piece_)) {
            if (channel) ++ended_;
            reopen(channel);
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  ~BodyTricklers() {
    done_ = true;
    thread_.join();
  }
  BodyTricklers(const BodyTricklers&) = delete;
  BodyTricklers& operator=(const BodyTricklers&) = delete;

  // How many of its bodies the server has answered or closed so far.
  int ended() const { return ended_; }

 private:
  void reopen(std::unique_ptr<Channel>& channel) {
    channel = open_();
    if (!channel->connected() || !channel->send(head_)) channel.reset();
  }

  const std::function<std::unique_ptr<Channel>()> open_;
  const std::string head_;
  const std::string piece_;
  std::vector<std::unique_ptr<Channel>> channels_;
  std::atomic<bool> done_{false};
  std::atomic<int> ended_{0};
  std::thread thread_;
};

// The resident memory of process `pid` (0: this one), in KiB; -1 when it cannot be read.
inline long residentKiB(int pid = 0) {
  std::ifstream status(pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

struct FloodResult {
  long startKiB = 0;
  long peakKiB = 0;
  unsigned long long bytesSent = 0;
  int connectionsOpened = 0;
};

// On `connections` channels at once, sends `head` (which declares a huge body) and then body
// bytes in 64 KiB pieces until the server stops taking them, `perConnection` bytes are sent or
// `duration` has passed; samples the resident memory of `pid` (0: this process) meanwhile.
inline FloodResult floodBodies(const std::function<std::unique_ptr<Channel>()>& open, const std::string& head,
                               int connections, unsigned long long perConnection,
                               std::chrono::milliseconds duration, int pid = 0) {
  FloodResult result;
  result.startKiB = result.peakKiB = residentKiB(pid);
  std::atomic<unsigned long long> sent{0};
  std::atomic<int> opened{0};
  std::atomic<bool> done{false};
  const auto until = std::chrono::steady_clock::now() + duration;
  std::vector<std::thread> senders;
  for (int i = 0; i < connections; ++i) {
    senders.emplace_back([&] {
      auto channel = open();
      if (!channel || !channel->connected() || !channel->send(head)) return;
      ++opened;
      const std::string piece(64 * 1024, 'x');
      for (unsigned long long total = 0; total < perConnection && std::chrono::steady_clock::now() < until;
           total += piece.size()) {
        if (!channel->send(piece)) return;
        sent += piece.size();
      }
    });
  }
  std::thread sampler([&] {
    while (!done) {
      result.peakKiB = std::max(result.peakKiB, residentKiB(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  for (auto& sender : senders) sender.join();
  // The server may still be taking in what was sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  done = true;
  sampler.join();
  result.peakKiB = std::max(result.peakKiB, residentKiB(pid));
  result.bytesSent = sent;
  result.connectionsOpened = opened;
  return result;
}

// The median of `count` runs of `timed`, each measured on the steady clock.
inline std::chrono::milliseconds medianTime(int count, const std::function<void()>& timed) {
  std::vector<std::chrono::milliseconds> times;
  for (int i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    timed();
    times.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace test_support
