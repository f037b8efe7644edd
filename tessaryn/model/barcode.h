/// @file
/// One scanned barcode as hosts receive it, the scan mode it was read in, and the keyboard
/// codes a scan is typed with in HID mode.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tessaryn/platform/date.h"
#include "tessaryn/link/end_cap_enums.h"
#include "tessaryn/link/raw_enumeration.h"
#include "tessaryn/platform/export.h"

namespace tessaryn {

/// What happens with a finished scan.
enum class ScanMode : std::uint8_t {
  /// Every finished scan is also typed through the case, and an action-button press starts a
  /// scan session.
  hid = 0,
  /// Scans go to the app only.
  standard = 1,
};

/// The cases of ScanMode in declaration order, with their names.
template <>
struct EnumCases<ScanMode> {
  /// Every case, in declaration order.
  static constexpr std::array all = {
      TESSARYN_ENUM_CASE(ScanMode, hid),
      TESSARYN_ENUM_CASE(ScanMode, standard),
  };
};

/// A stored raw value as a mode: anything but 0 and 1 reads as hid.
constexpr ScanMode scanMode(std::uint8_t mode) {
  return fromRawValue<ScanMode>(mode).value_or(ScanMode::hid);
}

/// Thread safety: a value; distinct objects on any thread.
class TESSARYN_EXPORT Barcode {
 public:
  /// A scan with these values.
  Barcode(std::string barcode, std::int64_t expectedStringLength, std::int64_t receivedStringLength,
          tessaryn::platform::Date timeStamp = tessaryn::platform::now(),
          ECBarCodeType barcodeType = ECBarCodeType::unknown, ScanMode scanMode = ScanMode::hid);

  /// The scanned text.
  const std::string& barcode() const { return barcode_; }
  /// Replaces the scanned text.
  void setBarcode(std::string value) { barcode_ = std::move(value); }
  /// The symbology the decoder reported.
  ECBarCodeType barcodeType() const { return barcodeType_; }
  /// The scan mode the scan was made in.
  ScanMode scanMode() const { return scanMode_; }
  /// When the scan was made (phone clock).
  tessaryn::platform::Date timeStamp() const { return timeStamp_; }
  /// While a barcode is assembled: the decoder's length byte of its first packet, and the
  /// notification bytes received so far.
  std::int64_t expectedStringLength() const { return expectedStringLength_; }
  /// Sets the expected length.
  void setExpectedStringLength(std::int64_t value) { expectedStringLength_ = value; }
  /// The bytes received so far.
  std::int64_t receivedStringLength() const { return receivedStringLength_; }
  /// Sets the bytes received so far.
  void setReceivedStringLength(std::int64_t value) { receivedStringLength_ = value; }

  /// Appends a packet's text.
  void append(const std::string& scannedString) { barcode_ += scannedString; }
  /// Drops the last two characters (a text shorter than that becomes empty).
  void removeChecksumValue();

  /// Equal when every field is.
  bool operator==(const Barcode&) const = default;

 private:
  std::string barcode_;
  std::int64_t expectedStringLength_;
  std::int64_t receivedStringLength_;
  tessaryn::platform::Date timeStamp_;
  ECBarCodeType barcodeType_;
  ScanMode scanMode_;
};

/// The USB HID usage codes of the unshifted characters (MSB0) and the shifted ones (MSB1).
struct TESSARYN_EXPORT MSB0 {
  /// The unshifted character's usage code; none for any other character.
  static std::optional<int> getDecimal(char character);
};
/// The USB HID usage codes of the shifted characters.
struct TESSARYN_EXPORT MSB1 {
  /// The shifted character's usage code; none for any other character.
  static std::optional<int> getDecimal(char character);
};

/// How many key codes one keyboard-code request carries.
inline constexpr std::size_t kKeyboardCodesPerRequest = 25;

/// The payloads of the keyboard-code requests that type `text`: each is the count (25), then
/// 25 codes, the last padded with zeros; shifted characters carry bit 7, characters without a
/// code are skipped. None for a text without any code.
TESSARYN_EXPORT std::vector<std::vector<std::uint8_t>> keyboardCodePayloads(
    const std::string& text);

}  // namespace tessaryn
