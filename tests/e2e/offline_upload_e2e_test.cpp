// The offline flush against tessaryn-org-sim over loopback HTTPS with the real store: stored
// shock events go in passes of a hundred, oldest first, one pass after the other while each was
// full and taken, and only the connected case's; no row goes twice while its reply is pending;
// a row that can never be sent leaves the window; scans wait for the settings and the network;
// stored issues are rebuilt into the bodies the server reads; and the post-connect step goes on
// without waiting for the uploads.
#include <gtest/gtest.h>

#include <functional>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/full_filesystem.h"
#include "support/outcome.h"
#include "support/watched_syncs.h"
#include "support/web_service_fixture.h"
#include "tessaryn/database/issue_entities.h"
#include "tessaryn/database/mo_barcode.h"
#include "tessaryn/database/mo_vevez_irod.h"
#include "tessaryn/database/shock_event_records.h"
#include "tessaryn/database/ts_database_manager.h"
#include "tessaryn/issues/environment_issues_db_synchroniser.h"
#include "tessaryn/lifecycle/built_in_owners.h"
#include "tessaryn/lifecycle/post_connect_manager.h"
#include "tessaryn/offline/offline_db_synchroniser.h"
#include "tessaryn/offline/tessaryn_offline_manager.h"
#include "tessaryn/platform/store/persistent_container.h"
#include "tessaryn/model/shock_event.h"
#include "tessaryn/model/device_settings.h"
#include "tessaryn/settings/tessaryn_settings.h"
#include "tessaryn/settings/tessaryn_settings_access.h"
#include "tessaryn/webservice/retry_policy.h"
#include "tessaryn/webservice/upload_services.h"
#include "tessaryn/webservice/device_calls.h"
#include "tessaryn/database/unsaved_live_rows.h"
#include "tessaryn/offline/unsaved_rows_retry.h"
#include "tessaryn/webservice/registration_service.h"
#include "tessaryn/model/barcode.h"
#include "tessaryn/database/connected_case.h"
#include "tools/org_sim/org_simulator.h"

namespace {

using namespace tessaryn;
using tessaryn::platform::NetworkStatus;
using tessaryn::platform::store::ManagedObject;

constexpr const char* kShockPath = "rest/tessarynAdminShockEvent/add";
constexpr const char* kBarcodePath = "rest/barcodeTransation/add";
constexpr const char* kIssuePath = "rest/issue/add";
constexpr const char* kOtherSerial = "VX-OTHER";

org_sim::Fault heldForever() {
  org_sim::Fault fault;
  fault.hold = true;
  fault.times = -1;
  return fault;
}

org_sim::Fault failOnce() {
  org_sim::Fault fault;
  fault.status = 500;
  return fault;
}

class OfflineUploadE2E : public test_support::WebServiceFixture {
 protected:
  void SetUp() override {
    WebServiceFixture::SetUp();
    // The flush reaches the stored issues through their owner, installed as build() does.
    LifecycleServices::install(builtInOwners());
    simulator_ = std::make_unique<org_sim::OrgSimulator>();
    simulator_->start();
    simulator_->ca().write(home() / "ca", false);
    WebServiceSettings::setServerUrl(simulator_->baseUrl());
    WebServiceSettings::setCaFile((home() / "ca" / "ca.pem").string());
    simulator_->enrol(kSerial, "client-7", "secret-7", "key-7");
    const auto [access, refresh] = simulator_->issueTokens(kSerial);
    store().setRow(AuthTokenRow{"client-7", "secret-7", "key-7", access, refresh});

    auto container = std::make_shared<tessaryn::platform::store::PersistentContainer>(
        "Tessaryn", TSDatabaseManager::shared().managedObjectModel(), home() / "Database");
    TSDatabaseManager::shared().setPersistentContainer(container);
    caseRow_ = runOnMain(
        [] { return MOVevezIrod::saveVevezIrod({kSerial, "2.5.4", "VX-1", true, false}); });
    otherRow_ = runOnMain(
        [] { return MOVevezIrod::saveVevezIrod({kOtherSerial, "2.5.4", "VX-1", true, false}); });
    ASSERT_TRUE(caseRow_ && otherRow_);
    TessarynSettingsAccess::setVevezIrodMO(caseRow_);
  }

  void TearDown() override {
    simulator_->releaseHeld();
    settle();
    HttpClient::shared().cancelAllAndWait();
    simulator_->stop();
    drainMain();
    TessarynSettingsAccess::resetForTesting();
    LifecycleServices::install({});
    WebServiceFixture::TearDown();
  }

  org_sim::OrgSimulator& sim() { return *simulator_; }

  // Every queued flush has run and every upload it started has ended.
  void settle() {
    // A flush the server's return or a due probe started reaches its uploader's queue from here.
    TessarynOfflineManager::shared().queue().sync([] {});
    for (TessarynOfflineDBSynchroniser* s :
         std::initializer_list<TessarynOfflineDBSynchroniser*>{
             &ShockEventDBSynchroniser::shared(), &BarcodeDBSynchroniser::shared(),
             &EnvironmentIssuesDBSynchroniser::shared()}) {
      s->queue().sync([] {});
      ASSERT_TRUE(waitUntil([s] { return s->uploadsInFlight() == 0; }));
      s->queue().sync([] {});  // the markings queued by the last replies
    }
  }

  // Every request sent has had its answer (or the lack of one) handled, and whatever that set
  // off (a renewal, a resend, a flush) has been sent and handled too.
  void answered() {
    const auto count = [this](const char* text) { return log().linesWith(text).size(); };
    for (int round = 0; round < 100; ++round) {
      ASSERT_TRUE(waitUntil(
          [&] { return count("Response for url: ") >= count("Request Url: "); }));
      const auto sent = count("Request Url: ");
      drainMain();
      settle();
      if (count("Request Url: ") == sent) return;
    }
    FAIL() << "requests kept coming";
  }

  // A scan stored and handed to the live path, as the case's scan is, then a second of the
  // clock, each time once every request it set off is answered.
  void scanLiveAndWaitASecond(BarcodeUploadService& live, const std::string& text, double time) {
    const auto id = insertRows<MOBarcode>(1, caseRow_, [&](MOBarcode& row, int) {
      row.setValue("barcode", text);
      row.setValue("createdAt", tessaryn::platform::Date{time});
    });
    auto context = TSDatabaseManager::shared().memorySaveContext();
    auto row = context->existingObject(id.front());
    ASSERT_TRUE(row && row.value());
    live.submitBarcodeData(std::dynamic_pointer_cast<MOBarcode>(row.value()));
    answered();
    advance(1.0);
    drainMain();
    settle();
    answered();
  }

  // Rows inserted into one context and saved together; `fill` sets each one up.
  template <class Row>
  std::vector<tessaryn::platform::store::ObjectID> insertRows(
      int count, const std::shared_ptr<MOVevezIrod>& owner,
      const std::function<void(Row&, int)>& fill) {
    auto context = TSDatabaseManager::shared().memorySaveContext();
    auto link = getObject<MOVevezIrod>(*owner, *context);
    std::vector<std::shared_ptr<Row>> rows;
    for (int i = 0; i < count; ++i) {
      auto row = context->template insertNewObject<Row>();
      row->setObject("vevezIrod", link);
      fill(*row, i);
      rows.push_back(row);
    }
    EXPECT_FALSE(TSDatabaseManager::saveManagedObjectContext(*context));
    std::vector<tessaryn::platform::store::ObjectID> ids;
    for (const auto& row : rows) ids.push_back(row->objectID());
    return ids;
  }

  // Shock events stamped one second apart from `first` (their index), stored in a shuffled
  // order so that only the sort can give the oldest first.
  // Each carries two acceleration samples.
  void insertShockEvents(int count, const std::shared_ptr<MOVevezIrod>& owner, double first) {
    std::vector<int> order(count);
    for (int i = 0; i < count; ++i) order[i] = (i * 37) % count;
    auto context = TSDatabaseManager::shared().memorySaveContext();
    auto link = getObject<MOVevezIrod>(*owner, *context);
    for (int i = 0; i < count; ++i) {
      ShockEvent event("id", "fall", 1600, 0.2f, {{1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}},
                       tessaryn::platform::Date{first + order[i]},
                       ShockEvent::ShockType::tessarynDefined);
      ASSERT_TRUE(MOShockEvent::insert(event, link, *context));
    }
    ASSERT_FALSE(TSDatabaseManager::saveManagedObjectContext(*context));
  }

  // The "time" of each shock event the requests received so far carried (of those the server
  // took, with `taken`), in seconds since 2001.
  std::vector<double> sentShockTimes(bool taken = false) {
    std::vector<double> times;
    for (const auto& request : sim().requestsFor(kShockPath)) {
      if (taken && request.status != 200) continue;
      for (const auto& object : nlohmann::json::parse(request.body)) {
        times.push_back(shockTime(object));
      }
    }
    std::sort(times.begin(), times.end());
    return times;
  }
  static double shockTime(const nlohmann::json& object) {
    return static_cast<double>(std::stoll(object["time"].get<std::string>())) / 1000.0 -
           978307200.0;
  }
  // The rows every request to `path` so far carried, however many went in one.
  std::size_t rowsSent(const char* path) {
    std::size_t rows = 0;
    for (const auto& request : sim().requestsFor(path)) {
      rows += nlohmann::json::parse(request.body).size();
    }
    return rows;
  }

  bool synced(const tessaryn::platform::store::ObjectID& id) {
    auto context = TSDatabaseManager::shared().memorySaveContext();
    auto row = context->existingObject(id);
    return row && row.value() && row.value()->value("isSynced").boolValue().value_or(false);
  }

  void useSettings(bool barcodes, bool cellular) {
    auto document = org_sim::defaultDeviceSettings();
    auto& transfer = document["settingMapping"]["mobileDataTransferSetting"];
    transfer["barcodeTransactionRecords"] = barcodes;
    transfer["barcodeTransactionCellularOrWifi"] = cellular;
    auto decoded = DeviceSettings::decode(document.dump());
    ASSERT_TRUE(decoded);
    TessarynSettingsAccess::updateDeviceSettings(decoded.value());
  }

  // Hands each stored row of that entity not yet synced to `use`, as the live path gets it.
  template <class Row>
  void forEachUnsynced(const std::function<void(std::shared_ptr<Row>)>& use) {
    auto context = TSDatabaseManager::shared().memorySaveContext();
    auto rows = context->fetch(fetchRequest<Row>());
    ASSERT_TRUE(rows);
    for (const auto& row : rows.value()) {
      if (!row->value("isSynced").boolValue().value_or(false)) {
        use(std::dynamic_pointer_cast<Row>(row));
      }
    }
  }

  // Each scan the server took (answered 200), with how often.
  std::map<std::string, int> takenScans() {
    std::map<std::string, int> scans;
    for (const auto& request : sim().requestsFor(kBarcodePath)) {
      if (request.status != 200) continue;
      for (const auto& object : nlohmann::json::parse(request.body)) {
        ++scans[object["barcodeString"].get<std::string>()];
      }
    }
    return scans;
  }

