// The issue states and the state rule, and the report gate on a driven clock.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/main_loop_fixture.h"
#include "tessaryn/model/issue_records.h"

namespace {

using tessaryn::IssueReportManager;
using tessaryn::IssueReportState;

// Normal is the empty text, so "" reads back as normal while the word "Normal" is refused. Unknown
// text gives nullopt and is not taken for normal.
TEST(IssueReportState, RawTextsAreExactAndCaseSensitive) {
  EXPECT_EQ(tessaryn::rawValue(IssueReportState::below), "Precedence");
  EXPECT_EQ(tessaryn::rawValue(IssueReportState::normal), "");
  EXPECT_EQ(tessaryn::rawValue(IssueReportState::above), "Exceedance");
  EXPECT_EQ(tessaryn::issueReportStateFromRawValue("Exceedance"), IssueReportState::above);
  EXPECT_EQ(tessaryn::issueReportStateFromRawValue("Precedence"), IssueReportState::below);
  EXPECT_EQ(tessaryn::issueReportStateFromRawValue(""), IssueReportState::normal);
  EXPECT_EQ(tessaryn::issueReportStateFromRawValue("exceedance"), std::nullopt);
  EXPECT_EQ(tessaryn::issueReportStateFromRawValue("Normal"), std::nullopt);
}

TEST(IssueReportState, LimitsAreInsideTheBandAndMaximumWinsWhenCrossed) {
  // Each comparison with NaN is false, so a reading that is not a number is neither above nor
  // below and ends up normal.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Row {
    float value, minimum, maximum;
    IssueReportState expected;
  };
  const Row rows[] = {
      {20, 10, 35, IssueReportState::normal},  {35, 10, 35, IssueReportState::normal},
      {10, 10, 35, IssueReportState::normal},  {35.01f, 10, 35, IssueReportState::above},
      {9.99f, 10, 35, IssueReportState::below}, {nan, 10, 35, IssueReportState::normal},
      // Minimum above maximum: above the maximum counts first, then below the minimum.
      {40, 50, 30, IssueReportState::above},   {20, 50, 30, IssueReportState::below},
  };
  // In the crossed band 50 to 30, a value of 40 breaks both limits and must come out above; 20
  // breaks only the minimum.
  for (const auto& row : rows) {
    EXPECT_EQ(tessaryn::issueReportState(row.value, row.minimum, row.maximum), row.expected)
        << row.value << " in [" << row.minimum << ", " << row.maximum << "]";
  }
}

class ReportGate : public test_support::MainLoopFixture {};

// The period counts from construction at first, then from each opening. The refusal at 30 seconds
// does not restart it, or the gate would still be closed at 61.
TEST_F(ReportGate, OpensOnlyAfterMoreThanAWholePeriodSinceItsLastOpening) {
  IssueReportManager gate(60);
  advance(30);
  EXPECT_FALSE(gate.canSendReport());
  advance(31);
  EXPECT_TRUE(gate.canSendReport());
  EXPECT_FALSE(gate.canSendReport());
  advance(60);
  EXPECT_FALSE(gate.canSendReport()) << "exactly one period after opening is not enough";
  advance(1);
  EXPECT_TRUE(gate.canSendReport());
}

// The comparison is strict: at exactly 60 seconds the gate is closed, and a millisecond later it
// opens.
TEST_F(ReportGate, ReachingTheReopeningTimeExactlyKeepsItClosed) {
  IssueReportManager gate(60);
  advance(60);
  EXPECT_FALSE(gate.canSendReport());
  advance(0.001);
  EXPECT_TRUE(gate.canSendReport());
}

// No time lies beyond an infinite period, and a comparison with NaN is false, so both gates stay
// shut however far the clock moves.
TEST_F(ReportGate, InfiniteOrNotANumberPeriodNeverOpens) {
  IssueReportManager infinite(std::numeric_limits<double>::infinity());
  IssueReportManager notANumber(std::numeric_limits<double>::quiet_NaN());
  for (int year = 0; year < 3; ++year) {
    advance(365 * 86400.0);
    EXPECT_FALSE(infinite.canSendReport());
    EXPECT_FALSE(notANumber.canSendReport());
  }
}

}  // namespace
