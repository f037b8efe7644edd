// The categorised logger: which lines are written, how they look, that they stay whole under
// many threads, and that secrets never reach them.
#include "tessaryn/link/log_print.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/manual_clock.h"
#include "tessaryn/platform/log.h"

namespace tessaryn {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Captures the logger's lines, pins the clock and the time zone, and restores the filter.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedFilter_ = printCategory.load();
    const char* tz = std::getenv("TZ");
    savedTz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "UTC", 1);
    tzset();
    // 2026-12-12 19:05:01.12345 UTC
    tessaryn::platform::ClockAccess::setCurrent(
        std::make_shared<tessaryn::platform::ManualClock>(tessaryn::platform::Date::fromUnix(1797102301.12345)));
    setLogWriter([this](std::string_view line) { lines_.emplace_back(line); });
  }

  void TearDown() override {
    setLogWriter({});
    tessaryn::platform::ClockAccess::resetToSystem();
    printCategory = savedFilter_;
    if (savedTz_) {
      setenv("TZ", savedTz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  std::vector<std::string> lines_;

 private:
  PrintCategory savedFilter_;
  std::optional<std::string> savedTz_;
};

TEST_F(LoggerTest, FilterDecidesWhatIsWrittenAndTagHeadsTheLine) {
  struct Case {
    PrintCategory filter;
    PrintCategory category;
    const char* expectedPrefix;  // nullptr: nothing written
  };
  const Case cases[] = {
      {PrintCategory::releaseBuildLogs, PrintCategory::General, nullptr},
      {PrintCategory::releaseBuildLogs, PrintCategory::Error, "ER| "},
      {PrintCategory::releaseBuildLogs, PrintCategory::WebService, "WS| "},
      {PrintCategory::releaseBuildLogs, PrintCategory::PublicRelease, "PR| "},
      {PrintCategory::all, PrintCategory::CRR, "CRR| "},
      {PrintCategory::all, PrintCategory::CaseResponse, "CR| "},
      {PrintCategory::CRR, PrintCategory::CRR, "CRR| "},
      {PrintCategory::releaseBuildLogs, PrintCategory::Error | PrintCategory::General, nullptr},
      {PrintCategory::Error | PrintCategory::General, PrintCategory::Error | PrintCategory::General,
       "TS| "},
      {PrintCategory::none, PrintCategory::Error, nullptr},
  };
  for (const auto& c : cases) {
    lines_.clear();
    printCategory = c.filter;
    print(c.category, "text");
    SCOPED_TRACE(c.category.rawValue);
    if (c.expectedPrefix == nullptr) {
      EXPECT_TRUE(lines_.empty());
    } else {
      ASSERT_EQ(lines_.size(), 1u);
      EXPECT_EQ(lines_[0].rfind(c.expectedPrefix, 0), 0u) << lines_[0];
    }
  }
}

TEST_F(LoggerTest, LineHasTagLocalTimeToTenThousandthsAndText) {
  print(PrintCategory::Error, "Request Timeout");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0], "ER| 2026-12-12 19:05:01.1234: Request Timeout");

  // Local time follows the process's time zone.
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  print(PrintCategory::Error, "x");
  EXPECT_EQ(lines_.back(), "ER| 2026-12-13 00:35:01.1234: x");
}

// The platform stand-ins' lines (the card-reader bridge's among them) reach the host's writer
// as release-build lines and are silenced with every other line.
TEST_F(LoggerTest, PlatformLinesFollowTheWriterAndTheFilter) {
  printCategory = PrintCategory::releaseBuildLogs;
  tessaryn::platform::NSLog("Keychain: cannot write /tmp/k: No space left on device");
  printCategory = PrintCategory::none;
  tessaryn::platform::NSLog("TS : MPOSBypassManager : bypassData");
  printCategory = PrintCategory::Error;
  tessaryn::platform::NSLog("not an error line");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0],
            "PR| 2026-12-12 19:05:01.1234: Keychain: cannot write /tmp/k: No space left on device");
}

