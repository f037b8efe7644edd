// Shock-event headers and samples: fall time and free-fall height to the bit, sample totals,
// event identity and naming, and the tolerant shock-type constructor.
#include "tessaryn/model/shock_event.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "sensor_test_support.h"

namespace tessaryn {
namespace {

using testing_support::FixedClock;
using testing_support::payloadWithFloats;

// A 14-byte header with its two 16-bit fields in little-endian order: a rate of 400 is 0x0190 and
// goes in as 0x90, 0x01. It claims one sample but carries none, which suits these tests, as
// fromResponse reads the header and leaves the samples to addShockData.
Bytes firstPacket(std::uint16_t samplingRate, std::uint16_t fallTime) {
  return Bytes{0x80,
               1,
               0,
               0,
               0,
               0,
               0,
               0,
               0,
               0,
               static_cast<std::uint8_t>(samplingRate),
               static_cast<std::uint8_t>(samplingRate >> 8),
               static_cast<std::uint8_t>(fallTime),
               static_cast<std::uint8_t>(fallTime >> 8)};
}

TEST(ShockEvent, FallTimeAndFreeFallHeight) {
  struct Case {
    std::uint16_t fallTimeTenthsOfMs;
    float fallTime;
    float height;
  };
  // The height is g * t * t / 2 in centimetres: 981 * 0.1 * 0.1 / 2 = 4.905. Twice the time gives
  // four times the height, so the second constant has the same digits with an exponent larger by
  // two. The hexadecimal floats are compared exactly, so a change in the order or precision of the
  // arithmetic can fail the test.
  const Case cases[] = {
      {1000, 0x1.99999ap-4f, 0x1.39eb88p+2f},  // 0.1 s, about 4.905 cm
      {2000, 0x1.99999ap-3f, 0x1.39eb88p+4f},  // 0.2 s, about 19.62 cm
      {0, 0.0f, 0.0f},
  };
  for (const auto& c : cases) {
    const auto event = ShockEvent::fromResponse(firstPacket(400, c.fallTimeTenthsOfMs),
                                                ShockEvent::ShockType::userDefined);
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->fallTime(), c.fallTime) << c.fallTimeTenthsOfMs;
    EXPECT_EQ(event->freeFallHeight(), c.height) << c.fallTimeTenthsOfMs;
    EXPECT_EQ(event->samplingRate(), 400);
    EXPECT_TRUE(event->shocks.empty());
  }
}

TEST(ShockEvent, NewEventIsIdentifiedAndNamedAfterItsTimeStamp) {
  // A quarter of a second is exact in binary, so the expected name does not hang on rounding.
  const FixedClock clock(1'700'000'000.25);
  const auto first =
      ShockEvent::fromResponse(firstPacket(1, 1), ShockEvent::ShockType::tessarynDefined);
  const auto second =
      ShockEvent::fromResponse(firstPacket(1, 1), ShockEvent::ShockType::userDefined);
  ASSERT_TRUE(first && second);
  // The pattern is an upper-case version 4 UUID: the third group starts with 4 and the fourth with
  // 8, 9, A or B.
  EXPECT_TRUE(std::regex_match(first->eventId(),
                               std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-"
                                          "[0-9A-F]{12}")))
      << first->eventId();
  // Both events are made at the same fixed instant, so a difference in their identifiers cannot
  // come from the time.
  EXPECT_NE(first->eventId(), second->eventId());
  EXPECT_EQ(first->eventName(), "1700000000.25");
  EXPECT_EQ(first->timeStamp(), clock.now());
  EXPECT_EQ(first->shockType(), ShockEvent::ShockType::tessarynDefined);
}

TEST(ShockEvent, NameOfAWholeSecondStillHasAFraction) {
  const FixedClock clock(1'700'000'000);
  const auto event =
      ShockEvent::fromResponse(firstPacket(1, 1), ShockEvent::ShockType::userDefined);
  EXPECT_EQ(event->eventName(), "1700000000.0");
}

TEST(ShockEvent, SamplesAppendInOrderAndCopiesKeepThem) {
  auto event = ShockEvent::fromResponse(firstPacket(1, 1), ShockEvent::ShockType::userDefined);
  event->addShockData({ShockData(1, 0, 0, 1, 1), ShockData(2, 0, 0, 2, 2)});
  event->addShockData({ShockData(3, 0, 0, 3, 3)});
  // The copy keeps the identifier and name instead of getting new ones, so it still stands for the
  // same event.
  const ShockEvent copy = event->copyObject();
  ASSERT_EQ(copy.shocks.size(), 3u);
  EXPECT_EQ(copy.shocks[2].xValue(), 3.0f);
  EXPECT_EQ(copy.eventId(), event->eventId());
  EXPECT_EQ(copy.eventName(), event->eventName());
  EXPECT_EQ(copy.fallTime(), event->fallTime());
}

TEST(ShockData, TotalIsComputedAndMagnitudeIsTheCasesOwn) {
  // The total is the root of 9 + 16 + 0, which is 5. The magnitude of 42 does not fit these axes
  // on purpose of the check: a total copied from the payload, or a magnitude computed from the
  // axes, would show.
  const auto sample = ShockData::fromResponse(payloadWithFloats({}, {3, 4, 0, 42}));
  ASSERT_TRUE(sample.has_value());
  EXPECT_EQ(sample->total(), 5.0f);
  EXPECT_EQ(sample->magnitude(), 42.0f);
  EXPECT_EQ(sample->yValue(), 4.0f);
}

TEST(ShockType, TolerantConstructorReadsAnythingButZeroAsTessarynDefined) {
  EXPECT_EQ(fromRawValueOrFallback<ShockEvent::ShockType>(0), ShockEvent::ShockType::userDefined);
  EXPECT_EQ(fromRawValueOrFallback<ShockEvent::ShockType>(1),
            ShockEvent::ShockType::tessarynDefined);
  EXPECT_EQ(fromRawValueOrFallback<ShockEvent::ShockType>(7),
            ShockEvent::ShockType::tessarynDefined);
  // The strict conversion refuses the 7 that the tolerant one has just accepted, so the choice
  // between the two decides what an unknown value becomes.
  EXPECT_EQ(fromRawValue<ShockEvent::ShockType>(7), std::nullopt);
}

}  // namespace
}  // namespace tessaryn
