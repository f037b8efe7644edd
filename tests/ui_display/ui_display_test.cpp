// The browser display's server: only its own loopback name, JSON events only, a strict policy,
// every text escaped, and no client that can hold it up or make it buffer a large body.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/hostile_clients.h"
#include "support/main_loop_fixture.h"
#include "tessaryn/platform/ui/controls.h"
#include "tessaryn/platform/ui/lists.h"
#include "tessaryn/screens/circular_progress_ring.h"
#include "tools/ui_display/ui_display.h"

namespace ui = tessaryn::platform::ui;

namespace {

class UIDisplayTest : public test_support::MainLoopFixture {
 protected:
  void SetUp() override {
    MainLoopFixture::SetUp();
    port_ = display_.start(0);
    runOnMain([this] {
      window_ = std::make_shared<ui::Window>();
      label_ = std::make_shared<ui::Label>(ui::Rect(10, 10, 200, 30));
      label_->setText("<script>alert(\"x\")</script> & 'more'");
      label_->setAccessibilityIdentifier("greeting\" onclick=\"x");
      window_->addSubview(label_);
      button_ = std::make_shared<ui::Button>(ui::Button::ButtonType::custom, ui::Rect(10, 100, 100, 40));
      button_->addTarget([this](ui::Control&) { ++taps_; }, ui::touchUpInside);
      window_->addSubview(button_);
      window_->makeKeyAndVisible();
    });
  }
  void TearDown() override {
    display_.stop();
    runOnMain([this] {
      window_.reset();
      label_.reset();
      button_.reset();
    });
    MainLoopFixture::TearDown();
  }
  httplib::Client client() { return httplib::Client("127.0.0.1", port_); }

  tessaryn::tools::UIDisplay display_;
  int port_ = 0;
  std::shared_ptr<ui::Window> window_;
  std::shared_ptr<ui::Label> label_;
  std::shared_ptr<ui::Button> button_;
  int taps_ = 0;
};

TEST_F(UIDisplayTest, ThePageComesWithAStrictPolicyAndTheTreeWithEscapedText) {
  auto http = client();
  const auto page = http.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  const auto policy = page->get_header_value("Content-Security-Policy");
  EXPECT_NE(policy.find("script-src 'self'"), std::string::npos);
  EXPECT_NE(policy.find("default-src 'none'"), std::string::npos);
  EXPECT_EQ(policy.find("unsafe"), std::string::npos);
  EXPECT_EQ(page->body.find("<script>"), std::string::npos) << "no inline script on the page";

  const auto tree = http.Get("/tree?since=0");
  ASSERT_TRUE(tree);
  const auto html = nlohmann::json::parse(tree->body)["html"].get<std::string>();
  EXPECT_NE(html.find("&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; &amp; &#39;more&#39;"), std::string::npos);
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_NE(html.find("id=\"greetingonclickx\""), std::string::npos) << "ids keep only safe characters";
}

TEST_F(UIDisplayTest, OnlyItsOwnLoopbackNameAndJsonEventsAreAccepted) {
  auto http = client();
  const auto renamed = http.Get("/", {{"Host", "attacker.example:" + std::to_string(port_)}});
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->status, 403);
  // Two names, of which a reader could take either: malformed, whichever comes first.
  const auto own = "127.0.0.1:" + std::to_string(port_);
  const auto other = "attacker.example:" + std::to_string(port_);
  for (const auto& [first, second] : {std::pair(own, other), std::pair(other, own), std::pair(own, own)}) {
    test_support::LoopbackSocket raw(port_);
    ASSERT_TRUE(raw.send("POST /event HTTP/1.1\r\nHost: " + first + "\r\nHost: " + second +
                         "\r\nContent-Type: application/json\r\nContent-Length: 29\r\n\r\n"
                         R"({"type":"tap","x":20,"y":110})"));
    EXPECT_EQ(raw.readAnswer().substr(0, 12), "HTTP/1.1 400") << first << ", " << second;
  }
  const auto crossSite = http.Post("/event", {{"Origin", "http://attacker.example"}},
                                   R"({"type":"tap","x":20,"y":110})", "application/json");
  ASSERT_TRUE(crossSite);
  EXPECT_EQ(crossSite->status, 403);
  const auto form = http.Post("/event", "type=tap&x=20&y=110", "application/x-www-form-urlencoded");
  ASSERT_TRUE(form);
  EXPECT_EQ(form->status, 415);
  for (const char* bad : {"not json", R"({"type":"tap","x":"20","y":110})", R"({"type":"explode"})",
                          R"({"type":"key","key":"Delete"})"}) {
    const auto reply = http.Post("/event", bad, "application/json");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400) << bad;
  }
  drainMain();
  EXPECT_EQ(runOnMain([this] { return taps_; }), 0);

  const auto tap = http.Post("/event", R"({"type":"tap","x":20,"y":110})", "application/json");
  ASSERT_TRUE(tap);
  EXPECT_EQ(tap->status, 204);
  EXPECT_TRUE(waitUntil([this] { return runOnMain([this] { return taps_; }) == 1; }));
  EXPECT_EQ(http.Get("/image/..%2Fsecret")->status, 404);
}

