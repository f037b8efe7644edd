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

/// Where a finished barcode scan goes: typed into the phone as keystrokes through the case as
/// well as to the app (hid), or to the app only (standard).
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

/// The scan mode a stored raw value names; anything but 0 and 1 reads as hid. Pure; any thread.
constexpr ScanMode scanMode(std::uint8_t mode) {
  return fromRawValue<ScanMode>(mode).value_or(ScanMode::hid);
}

/// One barcode read by the end cap's scanner: its text, symbology, scan mode and time.
///
/// BarcodeScanReport hands each finished one to its observers and reads stored ones back; while
/// a scan's packets arrive, the framework assembles it here. Thread safety: a value; distinct
/// objects on any thread, one object not changed by two threads at once.
class TESSARYN_EXPORT Barcode {
 public:
  /// A scan with these values; the time defaults to now on the phone's clock.
  Barcode(std::string barcode, std::int64_t expectedStringLength, std::int64_t receivedStringLength,
          tessaryn::platform::Date timeStamp = tessaryn::platform::now(),
          ECBarCodeType barcodeType = ECBarCodeType::unknown, ScanMode scanMode = ScanMode::hid);

  /// The scanned text, without the decoder's checksum characters.
  const std::string& barcode() const { return barcode_; }
  /// Replaces the scanned text.
  void setBarcode(std::string value) { barcode_ = std::move(value); }
  /// The kind of barcode (symbology) the decoder reported.
  ECBarCodeType barcodeType() const { return barcodeType_; }
  /// The scan mode in force when the scan was made.
  ScanMode scanMode() const { return scanMode_; }
  /// When the scan was made (phone clock).
  tessaryn::platform::Date timeStamp() const { return timeStamp_; }
  /// The length the decoder announced for the scan: the length byte of its first packet. Used
  /// while a barcode is assembled from its packets.
  std::int64_t expectedStringLength() const { return expectedStringLength_; }
  /// Sets the announced length.
  void setExpectedStringLength(std::int64_t value) { expectedStringLength_ = value; }
  /// The notification bytes received so far for the scan, while it is assembled.
  std::int64_t receivedStringLength() const { return receivedStringLength_; }
  /// Sets the bytes received so far.
  void setReceivedStringLength(std::int64_t value) { receivedStringLength_ = value; }

  /// Appends the text of the scan's next packet.
  void append(const std::string& scannedString) { barcode_ += scannedString; }
  /// Drops the last two characters: the checksum a continuation packet's text ends in (a text
  /// shorter than that becomes empty).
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

/// The keyboard table of characters typed without shift: their USB HID usage codes, with which
/// the case types a scan in hid mode (MSB1 holds the shifted ones).
struct TESSARYN_EXPORT MSB0 {
  /// The usage code of `character` typed without shift ('a' 4, '1' 30, ' ' 44, ...); none for
  /// any other character. Pure; any thread.
  static std::optional<int> getDecimal(char character);
};
/// The keyboard table of characters typed with shift: their USB HID usage codes, with which
/// the case types a scan in hid mode.
struct TESSARYN_EXPORT MSB1 {
  /// The usage code of `character` typed with shift ('A' 4, '!' 30, ...); none for any other
  /// character. Pure; any thread.
  static std::optional<int> getDecimal(char character);
};

/// How many key codes one keyboard-code request carries: 25.
inline constexpr std::size_t kKeyboardCodesPerRequest = 25;

/// The payloads of the keyboard-code requests that make the case type `text` on the phone: each
/// is the count (25), then 25 codes, the last padded with zeros; shifted characters carry bit 7,
/// characters without a code are skipped. None for a text without any code. Pure; any thread.
TESSARYN_EXPORT std::vector<std::vector<std::uint8_t>> keyboardCodePayloads(
    const std::string& text);

}  // namespace tessaryn
