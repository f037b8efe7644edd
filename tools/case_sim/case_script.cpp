/*
 * Turns JSON text into a CaseScript whose faults and timed actions are ready to use, or into an
 * error naming the first bad entry and field. parseCaseScript checks the document's outline, then
 * wraps each list element in an Entry, whose readers convert fields and remember the first problem
 * instead of stopping. After a problem a reader hands back a placeholder, so problem() has to be
 * checked before an entry's result is stored. Actions become closures that own copies of their
 * values and can run after the JSON is gone. No simulator is touched until such a closure or
 * applyFaults is called.
 */
#include "tools/case_sim/case_script.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>

#include "tessaryn/link/byte_conversions.h"
#include "tessaryn/link/raw_enumeration.h"
#include "tools/bounded_json/bounded_json.h"
#include "tools/case_sim/case_profile.h"

namespace case_sim {
namespace {

using nlohmann::json;
using tessaryn::platform::AccessoryResult;
using tessaryn::platform::NSError;

NSError scriptError(const std::string& description) {
  return tessaryn::platform::accessoryError(
      tessaryn::platform::AccessoryErrorCode::invalidDescriptor, "Case script: " + description);
}

// A whole number given as a JSON number or as hexadecimal text ("0x0301").
std::optional<std::uint64_t> wholeNumber(const json& value) {
  // The parser stores a non-negative integer as unsigned; the next test accepts one that is held
  // as signed. A negative number or a fraction such as 2.0 passes neither and, not being text,
  // gives no value.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  if (!value.is_string()) return std::nullopt;
  const auto text = value.get<std::string>();
  // Three characters are the prefix and one digit; 18 are the prefix and 16 digits, which fill
  // exactly 64 bits, so the loop below cannot overflow.
  if (text.size() < 3 || text.size() > 18 || (text.rfind("0x", 0) != 0 && text.rfind("0X", 0) != 0)) {
    return std::nullopt;
  }
  std::uint64_t result = 0;
  for (std::size_t i = 2; i < text.size(); ++i) {
    const char c = text[i];
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return std::nullopt;
    // For "0x0301" the result goes 0, 3, 48, 769.
    result = result * 16 + static_cast<std::uint64_t>(digit);
  }
  return result;
}

// Reads one entry's fields, remembering the first problem with the entry's name in it.
class Entry {
 public:
  // The object is held by reference, so the JSON document must outlive the Entry. The name, such
  // as "actions[2]", becomes the start of the error text.
  Entry(const json& object, std::string name) : object_(object), name_(std::move(name)) {}

  const std::optional<std::string>& problem() const { return problem_; }
  bool has(const char* key) const { return object_.contains(key); }
  // at() throws when the key is absent, so callers test has() first.
  const json& field(const char* key) const { return object_.at(key); }

