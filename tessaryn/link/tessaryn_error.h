/// @file
/// The shape every error enumeration of the framework takes, and the one way such a code becomes
/// the platform error that completion handlers receive. A code alone does not tell which
/// enumeration it came from (they all share one domain); the message does.
///
/// Thread safety: pure functions; any thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

#include "tessaryn/platform/error.h"

namespace tessaryn {

/// The domain of the framework's own errors.
inline constexpr std::string_view kTessarynErrorDomain = "com.tessaryn.error";

/// An error enumeration adopts this by declaring, beside its type, the free functions
/// `errorCode(e)` (its raw value widened to a signed integer) and `errorMessage(e)` (its fixed
/// text for people).
template <typename E>
concept TessarynErrorCode = requires(const E& e) {
  { errorCode(e) } -> std::convertible_to<std::int64_t>;
  { errorMessage(e) } -> std::convertible_to<std::string_view>;
};

/// The error of the framework's domain whose code is the enumeration's code and whose
/// localized description is its message.
template <TessarynErrorCode E>
tessaryn::platform::NSError makeNSError(const E& code) {
  return tessaryn::platform::NSError{std::string(kTessarynErrorDomain),
                           static_cast<std::int64_t>(errorCode(code)),
                           std::string(std::string_view(errorMessage(code)))};
}

}  // namespace tessaryn