  std::unique_ptr<org_sim::OrgSimulator> simulator_;
  std::shared_ptr<MOVevezIrod> caseRow_;
  std::shared_ptr<MOVevezIrod> otherRow_;
};

TEST_F(OfflineUploadE2E, StoredShockEventsGoOldestFirstInFullRequestsAndOnlyTheConnectedCases) {
  insertShockEvents(250, caseRow_, 1000);
  insertShockEvents(5, otherRow_, 5000);

  // One run drains the backlog: a pass that came back full and all taken is followed by the
  // next, and each pass goes in as few requests as the endpoint's array body takes.
  ShockEventDBSynchroniser::shared().syncShockEvents();
  ASSERT_TRUE(waitUntil([&] { return rowsSent(kShockPath) >= 250; }));
  settle();
  settle();
  auto times = sentShockTimes();
  ASSERT_EQ(times.size(), 250u);
  EXPECT_EQ(std::set<double>(times.begin(), times.end()).size(), 250u);  // each once
  EXPECT_DOUBLE_EQ(times.front(), 1000);
  EXPECT_DOUBLE_EQ(times.back(), 1249);
  // The first pass was the 200 oldest, in one request, the one after it the other 50.
  const auto requests = sim().requestsFor(kShockPath);
  ASSERT_EQ(requests.size(), 2u);
  const auto first = nlohmann::json::parse(requests.front().body);
  ASSERT_EQ(first.size(), 200u);
  double latest = 0;
  for (const auto& object : first) {
    latest = std::max(latest, shockTime(object));
    // The oldest carries its samples, read through the fetched row's relationship.
    if (shockTime(object) == 1000) {
      ASSERT_EQ(object["acceleration_vector"].size(), 2u);
      EXPECT_EQ(object["acceleration_vector"][1]["x"], 6.0);
    }
  }
  EXPECT_DOUBLE_EQ(latest, 1199);

  // Everything is synced: another run sends nothing, and the other case's rows never went.
  ShockEventDBSynchroniser::shared().syncShockEvents();
  settle();
  EXPECT_EQ(sim().requestsFor(kShockPath).size(), 2u);
  EXPECT_TRUE(std::none_of(times.begin(), times.end(), [](double t) { return t >= 5000; }));
}

// The server refuses one row of the backlog. A refusal of the row itself splits the request
// until that row stands alone: it stays unsynced and out of the run's later passes, and the
// rest of the backlog goes on in the same run; the next run sends that row again. An answer
// that speaks of the server (500, 503) refuses no row: the rows go again, whole, as soon as the
// server answers well.
TEST_F(OfflineUploadE2E, ARowTheServerRefusesDoesNotHoldBackTheBacklog) {
  for (const int status : {422, 500, 503}) {
    SCOPED_TRACE(status);
    answered();
    sim().clearRequests();
    RetryPolicy::shared().resetForTesting(test_support::immediateReturn());
    insertShockEvents(150, caseRow_, 1000 + 1000 * status);
    // The seventh oldest, by the time its body carries.
    const auto refusedTime = std::to_string((1006 + 1000 * status + 978307200LL) * 1000);
    if (status == 422) {
      sim().refuseRowHolding(refusedTime, status);
    } else {
      // Whichever request meets it: the answer speaks of the server.
      sim().injectFault(kShockPath, org_sim::Fault{status});
    }
    ShockEventDBSynchroniser::shared().syncShockEvents();
    if (status == 422) {
      ASSERT_TRUE(waitUntil([&] { return sentShockTimes(true).size() >= 149; }));
      settle();
      settle();
      EXPECT_EQ(sentShockTimes(true).size(), 149u);
      EXPECT_EQ(log().linesWith("The server refused the shock event of time " + refusedTime +
                                ": status 422").size(),
                1u);
      // The next run sends what the first left: that row again, once.
      sim().refuseRowHolding("nothing of this", 422);
      ShockEventDBSynchroniser::shared().syncShockEvents();
    }
    // Every row arrives once, with no more runs asked for. The clock goes a second at a time
    // at most: a probe in flight holds the next turn until its answer, and the HTTP client's
    // time-out is the driven clock's too.
    ASSERT_TRUE(waitUntil([&] {
      if (sentShockTimes(true).size() >= 150) return true;
      advance(std::min(RetryPolicy::shared().secondsUntilRetry(), 1.0) + 0.1);
      return false;
    }));
    settle();
    settle();
    answered();
    auto times = sentShockTimes(true);
    const double first = 1000 + 1000 * status;
    std::erase_if(times, [&](double t) { return t < first || t >= first + 150; });
    EXPECT_EQ(times.size(), 150u);
    EXPECT_EQ(std::set<double>(times.begin(), times.end()).size(), 150u);
    if (status != 422) {
      EXPECT_TRUE(log().linesWith("The server refused the shock event of time " + refusedTime +
                                  ": status " + std::to_string(status))
                      .empty());
      // The request that met the trouble and the probe after it, then the rest whole.
      EXPECT_LE(sim().requestsFor(kShockPath).size(), 5u);
    }
  }
}

TEST_F(OfflineUploadE2E, NoRowIsSentTwiceWhileItsReplyIsPending) {
  insertShockEvents(3, caseRow_, 1000);
  const auto issues = insertRows<MOHumidityIssue>(2, caseRow_, [](MOHumidityIssue& row, int) {
    row.setValue("type", std::string("above"));
    row.setValue("humidity", 97.0f);
  });
  sim().injectFault(kShockPath, heldForever());
  sim().injectFault(kIssuePath, heldForever());

  // Two flush runs of each kind (a second connection, say) while no reply has come.
  for (int run = 0; run < 2; ++run) {
    ShockEventDBSynchroniser::shared().syncShockEvents();
    EnvironmentIssuesDBSynchroniser::shared().syncEnvironmentIssues();
  }
  ASSERT_TRUE(waitUntil([&] { return sim().heldCount() == 3; }));
  ShockEventDBSynchroniser::shared().queue().sync([] {});
  EnvironmentIssuesDBSynchroniser::shared().queue().sync([] {});
  // The live path meets a row the flush holds in flight.
  {
    auto context = TSDatabaseManager::shared().memorySaveContext();
    auto rows = context->fetch(fetchRequest<MOShockEvent>());
    ASSERT_TRUE(rows && !rows.value().empty());
    bool sent = true;
    AddShockEventService::submitShockEventData(
        std::dynamic_pointer_cast<MOShockEvent>(rows.value().front()),
        [&](RowUploadOutcome outcome) { sent = outcome == RowUploadOutcome::synced; });
    EXPECT_FALSE(sent);
  }
  EXPECT_EQ(sim().heldCount(), 3);

  // Once answered, every request is on record: the events in one, an issue in each, none from
  // the second runs.
  sim().releaseHeld();
  settle();
  EXPECT_EQ(sim().requestsFor(kShockPath).size(), 1u);
  EXPECT_EQ(rowsSent(kShockPath), 3u);
  EXPECT_EQ(sim().requestsFor(kIssuePath).size(), 2u);
  settle();
  for (const auto& id : issues) EXPECT_TRUE(synced(id));
  ShockEventDBSynchroniser::shared().syncShockEvents();
  EnvironmentIssuesDBSynchroniser::shared().syncEnvironmentIssues();
  settle();
  EXPECT_EQ(rowsSent(kShockPath), 3u);
  EXPECT_EQ(sim().requestsFor(kIssuePath).size(), 2u);
}

// How the disk refuses the store once the server has taken a row, and the words the stop's
// line gives it.
struct MarkRefusal {
  const char* name;
  bool syncs;  // the disk refuses to sync; else it refuses every write (a file-size limit)
  const char* said;
};

void PrintTo(const MarkRefusal& refusal, std::ostream* out) { *out << refusal.name; }

// The store's connections go through the watched file layer, opened as SetUp opens the store.
class OfflineUploadRefusedMarkE2E : public OfflineUploadE2E,
                                    public ::testing::WithParamInterface<MarkRefusal> {
 protected:
  test_support::WatchedSyncs watched_;
};

TEST_P(OfflineUploadRefusedMarkE2E, AnUploadWhoseSyncedMarkCannotBeSavedIsNotSentAgain) {
  insertShockEvents(1, caseRow_, 1000);
  org_sim::Fault heldOnce;
  heldOnce.hold = true;
  sim().injectFault(kShockPath, heldOnce);
  ShockEventDBSynchroniser::shared().syncShockEvents();
  ASSERT_TRUE(waitUntil([&] { return sim().heldCount() == 1; }));
  {
    // The disk fails the store while the server's reply is on its way: the mark cannot be
    // saved.
    std::optional<test_support::FullFilesystem> full;
    if (GetParam().syncs) {
      watched_.refuseLogSyncs(true);
      // A save the sync thread then fails to sync: the store syncs each commit itself from the
      // next save on, and so fails it.
      auto context = TSDatabaseManager::shared().memorySaveContext();
      getObject<MOVevezIrod>(*otherRow_, *context)->setValue("firmwareVersion", "2.5.5");
      TSDatabaseManager::saveManagedObjectContext(*context);
      ASSERT_TRUE(waitUntil([&] {
        const auto syncs = watched_.syncs();
        return std::any_of(syncs.begin(), syncs.end(),
                           [](const auto& sync) { return sync.log && sync.failed; });
      }));
    } else {
      full.emplace();
      if (!full->active()) GTEST_SKIP() << "the file-size limit cannot be lowered here";
    }
    sim().releaseHeld();
    ASSERT_TRUE(waitUntil([&] { return unsavedSyncMarks() == 1; }));
    settle();
    // Tried again while the disk still refuses: the spell is said once.
    for (int i = 0; i < 2; ++i) {
      retryUnsavedSyncMarks();
      std::promise<void> tried;
      TSDatabaseManager::performBlock(
          [&](const TSDatabaseManager::ContextPtr&) { tried.set_value(); });
      tried.get_future().wait();
    }
    EXPECT_EQ(unsavedSyncMarks(), 1u);
    // Another flush (the next connection, say) meets the row still unsynced in the store.
    ShockEventDBSynchroniser::shared().syncShockEvents();
    settle();
    // A stop now leaves the row unsynced in the store: the next launch may send it again, and
    // the stop says so, and why.
    UnsavedRowsRetry::shared().logUnstoredAtStop();
    watched_.refuseLogSyncs(false);
  }
  EXPECT_EQ(sim().requestsFor(kShockPath).size(), 1u);
  EXPECT_EQ(log().linesWith(std::string("Stopping: 1 stored row the server took could not be "
                                        "marked synced (") +
                            GetParam().said +
                            "): the server has it, and it may go again at a later launch")
                .size(),
            1u)
      << ::testing::PrintToString(log().linesWith("could not be marked synced"));
  // The row is counted once: the server has it, so it is not among those waiting to be sent.
  EXPECT_TRUE(log().linesWith("to be sent").empty())
      << ::testing::PrintToString(log().linesWith("to be sent"));
  EXPECT_EQ(log().linesWith("Synced mark not saved").size(), 1u)
      << ::testing::PrintToString(log().linesWith("Synced mark not saved"));

  // With the disk back the remembered mark is saved, and the row is done with.
  retryUnsavedSyncMarks();
  std::promise<void> marked;
  TSDatabaseManager::performBlock([&](const TSDatabaseManager::ContextPtr&) { marked.set_value(); });
  marked.get_future().wait();
  EXPECT_EQ(unsavedSyncMarks(), 0u);
  UnsavedRowsRetry::shared().logUnstoredAtStop();
  EXPECT_EQ(log().linesWith("could not be marked synced").size(), 1u);
  ShockEventDBSynchroniser::shared().syncShockEvents();
  settle();
  EXPECT_EQ(sim().requestsFor(kShockPath).size(), 1u);
  auto context = TSDatabaseManager::shared().memorySaveContext();
  auto rows = context->fetch(fetchRequest<MOShockEvent>());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows.value().size(), 1u);
  EXPECT_TRUE(rows.value()[0]->value("isSynced").boolValue().value_or(false));
}