// A sink that splits at line ends gets whole records, whatever the text holds.
TEST_F(LoggerTest, ARecordIsOneLine) {
  printCategory = PrintCategory::all;
  print(PrintCategory::General, objectDescription("ShockData", {{"x", "1"}, {"y", "2"}}));
  print(PrintCategory::General, "first\r\nsecond\n");
  tessaryn::platform::NSLog("platform\nline");
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_EQ(lines_[0], "GN| 2026-12-12 19:05:01.1234: ** ShockData **\\n\tx: 1\\n\ty: 2");
  EXPECT_EQ(lines_[1], "GN| 2026-12-12 19:05:01.1234: first\\r\\nsecond");
  EXPECT_EQ(lines_[2], "PR| 2026-12-12 19:05:01.1234: platform\\nline");
}

TEST_F(LoggerTest, ItemsThatAreNotTextUseTheirDescription) {
  print(PrintCategory::Error, 42);
  print(PrintCategory::Error, 2.5);
  print(PrintCategory::Error, std::vector<int>{1, 2, 3});
  print(PrintCategory::Error, std::vector<std::string>{"a", "b"});
  print(PrintCategory::Error, true);
  ASSERT_EQ(lines_.size(), 5u);
  EXPECT_THAT(lines_[0], ::testing::EndsWith(": 42"));
  EXPECT_THAT(lines_[1], ::testing::EndsWith(": 2.5"));
  EXPECT_THAT(lines_[2], ::testing::EndsWith(": [1, 2, 3]"));
  EXPECT_THAT(lines_[3], ::testing::EndsWith(": [\"a\", \"b\"]"));
  EXPECT_THAT(lines_[4], ::testing::EndsWith(": true"));
}

TEST(PrintCategoryTest, NamedSetsAndTags) {
  EXPECT_EQ(PrintCategory::all.rawValue, 0x3FF);
  EXPECT_EQ(PrintCategory::releaseBuildLogs.rawValue, 0x304);
  EXPECT_EQ(PrintCategory::releaseBuildLogs,
            PrintCategory::PublicRelease | PrintCategory::WebService | PrintCategory::Error);
  EXPECT_EQ(PrintCategory::none.category(), "TS");
  EXPECT_EQ(PrintCategory::all.category(), "TS");
  EXPECT_EQ(PrintCategory::VivoPay.category(), "VP");
  EXPECT_EQ(PrintCategory::SafeDriver.category(), "SD");
  EXPECT_EQ(PrintCategory::CoreData.category(), "CD");
  EXPECT_EQ(PrintCategory::HwCommunication.category(), "HC");
  EXPECT_TRUE(PrintCategory::all.contains(PrintCategory::Error | PrintCategory::CRR));
  EXPECT_FALSE(PrintCategory::Error.contains(PrintCategory::Error | PrintCategory::CRR));
}

TEST_F(LoggerTest, SecretsAreMaskedWhateverTheirShape) {
  registerSecretField("mqttKeyPassphrase");
  struct Case {
    std::string text;
    std::string secret;
    std::string expected;
  };
  const Case cases[] = {
      {R"({"access_token":"abc123","expires_in":3600})", "abc123",
       R"({"access_token":"***","expires_in":3600})"},
      {R"(["refresh_token": "r-e\"f", "user": "kim"])", "r-e",
       R"(["refresh_token": "***", "user": "kim"])"},
      {"client_secret=s3cr3t&grant_type=password", "s3cr3t",
       "client_secret=***&grant_type=password"},
      {"Authorization: Bearer eyJhbGciOi.payload.sig", "eyJhbGciOi", "Authorization: ***"},
      {"headers [Authorization: Basic dXNlcjpwYXNz]", "dXNlcjpwYXNz",
       "headers [Authorization: ***]"},
      {"sending bearer tok_123 now", "tok_123", "sending bearer *** now"},
      {"Password: hunter2", "hunter2", "Password: ***"},
      {R"('secretKey' : 'k-9')", "k-9", R"('secretKey' : '***')"},
      {"mqttkeypassphrase=pp", "pp", "mqttkeypassphrase=***"},
  };
  printCategory = PrintCategory::all;
  for (const auto& c : cases) {
    lines_.clear();
    print(PrintCategory::WebService, c.text);
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_THAT(lines_[0], Not(HasSubstr(c.secret))) << c.text;
    EXPECT_THAT(lines_[0], ::testing::EndsWith(": " + c.expected)) << c.text;
  }
}

