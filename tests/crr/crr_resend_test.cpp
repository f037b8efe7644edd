// The records against a real mosquitto broker: the controller starts, the broker accepts the
// login, the stored rows go oldest first in batches (250 rows as 100, 100 and 50) and live
// records reach their topics; a broker stopped mid-run keeps every row it did not take, and
// they go once it is back; nothing is resent before the login is accepted; a publish that
// meets no publisher keeps its row.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>

#include <mosquitto.h>

#include "crr/mqtt_fixture.h"
#include "settings/settings_document.h"
#include "tessaryn/crr/crr_db_synchroniser.h"
#include "tessaryn/crr/crr_factory_setting.h"
#include "tessaryn/crr/crr_location_source.h"
#include "tessaryn/database/crr_entities.h"
#include "tessaryn/database/mo_vevez_irod.h"
#include "tessaryn/database/ts_database_manager.h"
#include "tessaryn/link/foundation_extensions.h"
#include "tessaryn/platform/store/persistent_container.h"
#include "tessaryn/settings/tessaryn_settings.h"
#include "tessaryn/settings/tessaryn_settings_access.h"

namespace {

using namespace tessaryn;
using nlohmann::json;

using crr_test::allTopics;
using crr_test::kSubscriber;
using crr_test::Subscriber;

// Hands the handlers the controller registers to the test.
class FakeLocationSource final : public CRRLocationSource {
 public:
  // The interval is ignored: nothing fires until a test calls the handler. A second registration
  // under the same identifier replaces the first, and removing an unknown identifier does nothing.
  void registerForLocation(std::string identifier, double,
                           std::function<void(double, double)> handler) override {
    std::lock_guard lock(mutex);
    locations[identifier] = std::move(handler);
  }
  void deRegisterForLocation(const std::string& identifier) override {
    std::lock_guard lock(mutex);
    locations.erase(identifier);
  }
  void registerForDistance(std::string identifier, double,
                           std::function<void(double)> handler) override {
    std::lock_guard lock(mutex);
    distances[identifier] = std::move(handler);
  }
  void deRegisterForDistance(const std::string& identifier) override {
    std::lock_guard lock(mutex);
    distances.erase(identifier);
  }
  // Guards both maps, since handlers may be registered on another thread than the test's. A test
  // takes it to look at a map, and lets it go before calling a handler.
  std::mutex mutex;
  std::map<std::string, std::function<void(double, double)>> locations;
  std::map<std::string, std::function<void(double)>> distances;
};

// Adds to the MQTT fixture a store on disk, a current case, settings with every record kind on,
// and the fake location source. The broker is left to each test, because some need a capturing one
// and some none.
class CRRRecordsTest : public crr_test::MQTTFixture {
 protected:
  void SetUp() override {
    MQTTFixture::SetUp();
    auto container = std::make_shared<platform::store::PersistentContainer>(
        "Tessaryn", TSDatabaseManager::shared().managedObjectModel(), home() / "Database");
    // Must come before the case row is saved, so that the row lands in this test's own store under
    // home().
    TSDatabaseManager::shared().setPersistentContainer(container);
    caseRow_ = MOVevezIrod::saveVevezIrod({kSerial, "2.5.4", "VX-1", true, false});
    ASSERT_TRUE(caseRow_);
    TessarynSettingsAccess::setVevezIrodMO(caseRow_);
    auto document = settings_test::fullDocument();
    auto& transfer = document["settingMapping"]["mobileDataTransferSetting"];
    // The names are prefixes of the settings keys, as in "imuEnabled". The frequencies stay as the
    // full document has them.
    for (const char* kind : {"acceleration", "temperature", "humidity", "heatIndex", "altitude",
                             "distanceTravelled", "locationUpdate", "imu"}) {
      transfer[std::string(kind) + "Enabled"] = true;
    }
    TessarynSettingsAccess::updateDeviceSettings(settings_test::decodedDocument(document));
    source_ = std::make_shared<FakeLocationSource>();
    setCRRLocationSource(source_);
    storeIdentity(publisherName());
  }

  // The order matters: the observers stop first so that no new work comes in, then the wait lets
  // queued runs finish while the case row and settings they use are still in place. The subscriber
  // goes before the broker it is connected to.
  void TearDown() override {
    CRRFactorySetting::shared().stopCRRObservers();
    waitForResend();
    setCRRLocationSource(nullptr);
    TessarynSettingsAccess::resetDeviceSettings();
    TessarynSettingsAccess::setVevezIrodMO(nullptr);
    subscriber_.reset();
    MQTTFixture::TearDown();
    broker_.reset();
  }