INSTANTIATE_TEST_SUITE_P(
    HowTheDiskRefuses, OfflineUploadRefusedMarkE2E,
    ::testing::Values(MarkRefusal{"Writes", false, "the disk refused a write to the store"},
                      MarkRefusal{"Syncs", true, "the disk refused to sync the store"}),
    [](const ::testing::TestParamInfo<MarkRefusal>& info) { return info.param.name; });

// A clean stop while a stored shock event's upload is under way: the stop waits for it, and
// its count of the stored rows that wait comes once that wait is over, saying what became of
// them: an event the server takes during the wait is not among them, one it fails is.
TEST_F(OfflineUploadE2E, AStopCountsTheStoredRowsThatWaitOnceItsWaitIsOver) {
  waitForUploadsOnCleanStop();
  UnsavedRowsRetry::shared().install();
  struct Answer {
    std::optional<int> status;  // nothing: the server takes the event
    bool waits;
  };
  int round = 0;
  for (const auto& [status, waits] : {Answer{std::nullopt, false}, Answer{500, true}}) {
    SCOPED_TRACE(status ? "the server answers " + std::to_string(*status)
                        : std::string("the server takes the event"));
    insertShockEvents(1, caseRow_, 2000 + 10 * round++);
    org_sim::Fault heldOnce;
    heldOnce.hold = true;
    heldOnce.status = status;
    sim().injectFault(kShockPath, heldOnce);
    ShockEventDBSynchroniser::shared().syncShockEvents();
    ASSERT_TRUE(waitUntil([&] { return sim().heldCount() == 1; }));

    const auto before = log().lines().size();
    const auto since = [&] {
      const auto lines = log().lines();
      return std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before),
                                      lines.end());
    };
    // The first of `lines` holding `text`: its place, or nothing.
    const auto find = [](const std::vector<std::string>& lines,
                         std::string_view text) -> std::optional<std::size_t> {
      for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find(text) != std::string::npos) return i;
      }
      return std::nullopt;
    };
    stopMain();
    ASSERT_TRUE(waitUntil([&] { return find(since(), "Stopping: waiting up to").has_value(); }));
    sim().releaseHeld();
    runMainAgain();
    settle();

    const auto lines = since();
    const auto ended = find(lines, "Stopping: the uploads under way have ended");
    ASSERT_TRUE(ended) << "the stop did not wait for the upload";
    const auto counted = find(lines, "waits to be sent");
    if (!waits) {
      EXPECT_FALSE(counted) << "counted as waiting a row the server took: " << lines[*counted];
    } else {
      ASSERT_TRUE(counted) << "the event the server failed was not counted";
      EXPECT_GT(*counted, *ended) << "counted before the wait was over";
      EXPECT_NE(lines[*counted].find("Stopping: 1 stored scan or shock event waits to be sent; "
                                     "it goes at a later launch"),
                std::string::npos)
          << lines[*counted];
    }
  }
}

TEST_F(OfflineUploadE2E, AnUnsendableRowIsFlaggedAndLeavesTheWindow) {
  // A hundred old rows whose limits do not read as numbers fill the whole window.
  const auto bad = insertRows<MOOperationTimeIssue>(
      100, caseRow_, [](MOOperationTimeIssue& row, int i) {
        row.setValue("type", std::string("above"));
        row.setValue("minOperationTime", std::string(i % 2 ? "abc" : "1:30"));
        row.setValue("maxOperationTime", std::string("480"));
        row.setValue("operationTime", std::string("500"));
        row.setValue("createdAt", tessaryn::platform::Date{1000.0 + i});
      });
  const auto good = insertRows<MOOperationTimeIssue>(1, caseRow_, [](MOOperationTimeIssue& row, int) {
    row.setValue("type", std::string("above"));
    row.setValue("minOperationTime", std::string("30"));
    row.setValue("maxOperationTime", std::string("480"));
    row.setValue("operationTime", std::string("500"));
    row.setValue("createdAt", tessaryn::platform::Date{5000.0});
  });

  EnvironmentIssuesDBSynchroniser::shared().syncEnvironmentIssues();
  settle();
  EXPECT_EQ(sim().requestsFor(kIssuePath).size(), 0u);  // the window held only the bad rows
  EnvironmentIssuesDBSynchroniser::shared().syncEnvironmentIssues();
  settle();
  ASSERT_EQ(sim().requestsFor(kIssuePath).size(), 1u);
  EXPECT_TRUE(synced(good[0]));

  // The flagged rows stay, unsynced and flagged.
  auto context = TSDatabaseManager::shared().memorySaveContext();
  for (const auto& id : bad) {
    auto row = context->existingObject(id);
    ASSERT_TRUE(row && row.value());
    EXPECT_FALSE(row.value()->value("isSynced").boolValue().value_or(true));
    EXPECT_TRUE(row.value()->value("isUnsendable").boolValue().value_or(false));
  }
}

TEST_F(OfflineUploadE2E, ScansGoOnlyWhenTheSettingsAndTheNetworkAllowThem) {
  struct Case {
    const char* what;
    bool settings;
    bool barcodes;
    bool cellularAllowed;
    NetworkStatus network;
    bool sent;
  };
  const Case cases[] = {
      {"no settings document", false, false, false, NetworkStatus::reachableViaWiFi, false},
      {"scans switched off, Wi-Fi", true, false, true, NetworkStatus::reachableViaWiFi, false},
      {"Wi-Fi", true, true, false, NetworkStatus::reachableViaWiFi, true},
      {"cellular, not allowed", true, true, false, NetworkStatus::reachableViaWWAN, false},
      {"cellular, allowed", true, true, true, NetworkStatus::reachableViaWWAN, true},
      {"no connection", true, true, true, NetworkStatus::notReachable, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TessarynSettingsAccess::resetForTesting();
    TessarynSettingsAccess::setVevezIrodMO(caseRow_);
    if (c.settings) useSettings(c.barcodes, c.cellularAllowed);
    setNetwork(c.network);
    EXPECT_EQ(BarcodeDBSynchroniser::barcodesAllowed(), c.sent);
  }

  // One row through both sides of the gate.
  const auto scan = insertRows<MOBarcode>(1, caseRow_, [](MOBarcode& row, int) {
    row.setValue("barcode", std::string("4006381333931"));
  });
  useSettings(true, false);
  setNetwork(NetworkStatus::reachableViaWWAN);
  BarcodeDBSynchroniser::shared().syncBarcodes();
  settle();
  EXPECT_EQ(sim().requestsFor(kBarcodePath).size(), 0u);
  setNetwork(NetworkStatus::reachableViaWiFi);
  BarcodeDBSynchroniser::shared().syncBarcodes();
  settle();
  ASSERT_EQ(sim().requestsFor(kBarcodePath).size(), 1u);
  EXPECT_TRUE(synced(scan[0]));
}

TEST_F(OfflineUploadE2E, ScansThatAreNotUTF8ArriveWithEachByteAsOneCharacter) {
  // The scanner's bytes are kept one character each; bytes past 0x7F are no UTF-8 of their own.
  const auto scans = insertRows<MOBarcode>(2, caseRow_, [](MOBarcode& row, int i) {
    row.setValue("barcode", std::string(i == 0 ? "CAF\xC9-\xFF" : "Gr\xC3\xBC\xC3\x9F"));
    row.setValue("createdAt", tessaryn::platform::Date{1000.0 + i});
  });
  useSettings(true, false);
  setNetwork(NetworkStatus::reachableViaWiFi);
  BarcodeDBSynchroniser::shared().syncBarcodes();
  settle();

  std::multiset<std::string> received;
  for (const auto& request : sim().requestsFor(kBarcodePath)) {
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    ASSERT_FALSE(body.is_discarded()) << "body: '" << request.body << "'";
    for (const auto& object : body) received.insert(object["barcodeString"].get<std::string>());
  }
  // Latin-1 read as such; text that is UTF-8 already goes unchanged.
  EXPECT_EQ(received, (std::multiset<std::string>{"CAF\u00C9-\u00FF", "Gr\u00FC\u00DF"}));
  EXPECT_TRUE(synced(scans[0]));
  EXPECT_TRUE(synced(scans[1]));
}

// A slow server and a backlog of scans: the server answers each upload 25 s (of the driven
// clock) after it came. The backlog goes in full requests, a pass after the other's answers:
// none is given up while the server takes it, every row is marked synced, and the next run has
// nothing to send again.
TEST_F(OfflineUploadE2E, ScansThatWaitedBehindASlowServerReachItOnce) {
  constexpr int kScans = 450;
  constexpr double kAnswerAfter = 25.0;
  const auto scans = insertRows<MOBarcode>(kScans, caseRow_, [](MOBarcode& row, int i) {
    row.setValue("barcode", "SCAN-" + std::to_string(i));
    row.setValue("createdAt", tessaryn::platform::Date{1000.0 + i});
  });
  useSettings(true, false);
  setNetwork(NetworkStatus::reachableViaWiFi);
  sim().injectFault(kBarcodePath, heldForever());
  // One run of the flush, answered slowly until none of its uploads is left: each round waits
  // for the pass's request, then lets the time pass and has the server answer it.
  const auto flushAgainstASlowServer = [&] {
    auto& synchroniser = BarcodeDBSynchroniser::shared();
    synchroniser.syncBarcodes();
    synchroniser.queue().sync([] {});
    for (;;) {
      ASSERT_TRUE(waitUntil([&] {
        return sim().heldCount() > 0 || (synchroniser.uploadsInFlight() == 0 &&
                                          takenScans().size() == static_cast<std::size_t>(kScans));
      }));
      if (sim().heldCount() == 0) return;
      advance(kAnswerAfter);
      sim().releaseHeld();
      ASSERT_TRUE(waitUntil([&] { return sim().heldCount() == 0; }));
    }
  };
  flushAgainstASlowServer();
  settle();
  // The next run (a later connection or launch) sends what the first left unsynced.
  flushAgainstASlowServer();
  settle();

  std::map<std::string, int> received;
  for (const auto& request : sim().requestsFor(kBarcodePath)) {
    EXPECT_EQ(request.status, 200);
    for (const auto& object : nlohmann::json::parse(request.body)) {
      ++received[object["barcodeString"].get<std::string>()];
    }
  }
  std::vector<std::string> twice;
  for (const auto& [scan, times] : received) {
    if (times > 1) twice.push_back(scan);
  }
  EXPECT_EQ(received.size(), static_cast<std::size_t>(kScans));
  EXPECT_TRUE(twice.empty()) << twice.size() << " scans reached the server twice, e.g. "
                             << twice.front();
  EXPECT_EQ(sim().requestsFor(kBarcodePath).size(), 3u);
  for (const auto& scan : scans) EXPECT_TRUE(synced(scan));
}

TEST_F(OfflineUploadE2E, RowsKeptInMemoryGoInFewRequestsEachToldWhetherTheServerTookIt) {
  // The rows as the retry sends them while the store cannot take them: never saved. More scans
  // than one request carries, and shock events of both endpoints.
  setNetwork(NetworkStatus::reachableViaWiFi);
  constexpr int kScans = 450;
  std::atomic<int> wentOut{0};
  std::vector<std::unique_ptr<test_support::Outcome<HeldRowUploadOutcome>>> outcomes;
  const auto keeper = [&] {
    outcomes.push_back(std::make_unique<test_support::Outcome<HeldRowUploadOutcome>>());
    return UnsavedRowUpload{outcomes.back()->completion(), [&wentOut] { ++wentOut; }};
  };
  std::vector<AddBarcodeService::UnsavedScan> scans;
  for (int i = 0; i < kScans; ++i) {
    scans.push_back({Barcode("UNSAVED-" + std::to_string(i), 0, 0,
                             tessaryn::platform::Date{2000.0 + i}, ECBarCodeType::code128,
                             ScanMode::standard),
                     keeper()});
  }
  // Each row's object is the one its own upload carries.
  nlohmann::json firstScan;
  const auto memory = TSDatabaseManager::shared().memorySaveContext();
  memory->performAndWait([&] {
    firstScan = AddBarcodeService::prepareBarcodeRequest(
        *MOBarcode::insert(scans.front().value, nullptr, *memory))[0];
  });
  const auto shock = [](double time, ShockEvent::ShockType type) {
    return ShockEvent("id", "fall", 1600, 0.2f, {{1, 2, 3, 4, 5}},
                      tessaryn::platform::Date{time}, type);
  };
  std::vector<AddShockEventService::UnsavedShockEvent> events;
  events.push_back({shock(2000.0, ShockEvent::ShockType::tessarynDefined), keeper()});
  events.push_back({shock(2001.0, ShockEvent::ShockType::userDefined), keeper()});
  events.push_back({shock(2002.0, ShockEvent::ShockType::tessarynDefined), keeper()});
  AddBarcodeService::submitUnsavedBarcodes(std::move(scans));
  AddShockEventService::submitUnsavedShockEvents(std::move(events));
  // Taken by the server; nothing stored to mark.
  for (auto& outcome : outcomes) EXPECT_TRUE(std::get<0>(outcome->wait(harness(), false)).taken);
  EXPECT_EQ(wentOut.load(), kScans + 3);

  const auto scanRequests = sim().requestsFor(kBarcodePath);
  ASSERT_EQ(scanRequests.size(), 3u);
  std::vector<std::size_t> sizes;
  std::multiset<std::string> taken;
  for (const auto& request : scanRequests) {
    EXPECT_EQ(request.status, 200);
    const auto body = nlohmann::json::parse(request.body);
    sizes.push_back(body.size());
    for (const auto& object : body) taken.insert(object["barcodeString"].get<std::string>());
    if (body[0]["barcodeString"] == "UNSAVED-0") {
      EXPECT_EQ(body[0], firstScan);
    }
  }
  std::ranges::sort(sizes);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 200, 200}));
  EXPECT_EQ(taken.size(), static_cast<std::size_t>(kScans));
  for (int i = 0; i < kScans; ++i) EXPECT_EQ(taken.count("UNSAVED-" + std::to_string(i)), 1u) << i;
  const auto adminShocks = sim().requestsFor(kShockPath);
  ASSERT_EQ(adminShocks.size(), 1u);
  const auto adminBody = nlohmann::json::parse(adminShocks[0].body);
  ASSERT_EQ(adminBody.size(), 2u);
  EXPECT_EQ(adminBody[0]["acceleration_vector"].size(), 1u);
  const auto userShocks = sim().requestsFor("rest/shockEvent/add");
  ASSERT_EQ(userShocks.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(userShocks[0].body).size(), 1u);

  // An answer that speaks of the server rather than the rows refuses none of them and splits
  // nothing: each stays to be sent again, whole.
  sim().injectFault(kBarcodePath, org_sim::Fault{503});
  outcomes.clear();
  std::vector<AddBarcodeService::UnsavedScan> refused;
  for (int i = 0; i < 2; ++i) {
    refused.push_back({Barcode("REFUSED-" + std::to_string(i), 0, 0,
                               tessaryn::platform::Date{3000.0 + i}, ECBarCodeType::code128,
                               ScanMode::standard),
                       keeper()});
  }
  AddBarcodeService::submitUnsavedBarcodes(std::move(refused));
  for (auto& outcome : outcomes) {
    const auto [told] = outcome->wait(harness());
    EXPECT_FALSE(told.taken);
    EXPECT_FALSE(told.refusedWith);
  }
  EXPECT_EQ(sim().requestsFor(kBarcodePath).size(), 4u);
  EXPECT_TRUE(RetryPolicy::shared().serverInTrouble());
}

