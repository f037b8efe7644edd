// The settings document's strict decoder, its round-tripping encoder, the small values it is
// made of and the derived transfer intervals.
#include "tessaryn/model/device_settings.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "settings/settings_document.h"

namespace {

using nlohmann::json;
using tessaryn::DeviceSettings;
using tessaryn::FrequencyUnit;
using tessaryn::MeasurementUnit;
using Kind = tessaryn::SettingsDecodingError::Kind;
using settings_test::fullDocument;

// Re-reading what was written gives back the same JSON values (integers written as floats
// compare equal to them), and writing again gives the same text.
TEST(DeviceSettingsCoding, AFullDocumentDecodesAndEncodesToTheSameJson) {
  // The checks run at two levels. The JSON comparison proves that no key is lost or added, and
  // comparing the two encoded texts proves that the encoder's output is stable once it has been
  // through the decoder.
  const json original = fullDocument();
  const auto decoded = DeviceSettings::decode(original.dump());
  // GoogleTest evaluates the streamed message only when the assertion fails, so error() is not
  // called on a successful result.
  ASSERT_TRUE(decoded) << decoded.error().description();
  const std::string text = decoded.value().encode();
  EXPECT_EQ(json::parse(text), original);
  const auto again = DeviceSettings::decode(text);
  ASSERT_TRUE(again);
  EXPECT_EQ(again.value().encode(), text);

  // Spot checks on the decoded members. The JSON comparison above would still pass if two fields
  // were swapped consistently in both the decoder and the encoder.
  const auto& mapping = decoded.value().settingMapping;
  EXPECT_EQ(mapping.environmentalLimits.heatIndexMin, 1.2f);
  EXPECT_EQ(mapping.environmentalLimits.temperatureUnit.unit, MeasurementUnit::temperatureCelsius);
  EXPECT_EQ(mapping.operationalLimits.adminShockLimits, 3.5f);
  ASSERT_EQ(mapping.operationalLimits.wsWeekdaysList.size(), 2u);
  EXPECT_EQ(mapping.operationalLimits.wsWeekdaysList[1].id, tessaryn::DayId::Friday);
  // The optionals expected to be empty here and below have no value in the fixture, so they must
  // decode to "absent" and not to a default such as 0 or an empty string.
  EXPECT_FALSE(mapping.operationalLimits.wsWeekdaysList[1].code);
  EXPECT_EQ(mapping.mobileDataTransferSetting.accelerationFrequencyUnit, FrequencyUnit::minute);
  EXPECT_FALSE(mapping.mobileDataTransferSetting.imuFrequencyUnit);
  EXPECT_EQ(mapping.deviceId, 901);
  EXPECT_FALSE(mapping.organizationId);
}

// Values the rules accept in another form than the encoder writes, and keys they ignore.
TEST(DeviceSettingsCoding, LenientFormsAndAbsentOptionalsStayAsTheRulesSay) {
  json document = fullDocument();
  document["extra"] = "dropped";
  // A float with no fractional part counts as an integer, so 7.0 decodes to 7. A value such as 7.5
  // is refused with invalidValue in BadDocumentsNameTheirFailure.
  document["settingMapping"]["id"] = 7.0;
  document["settingMapping"]["deviceId"] = nullptr;
  // The opposite direction also holds: an integer literal is accepted for a float field and reads
  // as 30.0f.
  document["settingMapping"]["environmentalLimits"]["operatingTemperatureMax"] = 30;
  document["settingMapping"]["environmentalLimits"]["temperatureUnit"]["unit"] = nullptr;
  document["settingMapping"]["mobileDataTransferSetting"]["imuFrequencyUnit"] = nullptr;
  // This key is ignored like "extra", which is why the meaningless "x" does not fail the decode. A
  // unit key the decoder does read refuses unknown text, as the "per minute" case for
  // settingCheckFrequencyUnit shows.
  document["settingMapping"]["mobileDataTransferSetting"]["operationalLimitFrequencyUnit"] = "x";
  document["displayPreference"]["timeZoneNameByDefaultTimeZone"] = nullptr;
  document["settingMapping"]["user"].erase("code");

  const auto decoded = DeviceSettings::decode(document.dump());
  ASSERT_TRUE(decoded) << decoded.error().description();
  const auto& mapping = decoded.value().settingMapping;
  EXPECT_EQ(mapping.id, 7);
  EXPECT_FALSE(mapping.deviceId);
  EXPECT_EQ(mapping.environmentalLimits.operatingTemperatureMax, 30.0f);
  EXPECT_FALSE(mapping.environmentalLimits.temperatureUnit.unit);

  // Null and missing both decode to an empty optional, and the encoder leaves empty optionals out.
  // A null in the input therefore turns into an absent key here, not into a written null.
  const json written = json::parse(decoded.value().encode());
  EXPECT_FALSE(written.contains("extra"));
  EXPECT_FALSE(written["settingMapping"].contains("deviceId"));
  EXPECT_FALSE(written["displayPreference"].contains("timeZoneNameByDefaultTimeZone"));
  EXPECT_FALSE(written["settingMapping"]["user"].contains("code"));
  // Comparing the whole object shows that the null unit is gone while its neighbours stay
  // untouched.
  EXPECT_EQ(written["settingMapping"]["environmentalLimits"]["temperatureUnit"],
            (json{{"id", 12}, {"abbreviation", "°C"}}));
  const auto& transfer = written["settingMapping"]["mobileDataTransferSetting"];
  EXPECT_FALSE(transfer.contains("imuFrequencyUnit"));
  EXPECT_FALSE(transfer.contains("operationalLimitFrequencyUnit"));
  // The exact count catches a stray key that the two checks above do not name. Adding a required
  // field to the record, or a unit to the fixture, means changing these numbers.
  EXPECT_EQ(transfer.size(), 52u + 3u);  // the required keys and the three units present
  // The trimmed document must itself be accepted, so nothing the encoder left out may be a
  // required key.
  EXPECT_TRUE(DeviceSettings::decode(written.dump()));
}

// The float fields of each record, by their JSON keys, and their values in a decoded document.
// The field lists name their types as the records' namespace does.
using tessaryn::Day;
using tessaryn::Unit;
// T has no matching argument to be deduced from, so the macro passes the field's type explicitly.
// The match is exact: a field of another type, including an optional float, adds no key.
template <class T>
void addKeyIfFloat(std::vector<std::string>& keys, const char* name) {
  if constexpr (std::is_same_v<T, float>) keys.emplace_back(name);
}
// Here T is deduced from the member itself. The if constexpr is needed for compiling, not just for
// speed: for a list or record member, push_back into a float vector would be ill-formed, and the
// discarded branch is never instantiated.
template <class T>
void addIfFloat(std::vector<float>& values, const T& value) {
  if constexpr (std::is_same_v<T, float>) values.push_back(value);
}
// Both macros are passed to the records' field lists, which expand them once per field with type,
// read and name. They rely on local variables at the place of use: `keys` here, `values` and
// `record` below. Stringizing the name gives the JSON key, so member name and key are the same
// text.
#define FLOAT_KEY(type, read, name) addKeyIfFloat<type>(keys, #name);
#define FLOAT_VALUE(type, read, name) addIfFloat(values, record.name);

// Built from the record's own field list, so a float field added there is covered by the
// round-trip tests without touching this file.
std::vector<std::string> environmentalFloatKeys() {
  std::vector<std::string> keys;
  TESSARYN_ENVIRONMENTAL_LIMITS_FIELDS(FLOAT_KEY)
  return keys;
}
std::vector<std::string> operationFloatKeys() {
  std::vector<std::string> keys;
  TESSARYN_OPERATION_LIMITS_FIELDS(FLOAT_KEY)
  return keys;
}
// Collects the environmental floats first, then the operational ones, each in field-list order.
// That fixed order lets two results be compared element by element.
std::vector<float> floatsOf(const DeviceSettings& settings) {
  std::vector<float> values;
  {
    // Each block declares its own `record`, because FLOAT_VALUE reads the members through that
    // name.
    const auto& record = settings.settingMapping.environmentalLimits;
    TESSARYN_ENVIRONMENTAL_LIMITS_FIELDS(FLOAT_VALUE)
  }
  {
    const auto& record = settings.settingMapping.operationalLimits;
    TESSARYN_OPERATION_LIMITS_FIELDS(FLOAT_VALUE)
  }
  return values;
}

// Bit for bit, so that -0.0 and 0.0 differ.
std::vector<std::uint32_t> bitsOf(const std::vector<float>& values) {
  std::vector<std::uint32_t> bits;
  for (float value : values) bits.push_back(std::bit_cast<std::uint32_t>(value));
  return bits;
}

// Puts `value` into every float field, as the exact double of the float.
void setEveryFloat(json& document, const std::function<float()>& value) {
  // The generator is called once per field, not once per document, so a random one gives each
  // field its own value while a constant one fills them all alike.
  auto& mapping = document["settingMapping"];
  for (const auto& key : environmentalFloatKeys()) {
    mapping["environmentalLimits"][key] = static_cast<double>(value());
  }
  for (const auto& key : operationFloatKeys()) {
    mapping["operationalLimits"][key] = static_cast<double>(value());
  }
}

// Decodes `document`, writes it, reads the text back and checks that every float came back
// bit for bit and that writing again gives the same text. The floats read back.
std::vector<float> expectRoundTrip(const json& document) {
  // EXPECT with an early return is used because ASSERT expands to a plain `return;`, which does
  // not compile in a function with a result. On failure the caller gets an empty vector, so its
  // loop over the floats does nothing, but the failure is already recorded.
  const auto decoded = DeviceSettings::decode(document.dump());
  EXPECT_TRUE(decoded) << decoded.error().description();
  if (!decoded) return {};
  const std::string text = decoded.value().encode();
  const auto again = DeviceSettings::decode(text);
  EXPECT_TRUE(again) << again.error().description() << " in " << text;
  if (!again) return {};
  // This compares the second decode with the first, not with the input. A caller that knows the
  // intended value has to compare the returned floats itself, as the next test does.
  EXPECT_EQ(bitsOf(floatsOf(again.value())), bitsOf(floatsOf(decoded.value())));
  EXPECT_EQ(again.value().encode(), text);
  return floatsOf(again.value());
}

// A stored document must read back after a restart whatever floats it holds: the largest
// float used to be written as 3.4028235e+38, above the largest float, and refused.
TEST(DeviceSettingsCoding, EveryAcceptedFloatSurvivesWritingAndReading) {
  using limits = std::numeric_limits<float>;
  // The values sit at the edges of the float format, where a decimal text with too few digits, or
  // one rounded the wrong way, would leave the range, collapse to zero or land on a neighbouring
  // float.
  const std::pair<const char*, float> cases[] = {
      {"largest", limits::max()},
      {"largest, negative", -limits::max()},
      {"just below the largest", std::nextafter(limits::max(), 0.0f)},
      {"smallest normal", limits::min()},
      {"smallest normal, negative", -limits::min()},
      {"largest subnormal", std::nextafter(limits::min(), 0.0f)},
      {"smallest subnormal", limits::denorm_min()},
      {"smallest subnormal, negative", -limits::denorm_min()},
      {"negative zero", -0.0f},
      {"zero", 0.0f},
      {"one tenth", 0.1f},
      {"above 2^24", 16777217.0f},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    json document = fullDocument();
    // The init-capture makes an ordinary variable out of the structured binding, which some
    // compilers refuse to capture directly.
    setEveryFloat(document, [value = value] { return value; });
    for (float read : expectRoundTrip(document)) {
      // Comparing bits matters for the zero cases: -0.0f == 0.0f is true, so a lost sign would
      // pass an ordinary comparison.
      EXPECT_EQ(std::bit_cast<std::uint32_t>(read), std::bit_cast<std::uint32_t>(value));
    }
  }
}

// Random documents: floats of every range in every float field (the largest ones and the
// subnormals more often than chance would pick them), the optional fields present, null or
// missing at random. Each reads back as it was written.
TEST(DeviceSettingsCoding, RandomDocumentsSurviveWritingAndReading) {
  // The fixed seed makes a failing round reproducible. The engine's sequence is set by the
  // standard, but the distributions are not, so another standard library may build different
  // documents.
  std::mt19937 random(20261213);
  // Default-constructed, it covers the full 32-bit range, so its results serve as raw float bit
  // patterns.
  std::uniform_int_distribution<std::uint32_t> bits;
  std::uniform_int_distribution<int> choice(0, 3);
  std::uniform_int_distribution<std::uint32_t> nearLimit(0, 3);
  // A float whose exponent bits are zero is subnormal when its low 23 bits are not all zero.
  // Starting at 1 leaves out zero itself.
  std::uniform_int_distribution<std::uint32_t> subnormal(1, 0x007FFFFF);
  std::uniform_real_distribution<float> everyday(-1000.0f, 1000.0f);
  // One random bit decides whether the float's sign bit, 0x80000000, is set.
  const auto sign = [&] { return (bits(random) & 1) ? 0x80000000u : 0u; };
  // Every return must yield exactly float, since the lambda's result type is deduced. Only the
  // default branch can send the loop round again.
  const auto anyFloat = [&] {
    for (;;) {
      switch (choice(random)) {
        case 0:
          return everyday(random);
        case 1:  // the four largest magnitudes
          // 0x7F7FFFFF is the bit pattern of the largest finite float. Subtracting 0 to 3 gives
          // patterns down to 0x7F7FFFFC, and the sign bit makes the negative twin, for example
          // 0xFF7FFFFC.
          return std::bit_cast<float>(sign() | (0x7F7FFFFFu - nearLimit(random)));
        case 2:
          return std::bit_cast<float>(sign() | subnormal(random));
        default: {
          // Raw bits reach every exponent, including the one reserved for infinities and NaN.
          // Those are drawn again, because JSON has no number for them and the library would dump
          // null instead.
          const float value = std::bit_cast<float>(bits(random));
          if (std::isfinite(value)) return value;
        }
      }
    }
  };
  // Each pointer must name a key whose absence the decoder accepts. A required key in this list
  // would make rounds fail with missingValue.
  const std::vector<json::json_pointer> optionals = {
      json::json_pointer("/displayPreference/timeZoneNameByDefaultTimeZone"),
      json::json_pointer("/settingMapping/deviceId"),
      json::json_pointer("/settingMapping/organizationId"),
      json::json_pointer("/settingMapping/user/code"),
      json::json_pointer("/settingMapping/environmentalLimits/temperatureUnit/unit"),
      json::json_pointer("/settingMapping/environmentalLimits/altitudeUnit/abbreviation"),
      json::json_pointer("/settingMapping/mobileDataTransferSetting/temperatureFrequencyUnit"),
      json::json_pointer("/settingMapping/mobileDataTransferSetting/imuFrequencyUnit"),
  };
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    json document = fullDocument();
    // The fixture has no value for these two, so they are filled in first. Otherwise the "leave
    // it" branch below would never test them as present.
    document["settingMapping"]["organizationId"] = 77;
    document["settingMapping"]["mobileDataTransferSetting"]["imuFrequencyUnit"] = "per min";
    setEveryFloat(document, anyFloat);
    for (const auto& pointer : optionals) {
      // Of the four equally likely choices, 0 writes null, 1 removes the key, and 2 and 3 leave
      // it, so about half of the optionals stay present.
      switch (choice(random)) {
        case 0:
          document[pointer] = nullptr;
          break;
        case 1:
          // A key is removed through its parent object: for /settingMapping/user/code, the parent
          // is /settingMapping/user and back() is "code".
          document[pointer.parent_pointer()].erase(pointer.back());
          break;
        default:
          break;
      }
    }
    expectRoundTrip(document);
    // Stops at the first failing round, so one defect does not print up to 300 near-identical
    // reports.
    if (HasFatalFailure() || HasNonfatalFailure()) break;
  }
}

