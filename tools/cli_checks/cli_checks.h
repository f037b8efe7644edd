// Value checks for the tools' command lines that say what they accept ("--seconds: must be a
// number greater than 0"), in place of CLI11's ranges, which print the largest double in full
// when a side is open.
#pragma once

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "tools/cli_checks/command_line.h"

namespace tool_cli {

namespace detail {

// The whole text as a finite number; false for anything else ("1e3x", "nan", "").
inline bool readNumber(const std::string& text, double& value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  return errno == 0 && end == text.c_str() + text.size() && std::isfinite(value);
}

}  // namespace detail

namespace detail {

// " and at most N" for a bound, nothing without one.
inline std::string atMost(std::optional<double> most) {
  if (!most) return {};
  char text[32];
  std::snprintf(text, sizeof text, "%.15g", *most);
  return std::string(", at most ") + text;
}

}  // namespace detail

// `most`: the largest value taken, where a larger one means nothing to the program and would
// overflow what it turns the value into (seconds into milliseconds).
inline Validator numberAbove0(std::optional<double> most = std::nullopt) {
  const std::string accepted = "must be a number greater than 0" + detail::atMost(most);
  return Validator(
      [most, accepted](std::string& text) -> std::string {
        double value = 0;
        return detail::readNumber(text, value) && value > 0 && (!most || value <= *most)
                   ? std::string()
                   : accepted;
      },
      "> 0");
}

inline Validator numberFrom0(std::optional<double> most = std::nullopt) {
  const std::string accepted = "must be a number of 0 or more" + detail::atMost(most);
  return Validator(
      [most, accepted](std::string& text) -> std::string {
        double value = 0;
        return detail::readNumber(text, value) && value >= 0 && (!most || value <= *most)
                   ? std::string()
                   : accepted;
      },
      ">= 0");
}

inline Validator wholeNumber(long first, long last) {
  const std::string accepted =
      "must be a whole number from " + std::to_string(first) + " to " + std::to_string(last);
  return Validator(
      [first, last, accepted](std::string& text) -> std::string {
        // Decimal digits alone, a sign at most before them, handed on without leading zeros:
        // the integer conversion behind the check reads "010" as octal and refuses "0x1p3".
        const std::size_t start = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
        double value = 0;
        const bool whole = text.size() > start &&
                           text.find_first_not_of("0123456789", start) == std::string::npos &&
                           detail::readNumber(text, value);
        if (!whole || value < double(first) || value > double(last)) return accepted;
        text = std::to_string(static_cast<long>(value));
        return {};
      },
      std::to_string(first) + " to " + std::to_string(last));
}

// A file that exists; whatever else stands at the path is named, so that a device or a pipe
// given by mistake is not taken for a file that is missing.
inline Validator existingFile() {
  return Validator(
      [](std::string& path) -> std::string {
        namespace fs = std::filesystem;
        std::error_code error;
        const auto status = fs::status(path, error);
        switch (status.type()) {
          case fs::file_type::regular:
            return {};
          case fs::file_type::directory:
            return "is a folder, not a file: " + path;
          case fs::file_type::character:
            return "is a character device, not a file: " + path;
          case fs::file_type::block:
            return "is a block device, not a file: " + path;
          case fs::file_type::fifo:
            return "is a named pipe, not a file: " + path;
          case fs::file_type::socket:
            return "is a socket, not a file: " + path;
          case fs::file_type::not_found:
            return "no file at " + path;
          default:
            break;
        }
        return "cannot be read: " + path + (error ? " (" + error.message() + ")" : std::string());
      },
      "FILE");
}

// One of `names`, each value of a list on its own.
inline Validator isMember(std::vector<std::string> names) {
  std::string listed;
  std::string alternatives;
  for (std::size_t i = 0; i < names.size(); ++i) {
    listed += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
    alternatives += (i == 0 ? "" : "|") + names[i];
  }
  return Validator(
      [names, accepted = "must be " + listed](std::string& text) -> std::string {
        return std::find(names.begin(), names.end(), text) != names.end() ? std::string() : accepted;
      },
      alternatives);
}

// An IPv4 or IPv6 address as digits ("127.0.0.1", "::1"), or "localhost"; no other name is
// looked up.
inline Validator ipAddress() {
  return Validator(
      [](std::string& text) -> std::string {
        unsigned char address[16];
        if (text == "localhost" || inet_pton(AF_INET, text.c_str(), address) == 1 ||
            inet_pton(AF_INET6, text.c_str(), address) == 1) {
          return {};
        }
        return "must be an IPv4 or IPv6 address (e.g. 127.0.0.1 or ::1) or localhost";
      },
      "ADDRESS");
}

// Parses the command line the way every tool does: --help and --version print and end the
// program with 0, a line it cannot take says why and ends it with 2. `check` runs after the
// parse and may throw a ParseError of its own (an option required only where CLI11 would
// report it before an unknown flag). Gives the exit status when the program ends here.
inline std::optional<int> parse(App& app, int argc, char** argv,
                                const std::function<void()>& check = {}) {
  try {
    app.parse(argc, argv);
    if (check) check();
  } catch (const ParseError& error) {
    return app.exit(error) == 0 ? 0 : 2;
  }
  return std::nullopt;
}

// The screen demos' --port.
inline Option* addDisplayPort(App& app, int& port) {
  return app.add_option("--port", port, "the port the display listens on (0: a free one)")
      ->check(wholeNumber(0, 65535))
      ->capture_default_str();
}

}  // namespace tool_cli