// A request of rows kept in memory that the server refuses for one bad row is split until that
// row stands alone: every other row is taken once, and the bad row is told refused alone, with
// the status, and named in the log. Two bad rows in different halves: both halves are split on.
// A server in trouble (500) splits nothing. With the retry budget spent, a refused request is
// not split: its rows are told refused with its size, and go again no larger.
TEST_F(OfflineUploadE2E, ARefusedRequestOfRowsKeptInMemoryIsSplitUntilTheRefusedRowStandsAlone) {
  setNetwork(NetworkStatus::reachableViaWiFi);
  using Told = std::vector<std::unique_ptr<test_support::Outcome<HeldRowUploadOutcome>>>;
  // Thirty scans "ROW-0" ... "ROW-29", those numbered in `bad` as "BAD", each going with at
  // most `goesWithAtMost` rows (0: no bound); answers each row's outcome.
  const auto send = [&](std::set<int> bad, std::size_t goesWithAtMost) {
    Told told;
    std::vector<AddBarcodeService::UnsavedScan> scans;
    for (int i = 0; i < 30; ++i) {
      told.push_back(std::make_unique<test_support::Outcome<HeldRowUploadOutcome>>());
      scans.push_back({Barcode(bad.contains(i) ? "BAD" : "ROW-" + std::to_string(i), 0, 0,
                               tessaryn::platform::Date{4000.0 + i}, ECBarCodeType::code128,
                               ScanMode::standard),
                       UnsavedRowUpload{told.back()->completion(), {}, goesWithAtMost}});
    }
    AddBarcodeService::submitUnsavedBarcodes(std::move(scans));
    std::vector<HeldRowUploadOutcome> outcomes;
    for (auto& outcome : told) outcomes.push_back(std::get<0>(outcome->wait(harness())));
    return outcomes;
  };
  const auto taken = [&] { return takenScans(); };

  struct Case {
    std::set<int> bad;
    std::size_t requests;
  };
  // One request, then two for each halving: 30, 15, 8, 4, 2, 1; two bad rows: both halves on.
  for (const auto& c : {Case{{7}, 11}, Case{{3, 20}, 19}}) {
    sim().clearRequests();
    sim().refuseRowHolding("BAD", 422);
    const auto outcomes = send(c.bad, 0);
    for (int i = 0; i < 30; ++i) {
      if (c.bad.contains(i)) {
        EXPECT_FALSE(outcomes[i].taken);
        EXPECT_EQ(outcomes[i].refusedWith, 422);
        EXPECT_EQ(outcomes[i].refusedAmong, 1u);
      } else {
        EXPECT_TRUE(outcomes[i].taken) << i;
      }
    }
    const auto scans = taken();
    EXPECT_EQ(scans.size(), 30u - c.bad.size());
    for (const auto& [scan, times] : scans) EXPECT_EQ(times, 1) << scan;
    EXPECT_EQ(sim().requestsFor(kBarcodePath).size(), c.requests);
  }
  EXPECT_FALSE(log().linesWith("The server refused the scan \"BAD\" of time 978311207000, kept "
                               "in memory while the store cannot take it: status 422")
                   .empty());

  // The server in trouble: one request, nothing refused, nothing split.
  sim().clearRequests();
  sim().refuseRowHolding("BAD", 500);
  for (const auto& outcome : send({7}, 0)) {
    EXPECT_FALSE(outcome.taken);
    EXPECT_FALSE(outcome.refusedWith);
  }
  EXPECT_EQ(sim().requestsFor(kBarcodePath).size(), 1u);

  // The budget spent: the refused request is not split; its rows go again no larger.
  auto poor = test_support::immediateReturn();
  poor.capacity = 0;
  RetryPolicy::shared().resetForTesting(poor);
  sim().clearRequests();
  sim().refuseRowHolding("BAD", 422);
  for (const auto& outcome : send({3, 20}, 0)) {
    EXPECT_FALSE(outcome.taken);
    EXPECT_EQ(outcome.refusedWith, 422);
    EXPECT_EQ(outcome.refusedAmong, 30u);
  }
  EXPECT_EQ(sim().requestsFor(kBarcodePath).size(), 1u);
  RetryPolicy::shared().resetForTesting(test_support::immediateReturn());
  sim().clearRequests();
  send({3, 20}, 15);
  EXPECT_EQ(taken().size(), 28u);
  for (const auto& request : sim().requestsFor(kBarcodePath)) {
    EXPECT_LE(nlohmann::json::parse(request.body).size(), 15u);
  }
}

