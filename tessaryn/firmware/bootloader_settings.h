// The case bootloader's settings that belong to the deployment, not to the code: the 4-byte
// security header the bootloader requires in front of the set-location, erase and write
// payloads. They come from "bootloader.json" in the framework's resource folder, which the host
// supplies; the firmware updater reads them. Not installed: a host writes the file, and calls
// none of this.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessaryn {

// The bootloader's four-byte security header, in wire order.
using SecurityHeader = std::array<std::uint8_t, 4>;

// The resource that holds the settings: "bootloader.json", a JSON object whose member
// "securityHeader" is a text of exactly 8 hexadecimal digits, the 4 bytes in wire order
// (for example "a1b2c3d4"). Other members are ignored.
inline constexpr std::string_view kBootloaderSettingsResource = "bootloader";
// The extension of the settings resource.
inline constexpr std::string_view kBootloaderSettingsExtension = "json";

// What the deployment tells the firmware update about the case's bootloader: its security
// header.
struct BootloaderSettings {
  SecurityHeader securityHeader{};  // the security header
};

// The settings, or why there are none (a text for the log that never shows the header).
struct BootloaderSettingsResult {
  std::optional<BootloaderSettings> settings;  // the settings, if they could be read
  std::string problem;                         // why not, for the log (never shows the header)
};

// Thread safety (both functions): any thread. Neither logs.
BootloaderSettingsResult parseBootloaderSettings(std::string_view json);
// Reads the resource anew on every call. A header read successfully is registered with the
// logger at once, so no log line shows it (see maskInLogs()).
BootloaderSettingsResult loadBootloaderSettings();

// Registers the header's bytes, as the request log lines print them, as a secret text of the
// logger. Any thread; registering twice does nothing more.
void maskInLogs(const SecurityHeader& header);

}  // namespace tessaryn