// The keys the page sends for a pager's dots and a long text reach the views they name, by
// place and kind; anything else about them is refused.
TEST_F(UIDisplayTest, PageAndScrollKeysReachTheViewTheyName) {
  std::shared_ptr<ui::PageControl> dots;
  std::shared_ptr<ui::ScrollView> box;
  runOnMain([&] {
    dots = std::make_shared<ui::PageControl>(ui::Rect(0, 600, 375, 20));
    dots->setNumberOfPages(2);
    window_->addSubview(dots);
    box = std::make_shared<ui::ScrollView>(ui::Rect(0, 200, 200, 100));
    box->setContentSize({200, 400});
    window_->addSubview(box);
  });
  auto http = client();
  for (const char* bad : {R"({"type":"page","path":"0.2","kind":"pageControl","page":"1"})",
                          R"({"type":"page","path":"0.2","kind":"pageControl","page":-1})",
                          R"({"type":"page","path":"0.2","kind":"pageControl","page":1.5})",
                          R"({"type":"scroll","path":"0.3","kind":"scroll","dx":0})",
                          R"({"type":"scroll","path":"0.3","kind":"scroll","dx":0,"dy":"9"})"}) {
    const auto reply = http.Post("/event", bad, "application/json");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400) << bad;
  }
  // A place that holds a view of another kind: nothing happens.
  for (const char* elsewhere : {R"({"type":"page","path":"0.3","kind":"pageControl","page":1})",
                                R"({"type":"scroll","path":"0.2","kind":"scroll","dx":0,"dy":40})"}) {
    EXPECT_EQ(http.Post("/event", elsewhere, "application/json")->status, 204);
  }
  drainMain();
  EXPECT_EQ(runOnMain([&] { return dots->currentPage(); }), 0);
  EXPECT_EQ(http.Post("/event", R"({"type":"page","path":"0.2","kind":"pageControl","page":1})", "application/json")->status, 204);
  EXPECT_EQ(http.Post("/event", R"({"type":"scroll","path":"0.3","kind":"scroll","dx":0,"dy":1000})", "application/json")->status, 204);
  EXPECT_TRUE(waitUntil([&] {
    return runOnMain([&] { return dots->currentPage() == 1 && box->contentOffset() == ui::Point{0, 300}; });
  }));
  runOnMain([&] {
    dots->removeFromSuperview();
    box->removeFromSuperview();
  });
}

// The wheel over a point scrolls the innermost list there that still moves that way: a list at its
// end hands the wheel on to the one holding it.
TEST_F(UIDisplayTest, TheWheelScrollsTheInnermostListThatStillMoves) {
  std::shared_ptr<ui::ScrollView> outer;
  std::shared_ptr<ui::ScrollView> inner;
  runOnMain([&] {
    outer = std::make_shared<ui::ScrollView>(ui::Rect(0, 200, 200, 100));
    outer->setContentSize({200, 400});
    inner = std::make_shared<ui::ScrollView>(ui::Rect(0, 0, 200, 50));
    inner->setContentSize({200, 100});
    outer->addSubview(inner);
    window_->addSubview(outer);
  });
  auto http = client();
  for (const char* bad : {R"({"type":"wheel","x":20,"y":220})", R"({"type":"wheel","x":20,"y":"220","dy":40})",
                          R"({"type":"wheel","x":20,"y":220,"dy":"40"})"}) {
    const auto reply = http.Post("/event", bad, "application/json");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400) << bad;
  }
  const auto offsets = [&] {
    return runOnMain([&] { return std::pair(inner->contentOffset(), outer->contentOffset()); });
  };
  EXPECT_EQ(http.Post("/event", R"({"type":"wheel","x":20,"y":220,"dy":1000})", "application/json")->status, 204);
  EXPECT_TRUE(waitUntil([&] { return offsets() == std::pair(ui::Point{0, 50}, ui::Point{0, 0}); }));
  EXPECT_EQ(http.Post("/event", R"({"type":"wheel","x":20,"y":220,"dy":1000})", "application/json")->status, 204);
  EXPECT_TRUE(waitUntil([&] { return offsets() == std::pair(ui::Point{0, 50}, ui::Point{0, 300}); }));
  // Over nothing that scrolls: nothing moves, nothing fails.
  EXPECT_EQ(http.Post("/event", R"({"type":"wheel","x":300,"y":600,"dy":-40})", "application/json")->status, 204);
  drainMain();
  EXPECT_EQ(offsets(), std::pair(ui::Point{0, 50}, ui::Point{0, 300}));
  runOnMain([&] { outer->removeFromSuperview(); });
}

// Keys typed with a field focused on the page reach that field, never another the app is editing:
// a field the keys reached but whose editing has not begun begins it, as a browser's own field
// takes typing at once. A field the focus left ends its editing.
TEST_F(UIDisplayTest, TypingReachesTheFocusedFieldAloneAndLeavingAFieldEndsItsEditing) {
  std::shared_ptr<ui::TextField> edited;
  std::shared_ptr<ui::TextField> other;
  runOnMain([&] {
    edited = std::make_shared<ui::TextField>(ui::Rect(10, 200, 100, 44));
    other = std::make_shared<ui::TextField>(ui::Rect(10, 260, 100, 44));
    window_->addSubview(edited);  // at 0.2
    window_->addSubview(other);   // at 0.3
    edited->setText("45");
    other->setText("0");
    edited->becomeFirstResponder();
  });
  auto http = client();
  const auto post = [&](const char* event) {
    const auto reply = http.Post("/event", event, "application/json");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 204) << event;
  };
  // Aimed at the field not being edited: typed there, its editing begun, and not into the other.
  post(R"({"type":"text","text":"1","path":"0.3","kind":"textField"})");
  post(R"({"type":"key","key":"Backspace","path":"0.3","kind":"textField"})");
  post(R"({"type":"key","key":"Backspace","path":"0.3","kind":"textField"})");
  post(R"({"type":"text","text":"2","path":"0.3","kind":"textField"})");
  EXPECT_TRUE(waitUntil([&] { return runOnMain([&] { return other->text() == "2" && other->isFirstResponder(); }); }));
  EXPECT_EQ(runOnMain([&] { return edited->text(); }), "45");
  // Aimed at the first field again, or at no field (a click began the editing): typed there.
  post(R"({"type":"text","text":"6","path":"0.2","kind":"textField"})");
  post(R"({"type":"text","text":"7"})");
  EXPECT_TRUE(waitUntil([&] { return runOnMain([&] { return edited->text() == "4567"; }); }));
  EXPECT_EQ(runOnMain([&] { return other->text(); }), "2");
  EXPECT_EQ(http.Post("/event", R"({"type":"text","text":"1","path":"0.x","kind":"textField"})", "application/json")->status,
            400);

  post(R"({"type":"endEditing","path":"0.2","kind":"textField"})");
  EXPECT_TRUE(waitUntil([&] { return runOnMain([&] { return !edited->isFirstResponder(); }); }));
  // A field that takes no typing is not made to.
  runOnMain([&] { other->setEnabled(false); });
  post(R"({"type":"text","text":"8","path":"0.3","kind":"textField"})");
  post(R"({"type":"tap","x":20,"y":110})");
  // Events are handled in order: once the tap has landed, the key before it has been handled.
  EXPECT_TRUE(waitUntil([&] { return runOnMain([&] { return taps_; }) == 1; }));
  EXPECT_EQ(runOnMain([&] { return other->text(); }), "2");
  EXPECT_EQ(runOnMain([&] { return edited->text(); }), "4567");
  runOnMain([&] {
    edited->removeFromSuperview();
    other->removeFromSuperview();
  });
}