// One change to the full fixture, with the kind and path the decoder must report. The path is
// written differently from the pointer: members are joined by dots and list positions stand in
// brackets, so /wsWeekdaysList/1/id ends as wsWeekdaysList[1].id.
struct BadDocument {
  const char* what;
  json::json_pointer pointer;
  json value;  // discarded: the key is removed
  Kind kind;
  const char* path;
};

// Each bad value rejects the whole document with the kind and key path of the first failure.
TEST(DeviceSettingsCoding, BadDocumentsNameTheirFailure) {
  // Null cannot mark "remove the key", because null is itself a tested value. A discarded value
  // never occurs in a parsed document, so it is free to serve as the marker.
  const json discarded = json(json::value_t::discarded);
  // The expected kinds follow one pattern. A required key that is absent or null is missingValue,
  // another JSON type is wrongType, and the right type with an unusable value is invalidValue. For
  // an integer field, "7" is therefore wrongType, while 7.5 is invalidValue. The largest unsigned
  // 64-bit number does not fit a signed one, and 1e39 fits a double but exceeds the largest float,
  // about 3.4e38.
  const std::vector<BadDocument> cases = {
      {"no display preference", json::json_pointer("/displayPreference"), discarded,
       Kind::missingValue, "displayPreference"},
      {"1 for a Boolean", json::json_pointer("/displayPreference/detectCurrentTimezone"), 1,
       Kind::wrongType, "displayPreference.detectCurrentTimezone"},
      {"7.5 for an integer", json::json_pointer("/settingMapping/id"), 7.5, Kind::invalidValue,
       "settingMapping.id"},
      {"a string for an integer", json::json_pointer("/settingMapping/id"), "7", Kind::wrongType,
       "settingMapping.id"},
      {"an integer beyond 64 bits", json::json_pointer("/settingMapping/deviceId"),
       json(std::numeric_limits<std::uint64_t>::max()), Kind::invalidValue,
       "settingMapping.deviceId"},
      {"a null viewing time zone",
       json::json_pointer("/displayPreference/timeZoneNameByViewingTimeZone"), nullptr,
       Kind::missingValue, "displayPreference.timeZoneNameByViewingTimeZone"},
      {"celsius in lower case",
       json::json_pointer("/settingMapping/environmentalLimits/temperatureUnit/unit"), "celsius",
       Kind::invalidValue, "settingMapping.environmentalLimits.temperatureUnit.unit"},
      {"per square inch without spaces",
       json::json_pointer("/settingMapping/environmentalLimits/barometricPressureUnit/unit"),
       "persquareinch", Kind::invalidValue,
       "settingMapping.environmentalLimits.barometricPressureUnit.unit"},
      {"the singular of milesperhour",
       json::json_pointer("/settingMapping/operationalLimits/speedUnit/unit"), "mileperhour",
       Kind::invalidValue, "settingMapping.operationalLimits.speedUnit.unit"},
      {"a limit as a digit string",
       json::json_pointer("/settingMapping/environmentalLimits/operatingTemperatureMax"), "30",
       Kind::wrongType, "settingMapping.environmentalLimits.operatingTemperatureMax"},
      {"a float beyond the 32-bit range",
       json::json_pointer("/settingMapping/operationalLimits/maximumDistanceTravelled"), 1e39,
       Kind::invalidValue, "settingMapping.operationalLimits.maximumDistanceTravelled"},
      {"an operation time as a number",
       json::json_pointer("/settingMapping/operationalLimits/minimumOperationTime"), 8.5,
       Kind::wrongType, "settingMapping.operationalLimits.minimumOperationTime"},
      {"weekday 8", json::json_pointer("/settingMapping/operationalLimits/wsWeekdaysList/1/id"), 8,
       Kind::invalidValue, "settingMapping.operationalLimits.wsWeekdaysList[1].id"},
      {"weekday 0", json::json_pointer("/settingMapping/operationalLimits/wsWeekdaysList/0/id"), 0,
       Kind::invalidValue, "settingMapping.operationalLimits.wsWeekdaysList[0].id"},
      {"weekday as a string",
       json::json_pointer("/settingMapping/operationalLimits/wsWeekdaysList/0/id"), "2",
       Kind::wrongType, "settingMapping.operationalLimits.wsWeekdaysList[0].id"},
      {"a weekday without value",
       json::json_pointer("/settingMapping/operationalLimits/wsWeekdaysList/0/value"), discarded,
       Kind::missingValue, "settingMapping.operationalLimits.wsWeekdaysList[0].value"},
      {"weekdays not a list",
       json::json_pointer("/settingMapping/operationalLimits/wsWeekdaysList"), json::object(),
       Kind::wrongType, "settingMapping.operationalLimits.wsWeekdaysList"},
      {"the full word minute",
       json::json_pointer("/settingMapping/mobileDataTransferSetting/settingCheckFrequencyUnit"),
       "per minute", Kind::invalidValue,
       "settingMapping.mobileDataTransferSetting.settingCheckFrequencyUnit"},
      {"a unit as a number",
       json::json_pointer("/settingMapping/mobileDataTransferSetting/temperatureFrequencyUnit"), 60,
       Kind::wrongType, "settingMapping.mobileDataTransferSetting.temperatureFrequencyUnit"},
      {"a fractional frequency",
       json::json_pointer("/settingMapping/mobileDataTransferSetting/settingCheckFrequency"), 2.5,
       Kind::invalidValue, "settingMapping.mobileDataTransferSetting.settingCheckFrequency"},
      {"a flag as 0",
       json::json_pointer("/settingMapping/mobileDataTransferSetting/settingCheckEnabled"), 0,
       Kind::wrongType, "settingMapping.mobileDataTransferSetting.settingCheckEnabled"},
      {"a network flag under its other spelling",
       json::json_pointer("/settingMapping/mobileDataTransferSetting/accelerationCellularOrWifi"),
       discarded, Kind::missingValue,
       "settingMapping.mobileDataTransferSetting.accelerationCellularOrWifi"},
      {"a record that is an array", json::json_pointer("/settingMapping/user"), json::array(),
       Kind::wrongType, "settingMapping.user"},
      {"a unit without id", json::json_pointer("/settingMapping/operationalLimits/distanceUnit/id"),
       discarded, Kind::missingValue, "settingMapping.operationalLimits.distanceUnit.id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh fixture per case keeps the cases independent: the change under test is the only
    // thing wrong with the document.
    json document = fullDocument();
    if (c.value.is_discarded()) {
      document[c.pointer.parent_pointer()].erase(c.pointer.back());
    } else {
      document[c.pointer] = c.value;
    }
    // This case needs a second change. The value is present under a key that differs only in the
    // case of one letter, and the decoder must still report the exact key as missing, so keys are
    // matched case-sensitively.
    if (std::string(c.what) == "a network flag under its other spelling") {
      document["settingMapping"]["mobileDataTransferSetting"]["accelerationCellularOrWiFi"] = true;
    }
    const auto decoded = DeviceSettings::decode(document.dump());
    // Must come before the calls to error(), which need a failed result. It ends the whole test,
    // so the remaining cases do not run.
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind, c.kind);
    EXPECT_EQ(decoded.error().path, c.path);
    EXPECT_NE(decoded.error().description().find(c.path), std::string::npos);
  }

  // Text cut off after a key cannot be parsed at all, whereas "[]" below is valid JSON whose root
  // is not an object. The two failures have different kinds.
  const auto notJson = DeviceSettings::decode("{\"displayPreference\":");
  ASSERT_FALSE(notJson);
  EXPECT_EQ(notJson.error().kind, Kind::notJSON);
  const auto array = DeviceSettings::decode("[]");
  ASSERT_FALSE(array);
  EXPECT_EQ(array.error().kind, Kind::wrongType);
}

