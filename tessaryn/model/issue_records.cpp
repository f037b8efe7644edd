// Issue states, the state rule and the report gate.
#include "tessaryn/model/issue_records.h"

namespace tessaryn {

std::string_view rawValue(IssueReportState state) {
  switch (state) {
    case IssueReportState::below:
      return "Precedence";
    case IssueReportState::normal:
      return "";
    case IssueReportState::above:
      return "Exceedance";
  }
  // Reached only by a value outside the three enumerators, which then reads the same as normal.
  return "";
}

std::optional<IssueReportState> issueReportStateFromRawValue(std::string_view text) {
  // Searching through rawValue keeps both directions on one set of texts. Empty text therefore
  // matches normal and is not reported as unknown.
  for (auto state : {IssueReportState::below, IssueReportState::normal, IssueReportState::above}) {
    if (rawValue(state) == text) return state;
  }
  return std::nullopt;
}

IssueReportState issueReportState(float value, float minimum, float maximum) {
  if (maximum < value) return IssueReportState::above;
  if (value < minimum) return IssueReportState::below;
  return IssueReportState::normal;
}

IssueReportManager::IssueReportManager(tessaryn::platform::TimeInterval frequency)
    : lastSyncedTime_(tessaryn::platform::now().sinceReferenceDate), frequency_(frequency) {}

bool IssueReportManager::canSendReport() {
  const auto reopening = lastSyncedTime_ + frequency_;
  // A NaN reopening time compares false, so such a gate never opens.
  if (!(tessaryn::platform::now().sinceReferenceDate > reopening)) return false;
  // The next period counts from this opening, not from the missed reopening time, so late calls do
  // not catch up. With a period of 60, a gate made at 0 and opened at 150 stays closed through
  // 210.
  lastSyncedTime_ = tessaryn::platform::now().sinceReferenceDate;
  return true;
}

}  // namespace tessaryn