// The stored rows rebuilt: the second unit computed from the stored one, distance in double
// precision, the operation time's value as the stored text, the inertial object's state only.
TEST_F(OfflineUploadE2E, StoredIssuesAreRebuiltIntoTheBodiesTheServerReads) {
  const auto state = [](ManagedObject& row) { row.setValue("type", std::string("above")); };
  insertRows<MOTemperatureIssue>(1, caseRow_, [&](MOTemperatureIssue& row, int) {
    state(row);
    row.setValue("temperature", 40.0f);
    row.setValue("minTemperature", 10.0f);
    row.setValue("maxTemperature", 30.0f);
  });
  insertRows<MOHumidityIssue>(1, caseRow_, [&](MOHumidityIssue& row, int) {
    state(row);
    row.setValue("humidity", 97.5f);
    row.setValue("minHumidity", 5.0f);
    row.setValue("maxHumidity", 95.5f);
  });
  insertRows<MOBarometricPressureIssue>(1, caseRow_, [&](MOBarometricPressureIssue& row, int) {
    state(row);
    row.setValue("pressure", 100.0f);
    row.setValue("minPressure", 80.0f);
    row.setValue("maxPressure", 90.0f);
  });
  insertRows<MOHeatIndexIssue>(1, caseRow_, [&](MOHeatIndexIssue& row, int) {
    state(row);
    row.setValue("heatIndex", 45.0f);
    row.setValue("minHeatIndex", 10.0f);
    row.setValue("maxHeatIndex", 30.0f);
  });
  insertRows<MOAltitudeIssue>(1, caseRow_, [&](MOAltitudeIssue& row, int) {
    state(row);
    row.setValue("temperature", 1000.0f);  // the altitude row keeps its reading here
    row.setValue("minAltitude", 0.0f);
    row.setValue("maxAltitude", 500.0f);
  });
  insertRows<MODistanceTravelledIssue>(1, caseRow_, [&](MODistanceTravelledIssue& row, int) {
    state(row);
    row.setValue("totalDistance", 10.0);
    row.setValue("minDistanceTravelled", 0.5);
    row.setValue("maxDistanceTravelled", 5.0);
  });
  insertRows<MOIMUIssue>(1, caseRow_, [&](MOIMUIssue& row, int) { state(row); });
  const auto created = tessaryn::platform::Date{700000000.0};
  insertRows<MOOperationTimeIssue>(1, caseRow_, [&](MOOperationTimeIssue& row, int) {
    state(row);
    row.setValue("minOperationTime", std::string("30"));
    row.setValue("maxOperationTime", std::string("480"));
    row.setValue("operationTime", std::string("500"));
    row.setValue("createdAt", created);
  });

  EnvironmentIssuesDBSynchroniser::shared().syncEnvironmentIssues();
  settle();
  const auto requests = sim().requestsFor(kIssuePath);
  ASSERT_EQ(requests.size(), 8u);
  std::map<int, nlohmann::json> bySubType;
  for (const auto& request : requests) {
    const auto body = nlohmann::json::parse(request.body);
    ASSERT_EQ(body.size(), 1u);
    EXPECT_EQ(body[0]["issue_status"], 1);
    bySubType[body[0]["issue_sub_type"].get<int>()] = body[0];
  }
  const auto near = [](const nlohmann::json& value, double expected) {
    return value.is_number() && std::abs(value.get<double>() - expected) < 1e-4;
  };
  const auto temperature = bySubType[1]["issue"];
  EXPECT_EQ(bySubType[1]["issue_type"], 1);
  EXPECT_TRUE(near(temperature["min_value_fahrenheit"], 50));
  EXPECT_TRUE(near(temperature["max_value_fahrenheit"], 86));
  EXPECT_TRUE(near(temperature["value_fahrenheit"], 104));
  EXPECT_TRUE(near(temperature["value_celsius"], 40));
  EXPECT_EQ(temperature["type"], "above");
  EXPECT_EQ(bySubType[2]["issue"],
            (nlohmann::json{{"value", 97.5}, {"min_value", 5}, {"max_value", 95.5}, {"type", "above"}}));
  const auto pressure = bySubType[8]["issue"];
  EXPECT_TRUE(near(pressure["value_kPa"], 100));
  EXPECT_TRUE(near(pressure["value_psi"], 14.5038));
  EXPECT_TRUE(near(pressure["min_value_psi"], 80 * 0.145038));
  const auto heat = bySubType[4]["issue"];
  EXPECT_TRUE(near(heat["value_fahrenheit"], 113));
  EXPECT_TRUE(near(heat["min_value_celsius"], 10));
  const auto altitude = bySubType[5]["issue"];
  EXPECT_TRUE(near(altitude["value_foot"], 1000));
  EXPECT_TRUE(near(altitude["value_meter"], 304.8));
  EXPECT_TRUE(near(altitude["max_value_meter"], 152.4));
  const auto distance = bySubType[6]["issue"];
  EXPECT_EQ(bySubType[6]["issue_type"], 2);
  EXPECT_EQ(distance["value_km"].get<double>(), 10.0);
  EXPECT_EQ(distance["value_mi"].get<double>(), 10.0 * 0.62137);  // double precision
  EXPECT_EQ(distance["min_value_mi"].get<double>(), 0.5 * 0.62137);
  EXPECT_EQ(bySubType[10]["issue"], (nlohmann::json{{"type", "above"}}));
  EXPECT_EQ(bySubType[10]["issue_type"], 2);
  EXPECT_EQ(bySubType[7]["issue"],
            (nlohmann::json{{"min_value", 30}, {"max_value", 480}, {"value", "500"}, {"type", "above"}}));
  // The envelope's time is the row's creation time, not the moment of sending.
  EXPECT_EQ(bySubType[7]["createdDate"], (978307200000LL + 700000000000LL));
}

TEST_F(OfflineUploadE2E, AFailedIssueUploadLeavesTheRowForTheNextRun) {
  const auto rows = insertRows<MOHumidityIssue>(1, caseRow_, [](MOHumidityIssue& row, int) {
    row.setValue("type", std::string("below"));
    row.setValue("humidity", 2.0f);
  });
  sim().injectFault(kIssuePath, failOnce());
  EnvironmentIssuesDBSynchroniser::shared().syncEnvironmentIssues();
  settle();
  EXPECT_FALSE(synced(rows[0]));
  // The next run, once the server's back-off is over.
  advance(RetryPolicy::shared().secondsUntilRetry());
  EnvironmentIssuesDBSynchroniser::shared().syncEnvironmentIssues();
  settle();
  EXPECT_TRUE(synced(rows[0]));
  EXPECT_EQ(sim().requestsFor(kIssuePath).size(), 2u);
}

// The batch deletion takes the synced rows of every case and says how many; the single
// deletion takes the row it names.
TEST_F(OfflineUploadE2E, DeletionsTakeTheSyncedRowsOfEveryCaseOrTheOneRowNamed) {
  const auto synced = [](MOBarcode& row, int) { row.setValue("isSynced", true); };
  insertRows<MOBarcode>(2, caseRow_, synced);
  insertRows<MOBarcode>(1, otherRow_, synced);
  const auto waiting = insertRows<MOBarcode>(2, caseRow_, [](MOBarcode&, int) {});
  auto& synchroniser = BarcodeDBSynchroniser::shared();
  synchroniser.deleteSynchedObjects<MOBarcode>();
  synchroniser.deleteSynchedObjects<MOBarcode>();  // none left: says nothing
  synchroniser.deleteSynchedObject(waiting[0]);
  synchroniser.queue().sync([] {});
  EXPECT_EQ(log().linesWith("CRR offline batch delete count: 3").size(), 1u);
  EXPECT_EQ(log().linesWith("CRR offline batch delete count").size(), 1u);
  auto left = TSDatabaseManager::shared().memorySaveContext()->fetch(fetchRequest<MOBarcode>());
  ASSERT_TRUE(left);
  ASSERT_EQ(left.value().size(), 1u);
  EXPECT_EQ(left.value()[0]->objectID(), waiting[1]);
}

// The flush sends every kind of stored row: shock events and, through their owner, the issues
// whose upload failed earlier.
TEST_F(OfflineUploadE2E, TheFlushSendsStoredShockEventsAndIssues) {
  insertShockEvents(1, caseRow_, 1000);
  insertRows<MOTemperatureIssue>(1, caseRow_, [](MOTemperatureIssue& row, int) {
    row.setValue("type", std::string("above"));
    row.setValue("temperature", 40.0f);
    row.setValue("minTemperature", 10.0f);
    row.setValue("maxTemperature", 30.0f);
  });
  setNetwork(NetworkStatus::reachableViaWiFi);
  runOnMain([] { TessarynOfflineManager::shared().syncOfflineDatabase(); });
  ASSERT_TRUE(waitUntil([&] {
    return sim().requestsFor(kShockPath).size() == 1 && sim().requestsFor(kIssuePath).size() == 1;
  }));
  settle();
}

// The step is finished on the main queue once the flushes are queued, even while the server
// holds every reply; offline it is finished at once and nothing is fetched.
TEST_F(OfflineUploadE2E, TheStepGoesOnWithoutWaitingForTheUploads) {
  insertShockEvents(2, caseRow_, 1000);
  sim().injectFault(kShockPath, heldForever());
  const auto stepDone = [] {
    const auto queue = PostConnectManager::shared().postConnectQueue();
    if (!queue) return false;
    for (const auto& entry : queue->steps()) {
      if (entry.step == PostConnectStep::syncOfflineDatabase) return entry.isProcessed;
    }
    return false;
  };
  // A queue where only this step is due, so finishing it starts nothing else.
  const auto onlyThisStepDue = [] {
    std::vector<PostConnectStep> others;
    for (const auto& entry : EnumCases<PostConnectStep>::all) {
      if (entry.value != PostConnectStep::syncOfflineDatabase) others.push_back(entry.value);
    }
    PostConnectManager::shared().startPostConnectQueue();
    PostConnectManager::shared().skipSteps(others);
  };
  PostConnectManager::shared().resetForTesting();
  runOnMain(onlyThisStepDue);

  setNetwork(NetworkStatus::notReachable);
  runOnMain([&] {
    TessarynOfflineManager::shared().syncOfflineDatabase();
    EXPECT_TRUE(stepDone());  // before the call returned
  });
  settle();
  EXPECT_EQ(sim().requestsFor(kShockPath).size(), 0u);

  runOnMain(onlyThisStepDue);
  setNetwork(NetworkStatus::reachableViaWiFi);
  runOnMain([] { TessarynOfflineManager::shared().syncOfflineDatabase(); });
  ASSERT_TRUE(waitUntil(stepDone));
  // Both events, in one request.
  ASSERT_TRUE(waitUntil([&] { return sim().heldCount() == 1; }));
  PostConnectManager::shared().resetForTesting();
}

// Rows held in memory for a case whose row the store does not hold (so that no save takes them),
// the connected case, sent by the retry of held rows as a full disk leaves them.
class HeldRowsE2E : public OfflineUploadE2E {
 protected:
  static constexpr const char* kHeldSerial = "VX-HELD";

  void SetUp() override {
    OfflineUploadE2E::SetUp();
    useSettings(true, false);
    UnsavedLiveRows::shared().resetForTesting();
    sim().enrol(kHeldSerial, "client-8", "secret-8", "key-8");
    const auto [access, refresh] = sim().issueTokens(kHeldSerial);
    store().setRow(AuthTokenRow{"client-8", "secret-8", "key-8", access, refresh});
    setConnectedSerialNumberSource([]() -> std::optional<std::string> { return kHeldSerial; });
    // The jitter's middle: the outage below meets the same back-off every run.
    RetryPolicy::shared().resetForTesting(test_support::immediateReturn(), [] { return 0.5; });
    answeredSessionCall();
  }
  // The server answers a call of the session, as it answered the enrolment and the settings
  // before any held row goes: it is known to be working.
  void answeredSessionCall() {
    test_support::Outcome<std::optional<tessaryn::platform::NSError>> settings;
    SecureWebService::getObject(
        WebServiceURL::getDeviceSettings, [](const nlohmann::json&) { return std::nullopt; },
        settings.completion());
    ASSERT_FALSE(std::get<0>(settings.wait(harness())));
    sim().clearRequests();
  }
  void TearDown() override {
    settleHeld();
    UnsavedLiveRows::shared().resetForTesting();
    OfflineUploadE2E::TearDown();
  }

  // `count` scans "HELD-0" ..., those numbered in `named` holding the text given there.
  void holdScans(int count, const std::map<int, std::string>& named = {}) {
    for (int i = 0; i < count; ++i) {
      const auto text = named.contains(i) ? named.at(i) : "HELD-" + std::to_string(i);
      UnsavedLiveRows::shared().hold(Barcode(text, 0, 0, tessaryn::platform::Date{6000.0 + i},
                                             ECBarCodeType::code128, ScanMode::standard),
                                     std::string(kHeldSerial));
    }
  }
  // One look of the retry, and every upload it started answered.
  void look() {
    UnsavedRowsRetry::shared().retryNow();
    settleHeld();
  }
  void settleHeld() {
    ASSERT_TRUE(waitUntil([] { return UnsavedLiveRows::shared().sendingCount() == 0; }));
    drainMain();
  }
};