TEST_F(LoggerTest, SecretTextsAreMaskedWhereverTheyStandInAnyCase) {
  registerSecretText("test key", "9c, 4e, 01, b7");
  registerSecretText("test short", "ab");  // too short to mask safely: ignored
  EXPECT_EQ(redactSecrets("Request: [00, 03, ff, 05, 9c, 4e, 01, b7, 02]"),
            "Request: [00, 03, ff, 05, ***, 02]");
  EXPECT_EQ(redactSecrets("twice: 9C, 4E, 01, B7 and 9c, 4e, 01, b7."), "twice: *** and ***.");
  EXPECT_EQ(redactSecrets("about ab"), "about ab");
  registerSecretText("test key", "");
  registerSecretText("test short", "");
}

// A renewed secret replaces the one before: the logger keeps no copy of every token it was
// ever told about, and what it forgets is no longer masked.
TEST_F(LoggerTest, ARenewedSecretTextReplacesTheOneBefore) {
  registerSecretText("test token", "first-token-1111");
  registerSecretText("test other", "other-token-3333");
  registerSecretText("test token", "second-token-2222");
  EXPECT_EQ(redactSecrets("first-token-1111 second-token-2222 other-token-3333"),
            "first-token-1111 *** ***");
  registerSecretText("test token", "");
  EXPECT_EQ(redactSecrets("second-token-2222 other-token-3333"), "second-token-2222 ***");
  registerSecretText("test other", "");
  EXPECT_EQ(redactSecrets("other-token-3333"), "other-token-3333");
}

TEST_F(LoggerTest, TheSegmentAfterASecretPathIsMasked) {
  registerSecretPath("rest/test/pushId/");
  const std::pair<std::string, std::string> cases[] = {
      {"Request Url: https://h:1/rest/test/pushId/fcm%3Atok-9",
       "Request Url: https://h:1/rest/test/pushId/***"},
      {"url https://h/REST/test/pushid/AbC/more?q=1 next",
       "url https://h/REST/test/pushid/***/more?q=1 next"},
      {"a /rest/test/pushId/t1?x, b /rest/test/pushId/t2\n",
       "a /rest/test/pushId/***?x, b /rest/test/pushId/***\n"},
      {"nothing after rest/test/pushId/", "nothing after rest/test/pushId/"},
      {"rest/test/pushIdentity/kept", "rest/test/pushIdentity/kept"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(redactSecrets(text), expected) << text;
}

// A line that may come thousands of times a second is written at most once a second of the
// clock, and the next one written tells how many were held back; kinds are counted apart.
TEST_F(LoggerTest, RepeatedLinesOfOneKindAreWrittenOnceASecondWithACount) {
  auto clock = std::make_shared<tessaryn::platform::ManualClock>(tessaryn::platform::Date{});
  tessaryn::platform::ClockAccess::setCurrent(clock);
  for (int i = 1; i <= 100; ++i) {
    printRepeated(PrintCategory::Error, "test backlog", "backlog " + std::to_string(i));
    printRepeated(PrintCategory::Error, "test other", "other " + std::to_string(i));
  }
  clock->advance(0.5);
  printRepeated(PrintCategory::Error, "test backlog", "backlog 101");
  clock->advance(0.5);
  printRepeated(PrintCategory::Error, "test backlog", "backlog 102");
  printRepeated(PrintCategory::Error, "test backlog", "backlog 103");
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_THAT(lines_[0], ::testing::EndsWith(": backlog 1"));
  EXPECT_THAT(lines_[1], ::testing::EndsWith(": other 1"));
  EXPECT_THAT(lines_[2], ::testing::EndsWith(": backlog 102 (100 more like it held back)"));
}

TEST_F(LoggerTest, TextWithoutSecretsIsUnchanged) {
  const std::string text = "password policy updated; token count 3; {\"user\":\"kim\"}";
  EXPECT_EQ(redactSecrets(text), text);
}

TEST(ObjectDescriptionTest, ListsLabelledChildren) {
  EXPECT_EQ(objectDescription("SocketError", {{"a", "1"}, {"", "hidden"}, {"b", "z"}}),
            "** SocketError **\n\ta: 1\n\tb: z\n");
}

// Many threads logging through the real standard-output path: every line arrives whole.
TEST(LoggerStderrTest, LinesNeverInterleaveUnderManyThreads) {
  const PrintCategory savedFilter = printCategory.load();
  printCategory = PrintCategory::all;
  char path[] = "/tmp/tessaryn-logger-XXXXXX";
  const int file = mkstemp(path);
  ASSERT_GE(file, 0);
  std::fflush(stderr);
  const int savedStderr = dup(STDERR_FILENO);
  dup2(file, STDERR_FILENO);

  constexpr int kThreads = 8;
  constexpr int kLinesEach = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string body(100, static_cast<char>('a' + t));
      for (int i = 0; i < kLinesEach; ++i) print(PrintCategory::General, body);
    });
  }
  for (auto& thread : threads) thread.join();
  std::fflush(stderr);
  dup2(savedStderr, STDERR_FILENO);
  close(savedStderr);
  close(file);
  printCategory = savedFilter;

  std::ifstream in(path);
  const std::regex whole(R"(GN\| \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{4}: ([a-h])\1{99})");
  int count = 0;
  for (std::string line; std::getline(in, line);) {
    ++count;
    EXPECT_TRUE(std::regex_match(line, whole)) << line;
  }
  EXPECT_EQ(count, kThreads * kLinesEach);
  std::remove(path);
}

