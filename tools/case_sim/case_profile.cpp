// Reading case profiles. Each JSON object is read against a table of its keys, so a typo in a
// profile is an error instead of a silently ignored field.
#include "tools/case_sim/case_profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <charconv>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "tessaryn/platform/files.h"
#include "tools/bounded_json/bounded_json.h"
#include "tessaryn/link/byte_conversions.h"

namespace case_sim {
namespace {

using Json = nlohmann::json;
// Reads one value into the profile; gives an error text or nothing.
using FieldReader = std::function<std::optional<std::string>(const Json&)>;
using Fields = std::map<std::string, FieldReader, std::less<>>;

// Limits the length of texts in bytes, and also how many numbers a firmware version may have.
constexpr std::size_t kMaxReplyText = 255;

tessaryn::platform::NSError profileError(const std::string& description) {
  return tessaryn::platform::accessoryError(tessaryn::platform::AccessoryErrorCode::invalidDescriptor,
                                  "Case profile: " + description);
}

// The reader keeps a reference to the target, so the target must outlive it. The target is written
// only after every check has passed; a refused value leaves it as it was. The length counts bytes,
// not characters.
FieldReader text(std::string& target, std::size_t maxLength = kMaxReplyText) {
  return [&target, maxLength](const Json& value) -> std::optional<std::string> {
    if (!value.is_string()) return "must be a text";
    auto text = value.get<std::string>();
    if (text.size() > maxLength) return "is longer than " + std::to_string(maxLength) + " bytes";
    target = std::move(text);
    return std::nullopt;
  };
}

// Reads into a local text first, so the optional gets a value only when the text is accepted. A
// key left out of the profile leaves the optional alone, and a JSON null is refused because it is
// not a text.
FieldReader optionalText(std::optional<std::string>& target) {
  return [&target](const Json& value) -> std::optional<std::string> {
    std::string read;
    if (auto problem = text(read)(value)) return problem;
    target = std::move(read);
    return std::nullopt;
  };
}

FieldReader asciiText(std::string& target) {
  return [&target](const Json& value) -> std::optional<std::string> {
    if (!value.is_string()) return "must be a text";
    auto text = value.get<std::string>();
    if (text.size() > kMaxReplyText) return "is longer than 255 bytes";
    // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative and
    // pass the test below.
    for (unsigned char c : text) {
      if (c > 0x7F) return "must be ASCII";
    }
    target = std::move(text);
    return std::nullopt;
  };
}

template <class T>
FieldReader number(T& target) {
  return [&target](const Json& value) -> std::optional<std::string> {
    // The comparison is made in 64 bits before the cast, so 256 for a one-byte field is refused
    // instead of wrapping to 0. Negative numbers and numbers written with a fraction, even 5.0,
    // are not unsigned integers to the JSON library and are refused too.
    if (!value.is_number_unsigned() || value.get<std::uint64_t>() > std::numeric_limits<T>::max()) {
      return "must be a whole number from 0 to " + std::to_string(std::numeric_limits<T>::max());
    }
    target = static_cast<T>(value.get<std::uint64_t>());
    return std::nullopt;
  };
}

// Declared ahead because threeAxes builds a reader on top of it.
std::optional<std::string> readObject(const Json& object, const Fields& fields,
                                      const std::string& where);

FieldReader real(float& target) {
  return [&target](const Json& value) -> std::optional<std::string> {
    std::string problem;
    const auto reading = readingValue(value, &problem);
    if (!reading) return problem;
    target = *reading;
    return std::nullopt;
  };
}

// Reads an object with x, y and z through the same key table check as the rest of the profile. An
// axis left out keeps its value. The path is passed in full, with its final dot, so that problems
// name the axis as in "readings.direction.x".
FieldReader threeAxes(std::array<float, 3>& target, const std::string& where) {
  return [&target, where](const Json& value) {
    return readObject(value, {{"x", real(target[0])}, {"y", real(target[1])}, {"z", real(target[2])}},
                      where);
  };
}

// Stores the text, not the decoded bytes; the decoding here only proves that the text can be sent
// as a serial number.
FieldReader serial(std::string& target) {
  return [&target](const Json& value) -> std::optional<std::string> {
    if (!value.is_string()) return "must be a text";
    auto text = value.get<std::string>();
    if (!serialNumberBytes(text)) {
      return "must be a Base32 text (A-Z, 2-7) of 1 to " + std::to_string(kMaxSerialNumberBytes) +
             " whole bytes";
    }
    target = std::move(text);
    return std::nullopt;
  };
}

// Stops at the first problem and gives its text. Fields read before that point have already been
// written to their targets, so a caller must discard the target when a problem comes back. Keys
// missing from the object are no problem: their fields keep the values they had.
std::optional<std::string> readObject(const Json& object, const Fields& fields,
                                      const std::string& where) {
  if (!object.is_object()) {
    // `where` is the path of this object's keys ("battery."); the object itself has no dot.
    return (where.empty() ? std::string("the profile") : where.substr(0, where.size() - 1)) +
           " must be an object";
  }
  for (const auto& [key, value] : object.items()) {
    const auto field = fields.find(key);
    if (field == fields.end()) return where + key + ": unknown key";
    if (auto problem = field->second(value)) {
      // A nested object's problem names its path in full already ("battery.percentage ...").
      const std::string path = where + key;
      // The path is added only once as a problem climbs out of nested objects. For "battery": 5
      // the inner call gives "battery must be an object", which starts with "battery " and passes
      // unchanged; for a number in "serialNumber" the reader gives "must be a text", which becomes
      // "serialNumber must be a text".
      if (problem->starts_with(path + ".") || problem->starts_with(path + " ")) return problem;
      return path + " " + *problem;
    }
  }
  return std::nullopt;
}

// The returned reader owns its table and path, but the readers inside the table still refer to the
// profile's fields.
FieldReader object(Fields fields, std::string where) {
  return [fields = std::move(fields), where = std::move(where)](const Json& value) {
    return readObject(value, fields, where);
  };
}

}  // namespace

// The starting point of parseCaseProfile: what a profile does not mention keeps the value from
// here.
CaseProfile defaultCaseProfile() {
  return CaseProfile{};
}

// Gathers five bits per character and takes out a byte whenever eight are there. "MFRA" is 12, 5,
// 17, 0 and decodes to 61 62, which is sent as 62 61. Lower-case letters and "=" padding are not
// in the alphabet and give nothing.
std::optional<std::vector<std::uint8_t>> serialNumberBytes(std::string_view base32) {
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::vector<std::uint8_t> decoded;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : base32) {
    const auto index = kAlphabet.find(c);
    if (index == std::string_view::npos) return std::nullopt;
    buffer = (buffer << 5) | static_cast<std::uint32_t>(index);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      decoded.push_back(static_cast<std::uint8_t>(buffer >> bits));
      // Drops the bits just taken out. At most 7 bits are ever carried over, so the buffer never
      // holds more than 12.
      buffer &= (1u << bits) - 1;
    }
  }
  // The case sends the last byte of the text's value first.
  std::vector<std::uint8_t> sent(decoded.rbegin(), decoded.rend());
  // Only texts that encode whole bytes come back unchanged from the phone's decoder.
  std::string again = tessaryn::base32EncodedString(sent);
  while (!again.empty() && again.back() == '=') again.pop_back();
  // Leftover bits were dropped above: "MFRA" and "MFRB" decode to the same two bytes, so at most
  // one of them can equal the re-encoded text. The empty text would equal its own encoding and
  // needs the separate test.
  if (again != base32 || sent.empty() || sent.size() > kMaxSerialNumberBytes) return std::nullopt;
  return sent;
}

