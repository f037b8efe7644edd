// The upload of stored issues: the rows that issue detection kept because their upload failed
// (and any distance-travelled, inertial or operation-time issue rows) are sent again after a
// connection, eight kinds in a fixed order, each rebuilt into the issue object the server
// reads. A row is marked synced once the server took it; an operation-time row whose limits
// do not read as numbers can never be sent and is flagged so it leaves the upload's window.
#pragma once

#include <optional>

#include "tessaryn/database/issue_entities.h"
#include "tessaryn/issues/add_issue_service.h"
#include "tessaryn/offline/offline_db_synchroniser.h"

namespace tessaryn {

// The issue a stored row stands for: the kind's type and subtype, the object rebuilt from the
// row's figures (the second unit of each pair computed from the stored one) and the row's
// creation time. Nothing for an operation-time row whose limits do not read as finite
// numbers, or for a row of an entity that is no issue kind.
std::optional<AddIssueService::ReportIssue> storedIssueReport(const MOIssueRow& row);

// Thread safety: any thread; flushes run one at a time on the synchroniser's queue, the
// replies arrive on the main queue and the markings run back on the synchroniser's queue.
class EnvironmentIssuesDBSynchroniser final : public TessarynOfflineDBSynchroniser {
 public:
  static EnvironmentIssuesDBSynchroniser& shared();

  // Queues one flush and returns: temperature, humidity, barometric pressure, heat index,
  // altitude, distance travelled, inertial, operation time, each kind's requests started
  // before the next kind is fetched.
  void syncEnvironmentIssues();

 private:
  EnvironmentIssuesDBSynchroniser() = default;

  template <class Row>
  void syncKind();
};

}  // namespace tessaryn
