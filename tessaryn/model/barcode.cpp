// The barcode model and the keyboard tables.
#include "tessaryn/model/barcode.h"

#include <map>
#include <utility>

namespace tessaryn {
namespace {

// Turns scanned text into keyboard-code payloads, and holds the checksum trimming of the barcode
// model. Two character tables, one for plain keys and one for shifted keys, are built on first use
// and then only read. keyboardCodePayloads looks each character up in the plain table and then in
// the shifted one, marks shifted codes with a high bit, pads the list and cuts it into equal
// blocks.
std::map<char, int> unshifted() {
  std::map<char, int> table;
  for (char c = 'a'; c <= 'z'; ++c) table[c] = 4 + (c - 'a');
  for (char c = '1'; c <= '9'; ++c) table[c] = 30 + (c - '1');
  // Zero follows nine in the code order ('9' is 38, '0' is 39), so the loop from '1' cannot cover
  // it.
  table['0'] = 39;
  table['-'] = 45;
  table['='] = 46;
  table['['] = 47;
  table[']'] = 48;
  table['\\'] = 49;
  table[';'] = 51;
  table['\''] = 52;
  table[','] = 54;
  table['.'] = 55;
  table['/'] = 56;
  return table;
}

std::map<char, int> shifted() {
  std::map<char, int> table;
  for (char c = 'A'; c <= 'Z'; ++c) table[c] = 4 + (c - 'A');
  // The order of this string matters: each symbol's position is added to 30, giving the code of
  // the digit key it shares. '!' gets 30 like '1', and ')' at position 9 gets 39 like '0'.
  const std::string symbols = "!@#$%^&*()";
  for (std::size_t i = 0; i < symbols.size(); ++i) table[symbols[i]] = 30 + static_cast<int>(i);
  table['_'] = 45;
  table['+'] = 46;
  table['{'] = 47;
  table['}'] = 48;
  table['|'] = 49;
  table['~'] = 50;
  table[':'] = 51;
  table['"'] = 52;
  table['<'] = 54;
  table['>'] = 55;
  table['?'] = 56;
  return table;
}

std::optional<int> lookUp(const std::map<char, int>& table, char character) {
  const auto it = table.find(character);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

}  // namespace

Barcode::Barcode(std::string barcode, std::int64_t expectedStringLength,
                 std::int64_t receivedStringLength, tessaryn::platform::Date timeStamp,
                 ECBarCodeType barcodeType, ScanMode scanMode)
    : barcode_(std::move(barcode)),
      expectedStringLength_(expectedStringLength),
      receivedStringLength_(receivedStringLength),
      timeStamp_(timeStamp),
      barcodeType_(barcodeType),
      scanMode_(scanMode) {}

void Barcode::removeChecksumValue() {
  // The size is unsigned, so subtracting 2 from a length of 0 or 1 would wrap to a huge value;
  // those texts are emptied instead. "ABC12" becomes "ABC".
  barcode_.resize(barcode_.size() < 2 ? 0 : barcode_.size() - 2);
}

std::optional<int> MSB0::getDecimal(char character) {
  // Space is answered here because the table has no entry for it.
  if (character == ' ') return 44;
  // Never destroyed: the case link's threads type scans while the process exits.
  static const auto* table = new std::map<char, int>(unshifted());
  return lookUp(*table, character);
}

std::optional<int> MSB1::getDecimal(char character) {
  // Built once even if two threads make the first call together, and left allocated for the same
  // reason as the unshifted table.
  static const auto* table = new std::map<char, int>(shifted());
  return lookUp(*table, character);
}

std::vector<std::vector<std::uint8_t>> keyboardCodePayloads(const std::string& text) {
  std::vector<std::uint8_t> codes;
  for (char character : text) {
    if (const auto code = MSB0::getDecimal(character)) {
      codes.push_back(static_cast<std::uint8_t>(*code));
    } else if (const auto shiftedCode = MSB1::getDecimal(character)) {
      // The table codes stay below 0x80, so bit 7 is free to mark shift: 'a' is sent as 0x04 and
      // 'A' as 0x84.
      codes.push_back(static_cast<std::uint8_t>(*shiftedCode | 0x80));
    }
  }
  // Rounds up to a full block: 30 codes become 30 + 25 - 5 = 50. The check keeps an exact
  // multiple, or an empty list, from gaining a block of zeros.
  if (codes.size() % kKeyboardCodesPerRequest != 0) {
    codes.resize(codes.size() + kKeyboardCodesPerRequest - codes.size() % kKeyboardCodesPerRequest,
                 0x00);
  }
  std::vector<std::vector<std::uint8_t>> payloads;
  for (std::size_t i = 0; i < codes.size(); i += kKeyboardCodesPerRequest) {
    // Braces create one byte holding 25; parentheses would create 25 zero bytes.
    std::vector<std::uint8_t> payload{static_cast<std::uint8_t>(kKeyboardCodesPerRequest)};
    // The padding above guarantees that a full block remains here, so the end iterator cannot pass
    // the end of codes.
    payload.insert(payload.end(), codes.begin() + static_cast<long>(i),
                   codes.begin() + static_cast<long>(i + kKeyboardCodesPerRequest));
    payloads.push_back(std::move(payload));
  }
  return payloads;
}

}  // namespace tessaryn
