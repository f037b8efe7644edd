// Log recording moves the process's standard output and standard error, so each case runs in a
// forked child that reports through its exit status; the parent then reads the files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

#include "support/temp_home.h"
#include "tessaryn/diagnostics/tessaryn_logger.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/manual_clock.h"

namespace {

namespace fs = std::filesystem;
using tessaryn::TessarynLogger;

// 2023-03-08 20:26:40 UTC.
constexpr tessaryn::platform::Date kMoment{700'000'000.0};

// Gives an empty string for a file that cannot be opened as well as for an empty one.
std::string readAll(const fs::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs `child` in a forked process; its result becomes the exit status (0 is success; other
// values name the check that failed).
int inChild(const std::function<int()>& child) {
  // Text still in the buffers would be copied into the child by fork and then written twice, once
  // by each process.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Stays 99 if the child throws, so an exception is told apart from the small numbers the
    // checks return.
    int code = 99;
    try {
      code = child();
    } catch (...) {
    }
    // _exit does not flush the stdio buffers, so without this the last lines a child prints would
    // never reach the log file or the pipe.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // 100 stands for a child that did not exit by itself, such as one killed by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// Fixes the clock so that the name of the log file is known in advance. The child inherits the
// clock through fork, and moving it there leaves the parent's copy as it was.
class LogRecording : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<tessaryn::platform::ManualClock>(kMoment);
    tessaryn::platform::ClockAccess::setCurrent(clock_);
  }
  void TearDown() override { tessaryn::platform::ClockAccess::resetToSystem(); }

  fs::path logs() const { return home_.path() / "Caches" / "Logs"; }

  test_support::TempHome home_;
  std::shared_ptr<tessaryn::platform::ManualClock> clock_;
};

TEST_F(LogRecording, LinesOfEveryWriterLandInAnOwnerOnlyFileNamedInUTC) {
  test_support::ScopedTimeZone zone("Asia/Kolkata");
  const int result = inChild([] {
    tessaryn::setLogWriter({});
    tessaryn::setPrintCategory(tessaryn::PrintCategory::releaseBuildLogs);
    if (TessarynLogger::URLForLogFile()) return 1;
    if (!TessarynLogger::recordLogs()) return 2;
    // One line by each of three routes: the framework's print, standard output and standard error.
    // All of them must end up in the same file.
    tessaryn::print(tessaryn::PrintCategory::Error, "a framework line");
    std::printf("a host line on standard output\n");
    std::fprintf(stderr, "a line on standard error\n");
    return TessarynLogger::URLForLogFile() ? 0 : 3;
  });
  ASSERT_EQ(result, 0);

  // Named after UTC, whatever the local zone (it is 01:56 the next day in Kolkata).
  const auto file = logs() / "TessarynLogs_2023-03-08_20-26-40.log";
  ASSERT_TRUE(fs::exists(file));
  const auto text = readAll(file);
  EXPECT_NE(text.find("ER| "), std::string::npos) << text;
  EXPECT_NE(text.find("a framework line"), std::string::npos) << text;
  EXPECT_NE(text.find("a host line on standard output"), std::string::npos) << text;
  EXPECT_NE(text.find("a line on standard error"), std::string::npos) << text;
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(fs::status(logs()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(LogRecording, AFileThatCannotBeOpenedLeavesStandardOutputWhereItWas) {
  // Where the log file would go stands a link to a file elsewhere: it is never followed.
  fs::create_directories(logs());
  const auto elsewhere = home_.path() / "elsewhere.txt";
  std::ofstream(elsewhere) << "";
  fs::create_symlink(elsewhere, logs() / "TessarynLogs_2023-03-08_20-26-40.log");
  // Made before the fork so that both processes hold it: the child writes its output there and the
  // parent reads it afterwards. The parent reads only once the child has ended, so the output has
  // to fit into the pipe's buffer.
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);

  const int result = inChild([&] {
    ::dup2(pipeEnds[1], STDOUT_FILENO);
    ::dup2(pipeEnds[1], STDERR_FILENO);
    ::close(pipeEnds[0]);
    tessaryn::setLogWriter({});
    if (TessarynLogger::recordLogs()) return 1;
    if (TessarynLogger::URLForLogFile()) return 2;
    std::printf("still on the pipe\n");
    return 0;
  });
  ::close(pipeEnds[1]);
  std::string seen;
  char buffer[512];
  // Ends when read returns 0, which needs every write end closed; that is why the parent closes
  // its own just before.
  for (ssize_t n; (n = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;) seen.append(buffer, n);
  ::close(pipeEnds[0]);

  ASSERT_EQ(result, 0);
  EXPECT_NE(seen.find("Error while opening log file"), std::string::npos) << seen;
  EXPECT_NE(seen.find("still on the pipe"), std::string::npos) << seen;
  EXPECT_TRUE(readAll(elsewhere).empty());
}

TEST_F(LogRecording, ClearingEmptiesTheFileAndLaterLinesStartItAgain) {
  const auto file = logs() / "TessarynLogs_2023-03-08_20-26-40.log";
  struct stat after {};
  const int result = inChild([&] {
    tessaryn::setLogWriter({});
    TessarynLogger::clearText();  // nothing recorded yet: no effect
    if (!TessarynLogger::recordLogs()) return 1;
    std::printf("before the clear\n");
    TessarynLogger::clearText();
    struct stat cleared {};
    // Checked inside the child, between the two prints, because the parent sees only the final
    // state of the file.
    if (::stat(file.c_str(), &cleared) != 0 || cleared.st_size != 0) return 2;
    std::printf("after the clear\n");
    // Standard output to a file is buffered and standard error is not, so without this flush the
    // two lines would come out in the opposite order.
    std::fflush(stdout);
    std::fprintf(stderr, "standard error after the clear\n");
    return 0;
  });
  ASSERT_EQ(result, 0);
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  // The whole text is compared, so an old line or a gap of zero bytes from writing on at the old
  // position would fail.
  EXPECT_EQ(readAll(file), "after the clear\nstandard error after the clear\n");
}

// The name holds whole seconds. The clock goes from 40.0 to 40.5, which gives the same name and
// adds to that file, and then to 43.5, which gives a file ending in 43.
TEST_F(LogRecording, EachCallStartsANewFileAndACallInTheSameSecondContinuesIt) {
  const int result = inChild([this] {
    tessaryn::setLogWriter({});
    if (!TessarynLogger::recordLogs()) return 1;
    std::printf("first\n");
    // Sends the line on its way before the next call moves standard output, so that it lands in
    // the file that was current when it was printed.
    std::fflush(stdout);
    clock_->advance(0.5);
    if (!TessarynLogger::recordLogs()) return 2;
    std::printf("same second\n");
    std::fflush(stdout);
    clock_->advance(3);
    if (!TessarynLogger::recordLogs()) return 3;
    std::printf("second file\n");
    return TessarynLogger::URLForLogFile()->filename() == "TessarynLogs_2023-03-08_20-26-43.log"
               ? 0
               : 4;
  });
  ASSERT_EQ(result, 0);
  EXPECT_EQ(readAll(logs() / "TessarynLogs_2023-03-08_20-26-40.log"), "first\nsame second\n");
  EXPECT_EQ(readAll(logs() / "TessarynLogs_2023-03-08_20-26-43.log"), "second file\n");
}

}  // namespace
