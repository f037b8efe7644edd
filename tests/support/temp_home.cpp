// Environment helpers for tests: scoped variables, a throw-away TESSARYN_HOME and TZ.
#include "support/temp_home.h"

#include <stdlib.h>

#include <cerrno>
#include <ctime>
#include <stdexcept>
#include <system_error>

namespace test_support {

ScopedEnvironment::ScopedEnvironment(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  if (const char* old = ::getenv(name_.c_str())) previous_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnvironment::~ScopedEnvironment() {
  if (previous_) {
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

TempHome::TempHome() {
  namespace fs = std::filesystem;
  // $TMPDIR, else /tmp: a short root keeps the socket paths of simulated cases below the
  // address limit wherever the build folder is.
  const fs::path folder = fs::temp_directory_path();
  std::string pattern = (folder / "home.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  path_ = pattern;
  environment_.emplace("TESSARYN_HOME", path_.string());
}

TempHome::~TempHome() {
  environment_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

ScopedTimeZone::ScopedTimeZone(const std::string& zone) {
  environment_.emplace("TZ", zone);
  ::tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  environment_.reset();
  ::tzset();
}

}  // namespace test_support