// A proxy that drops the connection of a request carrying either of two rows (a body it finds
// too large, say), one in each half: the request of 100 is split on the missing answer, and
// both halves meet no answer, as in an outage; the probes that follow carry fewer rows each
// time, those tried longest ago first, until one is taken and the split goes on. The 98 other
// rows are delivered within a minute, each once; the two the server never answered for are
// set aside and counted as sent, not confirmed, not as never sent.
TEST_F(HeldRowsE2E, ARequestClosedWithoutAnAnswerIsSplitAndTheOtherRowsDelivered) {
  holdScans(100, {{17, "DROPPED"}, {64, "DROPPED"}});
  sim().closeOnRowHolding("DROPPED");
  look();
  for (double t = 0; t < 60 && takenScans().size() < 98; t += 0.5) {
    advance(0.5);
    look();
  }
  const auto scans = takenScans();
  EXPECT_EQ(scans.size(), 98u);
  for (const auto& [scan, times] : scans) EXPECT_EQ(times, 1) << scan;
  EXPECT_FALSE(scans.contains("DROPPED"));
  const auto unstored = UnsavedLiveRows::shared().unstored();
  EXPECT_EQ(unstored.reachedServer, 98);
  EXPECT_EQ(unstored.sentUnconfirmed, 2);
  EXPECT_EQ(unstored.refused(), 0);
  EXPECT_EQ(unstored.lost(), 0);
  EXPECT_LE(sim().requestCount(kBarcodePath), 40u);
}

// A server that closes every upload without an answer for a minute while 500 rows are held on
// a full home. No answer while the server answers no one is its trouble: the rows wait whole,
// one probe at a time on the growing back-off, instead of being split again and again until
// the retry budget is spent; once the server answers, every row arrives within 90 s, each
// once. The return's spread and the drain's pace are the shipped ones.
TEST_F(HeldRowsE2E, AMinuteOfClosedConnectionsIsWaitedOutWholeInFewRequests) {
  RetryPolicy::shared().resetForTesting({}, [] { return 0.5; });
  holdScans(500);
  org_sim::OutageAnswer closing;
  closing.close = true;
  sim().startOutage(std::nullopt, org_sim::OrgSimulator::OutageOf::everything, closing);
  look();
  for (double t = 0; t < 60; t += 0.5) {
    advance(0.5);
    look();
  }
  EXPECT_TRUE(takenScans().empty());
  sim().endOutage();
  double sinceReturn = 0;
  for (; sinceReturn < 120 && takenScans().size() < 500; sinceReturn += 0.5) {
    advance(0.5);
    look();
  }
  const auto scans = takenScans();
  EXPECT_EQ(scans.size(), 500u);
  for (const auto& [scan, times] : scans) EXPECT_EQ(times, 1) << scan;
  EXPECT_LE(sinceReturn, 90.0);
  EXPECT_LE(sim().requestCount(kBarcodePath), 15u);
  EXPECT_TRUE(log().linesWith("the retry budget is spent").empty());
}

// 200 rows held on a full home, one of which the server closes every request of without an
// answer, then four minutes of live scans, one every half second, held too. The closed row is
// found and set aside alone, as a refused one is, while the server answers the others: it
// never rides again with the scans behind it, and every one of them arrives.
TEST_F(HeldRowsE2E, ARowClosedOnAloneIsSetAsideAndTheLiveScansBehindItArrive) {
  holdScans(200, {{77, "CLOSED-77"}});
  sim().closeOnRowHolding("CLOSED-77");
  look();
  constexpr int kLive = 240;
  for (int i = 0; i < kLive; ++i) {
    UnsavedLiveRows::shared().hold(
        Barcode("LIVE-" + std::to_string(i), 0, 0, tessaryn::platform::Date{7000.0 + i},
                ECBarCodeType::code128, ScanMode::standard),
        std::string(kHeldSerial));
    advance(0.5);
    look();
  }
  for (int i = 0; i < 20; ++i) {
    advance(0.5);
    look();
  }
  const auto scans = takenScans();
  for (int i = 0; i < kLive; ++i) {
    EXPECT_EQ(scans.count("LIVE-" + std::to_string(i)), 1u) << "LIVE-" << i;
  }
  EXPECT_EQ(scans.size(), 199u + kLive);
  EXPECT_FALSE(scans.contains("CLOSED-77"));
  EXPECT_FALSE(RetryPolicy::shared().serverInTrouble());
  EXPECT_FALSE(log().linesWith("The server closed the request of the scan \"CLOSED-77\"").empty());
  EXPECT_TRUE(log().linesWith("the retry budget is spent").empty());
}

// A server that answers every upload 500 for a minute while 100 rows are held: the rows wait
// whole on the growing back-off and go in one request once it answers; every row arrives in at
// most 40 requests, each once. Time is the manual clock's: the minute passes in steps.
TEST_F(HeldRowsE2E, AMinuteOfServerErrorsIsWaitedOutWholeInFewRequests) {
  holdScans(100);
  sim().startOutage();
  look();
  for (double t = 0; t < 60; t += 0.5) {
    advance(0.5);
    look();
  }
  EXPECT_TRUE(takenScans().empty());
  const auto duringOutage = sim().requestCount(kBarcodePath);
  EXPECT_LE(duringOutage, 12u);
  sim().endOutage();
  for (double t = 0; t < 120 && takenScans().size() < 100; t += 0.5) {
    advance(0.5);
    look();
  }
  const auto scans = takenScans();
  EXPECT_EQ(scans.size(), 100u);
  for (const auto& [scan, times] : scans) EXPECT_EQ(times, 1) << scan;
  EXPECT_LE(sim().requestCount(kBarcodePath), 40u);
  EXPECT_EQ(UnsavedLiveRows::shared().unstored().reachedServer, 100);
  // Nothing was refused: no row waits a refusal's back-off.
  EXPECT_TRUE(log().linesWith("The server refused").empty());
}

// Five bad rows among 200: the split goes on past requests the server refuses whole, and only
// the rows the server refused alone are counted refused, with their status. With the budget
// spent before the split could end, the rows only ever refused among others are counted apart:
// never as refused.
TEST_F(HeldRowsE2E, OnlyTheRowsTheServerRefusedAloneAreCountedRefused) {
  std::map<int, std::string> bad;
  for (const int i : {3, 41, 88, 130, 177}) bad[i] = "BAD";
  holdScans(200, bad);
  sim().refuseRowHolding("BAD", 422);
  look();
  auto unstored = UnsavedLiveRows::shared().unstored();
  EXPECT_EQ(unstored.reachedServer, 195);
  EXPECT_EQ(unstored.refusedByStatus, (std::map<long, std::int64_t>{{422, 5}}));
  EXPECT_EQ(unstored.refusedWithOthers, 0);
  EXPECT_EQ(unstored.lost(), 0);

  UnsavedLiveRows::shared().resetForTesting();
  auto poor = test_support::immediateReturn();
  poor.capacity = 10;
  RetryPolicy::shared().resetForTesting(poor, [] { return 0.5; });
  holdScans(200, bad);
  look();
  unstored = UnsavedLiveRows::shared().unstored();
  EXPECT_EQ(unstored.refused(), static_cast<std::int64_t>(unstored.held) - unstored.reachedServer -
                                    unstored.refusedWithOthers);
  EXPECT_LE(unstored.refused(), 5);
  EXPECT_GT(unstored.refusedWithOthers, 0);
  EXPECT_EQ(unstored.lost(), 0);
}

// Rows stored while the server was down wait in the store (the live upload sends nothing then)
// and go within moments of its return, with the case still connected: at the probe the policy
// tells a path to make once the back-off is over, whether a flush or a live upload met the
// trouble first.
TEST_F(OfflineUploadE2E, RowsStoredWhileTheServerWasDownGoOnceItIsBack) {
  const auto live = makeLiveShockEventUpload();
  const auto submitUnsynced = [&] {
    forEachUnsynced<MOShockEvent>([&](auto row) { live->submitShockEventData(row); });
  };
  double base = 10000;
  for (const bool metByFlush : {true, false}) {
    SCOPED_TRACE(metByFlush);
    sim().clearRequests();
    RetryPolicy::shared().resetForTesting(test_support::immediateReturn(), [] { return 0.5; });
    sim().startOutage();
    insertShockEvents(1, caseRow_, base);
    if (metByFlush) {
      ShockEventDBSynchroniser::shared().syncShockEvents();
    } else {
      submitUnsynced();
    }
    ASSERT_TRUE(waitUntil([] { return RetryPolicy::shared().serverInTrouble(); }));
    settle();
    // Stored while the server is down: the live path leaves them to wait.
    insertShockEvents(100, caseRow_, base + 1);
    base += 1000;
    submitUnsynced();
    settle();
    const auto duringOutage = sim().requestsFor(kShockPath).size();
    EXPECT_EQ(duringOutage, 1u);
    sim().endOutage();
    // A second at most at a time: a probe in flight holds the next turn until its answer.
    ASSERT_TRUE(waitUntil([&] {
      if (sentShockTimes(true).size() >= 101) return true;
      advance(std::clamp(RetryPolicy::shared().secondsUntilRetry(), 0.1, 1.0));
      return false;
    }));
    settle();
    settle();
    EXPECT_EQ(sentShockTimes(true).size(), 101u);
    // The probe, then the rest whole.
    EXPECT_LE(sim().requestsFor(kShockPath).size(), duringOutage + 3);
    EXPECT_FALSE(RetryPolicy::shared().serverInTrouble());
  }
}

// A server whose token service is down: every grant is answered 500 while an upload with the
// stale token is refused 401. A refused token is no sign of the server's return: over a minute
// of scans, one a second, on top of a stored backlog, the server meets the backlog's flush and
// then only the probes, each with its renewal's grant, at the growing back-off. Once grants
// are served again every scan goes in the same launch, each once.
TEST_F(OfflineUploadE2E, AServerWhoseGrantsFailIsAskedOnlyByTheProbes) {
  constexpr int kBacklog = 10;
  constexpr int kSeconds = 60;
  setNetwork(NetworkStatus::reachableViaWiFi);
  useSettings(true, false);
  RetryPolicy::shared().resetForTesting(test_support::immediateReturn(), [] { return 0.5; });
  const auto live = makeLiveBarcodeUpload();
  insertRows<MOBarcode>(kBacklog, caseRow_, [](MOBarcode& row, int i) {
    row.setValue("barcode", "STORED-" + std::to_string(i));
    row.setValue("createdAt", tessaryn::platform::Date{9000.0 + i});
  });
  sim().expireAccessTokens();
  sim().startOutage(std::nullopt, org_sim::OrgSimulator::OutageOf::grants);
  BarcodeDBSynchroniser::shared().syncBarcodes();
  settle();
  answered();
  for (int second = 0; second < kSeconds; ++second) {
    scanLiveAndWaitASecond(*live, "LIVE-" + std::to_string(second), 9100.0 + second);
  }
  // The backlog's flush (an upload a row and one grant), then one probe a back-off at most,
  // each an upload and its grant: 0.75 s, 1.5, 3 ... 48 s in the jitter's middle, seven in the
  // minute.
  EXPECT_TRUE(takenScans().empty());
  EXPECT_LE(sim().requestCount(), static_cast<std::uint64_t>(kBacklog + 1 + 2 * 8));
  EXPECT_LE(sim().requestCount("oauth/token"), 1u + 8u);
  EXPECT_TRUE(log().linesWith("The server answers again").empty());

  sim().endOutage();
  for (int step = 0; step < 200 && takenScans().size() < kBacklog + kSeconds; ++step) {
    advance(RetryPolicy::shared().secondsUntilRetry() + 0.1);
    drainMain();
    settle();
    answered();
  }
  const auto scans = takenScans();
  EXPECT_EQ(scans.size(), static_cast<std::size_t>(kBacklog + kSeconds));
  for (const auto& [scan, times] : scans) EXPECT_EQ(times, 1) << scan;
  EXPECT_FALSE(RetryPolicy::shared().serverInTrouble());
}