TEST(SettingsValues, RawValuesMatchExactly) {
  EXPECT_EQ(tessaryn::measurementUnitFromRawValue("Celsius"), MeasurementUnit::temperatureCelsius);
  EXPECT_EQ(tessaryn::measurementUnitFromRawValue("per square inch"),
            MeasurementUnit::barometricPressurePSI);
  EXPECT_EQ(tessaryn::measurementUnitFromRawValue("milesperhour"),
            MeasurementUnit::safeDriverMilePerHour);
  // Matching is case-sensitive and does no trimming or normalizing, so a single capital letter is
  // enough to be refused.
  EXPECT_FALSE(tessaryn::measurementUnitFromRawValue("Per square inch"));
  EXPECT_FALSE(tessaryn::measurementUnitFromRawValue("Mile"));
  EXPECT_EQ(tessaryn::frequencyUnitFromRawValue("per min"), FrequencyUnit::minute);
  EXPECT_FALSE(tessaryn::frequencyUnitFromRawValue("Per hour"));
  // Intervals are in seconds. The interval table further down divides these values by the
  // frequency.
  EXPECT_EQ(tessaryn::timeInterval(FrequencyUnit::minute), 60.0);
  EXPECT_EQ(tessaryn::timeInterval(FrequencyUnit::hour), 3600.0);
  EXPECT_EQ(tessaryn::timeInterval(FrequencyUnit::day), 86400.0);
  // Weekdays are numbered from Sunday as 1 to Saturday as 7, so Friday is 6. Numbers outside that
  // range give no value.
  EXPECT_EQ(tessaryn::dayIdFromRawValue(1), tessaryn::DayId::Sunday);
  EXPECT_EQ(tessaryn::dayIdFromRawValue(7), tessaryn::DayId::Saturday);
  EXPECT_FALSE(tessaryn::dayIdFromRawValue(8));
}