// A finger's drag reaches the app move by move, and one taken away leaves nothing moved; a tap is
// answered once it has run, naming the trees' generation then; where the page drew a text is
// taken only for the trees as it drew them; the browser's wish for less motion becomes the app's.
TEST_F(UIDisplayTest, DragsTapsDrawnTextsAndPreferencesReachTheApp) {
  std::shared_ptr<ui::ScrollView> list;
  runOnMain([&] {
    list = std::make_shared<ui::ScrollView>(ui::Rect(0, 200, 200, 100));
    list->setContentSize({200, 400});
    window_->addSubview(list);
  });
  auto http = client();
  const auto post = [&](const std::string& event) {
    const auto reply = http.Post("/event", event, "application/json");
    return reply ? reply->status : 0;
  };
  const auto offset = [&] { return runOnMain([&] { return list->contentOffset().y; }); };
  EXPECT_EQ(post(R"({"type":"dragStart","x":20,"y":280,"t":1000})"), 204);
  EXPECT_EQ(post(R"({"type":"dragMove","x":20,"y":250,"t":1020})"), 204);
  EXPECT_TRUE(waitUntil([&] { return offset() == 30; })) << "followed before the finger lifts";
  EXPECT_EQ(post(R"({"type":"dragCancel"})"), 204);
  EXPECT_TRUE(waitUntil([&] { return offset() == 0; })) << "taken away, it goes back";
  for (const char* bad : {R"({"type":"dragMove","x":20,"y":250})", R"({"type":"dragEnd","x":20,"y":"250","t":1})",
                          R"({"type":"preferences","reduceMotion":"yes"})", R"({"type":"drawn","texts":[]})",
                          R"({"type":"drawn","generation":1,"texts":[["0.0","label",1,2,3]]})",
                          R"({"type":"drawn","generation":1,"texts":[["0.x","label",1,2,3,4]]})"}) {
    EXPECT_EQ(post(bad), 400) << bad;
  }

  const auto tap = http.Post("/event", R"({"type":"tap","x":20,"y":110})", "application/json");
  ASSERT_TRUE(tap);
  EXPECT_EQ(tap->status, 204);
  EXPECT_EQ(runOnMain([this] { return taps_; }), 1) << "answered once the tap has run";
  ASSERT_TRUE(tap->has_header("X-Tree-Generation"));
  EXPECT_LE(std::stoull(tap->get_header_value("X-Tree-Generation")),
            runOnMain([] { return ui::View::treeGeneration(); }));

  const auto drawnFor = [&](std::uint64_t generation) {
    return post(nlohmann::json{{"type", "drawn"}, {"generation", generation},
                               {"texts", {{"0.0", "label", 12, 5, 150.5, 20}}}}.dump());
  };
  const auto generation = runOnMain([] { return ui::View::treeGeneration(); });
  EXPECT_EQ(drawnFor(generation - 1), 409) << "the trees have changed since";
  EXPECT_FALSE(runOnMain([&] { return label_->drawnTextBox().has_value(); }));
  EXPECT_EQ(drawnFor(generation), 204);
  EXPECT_EQ(runOnMain([&] { return label_->drawnTextBox(); }), ui::Rect(12, 5, 150.5, 20));

  EXPECT_EQ(post(R"({"type":"preferences","reduceMotion":true})"), 204);
  EXPECT_TRUE(waitUntil([this] { return runOnMain([] { return ui::isReduceMotionEnabled(); }); }));
  EXPECT_EQ(post(R"({"type":"preferences","reduceMotion":false})"), 204);
  EXPECT_TRUE(waitUntil([this] { return !runOnMain([] { return ui::isReduceMotionEnabled(); }); }));
  runOnMain([&] { list->removeFromSuperview(); });
}

// A raw connection to the display, for requests no well-behaved client sends.
class RawConnection {
 public:
  explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const timeval patience{30, 0};  // a generous bound, so a stalled server fails the test
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  }
  ~RawConnection() { ::close(fd_); }
  bool connected() const { return connected_; }
  bool send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Everything up to the end of the answer's headers.
  std::string answerHead() {
    std::string head;
    char c = 0;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) head += c;
    return head;
  }

 private:
  int fd_;
  bool connected_ = false;
};

TEST_F(UIDisplayTest, AnOversizedOrUndeclaredEventBodyIsRefusedBeforeItIsRead) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  const std::pair<std::string, const char*> cases[] = {
      {"Content-Type: application/json\r\nContent-Length: 1073741824\r\n", "HTTP/1.1 413"},
      {"Content-Type: application/json\r\nContent-Length: 99999999999999999999999\r\n", "HTTP/1.1 413"},
      {"Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n", "HTTP/1.1 411"},
  };
  for (const auto& [headers, status] : cases) {
    SCOPED_TRACE(headers);
    RawConnection connection(port_);
    ASSERT_TRUE(connection.connected());
    // Only the headers and a first piece of the body go out: the answer must not wait for more.
    ASSERT_TRUE(connection.send("POST /event HTTP/1.1\r\n" + host + headers + "\r\n{\"type\":"));
    EXPECT_EQ(connection.answerHead().substr(0, 12), status);
  }
  auto http = client();
  const auto deep = http.Post("/event", std::string(100000, '[') + std::string(100000, ']'), "application/json");
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->status, 413);
  const auto tap = http.Post("/event", R"({"type":"tap","x":20,"y":110})", "application/json");
  ASSERT_TRUE(tap);
  EXPECT_EQ(tap->status, 204) << "the display serves on";
}

