// The process figures of the version-information alert, read from the kernel: the resident
// memory (/proc/self/status), the processor use of the process's threads (/proc/self/task),
// the thermal state from the thermal zones in sysfs where the machine has them, and the count
// of active processors. Each reader takes its root folder so that tests can hand it a fixture.
//
// Thread safety: pure functions over the file system; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessaryn {

enum class ThermalState { nominal = 0, fair = 1, serious = 2, critical = 3 };

// "Nominal", "Fair", "Serious", "Critical".
std::string_view description(ThermalState state);

// A byte count as a memory figure, in units of 1024: "512 bytes", "300 KB", "12.3 MB",
// "1.25 GB".
std::string formatMemoryCount(std::int64_t bytes);

// The resident memory of the process from a status file ("VmRSS:"), formatted; a PublicRelease
// line "Memory used by application (in MB) : <text>" on success, an Error line on failure (no
// value then).
std::optional<std::string> memoryUsage(
    const std::filesystem::path& statusFile = "/proc/self/status");

// The processor use of one thread from its stat line, in percent of one processor: its user
// and system time over the time since it started. No value for a line that does not parse.
std::optional<double> threadUsagePercent(std::string_view statLine, double uptimeSeconds,
                                         long ticksPerSecond);

// The summed use of the process's threads in percent (a thread that keeps one processor busy
// adds 100, so several busy threads exceed 100), from <procRoot>/self/task/*/stat and
// <procRoot>/uptime; -1.0 when they cannot be read. A thread that ends while it is read is
// left out.
double cpuUsage(const std::filesystem::path& procRoot = "/proc");

// The hottest verdict of the thermal zones under `thermalRoot`: critical at or above a
// "critical" trip point, serious at or above a "hot" or "passive" one, fair at or above an
// "active" one (cooling has started), nominal otherwise. No value without a readable zone that
// has trip points.
std::optional<ThermalState> thermalState(
    const std::filesystem::path& thermalRoot = "/sys/class/thermal");

// The thermal state's description, or "Unknown" when the machine does not report one.
std::string cpuState(const std::filesystem::path& thermalRoot = "/sys/class/thermal");

// The processors currently online.
int activeProcessorCount();

}  // namespace tessaryn