// One row sets a stream's frequency and unit, then calls that stream's interval method through a
// member pointer. The keys and the method must belong to the same stream, because nothing else
// ties them together.
struct IntervalCase {
  const char* frequencyKey;
  json frequency;
  const char* unitKey;
  json unit;  // null: absent
  double (tessaryn::MobileDataTransferSetting::*interval)() const;
  double expected;
};

// The derived intervals: the unit's seconds (or the stream's default) divided by the frequency,
// unchanged; timerPeriod() turns what no timer may take into "off".
TEST(MobileDataTransferSetting, IntervalTable) {
  using M = tessaryn::MobileDataTransferSetting;
  const double infinity = std::numeric_limits<double>::infinity();
  // Worked rows: 4 per hour is 3600 / 4 = 900 s, and 60 per minute is 60 / 60 = 1 s. Without a
  // unit the stream's default applies: a minute for acceleration, so 60 / 2 = 30, an hour for
  // environmental limits, so 3600 / 2 = 1800, and a day for the setting check, so 86400 / 3 =
  // 28800. Frequency 0 gives infinity and -2 per hour gives -1800, because the interval methods
  // pass such results on.
  const std::vector<IntervalCase> cases = {
      {"temperatureFrequency", 4, "temperatureFrequencyUnit", "per hour",
       &M::temperatureTimeInterval, 900.0},
      {"humidityFrequency", 7, "humidityFrequencyUnit", "per hour", &M::humidityTimeInterval,
       514.2857142857143},
      {"accelerationFrequency", 2, "accelerationFrequencyUnit", nullptr,
       &M::accelerationTimeInterval, 30.0},
      {"accelerationFrequency", 2, "accelerationFrequencyUnit", "per hour",
       &M::accelerationTimeInterval, 1800.0},
      {"imuFrequency", 1, "imuFrequencyUnit", nullptr, &M::imuTimeInterval, 60.0},
      {"settingCheckFrequency", 3, "settingCheckFrequencyUnit", nullptr,
       &M::settingCheckTimeInterval, 28800.0},
      {"settingCheckFrequency", 1, "settingCheckFrequencyUnit", "per hour",
       &M::settingCheckTimeInterval, 3600.0},
      {"environmentalLimitFrequency", 2, "environmentalLimitFrequencyUnit", nullptr,
       &M::environmentalLimitTimeInterval, 1800.0},
      {"hardwareIssuesFrequency", 1, "hardwareIssuesFrequencyUnit", "per day",
       &M::hardwareIssuesTimeInterval, 86400.0},
      {"heatIndexFrequency", 1, "heatIndexFrequencyUnit", nullptr, &M::heatIndexTimeInterval,
       3600.0},
      {"altitudeFrequency", 60, "altitudeFrequencyUnit", "per min", &M::altitudeTimeInterval, 1.0},
      {"distanceTravelledFrequency", 1, "distanceTravelledFrequencyUnit", nullptr,
       &M::distanceTravelledTimeInterval, 3600.0},
      {"locationUpdateFrequency", 0, "locationUpdateFrequencyUnit", nullptr,
       &M::locationUpdateTimeInterval, infinity},
      {"temperatureFrequency", -2, "temperatureFrequencyUnit", "per hour",
       &M::temperatureTimeInterval, -1800.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.frequencyKey) + " " + c.frequency.dump() + " " + c.unit.dump());
    json document = fullDocument();
    auto& transfer = document["settingMapping"]["mobileDataTransferSetting"];
    transfer[c.frequencyKey] = c.frequency;
    // The unit has to be erased, not just left unset, since the fixture may already hold one that
    // would hide the default.
    if (c.unit.is_null()) {
      transfer.erase(c.unitKey);
    } else {
      transfer[c.unitKey] = c.unit;
    }
    const auto decoded = DeviceSettings::decode(document.dump());
    ASSERT_TRUE(decoded) << decoded.error().description();
    // The parentheses around the member-pointer expression are required, because a call binds more
    // tightly than `.*`.
    const double interval =
        (decoded.value().settingMapping.mobileDataTransferSetting.*c.interval)();
    EXPECT_EQ(interval, c.expected);
    const auto period = tessaryn::timerPeriod(interval);
    // Only a finite, positive interval comes back as a period, and then unchanged. The infinity
    // from frequency 0 and the negative interval both have to give an empty result.
    if (std::isfinite(c.expected) && c.expected > 0) {
      EXPECT_EQ(period, c.expected);
    } else {
      EXPECT_FALSE(period);
    }
  }
  // No row of the table yields NaN or zero, so these two are passed to timerPeriod() directly.
  EXPECT_FALSE(tessaryn::timerPeriod(std::nan("")));
  EXPECT_FALSE(tessaryn::timerPeriod(0.0));
}

// 2001-01-01 was a Monday; noon keeps it Monday in every time zone.
TEST(OperationLimits, ListedWeekdaysDecideBothAnswers) {
  // A copy of the fixture's limits, whose list includes Monday and Friday. It is not const, so the
  // list can be emptied below.
  auto limits = settings_test::decodedDocument().settingMapping.operationalLimits;
  // The date is given in seconds counted from the start of 2001-01-01, so 12 * 3600 is noon of
  // that day. Adding 86400 gives Tuesday, which is not listed.
  const tessaryn::platform::Date monday{12 * 3600.0};
  EXPECT_TRUE(limits.isListedWeekday(monday));
  EXPECT_FALSE(limits.isListedWeekday(monday + 86400.0));
  // The two canSend methods take no date, so a result for a partly filled list could depend on the
  // day the test runs. With an empty list no day matches, and both must answer false on any day.
  limits.wsWeekdaysList.clear();
  EXPECT_FALSE(limits.isListedWeekday(monday));
  EXPECT_FALSE(limits.canSendOperationTime());
  EXPECT_FALSE(limits.canSendDistanceTravelled());
}

}  // namespace