TEST_F(UIDisplayTest, ClientsThatDribbleTheirHeadersOrWaitForChangesDoNotHoldUpThePage) {
  const auto current = client().Get("/tree?since=0");
  ASSERT_TRUE(current);
  const auto generation = nlohmann::json::parse(current->body)["generation"].get<std::uint64_t>();
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 12; ++i) {
    slow.push_back(std::make_unique<RawConnection>(port_));
    ASSERT_TRUE(slow.back()->connected());
    ASSERT_TRUE(slow.back()->send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n"));
  }
  // Each sends a byte of a header now and then and never ends its headers.
  std::atomic<bool> done{false};
  std::thread dribbler([&] {
    while (!done) {
      for (auto& connection : slow) connection->send("X");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // Two pages waiting for a change that does not come.
  std::vector<std::thread> polls;
  for (int i = 0; i < 2; ++i) {
    polls.emplace_back([&] { client().Get("/tree?since=" + std::to_string(generation)); });
  }
  auto http = client();
  http.set_read_timeout(std::chrono::seconds(10));
  const auto page = http.Get("/");
  done = true;
  dribbler.join();
  slow.clear();
  display_.stop();  // ends the long polls
  for (auto& poll : polls) poll.join();
  ASSERT_TRUE(page) << "the page waited behind the slow clients";
  EXPECT_EQ(page->status, 200);
}

// Slow clients dribbling their headers (and coming back when closed): two hundred from twenty
// addresses, each within its address's cap, fill the connection cap over and over; sixty-four
// from 127.0.0.1, where the page itself is, fill that address's cap. Every one of 20 pages
// another client asks for, from its own address or from theirs, comes, each within 5 s.
TEST_F(UIDisplayTest, ManySlowClientsLockNoOneOut) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  const struct {
    const char* name;
    int addresses;
    int perAddress;
    int firstHost;
    const char* honest;
  } crowds[] = {
      {"twenty addresses", 20, 10, 10, "127.0.0.2"},
      {"the honest client's own address", 1, 64, 1, "127.0.0.1"},
  };
  for (const auto& c : crowds) {
    SCOPED_TRACE(c.name);
    test_support::SlowCrowd crowd(port_, c.addresses, c.perAddress, "GET / HTTP/1.1\r\n" + host, 'X', c.firstHost);
    int answered = 0;
    for (int i = 0; i < 20; ++i) {
      test_support::LoopbackSocket honest(port_, c.honest, std::chrono::seconds(5));
      if (honest.send("GET / HTTP/1.1\r\n" + host + "\r\n") && honest.readAnswer().starts_with("HTTP/1.1 200")) {
        ++answered;
      }
    }
    EXPECT_EQ(answered, 20) << crowd.closed() << " slow connections closed meanwhile";
  }
}

// Sixty-four long polls from four addresses, each polling again at once when answered, hold
// every place of the display: a new client takes the place of the poll that has waited longest,
// which is answered at once ("nothing new"), and every one of 10 pages asked for comes.
TEST_F(UIDisplayTest, LongPollsAtTheCapMakeRoomForANewClient) {
  const auto current = client().Get("/tree?since=0");
  ASSERT_TRUE(current);
  const auto generation = nlohmann::json::parse(current->body)["generation"].get<std::uint64_t>();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  const std::string poll = "GET /tree?since=" + std::to_string(generation) + " HTTP/1.1\r\n" + host + "\r\n";
  std::atomic<bool> done{false};
  std::atomic<int> polling{0};
  std::atomic<int> cutShort{0};
  std::vector<std::thread> pollers;
  for (const char* source : {"127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7"}) {
    for (int i = 0; i < 16; ++i) {
      pollers.emplace_back([&, source] {
        bool counted = false;
        while (!done) {
          test_support::LoopbackSocket connection(port_, source, std::chrono::seconds(30));
          while (!done && connection.send(poll)) {
            if (!counted) ++polling;
            counted = true;
            const auto answer = connection.readAnswer();
            if (answer.empty()) break;
            if (!done && answer.starts_with("HTTP/1.1 200")) ++cutShort;
          }
        }
      });
    }
  }
  ASSERT_TRUE(waitUntil([&] { return polling == 64; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // every poll waits in the display
  int answered = 0;
  for (int i = 0; i < 10; ++i) {
    test_support::LoopbackSocket honest(port_, "127.0.0.2", std::chrono::seconds(5));
    if (honest.send("GET / HTTP/1.1\r\n" + host + "\r\n") && honest.readAnswer().starts_with("HTTP/1.1 200")) {
      ++answered;
    }
  }
  done = true;
  display_.stop();  // ends the polls still waiting
  for (auto& poller : pollers) poller.join();
  EXPECT_EQ(answered, 10);
  EXPECT_GE(cutShort, 1) << "no poll was answered early to make room";
}

// Sixteen connections declaring events of the largest size and sending 100 bytes a second, opened
// again at once when cut, hold the whole budget of bodies being read: they are cut (408) for the
// page's own taps and keys, which each have a body slower than the floor rate make room. Every
// one of 30 taps is taken.
TEST_F(UIDisplayTest, TrickledEventsDoNotHoldThePagesTapsOut) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  test_support::BodyTricklers tricklers(
      [this] { return std::make_unique<test_support::LoopbackSocket>(port_, "127.0.0.3", std::chrono::seconds(2)); },
      "POST /event HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nContent-Length: 16384\r\n\r\n",
      std::string(10, ' '), 16);
  std::this_thread::sleep_for(std::chrono::seconds(1));  // each has been slow for a while
  auto http = client();
  int taken = 0;
  std::string refusals;
  for (int i = 0; i < 30; ++i) {
    const auto tap = http.Post("/event", R"({"type":"tap","x":20,"y":110})", "application/json");
    if (tap && tap->status == 204) {
      ++taken;
    } else {
      refusals += tap ? std::to_string(tap->status) + " " : std::string("none ");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(taken, 30) << "refused: " << refusals << "(" << tricklers.ended() << " trickled bodies ended)";
  EXPECT_TRUE(waitUntil([&] { return runOnMain([this] { return taps_; }) == taken; }));
}

// Idle connections from six other addresses, two more than the display's cap and opened again
// as soon as they are closed, keep it at its cap: new clients take the places of the others
// over and over, yet an event of 16 KiB sent at twice the floor rate keeps its place and is
// taken.
TEST_F(UIDisplayTest, AnEventAtItsPaceIsTakenWhileIdleClientsCrowdTheCap) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  test_support::IdleCrowd crowd(port_, 6, 11, 10);
  std::string event = R"({"type":"tap","x":20,"y":110})";
  event.resize(16 * 1024, ' ');
  test_support::LoopbackSocket upload(port_, "127.0.0.2", std::chrono::seconds(10));
  ASSERT_TRUE(upload.send("POST /event HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nContent-Length: " +
                          std::to_string(event.size()) + "\r\n\r\n"));
  const bool sentWhole = test_support::sendPaced(upload, event, 8 * 1024);
  const auto answer = upload.readAnswer();
  EXPECT_TRUE(sentWhole) << "cut after the head or mid-body";
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 204") << "answer: " << answer;
  EXPECT_GT(crowd.reopened(), 0) << "the cap was never reached";
}

// Whatever refuses a request ends its connection: the bytes after the refused request's head
// (an unread body, or a request hidden in it) are never read as a request of their own.
TEST_F(UIDisplayTest, ARefusedRequestEndsItsConnection) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  const std::string smuggled = "GET /tree?since=0 HTTP/1.1\r\n" + host + "\r\n";
  const std::string length = "Content-Length: " + std::to_string(smuggled.size()) + "\r\n";
  const std::pair<std::string, const char*> cases[] = {
      {"POST /event HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nContent-Length: 1073741824\r\n\r\n",
       "HTTP/1.1 413"},
      {"POST /event HTTP/1.1\r\n" + host + "Origin: http://attacker.example\r\nContent-Type: application/json\r\n" +
           length + "\r\n",
       "HTTP/1.1 403"},
      {"GET / HTTP/1.1\r\nHost: attacker.example:" + std::to_string(port_) + "\r\n" + length + "\r\n", "HTTP/1.1 403"},
      {"POST /event HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 411"},
  };
  for (const auto& [head, status] : cases) {
    SCOPED_TRACE(head);
    test_support::LoopbackSocket connection(port_);
    ASSERT_TRUE(connection.connected());
    ASSERT_TRUE(connection.send(head));
    EXPECT_EQ(connection.readAnswer().substr(0, 12), status);
    connection.send(smuggled);  // fails once the display has closed, as it should
    const auto [after, closed] = connection.readToEnd();
    EXPECT_EQ(after.find("HTTP/1.1"), std::string::npos) << "the hidden request was answered:\n" << after;
    EXPECT_TRUE(closed) << "the connection stayed open";
  }
}

// Bodies of 1 GiB declared and sent on sixteen connections: the display, which lives in the
// host's process, takes none of them in.
TEST_F(UIDisplayTest, HugeBodiesOnManyConnectionsAreNeverBuffered) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  const std::string heads[] = {
      "POST /event HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nContent-Length: 1073741824\r\n\r\n",
      "POST /event HTTP/1.1\r\n" + host +
          "Origin: http://attacker.example\r\nContent-Type: application/json\r\nContent-Length: 1073741824\r\n\r\n",
  };
  for (const auto& head : heads) {
    SCOPED_TRACE(head);
    const auto flood = test_support::floodBodies(
        [this] { return std::make_unique<test_support::LoopbackSocket>(port_, "127.0.0.1", std::chrono::seconds(1)); },
        head, 16, 1ULL << 30, std::chrono::seconds(3));
    EXPECT_EQ(flood.connectionsOpened, 16);
    EXPECT_LT(flood.peakKiB - flood.startKiB, 100 * 1024)
        << "resident memory grew from " << flood.startKiB << " KiB to " << flood.peakKiB << " KiB after "
        << flood.bytesSent << " bytes sent";
  }
  const auto page = client().Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200) << "the display serves on";
}

// A hundred connections dribbling their headers and a hundred clients keeping their
// connections busy with a request a second, all from one address: another client's page comes
// within a second, whichever of them the display let in.
TEST_F(UIDisplayTest, ParkedAndBusyConnectionsDoNotHoldUpAnotherClient) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  std::atomic<bool> done{false};
  std::vector<std::unique_ptr<test_support::LoopbackSocket>> parked;
  std::vector<std::thread> busy;
  for (int i = 0; i < 100; ++i) {
    parked.push_back(std::make_unique<test_support::LoopbackSocket>(port_));
    parked.back()->send("GET / HTTP/1.1\r\n" + host);
    busy.emplace_back([&] {
      test_support::LoopbackSocket connection(port_, "127.0.0.1", std::chrono::seconds(2));
      for (int request = 0; request < 10 && !done; ++request) {
        if (!connection.send("GET /display.css HTTP/1.1\r\n" + host + "\r\n") || connection.readAnswer().empty()) return;
        for (int wait = 0; wait < 20 && !done; ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  std::thread dribbler([&] {
    for (int second = 0; second < 10 && !done; ++second) {
      for (auto& connection : parked) connection->dribble('X');
      for (int wait = 0; wait < 20 && !done; ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  bool answered = true;
  const auto median = test_support::medianTime(10, [&] {
    test_support::LoopbackSocket honest(port_, "127.0.0.2", std::chrono::seconds(5));
    honest.send("GET / HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
    answered = honest.readAnswer().starts_with("HTTP/1.1 200") && answered;
  });
  done = true;
  dribbler.join();
  for (auto& thread : busy) thread.join();
  EXPECT_TRUE(answered);
  EXPECT_LT(median, std::chrono::seconds(1)) << "median " << median.count() << " ms";
}

int threadCount() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// Whether a new client from `source` is given the page within `patience`, trying again while
// the display turns it away.
bool pageComes(int port, const char* source, std::chrono::milliseconds patience) {
  const std::string get = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  return test_support::waitUntil([&] {
    test_support::LoopbackSocket client(port, source, std::chrono::seconds(2));
    return client.send(get) && client.readAnswer().starts_with("HTTP/1.1 200");
  }, patience);
}

// Pages closed or reloaded while their long poll waits for a change that does not come: their
// polls end with them, so that neither their address (16 connections at most) nor the display
// (64) is locked out, and the handler threads they took end. Within 10 s, half the long poll's
// time, which a poll left waiting would have held on to.
TEST_F(UIDisplayTest, PagesThatLeaveEndTheirLongPollsAndLockNoOneOut) {
  const auto current = client().Get("/tree?since=0");
  ASSERT_TRUE(current);
  const auto generation = nlohmann::json::parse(current->body)["generation"].get<std::uint64_t>();
  const std::string poll = "GET /tree?since=" + std::to_string(generation) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                           std::to_string(port_) + "\r\n\r\n";
  const int before = threadCount();

  // Sixteen loads of the page from one address, each closed a moment after its poll went out.
  {
    std::vector<std::unique_ptr<test_support::LoopbackSocket>> reloads;
    for (int i = 0; i < 16; ++i) {
      reloads.push_back(std::make_unique<test_support::LoopbackSocket>(port_, "127.0.0.3"));
      ASSERT_TRUE(reloads.back()->send(poll));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  EXPECT_TRUE(pageComes(port_, "127.0.0.3", std::chrono::seconds(10))) << "the reloading address is locked out";

  // Sixty-four connections from four addresses, each pipelining fifty polls and leaving.
  std::string fifty;
  for (int i = 0; i < 50; ++i) fifty += poll;
  {
    std::vector<std::unique_ptr<test_support::LoopbackSocket>> pipelining;
    for (const char* source : {"127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7"}) {
      for (int i = 0; i < 16; ++i) {
        pipelining.push_back(std::make_unique<test_support::LoopbackSocket>(port_, source));
        ASSERT_TRUE(pipelining.back()->send(fifty));
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  EXPECT_TRUE(pageComes(port_, "127.0.0.8", std::chrono::seconds(10))) << "every client is locked out";
  // The handler threads end once idle for the display's idle time (5 s).
  EXPECT_TRUE(waitUntil([&] { return threadCount() <= before; }, std::chrono::seconds(20)))
      << threadCount() - before << " threads left";
}

TEST_F(UIDisplayTest, AnUnknownImageIsNotFound) {
  auto http = client();
  for (const char* path : {"/image/NoSuchImage", "/image/..%2Fsecret", "/image/"}) {
    const auto reply = http.Get(path);
    ASSERT_TRUE(reply) << path;
    EXPECT_EQ(reply->status, 404) << path;
  }
}

// A display stopped right after it started stops: its server's thread must not be left waiting
// for connections nobody will ever stop. A hang would hold the test for good, so the loop runs
// aside and the process ends with a failure when it does not finish in time.
TEST(UIDisplayLifecycle, StoppingRightAfterStartingAlwaysReturns) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread([finished] {
    for (int i = 0; i < 200; ++i) {
      tessaryn::tools::UIDisplay display;
      display.start(0);
      display.stop();
    }
    *finished = true;
  }).detach();
  if (!test_support::waitUntil([&] { return finished->load(); }, std::chrono::seconds(60))) {
    ADD_FAILURE() << "a stop right after a start never returned";
    std::fflush(nullptr);
    std::_Exit(1);
  }
}

// What a person (and a screen reader) is shown of each control: its role, its name and whether
// it can be used. A field that takes no typing must not look like an empty form field, a field
// without a box shows its text on the colour behind it, not in a white box, and the battery
// ring is a ring with the value's arc, not a disc over a bar.
TEST_F(UIDisplayTest, ControlsAreDrawnAndNamedAsTheyCanBeUsed) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<ui::View>()> make;
    std::vector<std::string> shown;
    std::vector<std::string> notShown;
  };
  const std::vector<Case> cases = {
      {"a borderless read-only field",
       [] {
         auto field = std::make_shared<ui::TextField>(ui::Rect(0, 0, 200, 40));
         field->setBorderStyle(ui::TextField::BorderStyle::none);
         field->setTextColor(ui::colors::white());
         field->setText("ABC123");
         field->setAccessibilityLabel("Registration Code");
         field->setUserInteractionEnabled(false);
         return field;
       },
       // Reached by the keyboard to be read and copied, as a page's read-only field is.
       {"border-0", "locked", "role=\"textbox\"", "aria-label=\"Registration Code\"", "aria-readonly=\"true\"",
        "tabindex=\"0\" data-kind=\"textField\""},
       {"border-3"}},
      {"a pop-up button, its value drawn by a label beside it",
       [] {
         auto button = std::make_shared<ui::Button>(ui::Button::ButtonType::custom, ui::Rect(0, 0, 130, 44));
         button->setAccessibilityLabel("Power mode: MPOS");
         button->setAccessibilityRole(ui::AccessibilityRole::popUpButton);
         button->setAccessibilityValue("Off On Sleep");
         return button;
       },
       {"role=\"combobox\" aria-haspopup=\"listbox\" aria-label=\"Power mode: MPOS\" aria-expanded=\"false\"",
        "<span class=\"sr-only\">Off On Sleep</span>", "tabindex=\"0\""},
       {"role=\"button\"", "aria-disabled"}},
      {"a pop-up button whose list is open",
       [] {
         auto button = std::make_shared<ui::Button>(ui::Button::ButtonType::custom, ui::Rect(0, 0, 130, 44));
         button->setAccessibilityRole(ui::AccessibilityRole::popUpButton);
         button->setAccessibilityExpanded(true);
         return button;
       },
       {"role=\"combobox\"", "aria-expanded=\"true\""},
       {"aria-expanded=\"false\""}},
      {"a pop-up button that cannot open, still giving its value",
       [] {
         auto button = std::make_shared<ui::Button>(ui::Button::ButtonType::custom, ui::Rect(0, 0, 130, 44));
         button->setAccessibilityLabel("Power mode: Battery");
         button->setAccessibilityRole(ui::AccessibilityRole::popUpButton);
         button->setAccessibilityValue("On");
         button->setEnabled(false);
         return button;
       },
       {"role=\"combobox\"", "aria-disabled=\"true\"", "tabindex=\"-1\"", ">On</span>"},
       {"tabindex=\"0\""}},
      {"an editable field named by its placeholder",
       [] {
         auto field = std::make_shared<ui::TextField>(ui::Rect(0, 0, 200, 40));
         field->setPlaceholder("0 - 100");
         return field;
       },
       {"border-3", "aria-label=\"0 - 100\""},
       {"locked", "aria-readonly", "aria-description"}},
      // Empty, its value is empty: the placeholder is drawn by the style and heard as a
      // description, not held as the field's text.
      {"an empty field with a name and a placeholder",
       [] {
         auto field = std::make_shared<ui::TextField>(ui::Rect(0, 0, 200, 40));
         field->setAccessibilityLabel("y (-2 to 8 g)");
         field->setPlaceholder("-2 to 8");
         return field;
       },
       {"aria-label=\"y (-2 to 8 g)\"", "aria-description=\"-2 to 8\"", "<span data-ph=\"-2 to 8\" class=\"t ph\""},
       {">-2 to 8</span>"}},
      {"a field with text and a placeholder",
       [] {
         auto field = std::make_shared<ui::TextField>(ui::Rect(0, 0, 200, 40));
         field->setAccessibilityLabel("y (-2 to 8 g)");
         field->setPlaceholder("-2 to 8");
         field->setText("3");
         return field;
       },
       {">3</span>"},
       {"aria-description", "data-ph"}},
      {"a disabled button",
       [] {
         auto button = std::make_shared<ui::Button>(ui::Button::ButtonType::custom, ui::Rect(0, 0, 100, 40));
         button->setTitle("Calibrate", ui::stateNormal);
         button->setEnabled(false);
         return button;
       },
       {"role=\"button\"", "aria-disabled=\"true\"", " disabled\""},
       {"aria-label"}},
      {"a button with an image and a label",
       [] {
         auto button = std::make_shared<ui::Button>(ui::Button::ButtonType::custom, ui::Rect(0, 0, 28, 28));
         button->setImage(ui::Image::make("Select", {28, 28}), ui::stateNormal);
         button->setAccessibilityLabel("Basic Algorithm");
         return button;
       },
       {"role=\"button\"", "aria-label=\"Basic Algorithm\""},
       {"aria-disabled"}},
      {"a countdown that takes no touches",
       [] {
         auto button = std::make_shared<ui::Button>(ui::Button::ButtonType::system, ui::Rect(0, 0, 200, 44));
         button->setTitle("00:14:57", ui::stateNormal);
         button->setAccessibilityLabel("Retry in 00:14:57");
         button->setUserInteractionEnabled(false);
         return button;
       },
       {"role=\"button\"", "aria-label=\"Retry in 00:14:57\"", "aria-disabled=\"true\""},
       {"tabindex", " disabled\""}},
      {"page dots that choose their page",
       [] {
         auto dots = std::make_shared<ui::PageControl>(ui::Rect(0, 0, 375, 20));
         dots->setNumberOfPages(3);
         dots->setPageNames({"Button presses", "Battery"});
         dots->setCurrentPage(1);
         return dots;
       },
       {"role=\"tablist\"",
        "role=\"tab\" aria-selected=\"false\" aria-label=\"Button presses\" tabindex=\"-1\"",
        "role=\"tab\" aria-selected=\"true\" aria-label=\"Battery\" tabindex=\"0\"",
        "aria-label=\"Page 3 of 3\" tabindex=\"-1\" data-p=\"0.0\" data-kind=\"pageControl\" data-page=\"2\""},
       {}},
      {"page dots that only show the page",
       [] {
         auto dots = std::make_shared<ui::PageControl>(ui::Rect(0, 0, 375, 20));
         dots->setNumberOfPages(2);
         dots->setUserInteractionEnabled(false);
         return dots;
       },
       {"class=\"dot current\" aria-hidden=\"true\"", "role=\"status\">Page 1 of 2</span>"},
       {"role=\"tab", "tabindex"}},
      {"buttons whose taps do nothing, read as their text and their picture",
       [] {
         auto row = std::make_shared<ui::View>(ui::Rect(0, 0, 375, 44));
         auto text = std::make_shared<ui::Button>(ui::Button::ButtonType::system, ui::Rect(0, 0, 100, 44));
         text->setTitle("VOL -", ui::stateNormal);
         text->setAccessibilityRole(ui::AccessibilityRole::staticText);
         row->addSubview(text);
         auto icon = std::make_shared<ui::Button>(ui::Button::ButtonType::custom, ui::Rect(100, 0, 44, 44));
         icon->setAccessibilityLabel("Connection status");
         icon->setAccessibilityRole(ui::AccessibilityRole::image);
         row->addSubview(icon);
         return row;
       },
       {">VOL -</span>", "role=\"img\" aria-label=\"Connection status\""},
       {"role=\"button\"", "tabindex"}},
      {"a view hidden from assistive technology, with a button in it",
       [] {
         auto row = std::make_shared<ui::View>(ui::Rect(0, 0, 375, 44));
         row->addSubview(std::make_shared<ui::Button>(ui::Button::ButtonType::custom, ui::Rect(0, 0, 100, 44)));
         row->setAccessibilityElementsHidden(true);
         return row;
       },
       {" aria-hidden=\"true\""},
       {"tabindex", "inert"}},
      {"a modal view, told apart from any other",
       [] {
         auto cover = std::make_shared<ui::View>(ui::mainScreenBounds());
         cover->setAccessibilityViewIsModal(true);
         return cover;
       },
       {"data-layer=\"1\" data-instance=\""},
       {}},
      {"a long text in a scrolling box",
       [] {
         auto box = std::make_shared<ui::ScrollView>(ui::Rect(0, 0, 200, 100));
         box->setContentSize({200, 400});
         auto text = std::make_shared<ui::Label>(ui::Rect(0, 0, 200, 400));
         text->setText("Many lines");
         box->addSubview(text);
         return box;
       },
       {"tabindex=\"0\" data-kind=\"scroll\" data-p=\"0.0\""},
       {}},
      {"a scrolling box with a control of its own",
       [] {
         auto box = std::make_shared<ui::ScrollView>(ui::Rect(0, 0, 200, 100));
         box->setContentSize({200, 400});
         box->addSubview(std::make_shared<ui::Button>(ui::Button::ButtonType::custom, ui::Rect(0, 300, 200, 44)));
         return box;
       },
       // Named for the keys that scroll it from the control, but not taking focus itself.
       {"tabindex=\"0\" data-kind=\"button\"", "data-kind=\"scroll\" data-p=\"0.0\""},
       {"tabindex=\"0\" data-kind=\"scroll\""}},
      {"pages of cards with controls on them",
       [] {
         auto pages = std::make_shared<ui::ScrollView>(ui::Rect(0, 0, 200, 100));
         pages->setContentSize({400, 100});
         pages->setPagingEnabled(true);
         pages->addSubview(std::make_shared<ui::Button>(ui::Button::ButtonType::custom, ui::Rect(0, 0, 200, 44)));
         return pages;
       },
       {"tabindex=\"0\" data-kind=\"scroll\"", "tabindex=\"0\" data-kind=\"button\""},
       {}},
      {"a text that fits its scrolling box",
       [] {
         auto box = std::make_shared<ui::ScrollView>(ui::Rect(0, 0, 200, 100));
         box->setContentSize({200, 80});
         return box;
       },
       {"k-scroll"},
       {"tabindex"}},
      {"the battery ring",
       [] {
         auto ring = std::make_shared<tessaryn::UICircularProgressRing>(ui::Rect(0, 0, 120, 120));
         ring->setProgress(57, 0);
         ring->layoutIfNeeded();
         return ring;
       },
       {"class=\"ring\"", "data-ring=\"57\"", "57%"},
       {"k-progress\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto html = runOnMain([&] {
      for (const auto& sub : std::vector(window_->subviews())) sub->removeFromSuperview();
      window_->addSubview(c.make());
      return tessaryn::tools::UIDisplay::renderWindows();
    });
    for (const auto& wanted : c.shown) EXPECT_NE(html.find(wanted), std::string::npos) << wanted << " in " << html;
    for (const auto& unwanted : c.notShown) EXPECT_EQ(html.find(unwanted), std::string::npos) << unwanted;
  }
}

// What floats over the screens in a pass-through window (the debug button) is out of reach of
// the keys and assistive technology only while an alert holds the user: over a screen presented
// over another it says itself whether it can be used.
TEST_F(UIDisplayTest, WhatFloatsOverTheScreensIsSilencedOnlyByAnAlert) {
  struct Case {
    const char* name;
    bool alert;
    bool reachable;
  };
  for (const auto& c : {Case{"over a presented screen", false, true}, Case{"over an alert", true, false}}) {
    SCOPED_TRACE(c.name);
    const auto html = runOnMain([&] {
      auto screen = std::make_shared<ui::View>(ui::mainScreenBounds());
      screen->setBackgroundColor(ui::colors::white());
      screen->setAccessibilityViewIsModal(true);
      if (c.alert) {
        auto card = std::make_shared<ui::View>(ui::Rect(50, 200, 270, 150));
        card->setAccessibilityRole(ui::AccessibilityRole::dialog);
        screen->addSubview(card);
      }
      window_->addSubview(screen);
      auto floating = std::make_shared<ui::Window>();
      floating->setWindowLevel(ui::Window::kLevelAlert + 1);
      floating->setPassesTouchesThrough(true);
      auto button = std::make_shared<ui::Button>(ui::Button::ButtonType::custom, ui::Rect(10, 600, 60, 44));
      button->setTitle("Debug", ui::stateNormal);
      button->setAccessibilityIdentifier("floating");
      floating->addSubview(button);
      floating->setHidden(false);
      auto html = tessaryn::tools::UIDisplay::renderWindows();
      floating->setHidden(true);
      screen->removeFromSuperview();
      return html;
    });
    const auto at = html.find("id=\"floating\"");
    ASSERT_NE(at, std::string::npos) << html;
    const auto element = html.substr(at, html.find('>', at) - at);
    EXPECT_EQ(element.find("tabindex=\"0\"") != std::string::npos, c.reachable) << element;
    EXPECT_EQ(element.find("aria-hidden") == std::string::npos, c.reachable) << element;
  }
}

// An overlay of the screen below a navigation bar, as the firmware update lays one over the home
// screen: what it covers on that screen is neither drawn, reached nor heard; the bar above it is
// still drawn but is out of reach and unheard too; the overlay, holding no control, takes the focus
// itself and is named for a screen reader.
TEST_F(UIDisplayTest, AnOverlayHidesWhatItCoversAndLeavesNothingBeneathToReach) {
  const auto html = runOnMain([&] {
    auto root = std::make_shared<ui::View>(ui::mainScreenBounds());
    auto bar = std::make_shared<ui::View>(ui::Rect(0, 0, 375, 44));
    bar->setBackgroundColor(ui::colors::white());
    bar->setAccessibilityIdentifier("bar");
    root->addSubview(bar);
    auto screen = std::make_shared<ui::View>(ui::Rect(0, 44, 375, 623));
    screen->setBackgroundColor(ui::colors::white());
    root->addSubview(screen);
    auto menu = std::make_shared<ui::Button>(ui::Button::ButtonType::system, ui::Rect(300, 10, 60, 44));
    menu->setTitle("Menu", ui::stateNormal);
    menu->setAccessibilityIdentifier("menu");
    screen->addSubview(menu);
    auto overlay = std::make_shared<ui::View>(screen->bounds());
    overlay->setBackgroundColor(ui::colors::black());
    overlay->setAccessibilityViewIsModal(true);
    overlay->setAccessibilityLabel("Updating Firmware");
    overlay->setAccessibilityIdentifier("overlay");
    auto step = std::make_shared<ui::Label>(ui::Rect(20, 300, 335, 22));
    step->setText("Installing new firmware");
    overlay->addSubview(step);
    screen->addSubview(overlay);
    window_->addSubview(root);
    auto rendered = tessaryn::tools::UIDisplay::renderWindows();
    root->removeFromSuperview();
    return rendered;
  });
  const auto tag = [&html](const std::string& id) {
    const auto at = html.find("id=\"" + id + "\"");
    if (at == std::string::npos) return std::string();
    const auto start = html.rfind('<', at);
    return html.substr(start, html.find('>', at) - start);
  };
  struct Case {
    const char* id;
    std::vector<std::string> has;
    std::vector<std::string> hasNot;
  };
  const std::vector<Case> cases = {
      {"menu", {"inert", "aria-hidden=\"true\"", "unseen"}, {"tabindex"}},
      {"bar", {"inert", "aria-hidden=\"true\""}, {"unseen"}},
      {"overlay", {"data-layer=\"1\"", "tabindex=\"-1\"", "aria-label=\"Updating Firmware\""}, {"inert", "aria-hidden"}},
  };
  for (const auto& c : cases) {
    const auto element = tag(c.id);
    ASSERT_FALSE(element.empty()) << c.id << " in " << html;
    for (const auto& wanted : c.has) EXPECT_NE(element.find(wanted), std::string::npos) << wanted << " in " << element;
    for (const auto& unwanted : c.hasNot) EXPECT_EQ(element.find(unwanted), std::string::npos) << unwanted << " in " << element;
  }
}

}  // namespace
