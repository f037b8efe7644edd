// Reading "bootloader.json" from the resource folder. The file is small and read whole; a
// file that is not what is expected is refused rather than half used, since a wrong header
// makes the bootloader refuse every write.
#include "tessaryn/firmware/bootloader_settings.h"

#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "tessaryn/platform/resources.h"
#include "tessaryn/link/byte_conversions.h"
#include "tessaryn/link/log_print.h"

namespace tessaryn {
namespace {

// Far more than the settings need; a larger file is not ours.
constexpr std::uintmax_t kLargestSettingsFile = 64 * 1024;
constexpr std::string_view kSecurityHeaderKey = "securityHeader";

BootloaderSettingsResult refuse(std::string problem) {
  return {std::nullopt, std::move(problem)};
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
  return -1;
}

}  // namespace

BootloaderSettingsResult parseBootloaderSettings(std::string_view json) {
  const auto document = nlohmann::json::parse(json, nullptr, false);
  if (document.is_discarded() || !document.is_object()) {
    return refuse("the bootloader settings are not a JSON object.");
  }
  const auto header = document.find(kSecurityHeaderKey);
  if (header == document.end()) {
    return refuse("the bootloader settings have no \"securityHeader\".");
  }
  if (!header->is_string() || header->get_ref<const std::string&>().size() != 8) {
    return refuse("\"securityHeader\" must be a text of 8 hexadecimal digits.");
  }
  const auto& digits = header->get_ref<const std::string&>();
  BootloaderSettings settings;
  for (std::size_t i = 0; i < settings.securityHeader.size(); ++i) {
    const int high = hexDigit(digits[2 * i]);
    const int low = hexDigit(digits[2 * i + 1]);
    if (high < 0 || low < 0) {
      return refuse("\"securityHeader\" must be a text of 8 hexadecimal digits.");
    }
    settings.securityHeader[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return {settings, {}};
}

BootloaderSettingsResult loadBootloaderSettings() {
  const auto path =
      tessaryn::platform::pathForResource(kBootloaderSettingsResource, kBootloaderSettingsExtension);
  if (!path) return refuse("the resource folder holds no bootloader.json.");
  std::error_code error;
  const auto size = std::filesystem::file_size(*path, error);
  if (error || !std::filesystem::is_regular_file(*path, error)) {
    return refuse("bootloader.json is not a readable file.");
  }
  if (size > kLargestSettingsFile) return refuse("bootloader.json is too large.");
  std::ifstream file(*path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  if (!file) return refuse("bootloader.json cannot be read.");
  auto result = parseBootloaderSettings(text.str());
  if (result.settings) maskInLogs(result.settings->securityHeader);
  return result;
}

void maskInLogs(const SecurityHeader& header) {
  // hexString() gives "[a1, b2, c3, d4]"; frames print the same bytes without the brackets.
  const std::string printed = hexString(header);
  registerSecretText("firmware security header",
                     std::string_view(printed).substr(1, printed.size() - 2));
}

}  // namespace tessaryn
