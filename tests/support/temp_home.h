// Test helpers for code that reads the environment: a scoped environment variable and a
// fresh, empty TESSARYN_HOME that is removed again at the end of the test.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace test_support {

// Sets (or, with no value, unsets) one environment variable and restores it on destruction.
// Not for use while other threads read the environment.
class ScopedEnvironment {
 public:
  ScopedEnvironment(std::string name, const std::optional<std::string>& value);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// A new empty owner-only folder under the system's temporary folder ($TMPDIR, else /tmp), set
// as TESSARYN_HOME for the helper's lifetime.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::optional<ScopedEnvironment> environment_;
};

// Sets the process's TZ and re-reads it, restoring the previous zone on destruction.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const std::string& zone);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<ScopedEnvironment> environment_;
};

}  // namespace test_support
