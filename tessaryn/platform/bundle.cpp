// The bundle stand-in: what the host set, with the environment and the program's name behind
// it for the identifier.
#include "tessaryn/platform/bundle.h"

#include <errno.h>

#include <cstdlib>

namespace tessaryn::platform {

// Holds an identifier and a key-to-text map set by the host, under one mutex. Reading the
// identifier falls back from the stored value to the environment and then to the program's name,
// with the same usability test applied to both fallbacks and to whatever is stored.
Bundle& Bundle::main() {
  static auto* bundle = new Bundle;
  return *bundle;
}

bool Bundle::isUsableIdentifier(std::string_view identifier) {
  if (identifier.empty() || identifier.size() > 255) return false;
  // Read as unsigned char so that bytes above 0x7f, as in UTF-8 text, pass; as negative values of
  // a signed char they would fall under the 0x20 test.
  for (unsigned char c : identifier) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::optional<std::string> Bundle::bundleIdentifier() const {
  {
    // The lock covers just the stored value; the fallbacks touch no member.
    std::lock_guard lock(mutex_);
    if (identifier_) return identifier_;
  }
  if (const char* fromEnvironment = std::getenv("TESSARYN_BUNDLE_IDENTIFIER");
      fromEnvironment != nullptr && isUsableIdentifier(fromEnvironment)) {
    return std::string(fromEnvironment);
  }
  // glibc keeps the program's name as it was started, without its folder.
  if (isUsableIdentifier(program_invocation_short_name)) {
    return std::string(program_invocation_short_name);
  }
  return std::nullopt;
}

bool Bundle::setBundleIdentifier(std::string_view identifier) {
  if (!isUsableIdentifier(identifier)) return false;
  std::lock_guard lock(mutex_);
  identifier_ = std::string(identifier);
  return true;
}

std::optional<std::string> Bundle::infoValue(std::string_view key) const {
  std::lock_guard lock(mutex_);
  // The map's transparent comparator lets the view be looked up without building a string.
  auto found = info_.find(key);
  if (found == info_.end()) return std::nullopt;
  return found->second;
}

void Bundle::setInfoValue(std::string_view key, std::string_view value) {
  std::lock_guard lock(mutex_);
  // Removing on empty means a stored text is never empty, so infoValue answers either real text or
  // no value.
  if (value.empty()) {
    if (auto found = info_.find(key); found != info_.end()) info_.erase(found);
    return;
  }
  info_.insert_or_assign(std::string(key), std::string(value));
}

void Bundle::reset() {
  std::lock_guard lock(mutex_);
  identifier_.reset();
  info_.clear();
}

}  // namespace tessaryn::platform
