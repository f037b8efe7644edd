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

/// The error domain, "com.tessaryn.error", of every error made from one of the framework's
/// error enumerations; the code alone does not say which enumeration, the message does.
inline constexpr std::string_view kTessarynErrorDomain = "com.tessaryn.error";

/// An error enumeration that makeNSError() can turn into an error: beside its type it declares
/// the free functions `errorCode(e)` (its raw value widened to a signed integer) and
/// `errorMessage(e)` (its fixed text for people).
template <typename E>
concept TessarynErrorCode = requires(const E& e) {
  { errorCode(e) } -> std::convertible_to<std::int64_t>;
  { errorMessage(e) } -> std::convertible_to<std::string_view>;
};

/// Makes the error a completion handler receives from an error code: domain
/// kTessarynErrorDomain, code errorCode(code), localized description errorMessage(code).
/// Pure; any thread.
template <TessarynErrorCode E>
tessaryn::platform::NSError makeNSError(const E& code) {
  return tessaryn::platform::NSError{std::string(kTessarynErrorDomain),
                           static_cast<std::int64_t>(errorCode(code)),
                           std::string(std::string_view(errorMessage(code)))};
}

}  // namespace tessaryn