// A proxy closes, without an answer, every request that carries one scan, while the server
// takes the others. That is the row's failure, not the server's trouble: the scans before and
// after it are taken as they come, and the one closed waits a row's back-off (10 s, then 20 s
// ...), named in the log, never the probe that holds back the rest. The stop counts it among
// the stored rows that wait.
TEST_F(OfflineUploadE2E, AScanWhoseRequestIsClosedWithoutAnAnswerHoldsBackNoOther) {
  constexpr int kScans = 30;
  setNetwork(NetworkStatus::reachableViaWiFi);
  useSettings(true, false);
  RetryPolicy::shared().resetForTesting(test_support::immediateReturn(), [] { return 0.5; });
  const auto live = makeLiveBarcodeUpload();
  sim().closeOnRowHolding("C-10");
  for (int i = 0; i < kScans; ++i) {
    scanLiveAndWaitASecond(*live, "C-" + std::to_string(i), 9500.0 + i);
  }
  const auto scans = takenScans();
  EXPECT_EQ(scans.size(), static_cast<std::size_t>(kScans - 1));
  EXPECT_FALSE(scans.contains("C-10"));
  EXPECT_FALSE(RetryPolicy::shared().serverInTrouble());
  // Closed at 10 s, again at 20 s, next due at 40 s. The HTTP engine opens a new connection
  // once for a request whose reused one closed without a reply: the server may meet each try
  // twice.
  std::size_t closed = 0;
  for (const auto& request : sim().requestsFor(kBarcodePath)) closed += request.status == 0;
  EXPECT_GE(closed, 2u);
  EXPECT_LE(closed, 4u);
  EXPECT_EQ(log().linesWith("The server closed the request of the scan \"C-10\"").size(), 2u);
  UnsavedRowsRetry::shared().logUnstoredAtStop();
  EXPECT_EQ(log().linesWith("Stopping: 1 stored scan or shock event waits to be sent").size(), 1u);
}

// An outage, and behind it a proxy that closes every request carrying the oldest stored scan.
// The first probe after the outage is that scan and gets no answer; the next probe is another
// row, whose acceptance shows the server back: the backlog goes, and the closed scan is left
// to its own wait rather than standing for the server's state probe after probe.
TEST_F(OfflineUploadE2E, TheProbeIsNotTheOneRowThatIsNeverAnswered) {
  constexpr int kRows = 6;
  setNetwork(NetworkStatus::reachableViaWiFi);
  useSettings(true, false);
  RetryPolicy::shared().resetForTesting(test_support::immediateReturn(), [] { return 0.5; });
  insertRows<MOBarcode>(kRows, caseRow_, [](MOBarcode& row, int i) {
    row.setValue("barcode", "P-" + std::to_string(i));
    row.setValue("createdAt", tessaryn::platform::Date{9700.0 + i});
  });
  sim().startOutage();
  BarcodeDBSynchroniser::shared().syncBarcodes();
  ASSERT_TRUE(waitUntil([] { return RetryPolicy::shared().serverInTrouble(); }));
  settle();
  sim().endOutage();
  sim().closeOnRowHolding("P-0");
  for (int probe = 0; probe < 4 && takenScans().size() < kRows - 1; ++probe) {
    advance(RetryPolicy::shared().secondsUntilRetry() + 0.1);
    drainMain();
    settle();
    answered();
  }
  const auto scans = takenScans();
  EXPECT_EQ(scans.size(), static_cast<std::size_t>(kRows - 1));
  EXPECT_FALSE(scans.contains("P-0"));
  EXPECT_FALSE(RetryPolicy::shared().serverInTrouble());
}

// A stored scan whose upload another path has under way when the flush reaches it (the live
// upload, or a second flush run begun while the first was sending, as the server's return and a
// connection's flush are) is left to that upload: the passes behind it go on, and the whole
// backlog goes in this run, each scan once.
TEST_F(OfflineUploadE2E, AScanUnderWayWithAnotherPathHoldsBackNoPassBehindIt) {
  constexpr std::size_t kRows = 250;
  setNetwork(NetworkStatus::reachableViaWiFi);
  useSettings(true, false);
  const auto ids = insertRows<MOBarcode>(kRows, caseRow_, [](MOBarcode& row, int i) {
    row.setValue("barcode", "U-" + std::to_string(i));
    row.setValue("createdAt", tessaryn::platform::Date{9900.0 + i});
  });
  // A scan of the second pass goes first by itself, and its answer is held.
  org_sim::Fault held;
  held.hold = true;
  sim().injectFault(kBarcodePath, held);
  auto context = TSDatabaseManager::shared().memorySaveContext();
  auto row = context->existingObject(ids[150]);
  ASSERT_TRUE(row);
  test_support::Outcome<RowUploadOutcome> other;
  AddBarcodeService::submitBarcodeData(std::dynamic_pointer_cast<MOBarcode>(row.value()),
                                       other.completion());
  ASSERT_TRUE(waitUntil([&] { return sim().heldCount() == 1; }));

  BarcodeDBSynchroniser::shared().syncBarcodes();
  EXPECT_TRUE(waitUntil([&] { return takenScans().size() == kRows - 1; }))
      << takenScans().size() << " of " << kRows - 1 << " taken";
  sim().releaseHeld();
  ASSERT_TRUE(waitUntil([&] { return other.called(); }));
  settle();
  const auto scans = takenScans();
  EXPECT_EQ(scans.size(), kRows);
  for (const auto& [scan, times] : scans) EXPECT_EQ(times, 1) << scan;
}

// The server refuses the case's login (it forgot the case, or a short refusal): scans wait in
// the store rather than each meeting a refusal, and go in the same launch once a login is
// taken: one the host's steps ask for, or the one an upload asks for as the probe once the
// renewals' wait is over.
TEST_F(OfflineUploadE2E, ScansWaitWhileTheLoginIsRefusedAndGoOnceItIsTaken) {
  useSettings(true, false);
  const auto live = makeLiveBarcodeUpload();
  const auto submitStored = [&] {
    forEachUnsynced<MOBarcode>([&](auto row) { live->submitBarcodeData(row); });
  };
  // Each scan taken (answered 200) once or more.
  const auto taken = [&] { return takenScans().size(); };
  for (const bool byProbe : {false, true}) {
    SCOPED_TRACE(byProbe);
    const std::string tag = byProbe ? "PROBE-" : "ASKED-";
    const auto sent = sim().requestsFor(kBarcodePath).size();
    const auto before = taken();
    sim().expireAccessTokens();
    sim().refuseGrants("refresh_token", -1);
    sim().refuseGrants("password", -1);
    const auto first = insertRows<MOBarcode>(1, caseRow_, [&](MOBarcode& row, int) {
      row.setValue("barcode", tag + "FIRST");
      row.setValue("createdAt", tessaryn::platform::Date{byProbe ? 8000.0 : 7000.0});
    });
    // The first scan meets the refusal: its upload's renewal (the refresh, then the password
    // grant) is refused. Its outcome comes once that renewal has let its callers go, which is
    // after the refusal is read (loginRefused()): a login asked for in between would share the
    // refused grant.
    {
      auto context = TSDatabaseManager::shared().memorySaveContext();
      auto row = context->existingObject(first.front());
      ASSERT_TRUE(row && row.value());
      test_support::Outcome<RowUploadOutcome> upload;
      AddBarcodeService::submitBarcodeData(std::dynamic_pointer_cast<MOBarcode>(row.value()),
                                           upload.completion());
      EXPECT_EQ(std::get<0>(upload.wait(harness(), false)), RowUploadOutcome::failed);
    }
    ASSERT_TRUE(RetryPolicy::shared().loginRefused());
    settle();
    EXPECT_EQ(sim().requestsFor(kBarcodePath).size(), sent + 1);
    // Twenty more scans while the login is refused: none is sent.
    insertRows<MOBarcode>(20, caseRow_, [&](MOBarcode& row, int i) {
      row.setValue("barcode", tag + std::to_string(i));
      row.setValue("createdAt", tessaryn::platform::Date{(byProbe ? 8001.0 : 7001.0) + i});
    });
    submitStored();
    settle();
    EXPECT_EQ(sim().requestsFor(kBarcodePath).size(), sent + 1);
    EXPECT_LE(log().linesWith("not renewed for").size(), 1u);

    // The server takes the login again: every scan goes, without a new connection.
    sim().refuseGrants("refresh_token", 0);
    sim().refuseGrants("password", 0);
    if (byProbe) {
      advance(RetryPolicy::shared().secondsUntilRetry() + 0.1);
    } else {
      test_support::Outcome<std::optional<tessaryn::platform::NSError>> login;
      RegistrationService::shared().renewLogin(login.completion());
      EXPECT_FALSE(std::get<0>(login.wait(harness())));
    }
    ASSERT_TRUE(waitUntil([&] { return taken() == before + 21; }));
    settle();
    EXPECT_TRUE(synced(first.front()));
    EXPECT_FALSE(RetryPolicy::shared().loginRefused());
  }
}