  void startBroker() {
    test_broker::TestBroker::Options options;
    options.clientCa = ca();
    // Each entry is a user, the topics it may write and the topics it may read. The publisher can
    // only write the known topics, and the subscriber can only read, so whatever it receives came
    // from the publisher.
    options.acl = {{publisherName(), allTopics(), {}}, {kSubscriber, {}, {"#"}}};
    broker_ = std::make_unique<test_broker::TestBroker>(options);
    const auto trusted = home() / "trusted-ca.pem";
    // The temporary stream closes at the end of this statement, so the certificate is fully on
    // disk before its path is handed on.
    std::ofstream(trusted) << ca()->certificatePem();
    WebServiceSettings::setCaFile(trusted.string());
    // The port is known only once the broker object exists, so the details are stored after it is
    // made.
    storeBroker(broker_->port());
    subscriber_ = std::make_unique<Subscriber>(*broker_, home());
    // Messages published before the subscription stands would not be delivered as live ones, and
    // the counts in the tests would fall short.
    ASSERT_TRUE(waitUntil([&] { return subscriber_->subscribed(); }));
  }

  void storeBroker(std::uint16_t port) {
    ASSERT_TRUE(KeychainWrapper::setValue("ssl://127.0.0.1", KeychainWrapper::Keys::mqttUrl));
    ASSERT_TRUE(KeychainWrapper::setValue(std::to_string(port), KeychainWrapper::Keys::portNo));
  }

  // `n` stored acceleration records of the case, a second apart, oldest first; their times in
  // milliseconds.
  std::vector<std::int64_t> storeAccelerationRows(int n) {
    auto context = TSDatabaseManager::shared().memorySaveContext();
    // The case row is looked up again in this context, because a record can only be related to
    // objects of its own context.
    auto caseRow = getObject<MOVevezIrod>(*caseRow_, *context);
    std::vector<std::int64_t> times;
    const auto sample = *Acceleration::fromResponse(Bytes(Acceleration::kResponseSize, 0));
    // Starts 10000 seconds back, so even 300 rows a second apart all lie in the past.
    const auto start = platform::now() + -10000.0;
    // Inserted newest first, so only the sort gives the order.
    for (int i = n - 1; i >= 0; --i) {
      auto row = MOAccelerationCRR::insert(sample, caseRow, *context);
      // Replaces the creation time set by the insert. With n = 3 the rows go in as start + 2, + 1
      // and + 0 seconds, while the returned times run from + 0 to + 2.
      row->setValue("createdAt", start + static_cast<double>(i));
      row->setValue("x", static_cast<float>(i));
    }
    EXPECT_FALSE(TSDatabaseManager::saveManagedObjectContext(*context));
    // Uses the same sum as the rows do, so the rounding to milliseconds comes out the same and the
    // tests can compare exactly.
    for (int i = 0; i < n; ++i) times.push_back(millisecondsSince1970(start + static_cast<double>(i)));
    return times;
  }

  // Returns -1 when the count fails, so that a store error cannot pass for an empty table.
  std::int64_t storedRows(std::string_view entity = MOAccelerationCRR::entityName) {
    auto counted = TSDatabaseManager::shared().memorySaveContext()->count(
        platform::store::FetchRequest(std::string(entity)));
    return counted ? counted.value() : -1;
  }