// Standard error is the default sink; a host's own sink takes every line instead.
TEST(LoggerSinkTest, AHostSinkTakesTheLinesAndAnEmptyOneRestoresStandardError) {
  const PrintCategory savedFilter = printCategory.load();
  setPrintCategory(PrintCategory::General);
  std::vector<std::string> lines;
  setLogWriter([&](std::string_view line) { lines.emplace_back(line); });
  print(PrintCategory::General, "to the host");
  print(PrintCategory::CoreData, "filtered out");
  setLogWriter(nullptr);
  printCategory = savedFilter;
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("GN| ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(": to the host")) << lines[0];
}

TEST(LoggerCategoriesTest, NamesTagsAndSetsReadFromText) {
  struct Case {
    const char* text;
    std::optional<PrintCategory> categories;
  };
  const Case cases[] = {
      {"all", PrintCategory::all},
      {"none", PrintCategory::none},
      {"", PrintCategory::none},
      {"release", PrintCategory::releaseBuildLogs},
      {"General", PrintCategory::General},
      {"general,error", PrintCategory::General | PrintCategory::Error},
      {"CR|HC", PrintCategory::CaseResponse | PrintCategory::HwCommunication},
      {" WebService , CoreData ", PrintCategory::WebService | PrintCategory::CoreData},
      {"error,verbose", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string unknown;
    EXPECT_EQ(printCategoriesFromText(c.text, &unknown), c.categories);
    if (!c.categories) {
      EXPECT_EQ(unknown, "verbose");
    }
  }
}

// The case link's thread may log while the process runs its exit-time destructors. An exit
// handler registered before the logger's first use runs after those destructors, which makes
// that moment certain: the line must still be written, from a logger that is whole.
TEST(LoggerExitTest, ALineWrittenWhileTheProcessExitsFindsTheLoggerWhole) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: the logger not yet used
  EXPECT_EXIT(
      {
        std::atexit([] { print(PrintCategory::Error, "written while the process exits"); });
        print(PrintCategory::Error, "the logger's first line");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "written while the process exits");
}

}  // namespace
}  // namespace tessaryn