  // number() bounds the value to 16 bits, so the cast loses nothing, and fromRawValue then refuses
  // numbers that match no opcode. Either failure records a problem and returns a default OPCode
  // that stands for nothing.
  tessaryn::OPCode opCode(const char* key) {
    const auto raw = number(key, 0xFFFF);
    if (!raw) return {};
    const auto code = tessaryn::fromRawValue<tessaryn::OPCode>(static_cast<std::uint16_t>(*raw));
    if (!code) fail(key, "is not an opcode of the case");
    return code.value_or(tessaryn::OPCode{});
  }
  // The fallback serves a missing key only. A key that is present but wrong records a problem and
  // gives no value even when there is a fallback, so a caller's value_or() then supplies a mere
  // placeholder.
  std::optional<std::uint64_t> number(const char* key, std::uint64_t max,
                                      std::optional<std::uint64_t> fallback = std::nullopt) {
    if (!object_.contains(key)) {
      if (!fallback) fail(key, "is missing");
      return fallback;
    }
    const auto value = wholeNumber(object_.at(key));
    if (!value || *value > max) {
      fail(key, "must be a whole number from 0 to " + std::to_string(max));
      return std::nullopt;
    }
    return value;
  }
  double seconds(const char* key, std::optional<double> fallback = std::nullopt) {
    if (!object_.contains(key)) {
      if (!fallback) fail(key, "is missing");
      return fallback.value_or(0);
    }
    const auto& value = object_.at(key);
    // The type test has to come first, because get<double>() throws on a value that is not a
    // number. Whole numbers and fractions both pass; hexadecimal text does not.
    if (!value.is_number() || !std::isfinite(value.get<double>()) || value.get<double>() < 0 ||
        value.get<double>() > 86400) {
      fail(key, "must be a number of seconds from 0 to 86400");
      return 0;
    }
    return value.get<double>();
  }
  std::string text(const char* key) {
    if (!object_.contains(key) || !object_.at(key).is_string()) {
      fail(key, "must be text");
      return {};
    }
    return object_.at(key).get<std::string>();
  }
  bool flag(const char* key) {
    if (!object_.contains(key) || !object_.at(key).is_boolean()) {
      fail(key, "must be true or false");
      return false;
    }
    return object_.at(key).get<bool>();
  }
  // Takes digits without a prefix: "0102" gives the bytes 1 and 2. `required` concerns a missing
  // key; a key holding empty text gives no bytes and records no problem.
  Bytes bytes(const char* key, bool required) {
    if (!object_.contains(key)) {
      if (required) fail(key, "is missing");
      return {};
    }
    const auto& value = object_.at(key);
    // The limit counts characters, two to a byte, and an odd length would leave half a byte over.
    if (!value.is_string() || value.get<std::string>().size() % 2 != 0 ||
        value.get<std::string>().size() > 2 * 1024) {
      fail(key, "must be hexadecimal text of at most 1024 bytes");
      return {};
    }
    const auto text = value.get<std::string>();
    Bytes result;
    for (std::size_t i = 0; i < text.size(); i += 2) {
      // With the prefix added, wholeNumber does the digit checks. Two digits give at most 255, so
      // the cast below is exact.
      const auto byte = wholeNumber(json("0x" + text.substr(i, 2)));
      if (!byte) {
        fail(key, "must be hexadecimal text of at most 1024 bytes");
        return {};
      }
      result.push_back(static_cast<std::uint8_t>(*byte));
    }
    return result;
  }
  // Byte counts of a reply's pieces (the rest of the reply goes last).
  std::vector<std::size_t> pieces(const char* key) {
    // An empty result doubles as the failure mark: a missing key, a wrong type, a bad list length
    // or a single bad count all leave it empty, and the one test at the end reports them.
    std::vector<std::size_t> result;
    const bool listed = object_.contains(key) && object_.at(key).is_array() &&
                        !object_.at(key).empty() && object_.at(key).size() <= 16;
    if (listed) {
      for (const auto& piece : object_.at(key)) {
        const auto count = wholeNumber(piece);
        if (!count || *count == 0 || *count > 255) {
          result.clear();
          break;
        }
        result.push_back(static_cast<std::size_t>(*count));
      }
    }
    if (result.empty()) fail(key, "must list 1 to 16 byte counts from 1 to 255");
    return result;
  }
  // The first problem wins, since later ones may merely follow from the placeholder it left
  // behind.
  void fail(const std::string& key, const std::string& why) {
    if (!problem_) problem_ = name_ + "." + key + " " + why;
  }