  // Waits until the controller's queue and the resend queue have done what was asked so far.
  void waitForResend() {
    std::promise<void> queued;
    // The two waits are nested because work on the controller's queue can itself queue resend
    // runs. Asking the resend queue directly could return before such a run had been added.
    CRRFactorySetting::shared().afterQueuedWork([&] {
      CRRDBSynchroniser::shared().afterQueuedRuns([&] { queued.set_value(); });
    });
    ASSERT_EQ(queued.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  }

  std::vector<std::int64_t> times(const std::vector<json>& payloads) {
    std::vector<std::int64_t> result;
    for (const auto& p : payloads) result.push_back(p.at("time").get<std::int64_t>());
    return result;
  }

  test_broker::TestBroker& broker() { return *broker_; }
  Subscriber& subscriber() { return *subscriber_; }
  FakeLocationSource& source() { return *source_; }

 private:
  std::shared_ptr<MOVevezIrod> caseRow_;
  std::shared_ptr<FakeLocationSource> source_;
  std::unique_ptr<test_broker::TestBroker> broker_;
  std::unique_ptr<Subscriber> subscriber_;
};

TEST_F(CRRRecordsTest, StoredRowsGoInBatchesAndLiveRecordsReachTheirTopics) {
  startBroker();
  // Stored before the start, so the rows are already waiting when the login is accepted.
  const auto expected = storeAccelerationRows(250);
  CRRFactorySetting::shared().startCRRObservers();
  EXPECT_TRUE(CRRFactorySetting::shared().isMQTTStarted());
  ASSERT_TRUE(waitConnected());

  ASSERT_TRUE(
      waitUntil([&] { return subscriber().livePayloads("crr_acceleration").size() == 250u; }));
  // The run that sent them is under way now; its last row goes after the broker has it.
  waitForResend();
  // Compares the whole sequence, so a lost, doubled or misplaced row fails here, even though the
  // count alone was right.
  EXPECT_EQ(times(subscriber().livePayloads("crr_acceleration")), expected);
  const auto first = subscriber().livePayloads("crr_acceleration").front();
  EXPECT_EQ(first.at("token"), crr_test::kToken);
  // A bare object marks the stored form; a live acceleration record would have an array here.
  EXPECT_TRUE(first.at("acceleration_vector").is_object());
  EXPECT_EQ(storedRows(), 0);
  // ElementsAre takes exactly these three lines: 250 rows make 100, 100 and 50, with no further
  // line for an empty batch.
  EXPECT_THAT(log().linesWith("stored records of MOAccelerationCRR"),
              testing::ElementsAre(testing::HasSubstr("Resending 100 "),
                                   testing::HasSubstr("Resending 100 "),
                                   testing::HasSubstr("Resending 50 ")));

  // Live records, through the observers the controller registered.
  {
    std::lock_guard lock(source().mutex);
    // Checked first because operator[] below would otherwise insert an empty function, and calling
    // that throws.
    ASSERT_TRUE(source().locations.count("TessarynCRRObserverForLocationUpdate"));
    ASSERT_TRUE(source().distances.count("TessarynCRRObserverForDistTravelled"));
  }
  source().locations["TessarynCRRObserverForLocationUpdate"](48.5, 9.25);
  source().distances["TessarynCRRObserverForDistTravelled"](1);
  CRRFactorySetting::shared().crrContainer(false).syncTemperature(Environment(25, 40, 1, platform::now()));
  ASSERT_TRUE(waitUntil([&] {
    return subscriber().livePayloads("device_location_update").size() == 1u &&
           subscriber().livePayloads("crr_distance_travelled").size() == 1u &&
           subscriber().livePayloads("crr_temperature").size() == 1u;
  }));
  EXPECT_EQ(subscriber().livePayloads("device_location_update").front().at("location"), "");
  // 1 km is 0.62137 miles.
  EXPECT_EQ(
      subscriber().livePayloads("crr_distance_travelled").front().at("distance_travelled_miles"),
      0.62137);
  EXPECT_EQ(subscriber().livePayloads("crr_temperature").front().at("temp_f"), 77.0);
  // The location went out live, so it must not have left a row as well; otherwise it would be sent
  // twice.
  EXPECT_EQ(storedRows(MOLocationCRR::entityName), 0);
}

TEST_F(CRRRecordsTest, ABrokerStoppedMidRunKeepsEveryRowItDidNotTake) {
  startBroker();
  const auto expected = storeAccelerationRows(300);
  CRRFactorySetting::shared().startCRRObservers();
  // Waits for some of the 300 rows but not all, so that the stop falls in the middle of the run.
  ASSERT_TRUE(
      waitUntil([&] { return subscriber().livePayloads("crr_acceleration").size() >= 40u; }));
  broker().stop();
  ASSERT_TRUE(waitDisconnected());
  drainMain();  // the controller hears of the end in the same main-queue block as the test
  // Only after the queue is idle are the two counts below final; a run still under way could
  // delete another row between them.
  waitForResend();
  EXPECT_FALSE(CRRFactorySetting::shared().isMQTTStarted());
  const auto firstSession = times(subscriber().livePayloads("crr_acceleration"));
  const auto kept = storedRows();
  const auto taken = 300 - kept;
  // If every row had gone before the stop, the rest of the test would prove nothing.
  ASSERT_GT(kept, 0);
  // Every row the subscriber saw was deleted. Rows go one at a time, so only what was on its
  // way when the broker went can be let go unseen: the record the broker had read but not yet
  // forwarded, and the one still in its socket.
  EXPECT_GE(taken, static_cast<std::int64_t>(firstSession.size()));
  EXPECT_LE(taken, static_cast<std::int64_t>(firstSession.size()) + 2);

  // Records read while the broker is away are stored.
  CRRFactorySetting::shared().crrContainer(true).syncLocation(1, 2);
  ASSERT_TRUE(waitUntil([&] { return storedRows(MOLocationCRR::entityName) == 1; }));

  broker().start();
  // A new subscriber starts with an empty list, so what it holds comes from the second session
  // alone and can be compared with the rows that stayed.
  auto second = std::make_unique<Subscriber>(broker(), home());
  ASSERT_TRUE(waitUntil([&] { return second->subscribed(); }));
  // The disconnect left the controller not started, so the observers have to be started again
  // before anything is resent.
  CRRFactorySetting::shared().startCRRObservers();
  ASSERT_TRUE(waitUntil([&] {
    return second->livePayloads("crr_acceleration").size() == static_cast<std::size_t>(kept) &&
           second->livePayloads("device_location_update").size() == 1u;
  }));
  waitForResend();
  EXPECT_EQ(storedRows(), 0);
  EXPECT_EQ(storedRows(MOLocationCRR::entityName), 0);
  // The second session sends exactly the rows that stayed, oldest first.
  const std::vector<std::int64_t> rest(expected.end() - kept, expected.end());
  EXPECT_EQ(times(second->livePayloads("crr_acceleration")), rest);
  second.reset();
}

TEST_F(CRRRecordsTest, NothingIsResentBeforeTheLoginIsAccepted) {
  crr_test::CaptureBroker capture(*ca(), "IP:127.0.0.1");
  const auto caFile = home() / "broker-ca.pem";
  std::ofstream(caFile) << ca()->certificatePem();
  WebServiceSettings::setCaFile(caFile.string());
  storeBroker(capture.port());
  storeAccelerationRows(3);
  // Withholds the CONNACK: the client's connection is open, but its login is neither accepted nor
  // refused. It has to be set before the client connects.
  capture.setConnack(std::nullopt);
  CRRFactorySetting::shared().startCRRObservers();
  ASSERT_TRUE(capture.waitForPackets(1));
  // The CONNECT is all the broker gets while it holds the acceptance.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  drainMain();
  waitForResend();
  EXPECT_EQ(capture.packets().size(), 1u);
  EXPECT_EQ(storedRows(), 3);

  // Return code 0 is MQTT's "connection accepted". The resend must follow from this alone, without
  // another start.
  capture.setConnack(0);
  // One CONNECT and three PUBLISH packets, one for each stored row.
  ASSERT_TRUE(capture.waitForPackets(4));
  waitForResend();
  EXPECT_EQ(storedRows(), 0);
  // Index 0 is the CONNECT, so the loop begins at 1. The 3 in the high half of the byte is the
  // PUBLISH packet type.
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(capture.packets()[i][0], 0x31);  // QoS 0, RETAIN
}

TEST_F(CRRRecordsTest, ARecordThatMeetsNoPublisherKeepsItsRow) {
  storeAccelerationRows(2);
  ASSERT_FALSE(MQTTPublisher::shared());
  // The controller is not started in this test, so the stop flag is cleared by hand to let the run
  // begin.
  CRRDBSynchroniser::shared().setStopSynchingEntries(false);
  CRRDBSynchroniser::shared().syncAcceleration();
  waitForResend();
  EXPECT_EQ(storedRows(), 2);
  // Two rows but one line: the run ends at the first row it cannot publish instead of trying the
  // next.
  EXPECT_THAT(log().linesWith("Resend of MOAccelerationCRR stopped"), testing::SizeIs(1));
}

TEST_F(CRRRecordsTest, WithoutANetworkTheObserversStillStoreWhatTheyRead) {
  // The port only has to be there so that a publisher can be made; with the network reported down
  // no connection is expected.
  storeBroker(1);
  setNetwork(platform::NetworkStatus::notReachable);
  CRRFactorySetting::shared().startCRRObservers();
  ASSERT_TRUE(MQTTPublisher::shared());
  EXPECT_FALSE(CRRFactorySetting::shared().isMQTTStarted());
  EXPECT_THAT(log().linesWith("status || DISCONNECTED"), testing::SizeIs(1));
  std::function<void(double, double)> location;
  {
    std::lock_guard lock(source().mutex);
    ASSERT_TRUE(source().locations.count("TessarynCRRObserverForLocationUpdate"));
    // The handler is copied out under the lock and called after it is released, so the call does
    // not run with the mutex held.
    location = source().locations["TessarynCRRObserverForLocationUpdate"];
  }
  location(10, 20);
  std::promise<void> stored;
  // This block queues behind the write that the handler asked for, so once it runs the row can be
  // counted.
  TSDatabaseManager::performBlock([&](const auto&) { stored.set_value(); });
  ASSERT_EQ(stored.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(storedRows(MOLocationCRR::entityName), 1);
  EXPECT_EQ(CRRFactorySetting::shared().crrConnectionStatus(),
            (DiagnoseResult{"MQTT connection is not created.",
                            "Unable to create MQTT connection. Please check if CRR details received.",
                            HealthCheckupStatus::failed}));

  // A settings update while the broker is down changes nothing.
  auto document = settings_test::fullDocument();
  // Turns off a kind whose observer is registered. While disconnected the registration must stay,
  // or records read offline would no longer be stored.
  document["settingMapping"]["mobileDataTransferSetting"]["locationUpdateEnabled"] = false;
  TessarynSettingsAccess::updateDeviceSettings(settings_test::decodedDocument(document));
  std::lock_guard lock(source().mutex);
  EXPECT_TRUE(source().locations.count("TessarynCRRObserverForLocationUpdate"));
}

TEST_F(CRRRecordsTest, ASettingsUpdateWhileConnectedRegistersTheObserversAnew) {
  crr_test::CaptureBroker capture(*ca(), "IP:127.0.0.1");
  const auto caFile = home() / "broker-ca.pem";
  std::ofstream(caFile) << ca()->certificatePem();
  WebServiceSettings::setCaFile(caFile.string());
  storeBroker(capture.port());
  CRRFactorySetting::shared().startCRRObservers();
  ASSERT_TRUE(waitConnected());
  // Lets the controller's main-queue block for the new connection run before its status is read.
  drainMain();
  EXPECT_EQ(CRRFactorySetting::shared().crrConnectionStatus().status, HealthCheckupStatus::success);
  EXPECT_EQ(CRRFactorySetting::shared().didReceivedCRRConnectionDetails(),
            (DiagnoseResult{"MQTT connection details stored in database.",
                            "Details available in database.", HealthCheckupStatus::success}));

  auto document = settings_test::fullDocument();
  auto& transfer = document["settingMapping"]["mobileDataTransferSetting"];
  transfer["locationUpdateEnabled"] = false;
  transfer["distanceTravelledEnabled"] = true;
  // The kind is enabled but has no usable interval, so it must end up without an observer, just
  // like the disabled location above.
  transfer["distanceTravelledFrequency"] = 0;  // no usable interval: off
  TessarynSettingsAccess::updateDeviceSettings(settings_test::decodedDocument(document));
  {
    std::lock_guard lock(source().mutex);
    // Both observers have to be gone: registering anew drops the old ones first, and neither kind
    // qualifies to come back.
    EXPECT_FALSE(source().locations.count("TessarynCRRObserverForLocationUpdate"));
    EXPECT_FALSE(source().distances.count("TessarynCRRObserverForDistTravelled"));
  }
  EXPECT_THAT(log().linesWith("TessarynCRRObserverForDistTravelled not registered"),
              testing::SizeIs(1));

  // The teardown removes what is left and ends the connection.
  CRRFactorySetting::shared().stopCRRObservers();
  EXPECT_FALSE(MQTTPublisher::shared());
  // Removing the port alone is enough for the check to fail, although the broker's address is
  // still stored.
  KeychainWrapper::deleteValue(KeychainWrapper::Keys::portNo);
  EXPECT_EQ(CRRFactorySetting::shared().didReceivedCRRConnectionDetails().status,
            HealthCheckupStatus::failed);
}

}  // namespace
