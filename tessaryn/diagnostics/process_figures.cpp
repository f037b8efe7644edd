// Process figures from /proc and sysfs.
#include "tessaryn/diagnostics/process_figures.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "tessaryn/link/log_print.h"

namespace tessaryn {

namespace fs = std::filesystem;

namespace {

// Reads memory, CPU and thermal figures from the text files of /proc and sysfs, and the processor
// count from sysconf. The small helpers load a file and parse or format numbers; the public
// functions build on them, cpuUsage by summing threadUsagePercent over the threads and cpuState by
// naming the result of thermalState. File locations come in as arguments, and nothing is cached,
// so each call reads afresh. Failure shows in the result: nothing, -1, "Unknown" or a count of 1,
// depending on the function.
std::optional<std::string> readSmallFile(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Text after the number is ignored, so "45000\n" gives 45000. An empty file, a file without a
// leading number or a value too large for long long gives nothing.
std::optional<long long> readInteger(const fs::path& path) {
  const auto text = readSmallFile(path);
  if (!text) return std::nullopt;
  long long value = 0;
  const char* begin = text->data();
  while (begin < text->data() + text->size() && *begin == ' ') ++begin;
  // from_chars does not skip blanks itself, hence the loop above.
  const auto [end, ec] = std::from_chars(begin, text->data() + text->size(), value);
  if (ec != std::errc() || end == begin) return std::nullopt;
  return value;
}

// Sysfs values end in a newline; without this, "passive\n" would not compare equal to "passive".
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Zeros are cut only behind a decimal point: "1.50" becomes "1.5", while "100" with no decimals
// keeps its zeros.
std::string withDecimals(double value, int decimals) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  std::string text(buffer);
  // "12.0 MB" reads as "12 MB".
  if (text.find('.') != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  return text;
}

}  // namespace

// The views refer to string literals, so they stay valid for the whole run.
std::string_view description(ThermalState state) {
  switch (state) {
    case ThermalState::nominal:
      return "Nominal";
    case ThermalState::fair:
      return "Fair";
    case ThermalState::serious:
      return "Serious";
    case ThermalState::critical:
      return "Critical";
  }
  return "Unknown";
}

// Units step by 1024 and are chosen before rounding: 1572864 gives "1.5 MB", but 1048575 is still
// below the MB limit and gives "1024 KB".
std::string formatMemoryCount(std::int64_t bytes) {
  constexpr double kKB = 1024.0;
  const double value = static_cast<double>(bytes);
  if (std::llabs(bytes) < 1024) return std::to_string(bytes) + " bytes";
  if (std::fabs(value) < kKB * kKB) return withDecimals(value / kKB, 0) + " KB";
  if (std::fabs(value) < kKB * kKB * kKB) return withDecimals(value / (kKB * kKB), 1) + " MB";
  return withDecimals(value / (kKB * kKB * kKB), 2) + " GB";
}

// A line "VmRSS: 12288 kB" becomes 12582912 bytes and then "12 MB".
std::optional<std::string> memoryUsage(const fs::path& statusFile) {
  const auto status = readSmallFile(statusFile);
  std::optional<long long> kilobytes;
  if (status) {
    std::istringstream lines(*status);
    std::string line;
    while (std::getline(lines, line)) {
      // Searching backwards from position 0 can match only at the start of the line, which makes
      // this a prefix test.
      if (line.rfind("VmRSS:", 0) != 0) continue;
      long long value = 0;
      std::string unit;
      std::istringstream fields(line.substr(6));
      // Any unit other than kB leaves the figure empty, because the conversion below assumes 1024
      // bytes per unit.
      if (fields >> value >> unit && unit == "kB") kilobytes = value;
      break;
    }
  }
  if (!kilobytes) {
    print(PrintCategory::Error,
          "Error with memory figure: cannot read the resident size from " + statusFile.string());
    return std::nullopt;
  }
  auto text = formatMemoryCount(*kilobytes * 1024);
  print(PrintCategory::PublicRelease, "Memory used by application (in MB) : " + text);
  return text;
}

// Gives the average load since the thread started, not the current load. With 100 ticks per
// second, utime 300, stime 100, starttime 5000 and an uptime of 70 s, the thread was busy for 4 s
// of 20 s, so 20 percent.
std::optional<double> threadUsagePercent(std::string_view statLine, double uptimeSeconds,
                                         long ticksPerSecond) {
  // The command name may hold blanks and brackets: the fields start after the last ')'.
  const auto close = statLine.rfind(')');
  if (close == std::string_view::npos || ticksPerSecond <= 0) return std::nullopt;
  std::istringstream fields{std::string(statLine.substr(close + 1))};
  std::vector<std::string> values;
  std::string value;
  while (fields >> value) values.push_back(value);
  // values[0] is field 3 (state); utime is field 14, stime 15, starttime 22.
  if (values.size() < 20) return std::nullopt;
  try {
    // The index is the field number minus 3.
    const double utime = std::stod(values[11]);
    const double stime = std::stod(values[12]);
    const double start = std::stod(values[19]) / static_cast<double>(ticksPerSecond);
    const double alive = uptimeSeconds - start;
    const double busy = (utime + stime) / static_cast<double>(ticksPerSecond);
    // A thread that started after the uptime was read has no positive age; this also avoids
    // dividing by zero.
    if (alive <= 0) return 0.0;
    return busy / alive * 100.0;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Adds up the threads' averages, so two threads at 80 percent give 160. Any failure other than a
// vanished thread gives -1.
double cpuUsage(const fs::path& procRoot) {
  const auto uptimeText = readSmallFile(procRoot / "uptime");
  if (!uptimeText) return -1.0;
  double uptime = 0;
  try {
    // Takes the first number in the file and ignores the rest.
    uptime = std::stod(*uptimeText);
  } catch (const std::exception&) {
    return -1.0;
  }
  const long ticks = ::sysconf(_SC_CLK_TCK);
  std::error_code error;
  fs::directory_iterator threads(procRoot / "self" / "task", error);
  if (error) return -1.0;
  double total = 0.0;
  for (const auto& entry : threads) {
    const auto stat = readSmallFile(entry.path() / "stat");
    if (!stat) continue;  // the thread has ended
    const auto usage = threadUsagePercent(*stat, uptime, ticks);
    if (!usage) return -1.0;
    total += *usage;
  }
  return total;
}

// Compares each zone's temperature with its own trip points and returns the worst state found. At
// 47000, with a passive trip at 45000 and a critical one at 95000, the zone is serious. Without
// any zone that has a readable trip point there is no result.
std::optional<ThermalState> thermalState(const fs::path& thermalRoot) {
  std::error_code error;
  fs::directory_iterator zones(thermalRoot, error);
  if (error) return std::nullopt;
  std::optional<ThermalState> hottest;
  for (const auto& zone : zones) {
    if (zone.path().filename().string().rfind("thermal_zone", 0) != 0) continue;
    const auto temperature = readInteger(zone.path() / "temp");
    if (!temperature) continue;
    std::optional<ThermalState> verdict;
    for (int trip = 0; trip < 32; ++trip) {
      const auto prefix = "trip_point_" + std::to_string(trip) + "_";
      const auto type = readSmallFile(zone.path() / (prefix + "type"));
      const auto limit = readInteger(zone.path() / (prefix + "temp"));
      // Trip points are taken as numbered without gaps, so the first unreadable one ends the zone.
      if (!type || !limit) break;
      // One readable trip point is enough to call the zone nominal, even if its limit is skipped
      // below.
      if (!verdict) verdict = ThermalState::nominal;
      if (*temperature < *limit || *limit <= 0) continue;
      const auto kind = trimmed(*type);
      ThermalState reached = ThermalState::nominal;
      if (kind == "critical") {
        reached = ThermalState::critical;
      } else if (kind == "hot" || kind == "passive") {
        reached = ThermalState::serious;
      } else if (kind == "active") {
        reached = ThermalState::fair;
      }
      // Trip points come in no assumed order, so the worst one reached is kept; this needs
      // ThermalState's values to rise with severity.
      verdict = std::max(*verdict, reached);
    }
    if (verdict) hottest = hottest ? std::max(*hottest, *verdict) : *verdict;
  }
  return hottest;
}

std::string cpuState(const fs::path& thermalRoot) {
  const auto state = thermalState(thermalRoot);
  return state ? std::string(description(*state)) : "Unknown";
}

// sysconf returns -1 on failure, so the result is kept at 1 or more.
int activeProcessorCount() {
  const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? static_cast<int>(count) : 1;
}

}  // namespace tessaryn