// A backlog stored by an earlier launch meets trouble at the next: a 3 s 503 at the launch, or
// a ten-minute outage with a scan a minute. What waited goes in full requests at the drain's
// pace, with the shipped spread and pace: every row is at the server within minutes of the
// return (two for the short trouble, ten for the outage), each once, and the scans made during
// the outage within two minutes, not behind the backlog.
TEST_F(OfflineUploadE2E, AStoredBacklogIsAtTheServerWithinMinutesOfTheReturn) {
  struct Case {
    const char* name;
    double outageSeconds;
    double scanEverySeconds;  // 0: none
    double allWithinSeconds;
  };
  constexpr int kStored = 5000;
  setNetwork(NetworkStatus::reachableViaWiFi);
  useSettings(true, false);
  const auto live = makeLiveBarcodeUpload();
  int round = 0;
  for (const auto& c : {Case{"a 3 s 503 at launch", 3, 0, 120},
                        Case{"a ten-minute outage", 600, 60, 600}}) {
    SCOPED_TRACE(c.name);
    const std::string tag = "R" + std::to_string(round) + "-";
    const double base = 100000.0 * ++round;
    RetryPolicy::shared().resetForTesting({}, [] { return 0.5; });
    insertRows<MOBarcode>(kStored, caseRow_, [&](MOBarcode& row, int i) {
      row.setValue("barcode", tag + "STORED-" + std::to_string(i));
      row.setValue("createdAt", tessaryn::platform::Date{base + i});
    });
    org_sim::OutageAnswer unavailable;
    unavailable.status = 503;
    sim().startOutage(std::nullopt, org_sim::OrgSimulator::OutageOf::everything, unavailable);
    // The launch's flush meets the trouble.
    BarcodeDBSynchroniser::shared().syncBarcodes();
    answered();
    ASSERT_TRUE(RetryPolicy::shared().serverInTrouble());
    int during = 0;
    double nextScan = c.scanEverySeconds;
    for (double t = 0; t < c.outageSeconds; t += 0.5) {
      advance(0.5);
      drainMain();
      answered();
      if (c.scanEverySeconds > 0 && t + 0.5 >= nextScan) {
        nextScan += c.scanEverySeconds;
        const int scan = during++;
        scanLiveAndWaitASecond(*live, tag + "DURING-" + std::to_string(scan),
                               base + kStored + scan);
      }
    }
    const auto duringOutage = sim().requestsFor(kBarcodePath).size();
    sim().endOutage();
    const auto takenOf = [&](const std::string& prefix) {
      std::size_t taken = 0;
      for (const auto& [scan, times] : takenScans()) {
        if (scan.starts_with(prefix)) {
          ++taken;
          EXPECT_EQ(times, 1) << scan;
        }
      }
      return taken;
    };
    std::optional<double> duringTakenAt;
    double sinceReturn = 0;
    for (; sinceReturn <= c.allWithinSeconds + 60; sinceReturn += 1.0) {
      if (!duringTakenAt && takenOf(tag + "DURING-") == static_cast<std::size_t>(during)) {
        duringTakenAt = sinceReturn;
      }
      if (takenOf(tag) == static_cast<std::size_t>(kStored + during)) break;
      advance(1.0);
      drainMain();
      answered();
    }
    EXPECT_EQ(takenOf(tag), static_cast<std::size_t>(kStored + during));
    EXPECT_LE(sinceReturn, c.allWithinSeconds);
    ASSERT_TRUE(duringTakenAt);
    EXPECT_LE(*duringTakenAt, 120.0);
    // Full requests: some 200 rows each, the probes beside them.
    EXPECT_LE(sim().requestsFor(kBarcodePath).size() - duringOutage,
              static_cast<std::size_t>((kStored + during) / 200 + 10));
    sim().clearRequests();
  }
}

// Every request hangs 30 s (3 s of real time, while the driven clock goes ten times as fast)
// and is then closed, for three minutes, with a scan every 2 s. The first request that hangs
// while nothing else was answered holds the uploads back; its silence is the server's trouble,
// and each probe after it is one request in flight, the next timed from its answer: never two
// uploads in flight, a dozen requests at most, and once the server answers, every scan
// arrives, each once.
TEST_F(OfflineUploadE2E, AHangingServerHasOneUploadInFlightAtATime) {
  setNetwork(NetworkStatus::reachableViaWiFi);
  useSettings(true, false);
  RetryPolicy::shared().resetForTesting(test_support::immediateReturn(), [] { return 0.5; });
  const auto live = makeLiveBarcodeUpload();
  // The server answers a call first: it is known to be working when the hang begins.
  test_support::Outcome<std::optional<tessaryn::platform::NSError>> settings;
  SecureWebService::getObject(
      WebServiceURL::getDeviceSettings, [](const nlohmann::json&) { return std::nullopt; },
      settings.completion());
  ASSERT_FALSE(std::get<0>(settings.wait(harness())));
  org_sim::OutageAnswer hanging;
  hanging.hang = std::chrono::seconds(3);
  sim().startOutage(std::nullopt, org_sim::OrgSimulator::OutageOf::everything, hanging);
  constexpr int kScans = 90;
  int mostInFlight = 0;
  for (int i = 0; i < kScans; ++i) {
    const auto id = insertRows<MOBarcode>(1, caseRow_, [&](MOBarcode& row, int) {
      row.setValue("barcode", "HANG-" + std::to_string(i));
      row.setValue("createdAt", tessaryn::platform::Date{20000.0 + 2 * i});
    });
    auto context = TSDatabaseManager::shared().memorySaveContext();
    auto row = context->existingObject(id.front());
    ASSERT_TRUE(row && row.value());
    live->submitBarcodeData(std::dynamic_pointer_cast<MOBarcode>(row.value()));
    for (int step = 0; step < 4; ++step) {
      advance(0.5);
      drainMain();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      mostInFlight = std::max(mostInFlight, sim().heldCount());
    }
  }
  const auto duringHang = sim().requestCount(kBarcodePath);
  sim().endOutage();
  ASSERT_TRUE(waitUntil([&] { return sim().heldCount() == 0; }));
  for (int second = 0; second < 300 && takenScans().size() < kScans; ++second) {
    advance(1.0);
    drainMain();
    answered();
  }
  EXPECT_EQ(mostInFlight, 1);
  EXPECT_LE(duringHang, 12u);
  const auto scans = takenScans();
  EXPECT_EQ(scans.size(), static_cast<std::size_t>(kScans));
  for (const auto& [scan, times] : scans) EXPECT_EQ(times, 1) << scan;
  // The hang was the server's trouble, not a scan's own failure.
  EXPECT_TRUE(log().linesWith("without an answer, while it answers the others").empty());
}

// A proxy closes every upload without an answer while the server's other endpoints answer (a
// body limit of its own), for two minutes of scans every 2 s and battery reports every 10 s.
// That is the upload endpoint's trouble: the battery reports go on, each taken, and none is
// held back for it.
TEST_F(OfflineUploadE2E, UploadsClosedWhileTheRestAnswersHoldNoBatteryReportBack) {
  setNetwork(NetworkStatus::reachableViaWiFi);
  useSettings(true, false);
  RetryPolicy::shared().resetForTesting(test_support::immediateReturn(), [] { return 0.5; });
  const auto live = makeLiveBarcodeUpload();
  org_sim::Fault closing;
  closing.close = true;
  closing.times = -1;
  sim().injectFault(kBarcodePath, closing);
  constexpr int kSeconds = 120;
  int reports = 0;
  for (int second = 0; second < kSeconds; second += 2) {
    if (second % 10 == 0) {
      UpdateBatteryStatusService::updateBaseCaseBattery(50 + second / 10);
      ++reports;
    }
    scanLiveAndWaitASecond(*live, "CLOSED-" + std::to_string(second), 30000.0 + second);
    advance(1.0);
    drainMain();
    answered();
  }
  int taken = 0;
  for (const auto& request : sim().requests()) {
    if (request.path.starts_with("rest/baseCase/updateBatteryStatus/") && request.status == 200) {
      ++taken;
    }
  }
  EXPECT_EQ(taken, reports);
  EXPECT_TRUE(log().linesWith("Held back by the retry policy: ").empty())
      << log().linesWith("Held back by the retry policy: ").front();
  EXPECT_TRUE(takenScans().empty());
}

// A proxy closes every upload of 50 rows or more without an answer, while it passes smaller
// ones, with 1,000 rows held on a full home. The split goes on down while the server answers
// the others, and the endpoint's requests stay below the size it was seen to close: nine in
// ten of the rows are taken within three minutes, while the limit lasts.
TEST_F(HeldRowsE2E, UploadsOfManyRowsClosedLeaveTheRowsToSmallerRequests) {
  holdScans(1000);
  sim().closeRequestsOfRows(50);
  look();
  for (double t = 0; t < 180 && takenScans().size() < 1000; t += 0.5) {
    advance(0.5);
    look();
  }
  EXPECT_GE(takenScans().size(), 900u);
  for (const auto& [scan, times] : takenScans()) EXPECT_EQ(times, 1) << scan;
  for (const auto& request : sim().requestsFor(kBarcodePath)) {
    if (request.status == 200) {
      EXPECT_LT(nlohmann::json::parse(request.body).size(), 50u);
    }
  }
}

// A 10 s outage while the case scans five times a second, then the disk refusing every write
// to the store from a second before the server's return, for 90 s. The stored rows the server
// takes after its return cannot be marked synced: they stay out of the flush (the server has
// them), so the flush never spends the drain's turns on them, and the scans kept in memory
// meanwhile go: four in five of them are at the server while the disk still refuses.
TEST_F(OfflineUploadE2E, ADiskRefusalAfterAnOutageLeavesTheScansInMemoryToGo) {
  setNetwork(NetworkStatus::reachableViaWiFi);
  useSettings(true, false);
  UnsavedLiveRows::shared().resetForTesting();
  RetryPolicy::shared().resetForTesting({}, [] { return 0.5; });
  const auto live = makeLiveBarcodeUpload();
  const auto look = [&] {
    UnsavedRowsRetry::shared().retryNow();
    ASSERT_TRUE(waitUntil([] { return UnsavedLiveRows::shared().sendingCount() == 0; }));
    drainMain();
    answered();
  };
  sim().startOutage();
  int stored = 0;
  for (double t = 0; t < 9; t += 0.2) {
    const auto id = insertRows<MOBarcode>(1, caseRow_, [&](MOBarcode& row, int) {
      row.setValue("barcode", "OUT-" + std::to_string(stored));
      row.setValue("createdAt", tessaryn::platform::Date{40000.0 + t});
    });
    ++stored;
    auto context = TSDatabaseManager::shared().memorySaveContext();
    auto row = context->existingObject(id.front());
    ASSERT_TRUE(row && row.value());
    live->submitBarcodeData(std::dynamic_pointer_cast<MOBarcode>(row.value()));
    advance(0.2);
    look();
  }
  int refused = 0;
  {
    test_support::FullFilesystem full;
    if (!full.active()) GTEST_SKIP() << "the file-size limit cannot be lowered here";
    for (double t = 9; t < 100; t += 0.2) {
      if (t >= 10 && RetryPolicy::shared().serverInTrouble() && sim().requestCount() > 0) {
        sim().endOutage();
      }
      UnsavedLiveRows::shared().hold(
          Barcode("REF-" + std::to_string(refused++), 0, 0, tessaryn::platform::Date{41000.0 + t},
                  ECBarCodeType::code128, ScanMode::standard),
          std::string(kSerial));
      advance(0.2);
      look();
    }
    std::size_t takenDuring = 0;
    for (const auto& [scan, times] : takenScans()) takenDuring += scan.starts_with("REF-");
    EXPECT_GE(takenDuring * 5, static_cast<std::size_t>(refused) * 4)
        << takenDuring << " of " << refused << " scans made during the refusal taken during it";
  }
  // The disk takes writes again: every scan is at the server, each once.
  const auto all = static_cast<std::size_t>(stored + refused);
  for (int second = 0; second < 120 && takenScans().size() < all; ++second) {
    advance(1.0);
    look();
  }
  EXPECT_EQ(takenScans().size(), all);
  for (const auto& [scan, times] : takenScans()) EXPECT_EQ(times, 1) << scan;
  UnsavedLiveRows::shared().resetForTesting();
}

}  // namespace