 private:
  const json& object_;
  std::string name_;
  std::optional<std::string> problem_;
};

// Gives no value only after recording a problem, which is what lets the caller dereference the
// result once problem() is empty.
std::optional<ReplyFault> readFault(Entry& entry) {
  const auto kind = entry.text("fault");
  // Read before the kind is looked at, so a bad "times" is an error for every kind, even for
  // "disconnect", which does not use it. Left out, it is 1.
  const auto times = static_cast<int>(entry.number("times", 1000000, 1).value_or(1));
  if (kind == "drop") return ReplyFault::dropped(times);
  if (kind == "delay") return ReplyFault::delayed(entry.seconds("seconds"), times);
  if (kind == "status") {
    const auto raw = entry.number("status", 0xFF);
    return ReplyFault::withStatus(static_cast<tessaryn::ErrorCode>(raw.value_or(0)), times);
  }
  if (kind == "split") return ReplyFault::split(entry.pieces("pieces"), times);
  if (kind == "disconnect") return ReplyFault::disconnecting();
  entry.fail("fault", "must be one of drop, delay, status, split, disconnect");
  return std::nullopt;
}

// One reading ("reading": {...}) sent once, or a series ("series": [{...}, ...]) played
// "every" seconds, from the start again when "repeat" is true.
std::function<void(CaseSimulator&)> readEnvironment(Entry& entry, std::string& description) {
  std::string problem;
  // When both forms are present, "reading" wins, and "series", "every" and "repeat" are not looked
  // at.
  if (entry.has("reading")) {
    const auto reading = environmentReadingFromJson(entry.field("reading"), &problem);
    if (!reading) {
      entry.fail("reading", problem);
      return {};
    }
    return [reading = *reading](CaseSimulator& simulator) { simulator.sendEnvironment(reading); };
  }
  if (!entry.has("series") || !entry.field("series").is_array() ||
      entry.field("series").empty() || entry.field("series").size() > 10000) {
    entry.fail("series", "must list 1 to 10000 readings (or give one \"reading\")");
    return {};
  }
  std::vector<EnvironmentReading> series;
  for (std::size_t i = 0; i < entry.field("series").size(); ++i) {
    const auto reading = environmentReadingFromJson(entry.field("series")[i], &problem);
    if (!reading) {
      // The index goes into the key, so the error reads like "actions[0].series[2]" followed by
      // the reason.
      entry.fail("series[" + std::to_string(i) + "]", problem);
      return {};
    }
    series.push_back(*reading);
  }
  const double every = entry.seconds("every");
  // flag() treats a missing key as a problem, so has() is asked first; without the key the series
  // does not repeat.
  const bool repeat = entry.has("repeat") && entry.flag("repeat");
  description += " series of " + std::to_string(series.size());
  return [series, every, repeat](CaseSimulator& simulator) {
    simulator.playEnvironment(series, every, repeat);
  };
}

// Sets the description to the action's name and lets the branches append details, for example
// "actionButton 1". After a problem the returned function may hold placeholders, so the caller
// must discard it.
std::function<void(CaseSimulator&)> readAction(Entry& entry, std::string& description) {
  const auto what = entry.text("do");
  description = what;
  if (what == "notify") {
    const auto opCode = entry.opCode("opCode");
    const auto payload = entry.bytes("payload", false);
    const auto status = static_cast<tessaryn::ErrorCode>(entry.number("status", 0xFF, 0).value_or(0));
    description += " " + std::string(tessaryn::caseName(opCode));
    // Captures by value, because the locals and the JSON are gone by the time the action runs.
    return [=](CaseSimulator& simulator) { simulator.sendNotification(opCode, payload, status); };
  }
  if (what == "battery") {
    return [](CaseSimulator& simulator) { simulator.sendBatteryNotification(); };
  }
  if (what == "actionButton" || what == "eaButton") {
    const bool action = what == "actionButton";
    // The bound of 7 covers both kinds; the two tests below narrow it to the numbers each one has.
    // If number() failed, 0 stands in, and a second complaint about it is ignored because the
    // first problem is kept.
    const auto which = static_cast<int>(entry.number(action ? "button" : "line", 7).value_or(0));
    if (action && which > 1) entry.fail("button", "must be 0 or 1");
    if (!action && which != 3 && which != 7) entry.fail("line", "must be 3 or 7");
    description += " " + std::to_string(which);
    return [=](CaseSimulator& simulator) {
      // One action is a full click: the press and the release are sent one after the other in the
      // same run.
      if (action) {
        simulator.setActionButton(which, true);
        simulator.setActionButton(which, false);
      } else {
        simulator.setEAButton(which, true);
        simulator.setEAButton(which, false);
      }
    };
  }
  if (what == "scan") {
    const auto text = entry.text("text");
    if (text.empty() || text.size() > 1024) entry.fail("text", "must hold 1 to 1024 characters");
    return [=](CaseSimulator& simulator) { simulator.scanBarcode(text); };
  }
  if (what == "cardReader") {
    const bool connected = entry.flag("connected");
    description += connected ? " connected" : " disconnected";
    return [=](CaseSimulator& simulator) { simulator.sendCardReaderConnection(connected); };
  }
  if (what == "raw") {
    const auto bytes = entry.bytes("bytes", true);
    return [=](CaseSimulator& simulator) { simulator.sendRaw(bytes); };
  }
  if (what == "disconnect") {
    return [](CaseSimulator& simulator) { simulator.disconnect(); };
  }
  if (what == "environment") return readEnvironment(entry, description);
  entry.fail("do",
             "must be one of notify, battery, actionButton, eaButton, scan, cardReader, raw, "
             "disconnect, environment");
  return {};
}

}  // namespace

AccessoryResult<CaseScript> parseCaseScript(std::string_view text) {
  const auto parsed = tool_json::parse(text, {kMaxProfileSize, kMaxDocumentDepth});
  if (!parsed.value) return scriptError(parsed.problem);
  const json& document = *parsed.value;
  if (!document.is_object()) return scriptError("not a JSON object");
  CaseScript script;
  // This pass checks every top-level key before an entry is read, so a misspelled list name is an
  // error and not a list that silently does nothing.
  for (const auto& [key, value] : document.items()) {
    if (key == "from") {
      // A JSON value of another type, such as a number, equals neither text and is refused here as
      // well.
      if (value != "start" && value != "connection") {
        return scriptError("from must be \"start\" or \"connection\"");
      }
      script.fromFirstConnection = value == "connection";
      continue;
    }
    if (key != "faults" && key != "actions") return scriptError("unknown field " + key);
    if (!value.is_array()) return scriptError(key + " must be a list");
  }
  // Static, so the reference the lambda returns for a missing list stays valid. A missing list
  // then behaves like an empty one.
  static const json kNone = json::array();
  const auto list = [&](const char* key) -> const json& {
    return document.contains(key) ? document.at(key) : kNone;
  };
  const auto& faults = list("faults");
  for (std::size_t i = 0; i < faults.size(); ++i) {
    const auto name = "faults[" + std::to_string(i) + "]";
    if (!faults[i].is_object()) return scriptError(name + " must be an object");
    Entry entry(faults[i], name);
    const auto opCode = entry.opCode("opCode");
    auto fault = readFault(entry);
    // Has to come before the dereference below: without a problem the fault is known to hold a
    // value.
    if (entry.problem()) return scriptError(*entry.problem());
    script.faults.push_back({opCode, std::move(*fault)});
  }
  const auto& actions = list("actions");
  for (std::size_t i = 0; i < actions.size(); ++i) {
    const auto name = "actions[" + std::to_string(i) + "]";
    if (!actions[i].is_object()) return scriptError(name + " must be an object");
    Entry entry(actions[i], name);
    ScriptedAction action;
    action.at = entry.seconds("at");
    action.run = readAction(entry, action.description);
    if (entry.problem()) return scriptError(*entry.problem());
    script.actions.push_back(std::move(action));
  }
  // A stable sort keeps ties as written: entries at 2, 1.5 and 2 run as 1.5, the first 2, then the
  // second 2.
  std::stable_sort(script.actions.begin(), script.actions.end(),
                   [](const auto& a, const auto& b) { return a.at < b.at; });
  return script;
}

AccessoryResult<CaseScript> loadCaseScript(const std::filesystem::path& file) {
  auto text = readBoundedFile(file, "Case script");
  // Passed on as it is, because readBoundedFile already starts its errors with the text given to
  // it.
  if (!text) return text.error();
  return parseCaseScript(text.value());
}

void applyFaults(const CaseScript& script, CaseSimulator& simulator) {
  for (const auto& entry : script.faults) simulator.injectFault(entry.opCode, entry.fault);
}

}  // namespace case_sim