// Whole numbers are accepted as well as fractions. The range test is written as a negated "at
// most" so that a NaN, for which every comparison is false, is refused too. The problem pointer
// may be null when the caller needs no text.
std::optional<float> readingValue(const nlohmann::json& value, std::string* problem) {
  // Converting a double beyond the range of a float is undefined, and the case sends no
  // infinity: such a number is refused, not turned into one.
  if (!value.is_number() || !(std::abs(value.get<double>()) <= std::numeric_limits<float>::max())) {
    if (problem) *problem = "must be a number within the range of a single";
    return std::nullopt;
  }
  return static_cast<float>(value.get<double>());
}

// Turns "2.5.4" into the bytes 2, 5, 4. The loop ends at the part that has no dot after it, so the
// last number is handled like the others.
std::optional<std::vector<std::uint8_t>> firmwareVersionBytes(std::string_view version) {
  std::vector<std::uint8_t> bytes;
  std::size_t start = 0;
  for (;;) {
    const auto end = version.find('.', start);
    const auto part = version.substr(start, end == std::string_view::npos ? end : end - start);
    unsigned value = 0;
    const auto [rest, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    // The number must use up the whole part, which refuses "5a". The empty test refuses "2..4",
    // "2." and an empty version; signs and spaces fail in from_chars, and a number too large for
    // unsigned comes back as an error.
    if (part.empty() || error != std::errc{} || rest != part.data() + part.size() || value > 255) {
      return std::nullopt;
    }
    bytes.push_back(static_cast<std::uint8_t>(value));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (bytes.size() > kMaxReplyText) return std::nullopt;
  return bytes;
}

// Reads the document over a copy of the defaults and gives either a whole profile or an error,
// never a half-read one. The readers below refer to this local profile, so they must not be kept
// beyond this call.
tessaryn::platform::AccessoryResult<CaseProfile> parseCaseProfile(std::string_view json) {
  const auto parsed = tool_json::parse(json, {kMaxProfileSize, kMaxDocumentDepth});
  if (!parsed.value) return profileError(parsed.problem);
  const Json& document = *parsed.value;
  CaseProfile profile = defaultCaseProfile();
  auto& p = profile;
  auto& b = profile.battery;
  auto& r = profile.readings;

  // The list is built aside and moved in at the end, so a bad item leaves the default protocols in
  // place. A list in the profile replaces the defaults rather than adding to them.
  FieldReader protocols = [&p](const Json& value) -> std::optional<std::string> {
    if (!value.is_array() || value.empty()) return "must be a list of texts, not empty";
    std::vector<std::string> list;
    for (const auto& item : value) {
      if (!item.is_string()) return "must be a list of texts";
      list.push_back(item.get<std::string>());
    }
    p.protocolStrings = std::move(list);
    return std::nullopt;
  };
  // Makes a reader for either version field. It uses firmwareVersionBytes only as a check and
  // keeps the dotted text.
  const auto versionInto = [](std::string& field) -> FieldReader {
    return [&field](const Json& value) -> std::optional<std::string> {
      if (!value.is_string() || !firmwareVersionBytes(value.get<std::string>())) {
        return "must be dotted numbers from 0 to 255, like \"2.5.4\"";
      }
      field = value.get<std::string>();
      return std::nullopt;
    };
  };
  FieldReader version = versionInto(p.firmwareVersion);
  FieldReader bundledVersion = versionInto(p.bundledFirmwareVersion);
  FieldReader sensors = [&p](const Json& value) -> std::optional<std::string> {
    if (!value.is_array() || value.size() > 127) return "must be a list of at most 127 sensors";
    std::vector<SensorEntry> list;
    for (const auto& item : value) {
      SensorEntry entry;
      // The table is built anew for each item because its readers refer to this round's entry,
      // which is copied into the list only after it was read.
      if (auto problem =
              readObject(item, {{"id", number(entry.id)}, {"state", number(entry.state)}}, "")) {
        return *problem;
      }
      list.push_back(entry);
    }
    p.sensors = std::move(list);
    return std::nullopt;
  };

  // Building the table reads nothing; the fields change when readObject runs below. The path given
  // to each nested object must repeat its key and end with a dot, because readObject puts it in
  // front of key names and cuts its last character to name the object itself.
  const Fields fields{
      {"accessory", object({{"name", text(p.accessoryName)},
                            {"manufacturer", text(p.manufacturer)},
                            {"modelNumber", text(p.accessoryModelNumber)},
                            {"serialNumber", optionalText(p.accessorySerialNumber)},
                            {"hardwareRevision", text(p.hardwareRevision)},
                            {"protocolStrings", protocols}},
                           "accessory.")},
      {"serialNumber", serial(p.serialNumber)},
      {"mainBoardSerialNumber", serial(p.mainBoardSerialNumber)},
      {"firmwareVersion", version},
      {"bundledFirmwareVersion", bundledVersion},
      {"modelNumber", asciiText(p.modelNumber)},
      {"partNumbers", object({{"mainBoard", number(p.mainBoardPartNumber)},
                              {"battery", number(p.batteryPartNumber)},
                              {"endCap1", number(p.endCap1PartNumber)},
                              {"endCap2", number(p.endCap2PartNumber)},
                              {"connector", number(p.connectorPartNumber)},
                              {"sdCard", number(p.sdCardPartNumber)}},
                             "partNumbers.")},
      {"revisions", object({{"mainBoard", number(p.mainBoardRevision)},
                            {"battery", number(p.batteryRevision)},
                            {"ledBoard", number(p.ledBoardRevision)},
                            {"endCap1", number(p.endCap1Revision)},
                            {"endCap2", number(p.endCap2Revision)},
                            {"connector", number(p.connectorRevision)}},
                           "revisions.")},
      {"barcodes", object({{"battery", asciiText(p.batteryBarcode)},
                           {"sdCard", asciiText(p.sdCardBarcode)},
                           {"endCap1", asciiText(p.endCap1Barcode)},
                           {"endCap2", asciiText(p.endCap2Barcode)}},
                          "barcodes.")},
      {"battery", object({{"percentage", number(b.percentage)},
                          {"fraction", number(b.fraction)},
                          {"chargerStatus", number(b.chargerStatus)},
                          {"caseChargingStatus", number(b.caseChargingStatus)},
                          {"deviceChargingStatus", number(b.deviceChargingStatus)},
                          {"endCap1Powered", number(b.endCap1Powered)},
                          {"endCap2Powered", number(b.endCap2Powered)}},
                         "battery.")},
      {"sensors", sensors},
      {"pollingRates", object({{"accelerometer", number(p.accelerometerPollingRate)},
                               {"environment", number(p.environmentPollingRate)},
                               {"imu", number(p.imuPollingRate)}},
                              "pollingRates.")},
      {"readings", object({{"acceleration", threeAxes(r.acceleration, "readings.acceleration.")},
                           {"angularVelocity",
                            threeAxes(r.angularVelocity, "readings.angularVelocity.")},
                           {"direction", threeAxes(r.direction, "readings.direction.")},
                           {"temperature", real(r.temperature)},
                           {"humidity", real(r.humidity)},
                           {"pressure", real(r.pressure)},
                           {"invalidEvery", number(r.invalidEvery)}},
                          "readings.")},
      {"batteryNotificationInterval", number(p.batteryNotificationInterval)},
  };
  if (auto problem = readObject(document, fields, "")) return profileError(*problem);
  return profile;
}

// Gives the file's whole contents or an error that begins with the caller's name for the file. The
// size is checked twice: from the file's status before reading, and from the bytes that arrived.
tessaryn::platform::AccessoryResult<std::string> readBoundedFile(const std::filesystem::path& file,
                                                                const std::string& what) {
  const auto cannotRead = [&](const std::string& why) {
    return tessaryn::platform::accessoryError(
        tessaryn::platform::AccessoryErrorCode::invalidDescriptor,
        what + ": cannot read " + file.string() + ": " + why);
  };
  // Opened without blocking, so that a FIFO cannot hold the simulator before it is refused.
  tessaryn::platform::FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return cannotRead(std::strerror(errno));
  struct stat info {};
  // Asks about the open descriptor, not the path, so the checks below hold for the very file that
  // is read, even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &info) != 0) return cannotRead(std::strerror(errno));
  if (!S_ISREG(info.st_mode)) return cannotRead("not a regular file");
  if (static_cast<std::uintmax_t>(info.st_size) > kMaxProfileSize) {
    return cannotRead("larger than " + std::to_string(kMaxProfileSize) + " bytes");
  }
  // Read one byte past the cap, so that a file grown since fstat() is caught too.
  std::string text(kMaxProfileSize + 1, '\0');
  std::size_t used = 0;
  // One read may give fewer bytes than asked for, so reading goes on until the end of the file or
  // a full buffer. A read interrupted by a signal is tried again.
  while (used < text.size()) {
    const ssize_t count = ::read(fd.get(), text.data() + used, text.size() - used);
    if (count == 0) break;
    if (count < 0) {
      if (errno == EINTR) continue;
      return cannotRead(std::strerror(errno));
    }
    used += static_cast<std::size_t>(count);
  }
  // True only when the extra byte was filled, which means the file holds more than the cap.
  if (used > kMaxProfileSize) {
    return cannotRead("larger than " + std::to_string(kMaxProfileSize) + " bytes");
  }
  // Cuts off the zero bytes that were never read into, which would otherwise reach the parser.
  text.resize(used);
  return text;
}

// A read error is passed on as it is, since it already names the file; problems in the contents
// come from parseCaseProfile and name the key instead.
tessaryn::platform::AccessoryResult<CaseProfile> loadCaseProfile(const std::filesystem::path& file) {
  auto text = readBoundedFile(file, "Case profile");
  if (!text) return text.error();
  return parseCaseProfile(text.value());
}

}  // namespace case_sim
