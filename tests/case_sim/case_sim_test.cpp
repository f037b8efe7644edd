// The simulated case: its profile, its side of the framing, the replies of its operation table
// read back the way the phone decodes them, and the simulator over a real socket with every
// kind of fault a test can inject.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "support/firmware_resources.h"
#include "support/main_loop_fixture.h"
#include "support/temp_home.h"
#include "tessaryn/link/byte_conversions.h"
#include "tessaryn/platform/accessory/accessory.h"
#include "tessaryn/platform/accessory/session.h"
#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/files.h"
#include "tessaryn/platform/manual_clock.h"
#include "tools/case_sim/case_framing.h"
#include "tools/case_sim/case_operations.h"
#include "tools/case_sim/case_profile.h"
#include "tools/case_sim/case_script.h"
#include "tools/case_sim/case_simulator.h"

namespace {

namespace fs = std::filesystem;
using case_sim::Bytes;
using case_sim::CaseSimulator;
using case_sim::ReplyFault;
using tessaryn::ErrorCode;
using tessaryn::OPCode;
using test_support::waitUntil;

// Tests the simulated case from the inside out: profile and script parsing, the frame reader and
// writer, the operation table on a plain CaseState, and the running simulator over a Unix socket.
// The socket tests build frames with request() and compare the answers with reply(), while
// RawPhone plays the phone and SimulatorTest supplies a manual clock, a temporary folder and a
// captured log. Timed behaviour moves only when a test advances that clock, so a test first makes
// sure the case has the request.
Bytes request(OPCode opCode, Bytes payload = {}) {
  const auto value = tessaryn::rawValue(opCode);
  // Made at its size: g++ 12 misreads growing the four-byte header (-Warray-bounds).
  Bytes frame(4 + payload.size());
  // A request has a four-byte header without a status: type 0, the opcode low byte first, and the
  // payload length.
  frame[0] = 0x00;
  frame[1] = static_cast<std::uint8_t>(value);
  frame[2] = static_cast<std::uint8_t>(value >> 8);
  // The length is a single byte, so a payload passed in here must not exceed 255 bytes.
  frame[3] = static_cast<std::uint8_t>(payload.size());
  std::copy(payload.begin(), payload.end(), frame.begin() + 4);
  return frame;
}

// Builds the expected answer with the simulator's own caseFrame. The framing test below compares
// that function with literal bytes, which keeps these expectations from merely agreeing with
// themselves.
Bytes reply(OPCode opCode, std::uint8_t status, Bytes payload = {}) {
  return case_sim::caseFrame(case_sim::kResponseType, tessaryn::rawValue(opCode), status, payload);
}

// --- Profile ---------------------------------------------------------------------------------

TEST(CaseProfile, AnEmptyProfileIsTheBuiltInCase) {
  const auto profile = case_sim::parseCaseProfile("{}");
  ASSERT_TRUE(profile) << profile.error();
  EXPECT_EQ(profile.value().firmwareVersion, "2.5.4");
  EXPECT_EQ(profile.value().serialNumber, case_sim::defaultCaseProfile().serialNumber);
  EXPECT_EQ(profile.value().protocolStrings,
            std::vector<std::string>{std::string(case_sim::kDefaultProtocolString)});
}

TEST(CaseProfile, AFileChangesOnlyWhatItNames) {
  test_support::TempHome home;
  const auto file = home.path() / "case.json";
  // The stream is a temporary, so the file is written out and closed at the end of this statement,
  // before it is loaded.
  std::ofstream(file) << R"({"firmwareVersion": "2.4.9", "serialNumber": "AIAQ",
      "battery": {"percentage": 12}, "sensors": [{"id": 2, "state": 128}],
      "accessory": {"protocolStrings": ["com.a", "com.b"]}, "pollingRates": {"imu": 25}})";
  const auto loaded = case_sim::loadCaseProfile(file);
  ASSERT_TRUE(loaded) << loaded.error();
  const auto& profile = loaded.value();
  EXPECT_EQ(profile.firmwareVersion, "2.4.9");
  EXPECT_EQ(profile.serialNumber, "AIAQ");
  EXPECT_EQ(profile.battery.percentage, 12);
  // Naming one field of a nested object leaves its siblings at their defaults.
  EXPECT_EQ(profile.battery.fraction, case_sim::BatteryRecord{}.fraction);
  // A list replaces the built-in one as a whole: one sensor is given and one remains.
  EXPECT_EQ(profile.sensors, (std::vector<case_sim::SensorEntry>{{2, 128}}));
  EXPECT_EQ(profile.protocolStrings, (std::vector<std::string>{"com.a", "com.b"}));
  EXPECT_EQ(profile.imuPollingRate, 25);
  EXPECT_EQ(profile.modelNumber, case_sim::defaultCaseProfile().modelNumber);
}

// Takes one faulty JSON text per case; the texts are listed at the instantiation below.
class CaseProfileRefusal : public ::testing::TestWithParam<const char*> {};

// A profile is read like an accessory descriptor: a regular file of bounded size. A device
// that never ends, a FIFO nobody writes to, a folder or a huge file is refused at once.
TEST(CaseProfile, OnlyARegularFileOfBoundedSizeIsRead) {
  test_support::TempHome home;
  const auto fifo = home.path() / "fifo";
  // Opening a FIFO for reading normally blocks until a writer comes, so a loader that did not
  // check the file type would hang here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto huge = home.path() / "huge.json";
  {
    // The inner scope closes the stream, so the whole text is on disk before the file is loaded.
    std::ofstream out(huge);
    // The name alone is as long as the size limit, so the braces, key and quotes around it push
    // the file over.
    out << "{\"accessoryName\": \"" << std::string(case_sim::kMaxProfileSize, 'x') << "\"}";
  }
  const std::pair<fs::path, const char*> cases[] = {
      {"/dev/zero", "not a regular file"},
      {fifo, "not a regular file"},
      {home.path(), "not a regular file"},
      {huge, "larger than 65536 bytes"},
      {home.path() / "missing.json", "No such file"},
  };
  for (const auto& [file, fault] : cases) {
    // Names the file in any failure inside the loop, since all cases share the same assertions.
    SCOPED_TRACE(file.string());
    const auto loaded = case_sim::loadCaseProfile(file);
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().localizedDescription.find(fault), std::string::npos)
        << loaded.error().localizedDescription;
  }
}

TEST_P(CaseProfileRefusal, NamesTheFault) {
  const auto profile = case_sim::parseCaseProfile(GetParam());
  ASSERT_FALSE(profile) << GetParam();
  // Checks only that the message says which kind of document was at fault; exact wordings are
  // tested elsewhere in these tests.
  EXPECT_NE(profile.error().localizedDescription.find("Case profile"), std::string::npos);
}

// Among the cases are a misspelt key, a version part of 256, which a byte cannot hold, and a
// number given as text. AIAR differs from the accepted AIAQ in its last letter only: four Base32
// letters carry 20 bits, two bytes and four bits over, and those four are 0000 for Q but 0001 for
// R.
INSTANTIATE_TEST_SUITE_P(
    Cases, CaseProfileRefusal,
    ::testing::Values("not json", "[]", R"({"firmwareVersoin": "2.5.4"})",
                      R"({"firmwareVersion": "2.x"})", R"({"firmwareVersion": "2.256"})",
                      R"({"serialNumber": "not base32!"})", R"({"serialNumber": "AIAR"})",
                      R"({"battery": {"percentage": 256}})", R"({"battery": {"percentage": -1}})",
                      R"({"partNumbers": {"mainBoard": "12"}})",
                      R"({"sensors": [{"id": 1, "colour": 2}]})",
                      R"({"accessory": {"protocolStrings": []}})",
                      R"({"modelNumber": "caf\u00e9"})"));

// Values no case could send, and documents nested too deep to read safely, are refused with
// the field named, alike in profiles and scripts.
TEST(CaseProfileAndScript, RefuseValuesNoCaseSendsAndNameTheField) {
  // Within the size a file may have (64 KiB), 32,000 levels deep.
  const std::string deep = std::string(32000, '[') + std::string(32000, ']');
  // 400 Base32 letters would be 250 bytes, far more than the 20 accepted at the end of this test.
  // 1e300 fits a double but not a float. The nested text is 64,000 bytes, under the 65,536 limit,
  // so it is refused for its depth and not for its size.
  const std::pair<std::string, const char*> profiles[] = {
      {R"({"serialNumber": ""})", "serialNumber must be a Base32 text"},
      {R"({"serialNumber": ")" + std::string(400, 'A') + "\"}", "serialNumber must be a Base32 text"},
      {R"({"mainBoardSerialNumber": ""})", "mainBoardSerialNumber must be a Base32 text"},
      {R"({"readings": {"temperature": 1e300}})", "temperature must be a number within the range"},
      {deep, "nested deeper than"},
  };
  for (const auto& [json, problem] : profiles) {
    const auto profile = case_sim::parseCaseProfile(json);
    // Only the start of the text is printed, because one of the cases is 64,000 characters long.
    ASSERT_FALSE(profile) << json.substr(0, 80);
    EXPECT_NE(profile.error().localizedDescription.find(problem), std::string::npos)
        << profile.error().localizedDescription;
  }
  // The script messages also give the position in the lists, such as actions[0].series[0], so a
  // value inside a series can be found.
  const std::pair<std::string, const char*> scripts[] = {
      {R"({"actions": [{"at": 1, "do": "environment", "reading": {"temperature": 1e300}}]})",
       "actions[0].reading temperature must be a number within the range"},
      {R"({"actions": [{"at": 1, "do": "environment", "every": 1, "series": [{"pressure": -1e39}]}]})",
       "actions[0].series[0] pressure must be a number within the range"},
      {R"({"faults": )" + deep + "}", "nested deeper than"},
  };
  for (const auto& [json, problem] : scripts) {
    const auto script = case_sim::parseCaseScript(json);
    ASSERT_FALSE(script) << json.substr(0, 80);
    EXPECT_NE(script.error().localizedDescription.find(problem), std::string::npos)
        << script.error().localizedDescription;
  }
  // 32 letters of 5 bits are 160 bits, exactly 20 bytes.
  const auto longest = case_sim::parseCaseProfile(R"({"serialNumber": ")" + std::string(32, 'A') + "\"}");
  EXPECT_TRUE(longest) << "20 bytes are a serial number";
}

// --- Framing ---------------------------------------------------------------------------------

TEST(CaseFraming, ReadsRequestsSplitAnywhereAndSkipsWhatCannotStartOne) {
  case_sim::RequestReader reader;
  // 07 and FF cannot start a request, since a request starts with 00. Then come opcode 0x0403 with
  // a count of 2 and two payload bytes, and opcode 0x000A with no payload.
  const Bytes stream{0x07, 0xFF, 0x00, 0x03, 0x04, 0x02, 0x01, 0x02, 0x00, 0x0A, 0x00, 0x00};
  std::vector<case_sim::RequestFrame> frames;
  // Feeding single bytes puts a break at every position of the stream, so a header or payload may
  // be incomplete at any call. The reader is drained after each byte.
  for (std::uint8_t byte : stream) {
    reader.append(std::span(&byte, 1));
    while (auto frame = reader.next()) frames.push_back(*frame);
  }
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].opCode, 0x0403);
  EXPECT_EQ(frames[0].payload, (Bytes{0x01, 0x02}));
  EXPECT_EQ(frames[1].opCode, 0x000A);
  // The frame also keeps its raw bytes, header included, apart from the decoded opcode and
  // payload.
  EXPECT_EQ(frames[1].bytes, (Bytes{0x00, 0x0A, 0x00, 0x00}));
  EXPECT_EQ(reader.skippedBytes(), 2u);
}

TEST(CaseFraming, WritesTypeOpcodeStatusCountAndPayload) {
  // The count byte 02 comes from the payload's length, and opcode 0x030F goes out as 0F 03.
  EXPECT_EQ(case_sim::caseFrame(0x02, 0x030F, 0x06, Bytes{0xAA, 0xBB}),
            (Bytes{0x02, 0x0F, 0x03, 0x06, 0x02, 0xAA, 0xBB}));
}

// --- Operation table -------------------------------------------------------------------------

class CaseOperations : public ::testing::Test {
 protected:
  // Answers one request on the shared state and expects success. A failure is reported with the
  // opcode but does not stop the test, which goes on with whatever payload came back.
  Bytes answer(OPCode opCode, Bytes payload = {}) {
    const auto reply = case_sim::answerRequest(state_, tessaryn::rawValue(opCode), payload);
    EXPECT_EQ(reply.status, ErrorCode::none) << opCode;
    return reply.payload;
  }
  // One state for the whole test, so a value set by one call is seen by the next.
  case_sim::CaseState state_{case_sim::defaultCaseProfile()};
};

TEST_F(CaseOperations, IdentityRepliesReadBackAsTheProfile) {
  const auto& p = state_.profile;
  auto serial = tessaryn::base32EncodedString(answer(OPCode::OPC_READ_CASE_SRL_NUM));
  // The encoder may pad with '=', which the profile's text leaves out, so the comparison stops at
  // the first one. Without padding find gives npos and substr keeps the whole text.
  EXPECT_EQ(serial.substr(0, serial.find('=')), p.serialNumber);
  serial = tessaryn::base32EncodedString(answer(OPCode::OPC_READ_CASE_SERIAL_NUMBER));
  EXPECT_EQ(serial.substr(0, serial.find('=')), p.mainBoardSerialNumber);
  // The version travels as one byte a part, 2, 5 and 4, and not as text.
  EXPECT_EQ(tessaryn::joined(answer(OPCode::OPC_CASE_FRMWRE_VRSN), "."), "2.5.4");
  EXPECT_EQ(tessaryn::asciiStringByRemovingNullChar(answer(OPCode::OPC_READ_MNFCTRNG_MODL_NUM)),
            p.modelNumber);
  EXPECT_EQ(tessaryn::asciiString(answer(OPCode::OPC_READ_MNFCTRNG_BATT_BARCODE)),
            p.batteryBarcode);
  EXPECT_EQ(tessaryn::asciiString(answer(OPCode::OPC_READ_SD_CARD_BARCODE)), p.sdCardBarcode);

  // Each of these opcodes answers with two bytes that must decode to the matching part number. The
  // tables keep opcode and profile field side by side, so a swapped pair is reported under its
  // opcode.
  const std::pair<OPCode, std::uint16_t> partNumbers[] = {
      {OPCode::OPC_READ_MAIN_PCB_BRD_PRT_NUM_ID, p.mainBoardPartNumber},
      {OPCode::OPC_READ_MNFCTRNG_BATT_PRT_NUM, p.batteryPartNumber},
      {OPCode::OPC_READ_ENDCAP_1_PRT_NUM_ID, p.endCap1PartNumber},
      {OPCode::OPC_READ_ENDCAP_2_PRT_NUM_ID, p.endCap2PartNumber},
      {OPCode::OPC_READ_CONNECTOR_PCB_PRT_NUM, p.connectorPartNumber},
      {OPCode::OPC_READ_SD_CARD_PRT_NUM, p.sdCardPartNumber}};
  for (const auto& [opCode, value] : partNumbers) {
    EXPECT_EQ(tessaryn::DataConvertible<std::uint16_t>::init(answer(opCode)), value) << opCode;
  }
  const std::pair<OPCode, std::uint8_t> revisions[] = {
      {OPCode::OPC_READ_MAIN_PCB_RVSN_ID, p.mainBoardRevision},
      {OPCode::OPC_READ_MNFCTRNG_BATT_RVSN_ID, p.batteryRevision},
      {OPCode::OPC_READ_LED_BOARD_RVSN_ID, p.ledBoardRevision},
      {OPCode::OPC_READ_ENDCAP_1_RVSN_ID, p.endCap1Revision},
      {OPCode::OPC_READ_ENDCAP_2_RVSN_ID, p.endCap2Revision},
      {OPCode::OPC_READ_CONNECTOR_PCB_RVSN_ID, p.connectorRevision}};
  for (const auto& [opCode, value] : revisions) {
    // A revision is a single byte, so the whole payload is compared.
    EXPECT_EQ(answer(opCode), Bytes{value}) << opCode;
  }
}

TEST_F(CaseOperations, BatteryAndSensorRepliesHaveTheirLayouts) {
  EXPECT_EQ(answer(OPCode::OPC_CASE_BATT_STATUS), (Bytes{87, 3, 4, 1, 0, 1, 0}));
  // All identifiers, then all states.
  EXPECT_EQ(answer(OPCode::OPC_GET_LIST_OF_SENSORS), (Bytes{1, 4, 5, 7, 0x41, 0x01, 0x02, 0x01}));
  EXPECT_EQ(answer(OPCode::OPC_READ_SENSOR_ID), answer(OPCode::OPC_GET_LIST_OF_SENSORS));
  // End cap A on, B off, as the battery record's powered bytes say.
  EXPECT_EQ(answer(OPCode::OPC_ENDCAP_PWR_CND), (Bytes{1, 0}));
}

TEST_F(CaseOperations, PollingRatesAreSetInTwoBytesAndReadInEight) {
  // 0x0019 is 25, and the reply to a set request is empty.
  EXPECT_EQ(answer(OPCode::OPC_SET_IMU_POLLING_RATE, {0x19, 0x00}), Bytes{});
  const auto rate = answer(OPCode::OPC_GET_IMU_POLLING_RATE);
  // The same 25 comes back as a 64-bit integer, so the set and get layouts cannot share one
  // decoder.
  EXPECT_EQ(tessaryn::DataConvertible<std::int64_t>::init(rate), 25);
  // This rate was never set, so it shows the default of 10 and that setting one rate leaves
  // another alone.
  EXPECT_EQ(tessaryn::DataConvertible<std::int64_t>::init(
                answer(OPCode::OPC_GET_ENVIRONMENTAL_POLLING_RATE)),
            10);
}

TEST_F(CaseOperations, ChargingThePhoneShowsInTheBatteryRecord) {
  answer(OPCode::OPC_CHARGE_TABLET, {0x2C, 0x01});
  // 2C 01 is 0x012C, a charge of 300 seconds.
  EXPECT_EQ(state_.phoneChargeSeconds, 300);
  // Byte 4 of the battery record tells whether the phone is being charged. It is 0 by default,
  // becomes 1 with the charge request and returns to 0 when zero seconds are requested.
  EXPECT_EQ(answer(OPCode::OPC_CASE_BATT_STATUS)[4], 1);
  answer(OPCode::OPC_CHARGE_TABLET, {0x00, 0x00});
  EXPECT_EQ(answer(OPCode::OPC_CASE_BATT_STATUS)[4], 0);
}

TEST_F(CaseOperations, UnknownOpcodesAndWrongLengthsAreRefusedWithoutPayload) {
  struct Case {
    std::uint16_t opCode;
    Bytes payload;
    ErrorCode status;
  };
  // The charge request takes exactly two bytes and is tried with one and with three, so both a
  // short and a long payload are refused. The battery status takes none and is given one.
  const Case cases[] = {
      {0x0000, {}, ErrorCode::unrecognisedOpCode},
      {0x1234, {}, ErrorCode::unrecognisedOpCode},
      // The case only ever sends this one by itself.
      {tessaryn::rawValue(OPCode::OPC_GET_ACTION_BUTTON_STATUS), {}, ErrorCode::unrecognisedOpCode},
      {tessaryn::rawValue(OPCode::OPC_SET_GPIO_PWM), Bytes(22), ErrorCode::invalidPayloadLength},
      {tessaryn::rawValue(OPCode::OPC_CASE_BATT_STATUS), {0x01}, ErrorCode::invalidPayloadLength},
      {tessaryn::rawValue(OPCode::OPC_CHARGE_TABLET), {0x01}, ErrorCode::invalidPayloadLength},
      {tessaryn::rawValue(OPCode::OPC_CHARGE_TABLET), {1, 2, 3}, ErrorCode::invalidPayloadLength},
  };
  for (const auto& c : cases) {
    const auto reply = case_sim::answerRequest(state_, c.opCode, c.payload);
    EXPECT_EQ(reply.status, c.status) << std::hex << c.opCode;
    // A refusal must not leak a partly built payload.
    EXPECT_TRUE(reply.payload.empty());
  }
}

// --- Simulator over its socket ---------------------------------------------------------------

// The phone's end of the socket, without the SDK.
class RawPhone {
 public:
  explicit RawPhone(const fs::path& socket) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto text = socket.string();
    std::copy(text.begin(), text.end(), address.sun_path);
    // The result is kept instead of asserted, because googletest's fatal assertions need a
    // function returning void and cannot stand in a constructor. Tests ask connected() instead.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawPhone() { ::close(fd_); }

  bool connected() const { return connected_; }
  void send(const Bytes& bytes) {
    // The frame must leave in one write; the write's count is checked so that a broken link shows
    // up here and not as a missing reply.
    ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // What one read gives, waiting up to the safety timeout; empty at the end of the stream.
  Bytes readSome() {
    pollfd poller{fd_, POLLIN, 0};
    if (::poll(&poller, 1, 20000) != 1) return {};
    // Room for 1024 bytes, well above the frames these tests exchange. One read returns whatever
    // is there, so it may hold a part of a frame or several frames.
    Bytes bytes(1024);
    const auto n = ::read(fd_, bytes.data(), bytes.size());
    bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return bytes;
  }

  // Collects reads until at least count bytes are there. The last read is not cut off, so the
  // result can be longer, and a comparison with the expected frame then also catches surplus
  // bytes. It is shorter when a read comes back empty.
  Bytes readExactly(std::size_t count) {
    Bytes all;
    while (all.size() < count) {
      auto more = readSome();
      if (more.empty()) break;
      all.insert(all.end(), more.begin(), more.end());
    }
    return all;
  }

  // True when nothing is waiting to be read now.
  bool nothingWaiting() {
    // A zero timeout means no waiting: this tells the present state only. The end of the stream
    // also makes the socket readable, so a dropped link counts as something waiting.
    pollfd poller{fd_, POLLIN, 0};
    return ::poll(&poller, 1, 0) == 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Runs a simulator named "case" in a temporary folder with a phone already connected. Time stands
// still unless a test advances clock_, and the case's log lines are collected for tests that look
// at them.
class SimulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The manual clock is installed before the simulator starts, so the simulator never runs on
    // system time.
    tessaryn::platform::ClockAccess::setCurrent(clock_);
    folder_ = home_.path() / "Accessories";
    case_sim::SimulatorOptions options;
    options.folder = folder_;
    options.name = "case";
    // No battery notification goes out by itself, so the next bytes a test reads are those it
    // caused.
    options.profile.batteryNotificationInterval = 0;
    options.log = [this](std::string_view line) {
      // The simulator may log while the test is reading, so the callback and log() take the same
      // mutex.
      std::lock_guard lock(logMutex_);
      log_.emplace_back(line);
    };
    auto started = CaseSimulator::start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    simulator_ = std::move(started).value();
    // The phone connects only after start has succeeded, when the socket path is known and
    // listening.
    phone_.emplace(simulator_->socketPath());
    ASSERT_TRUE(phone_->connected());
  }

  void TearDown() override {
    phone_.reset();
    // The simulator ends here and not with the fixture's members: log_ and logMutex_ are declared
    // after it, so they would be destroyed first while its log callback still refers to them. The
    // manual clock also stays current until it is gone.
    simulator_.reset();
    tessaryn::platform::ClockAccess::resetToSystem();
  }

  // Relies on the reply arriving in a single read, which holds for the short frames used here
  // unless a split fault is set.
  Bytes roundTrip(OPCode opCode) {
    phone_->send(request(opCode));
    return phone_->readSome();
  }

  // Returns a copy, so the caller can search it while the case goes on logging.
  std::vector<std::string> log() const {
    std::lock_guard lock(logMutex_);
    return log_;
  }

  test_support::TempHome home_;
  std::shared_ptr<tessaryn::platform::ManualClock> clock_ = std::make_shared<tessaryn::platform::ManualClock>();
  fs::path folder_;
  std::unique_ptr<CaseSimulator> simulator_;
  std::optional<RawPhone> phone_;
  mutable std::mutex logMutex_;
  std::vector<std::string> log_;
};

// A reset restarts the case as a real one: the reply goes out, the connection drops, and the
// case reappears under a new connection ID, with the version of what it now runs.
// The case reappears before its link drops: a phone that connects again as soon as the link
// drops finds the case as it is after the restart, never as it was.
TEST_F(SimulatorTest, ARestartAfterTheResetDropsTheLinkAndReappears) {
  const auto before = simulator_->accessory();
  // The reply must arrive ahead of the drop, so it is read first; the empty read that follows is
  // the end of the stream.
  EXPECT_EQ(roundTrip(OPCode::OPC_RESET_CASE), reply(OPCode::OPC_RESET_CASE, 0x00));
  EXPECT_TRUE(phone_->readSome().empty()) << "the connection dropped";
  std::error_code error;
  // The descriptor is read straight after the link drops, with no waiting. That tests the order:
  // the new connection ID has to be on disk before the phone can notice the drop.
  const auto text = tessaryn::platform::readFile(simulator_->descriptorPath(), error);
  ASSERT_TRUE(text) << error.message();
  const auto described = tessaryn::platform::parseAccessoryDescriptor(*text, folder_);
  ASSERT_TRUE(described) << described.error();
  EXPECT_NE(described.value().connectionID, before.connectionID)
      << "the link dropped before the case reappeared";
  EXPECT_NE(simulator_->accessory().connectionID, before.connectionID);
  EXPECT_EQ(simulator_->accessory().firmwareRevision, "2.5.4");
  // emplace destroys the old phone, closing its socket, and connects a new one to the same path.
  phone_.emplace(simulator_->socketPath());
  EXPECT_EQ(roundTrip(OPCode::OPC_CASE_FRMWRE_VRSN),
            reply(OPCode::OPC_CASE_FRMWRE_VRSN, 0x00, {2, 5, 4}));
}

// What runs changes only when the case restarts: a reset it refuses, or one it never answers
// because it dropped the link first, leaves it running what it ran (under the same connection
// when refused; under a new connection ID, as a reconnected accessory, when the link dropped);
// a reset whose reply is lost or late was still taken, and the case restarts into the location
// it was pointed at.
TEST_F(SimulatorTest, AResetWithAFaultedReplyChangesWhatRunsOnlyWhenTheCaseRestarts) {
  test_support::FirmwareResources resources;
  // One way a reset's reply can go wrong, and whether the case restarts all the same.
  struct Way {
    const char* what;
    ReplyFault fault;
    bool restarts;
  };
  for (const auto& way : {Way{"refused", ReplyFault::withStatus(ErrorCode::busy), false},
                          Way{"link closed instead", ReplyFault::disconnecting(), false},
                          Way{"reply dropped", ReplyFault::dropped(), true},
                          Way{"reply late", ReplyFault::delayed(1.0), true}}) {
    SCOPED_TRACE(way.what);
    // A copy from before the reset, to be compared field by field with what the case announces
    // afterwards.
    const auto before = simulator_->accessory();
    const auto running = simulator_->state().bootloader.running;
    const int resets = simulator_->state().resets;
    // The loop keeps one simulator, and a restart changes what runs, so the target is worked out
    // afresh: it is always the location that is not running now.
    const auto other = running == tessaryn::ProgramLocation::location1
                           ? tessaryn::ProgramLocation::location2
                           : tessaryn::ProgramLocation::location1;
    // The request is the security header followed by one byte for the location.
    Bytes select(test_support::kTestSecurityHeader.begin(),
                 test_support::kTestSecurityHeader.end());
    select.push_back(tessaryn::rawValue(other));
    phone_->send(request(OPCode::OPC_SET_PRGRM_LOCTN, select));
    // The selection must be confirmed before the reset is sent, or a restart could not be told
    // from a selection that was never taken.
    ASSERT_EQ(phone_->readSome(), reply(OPCode::OPC_SET_PRGRM_LOCTN, 0x00));
    // The fault is tied to the reset's opcode alone, so the selection before it and the query
    // after it are answered normally.
    simulator_->injectFault(OPCode::OPC_RESET_CASE, way.fault);
    phone_->send(request(OPCode::OPC_RESET_CASE));
    if (way.fault.kind == ReplyFault::Kind::status) {
      EXPECT_EQ(phone_->readSome(),
                reply(OPCode::OPC_RESET_CASE, tessaryn::rawValue(ErrorCode::busy)));
    } else if (way.fault.kind == ReplyFault::Kind::delay) {
      // The case must have taken the reset before the clock moves, since the one-second delay
      // counts from then. Time advanced earlier would not shorten it.
      ASSERT_TRUE(waitUntil([&] { return simulator_->state().resets > resets; }));
      clock_->advance(1.0);
    }
    if (!way.restarts) {
      if (way.fault.kind == ReplyFault::Kind::status) {
        // Still the same connection.
        EXPECT_EQ(roundTrip(OPCode::OPC_GET_PRGRM_LOCTN),
                  reply(OPCode::OPC_GET_PRGRM_LOCTN, 0x00, {tessaryn::rawValue(running)}));
      } else {
        EXPECT_TRUE(phone_->readSome().empty()) << "the link closed";
      }
      EXPECT_EQ(simulator_->state().bootloader.running, running);
      auto now = simulator_->accessory();
      if (way.fault.kind == ReplyFault::Kind::status) {
        EXPECT_EQ(now, before);
      } else {
        // The connection ID must differ; it is then overwritten with the old one, so that a single
        // comparison covers all the other fields.
        EXPECT_NE(now.connectionID, before.connectionID) << "reconnected under the same ID";
        now.connectionID = before.connectionID;
        EXPECT_EQ(now, before) << "a dropped link changed more than the connection ID";
      }
    } else {
      // With a lost or late reply the test has no frame that marks the restart, so it waits for
      // the new connection ID instead. The bootloader state is read only after that.
      ASSERT_TRUE(
          waitUntil([&] { return simulator_->accessory().connectionID != before.connectionID; }));
      EXPECT_EQ(simulator_->state().bootloader.running, other);
      EXPECT_EQ(simulator_->accessory().firmwareRevision, "2.5.4");
    }
    // Three of the four ways end the link, so each round leaves a fresh connection for the next.
    phone_.emplace(simulator_->socketPath());
    ASSERT_TRUE(phone_->connected());
    simulator_->clearFaults();
  }
}

// The bootloader's security header stays out of the request log, as it does in the SDK's.
TEST_F(SimulatorTest, TheRequestLogMasksTheSecurityHeader) {
  // Four header bytes and then the location, 0x02. The header bytes have an easily recognised
  // pattern, so the search below can find them in any log line.
  phone_->send(request(OPCode::OPC_SET_PRGRM_LOCTN, {0x5A, 0xC3, 0x17, 0xE9, 0x02}));
  phone_->readSome();
  phone_->send(request(OPCode::OPC_GET_PRGRM_LOCTN));
  phone_->readSome();
  const auto lines = log();
  // The search runs over the copied lines, so the iterator stays valid whatever the case logs
  // meanwhile.
  const auto line = std::find_if(lines.begin(), lines.end(), [](const std::string& text) {
    return text.starts_with("request OPC_SET_PRGRM_LOCTN");
  });
  ASSERT_NE(line, lines.end());
  // The log shows the frame as sent, type, opcode low byte first and count, with *** in place of
  // the four header bytes. The count stays 5 and the location stays readable.
  EXPECT_EQ(*line, "request OPC_SET_PRGRM_LOCTN [00, 03, ff, 05, ***, 02]");
  // The other lines are searched too, so the bytes cannot slip out through a different message.
  for (const auto& text : lines) EXPECT_EQ(text.find("5a, c3"), std::string::npos) << text;
}

TEST_F(SimulatorTest, AnnouncesItselfAndLeavesNothingBehindWhenItStops) {
  std::error_code error;
  const auto text = tessaryn::platform::readFile(simulator_->descriptorPath(), error);
  ASSERT_TRUE(text);
  const auto described = tessaryn::platform::parseAccessoryDescriptor(*text, folder_);
  ASSERT_TRUE(described) << described.error();
  // What is written to disk must equal what the simulator reports about itself, the connection ID
  // included.
  EXPECT_EQ(described.value(), simulator_->accessory());
  EXPECT_EQ(described.value().endpoint.path, simulator_->socketPath());

  simulator_->stop();
  // An empty folder means that both the descriptor and the socket are gone, while the open
  // connection below ends as well.
  EXPECT_TRUE(fs::is_empty(folder_));
  EXPECT_TRUE(phone_->readSome().empty()) << "the phone sees the end of the stream";
}

TEST_F(SimulatorTest, AnswersEachRequestAndRecordsIt) {
  EXPECT_EQ(roundTrip(OPCode::OPC_CASE_FRMWRE_VRSN),
            reply(OPCode::OPC_CASE_FRMWRE_VRSN, 0x00, {2, 5, 4}));
  phone_->send(request(OPCode::OPC_CASE_BATT_STATUS, {0x01}));
  // 0xE1 is the status for a wrong payload length: the battery status takes no payload and was
  // given one byte.
  EXPECT_EQ(phone_->readSome(), reply(OPCode::OPC_CASE_BATT_STATUS, 0xE1));
  phone_->send({0x00, 0x34, 0x12, 0x00});
  // An unknown opcode is echoed in the reply, low byte first, with status 0xE0, so the phone can
  // still match the answer to its request.
  EXPECT_EQ(phone_->readSome(), (Bytes{0x01, 0x34, 0x12, 0xE0, 0x00}));
  const auto requests = simulator_->receivedRequests();
  // Requests the case refused are recorded like the one it answered.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].bytes, request(OPCode::OPC_CASE_FRMWRE_VRSN));
}

TEST_F(SimulatorTest, DropsAndRefusesRepliesAsInjected) {
  simulator_->injectFault(OPCode::OPC_CASE_FRMWRE_VRSN, ReplyFault::dropped());
  simulator_->injectFault(OPCode::OPC_CASE_BATT_STATUS,
                          ReplyFault::withStatus(ErrorCode::busy, /*times=*/2));
  // Only sent, not read, because no reply will come. The battery reply must then be the first
  // thing to arrive.
  phone_->send(request(OPCode::OPC_CASE_FRMWRE_VRSN));
  EXPECT_EQ(roundTrip(OPCode::OPC_CASE_BATT_STATUS), reply(OPCode::OPC_CASE_BATT_STATUS, 0x02))
      << "the dropped reply never came";
  EXPECT_EQ(roundTrip(OPCode::OPC_CASE_BATT_STATUS), reply(OPCode::OPC_CASE_BATT_STATUS, 0x02));
  // With both busy answers given, the full reply returns: 5 header bytes and 7 of payload.
  EXPECT_EQ(roundTrip(OPCode::OPC_CASE_BATT_STATUS).size(), 12u) << "the fault is used up";
  // A fault injected without a number of times holds once, so the version is answered again with 5
  // + 3 bytes.
  EXPECT_EQ(roundTrip(OPCode::OPC_CASE_FRMWRE_VRSN).size(), 8u);
}

TEST_F(SimulatorTest, DelaysAReplyOnThePlatformClock) {
  simulator_->injectFault(OPCode::OPC_CASE_FRMWRE_VRSN, ReplyFault::delayed(1.5));
  phone_->send(request(OPCode::OPC_CASE_FRMWRE_VRSN));
  // The delay starts when the case has the request.
  ASSERT_TRUE(waitUntil([&] { return !simulator_->receivedRequests().empty(); }));
  // 1.4 of the 1.5 s have passed, so the reply must still be held back. The remaining 0.1 s
  // releases it, without any real waiting.
  clock_->advance(1.4);
  EXPECT_TRUE(phone_->nothingWaiting());
  clock_->advance(0.1);
  EXPECT_EQ(phone_->readSome(), reply(OPCode::OPC_CASE_FRMWRE_VRSN, 0x00, {2, 5, 4}));
}

TEST_F(SimulatorTest, SplitsAReplySoEachPieceArrivesOnItsOwn) {
  // The sizes name the first pieces, and what remains forms the last one: the 12-byte frame
  // arrives as 3, 4 and 5 bytes.
  simulator_->injectFault(OPCode::OPC_CASE_BATT_STATUS, ReplyFault::split({3, 4}));
  phone_->send(request(OPCode::OPC_CASE_BATT_STATUS));
  const auto whole = reply(OPCode::OPC_CASE_BATT_STATUS, 0x00, {87, 3, 4, 1, 0, 1, 0});
  // Each check uses a single read, so pieces that ran together would fail even though the bytes
  // were right.
  EXPECT_EQ(phone_->readSome(), Bytes(whole.begin(), whole.begin() + 3));
  EXPECT_EQ(phone_->readSome(), Bytes(whole.begin() + 3, whole.begin() + 7));
  EXPECT_EQ(phone_->readSome(), Bytes(whole.begin() + 7, whole.end()));
}

TEST_F(SimulatorTest, SendsNotificationsGarbageAndDisconnectsOnDemand) {
  ASSERT_EQ(roundTrip(OPCode::OPC_CASE_FRMWRE_VRSN).size(), 8u);  // connected for sure
  simulator_->sendBatteryNotification();
  // A notification has type 0x02 and the opcode of the matching request, here 0x0007, with the
  // same payload the battery reply carries.
  EXPECT_EQ(phone_->readExactly(12),
            case_sim::caseFrame(0x02, 0x0007, 0x00, Bytes{87, 3, 4, 1, 0, 1, 0}));
  // Raw bytes go out without a frame around them, so a test can send what no case would.
  simulator_->sendRaw({0xDE, 0xAD});
  EXPECT_EQ(phone_->readExactly(2), (Bytes{0xDE, 0xAD}));
  const auto before = simulator_->accessory();
  simulator_->disconnect();
  EXPECT_TRUE(phone_->readSome().empty());
  // A reconnected accessory gets a new connection ID, written before the link dropped.
  std::error_code error;
  // Read after the end of the stream was seen, so a descriptor rewritten later than the drop could
  // still show the old ID and fail below.
  const auto text = tessaryn::platform::readFile(simulator_->descriptorPath(), error);
  ASSERT_TRUE(text) << error.message();
  const auto described = tessaryn::platform::parseAccessoryDescriptor(*text, folder_);
  ASSERT_TRUE(described) << described.error();
  EXPECT_EQ(described.value(), simulator_->accessory());
  EXPECT_NE(described.value().connectionID, before.connectionID);
  RawPhone again(simulator_->socketPath());
  EXPECT_TRUE(again.connected()) << "the case keeps listening";
}

TEST_F(SimulatorTest, ClosesTheLinkInsteadOfAnsweringWhenToldTo) {
  simulator_->injectFault(OPCode::OPC_RESET_CASE, ReplyFault::disconnecting());
  phone_->send(request(OPCode::OPC_RESET_CASE));
  // An empty read is the end of the stream: not even an error reply precedes the close.
  EXPECT_TRUE(phone_->readSome().empty());
}

// The case's link serves one session at a time, as a real case's does: a phone that opens a
// new session ends the one before, and only the new one hears the case.
TEST_F(SimulatorTest, ANewSessionEndsTheOneBefore) {
  ASSERT_EQ(roundTrip(OPCode::OPC_CASE_FRMWRE_VRSN).size(), 8u);
  RawPhone second(simulator_->socketPath());
  ASSERT_TRUE(second.connected());
  second.send(request(OPCode::OPC_CASE_FRMWRE_VRSN));
  // The exchange on the second connection shows that the case has taken it over before the
  // notification is sent.
  EXPECT_EQ(second.readSome(), reply(OPCode::OPC_CASE_FRMWRE_VRSN, 0x00, {2, 5, 4}));
  simulator_->sendBatteryNotification();
  EXPECT_EQ(second.readExactly(12),
            case_sim::caseFrame(0x02, 0x0007, 0x00, Bytes{87, 3, 4, 1, 0, 1, 0}));
  // An empty read also shows that the notification did not reach the first session, since its
  // bytes would have come before the end of the stream.
  EXPECT_TRUE(phone_->readSome().empty()) << "the first session still hears the case";
}

TEST_F(SimulatorTest, SendsTheBatteryStatusEveryIntervalTheCaseIsGiven) {
  // Sent without a payload, so the answer is a bare five-byte refusal and no interval is set.
  ASSERT_EQ(roundTrip(OPCode::OPC_CASE_BATTERY_UPDATE_INTERVAL).size(), 5u)
      << "wrong length is refused";
  // The interval is given in seconds as two bytes, low byte first, so 10, 0 is ten seconds.
  phone_->send(request(OPCode::OPC_CASE_BATTERY_UPDATE_INTERVAL, {10, 0}));
  EXPECT_EQ(phone_->readSome(), reply(OPCode::OPC_CASE_BATTERY_UPDATE_INTERVAL, 0x00));
  clock_->advance(9.9);
  // Setting the interval sends nothing at once: at 9.9 s the first notification is still to come.
  EXPECT_TRUE(phone_->nothingWaiting());
  clock_->advance(0.1);
  EXPECT_EQ(phone_->readExactly(12)[0], case_sim::kNotificationType);
  // The second interval shows that the timer repeats and does not fire just once.
  clock_->advance(10);
  EXPECT_EQ(phone_->readExactly(12)[0], case_sim::kNotificationType);
}

TEST(Simulator, RefusesANameInUseAFolderOthersReachAndANameThatLeavesTheFolder) {
  test_support::TempHome home;
  case_sim::SimulatorOptions options;
  options.folder = home.path() / "Accessories";
  // The options are copied, not moved, because the later starts build on the same folder and name.
  auto first = CaseSimulator::start(options);
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(CaseSimulator::start(options)) << "a live case keeps its name";

  auto escaping = options;
  // The name becomes part of the file names in the folder, so one with a path in it is refused.
  escaping.name = "../case";
  EXPECT_FALSE(CaseSimulator::start(escaping));

  auto open = options;
  open.folder = home.path() / "open";
  fs::create_directory(open.folder);
  ::chmod(open.folder.c_str(), 0755);
  // Mode 0755 lets other users list and enter the folder, and the case accepts only one kept to
  // its owner.
  EXPECT_FALSE(CaseSimulator::start(open));
}

// Simulators started under different names are different accessories, unless their profiles
// give them one accessory serial number.
TEST(Simulator, CasesUnderDifferentNamesAreDifferentAccessoriesUnlessTheirProfilesSayOtherwise) {
  test_support::TempHome home;
  // The name a case is started under, the serial number its profile gives, if any, and the one it
  // must announce.
  struct Started {
    std::string name;
    std::optional<std::string> profileSays;
    std::string announced;
  };
  // The default name announces the plain serial number and another name is appended to it, as in
  // VX25CASE-second. A serial number from the profile is taken as it stands, so the third and
  // fourth cases announce the same one.
  const Started cases[] = {
      {std::string(case_sim::kDefaultSimulatorName), std::nullopt, "VX25CASE"},
      {"second", std::nullopt, "VX25CASE-second"},
      {"third", "VX25SHARED", "VX25SHARED"},
      {"fourth", "VX25SHARED", "VX25SHARED"},
  };
  // All the cases stay alive together, so sharing a serial number must not keep the fourth from
  // starting; only the names have to differ.
  std::vector<std::unique_ptr<CaseSimulator>> running;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    case_sim::SimulatorOptions options;
    options.folder = home.path() / "Accessories";
    options.name = c.name;
    options.profile.accessorySerialNumber = c.profileSays;
    auto started = CaseSimulator::start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started.value()->accessory().serialNumber, c.announced);
    running.push_back(std::move(started).value());
  }
  const auto fromFile = case_sim::parseCaseProfile(R"({"accessory": {"serialNumber": "A-1"}})");
  ASSERT_TRUE(fromFile) << fromFile.error();
  EXPECT_EQ(fromFile.value().accessorySerialNumber, "A-1");
  // A profile that leaves the serial number out yields no value at all, which is what lets the
  // simulator derive one from its name.
  EXPECT_EQ(case_sim::parseCaseProfile("{}").value().accessorySerialNumber, std::nullopt);
}

TEST(Simulator, TakesOverTheSocketOfACaseThatDidNotStop) {
  test_support::TempHome home;
  case_sim::SimulatorOptions options;
  options.folder = home.path() / "Accessories";
  // The folder must exist before the socket can be bound in it, and it must be one the simulator
  // will accept. A false result here means it was made.
  ASSERT_FALSE(tessaryn::platform::createOwnerOnlyDirectory(options.folder));
  {
    // A bound socket nobody listens on any more.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto path = (options.folder / "vintra-case.sock").string();
    std::copy(path.begin(), path.end(), address.sun_path);
    // bind creates the socket file, and closing the descriptor does not remove it. The file stays
    // behind with nobody listening, as after a case that was killed.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  auto started = CaseSimulator::start(options);
  ASSERT_TRUE(started) << started.error();
  // Connecting shows that the path now leads to the new case and not to the leftover file.
  RawPhone phone(started.value()->socketPath());
  EXPECT_TRUE(phone.connected());
}

// A build or home folder deep enough that the socket's path overflows a socket address: the
// case still listens, the phone still connects, and a second case is still refused the name.
TEST(Simulator, ServesAndIsReachedInAFolderTooDeepForASocketAddress) {
  test_support::TempHome home;
  case_sim::SimulatorOptions options;
  // A folder name of 120 characters alone is longer than the 108 bytes Linux gives sun_path.
  options.folder = home.path() / std::string(120, 'd') / "Accessories";
  options.profile.batteryNotificationInterval = 0;
  // Guards the premise: should the path ever fit a socket address, the test would prove nothing.
  ASSERT_GE((options.folder / "vintra-case.sock").string().size(), sizeof(sockaddr_un::sun_path));
  auto started = CaseSimulator::start(options);
  ASSERT_TRUE(started) << started.error();
  auto& simulator = *started.value();

  // The phone's side is an EASession here, because RawPhone copies the whole path into the address
  // and this one does not fit.
  auto session =
      tessaryn::platform::EASession::create(simulator.accessory(), std::string(case_sim::kDefaultProtocolString));
  ASSERT_TRUE(session) << session.error();
  // A real-time limit, since no manual clock is installed in this test. The case accepts the
  // connection in its own time, so the loop asks again every millisecond.
  const auto deadline = std::chrono::steady_clock::now() + test_support::kSafetyTimeout;
  while (simulator.acceptedConnections() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(simulator.acceptedConnections(), 1u);
  // The check for a live case has to work through the long path as well.
  EXPECT_FALSE(CaseSimulator::start(options)) << "a live case keeps its name";
}

// --- Scripts ---------------------------------------------------------------------------------

// A host developer's script: its faults hold from the start, its actions run in the order of
// their seconds and reach the phone as the simulator's own notifications and bytes.
TEST_F(SimulatorTest, AScriptsFaultsAndActionsReachThePhone) {
  // An opcode may be written as hexadecimal text or as a number, and 0x0007 and 7 are the same
  // one. The action at 5 s is listed first on purpose, to show the sorting.
  const auto script = case_sim::parseCaseScript(R"({
    "faults": [{"opCode": "0x0007", "fault": "status", "status": "0xE2", "times": 1}],
    "actions": [{"at": 5, "do": "raw", "bytes": "AABB"},
                {"at": 1.5, "do": "notify", "opCode": 7, "payload": "0102"},
                {"at": 1.5, "do": "disconnect"}]})");
  ASSERT_TRUE(script) << script.error();
  ASSERT_EQ(script.value().actions.size(), 3u);
  // After sorting by time the order is notify, disconnect, raw. The two at 1.5 s keep the order
  // they had in the script.
  EXPECT_EQ(script.value().actions[0].description, "notify OPC_CASE_BATT_STATUS");
  EXPECT_EQ(script.value().actions[1].description, "disconnect") << "ties keep their order";
  EXPECT_EQ(script.value().actions[2].at, 5);

  case_sim::applyFaults(script.value(), *simulator_);
  // The fault was given for one time, so it is used up by this request.
  EXPECT_EQ(roundTrip(OPCode::OPC_CASE_BATT_STATUS), reply(OPCode::OPC_CASE_BATT_STATUS, 0xE2));
  // The actions are run by hand, without waiting for their seconds. The disconnect goes last
  // although it stands second in the list, because the raw bytes need an open link.
  script.value().actions[0].run(*simulator_);
  EXPECT_EQ(phone_->readExactly(6),
            case_sim::caseFrame(case_sim::kNotificationType,
                                tessaryn::rawValue(OPCode::OPC_CASE_BATT_STATUS), 0, Bytes{1, 2}));
  script.value().actions[2].run(*simulator_);
  EXPECT_EQ(phone_->readExactly(2), (Bytes{0xAA, 0xBB}));
  script.value().actions[1].run(*simulator_);
  // An empty read is the end of the stream, so the drop also shows that nothing else was sent
  // after the raw bytes.
  EXPECT_TRUE(phone_->readSome().empty()) << "the link is dropped";
}

// A script that must be refused and a part of the message it must give, with the entry and the
// field in it.
struct BadScript {
  const char* json;
  const char* problem;
};

class CaseScriptRefusal : public ::testing::TestWithParam<BadScript> {};

TEST_P(CaseScriptRefusal, NamesTheEntryAndField) {
  const auto script = case_sim::parseCaseScript(GetParam().json);
  // Must stop the test, since the error is read on the next line and exists only if parsing
  // failed.
  ASSERT_FALSE(script);
  EXPECT_NE(script.error().localizedDescription.find(GetParam().problem), std::string::npos)
      << script.error().localizedDescription;
}

// Each script has one fault: a status of 256, which one byte cannot hold, a piece of length 0, a
// time before the start, or ABC, whose three digits do not make whole bytes. The position in the
// message is zero-based, so the first entry is faults[0] or actions[0].
INSTANTIATE_TEST_SUITE_P(
    Entries, CaseScriptRefusal,
    ::testing::Values(
        BadScript{"[1]", "not a JSON object"},
        BadScript{R"({"fault": []})", "unknown field fault"},
        BadScript{R"({"faults": [{"fault": "drop"}]})", "faults[0].opCode is missing"},
        BadScript{R"({"faults": [{"opCode": "0x7777", "fault": "drop"}]})",
                  "faults[0].opCode is not an opcode"},
        BadScript{R"({"faults": [{"opCode": 7, "fault": "explode"}]})", "faults[0].fault must be"},
        BadScript{R"({"faults": [{"opCode": 7, "fault": "status", "status": 256}]})",
                  "faults[0].status must be a whole number"},
        BadScript{R"({"faults": [{"opCode": 7, "fault": "split", "pieces": [0]}]})",
                  "faults[0].pieces must list"},
        BadScript{R"({"actions": [{"do": "battery"}]})", "actions[0].at is missing"},
        BadScript{R"({"actions": [{"at": -1, "do": "battery"}]})", "actions[0].at must be"},
        BadScript{R"({"actions": [{"at": 1, "do": "raw", "bytes": "ABC"}]})",
                  "actions[0].bytes must be hexadecimal"},
        BadScript{R"({"actions": [{"at": 1, "do": "eaButton", "line": 4}]})",
                  "actions[0].line must be 3 or 7"},
        BadScript{R"({"actions": [{"at": 1, "do": "fly"}]})", "actions[0].do must be one of"}));

TEST(CaseScript, OnlyARegularFileOfBoundedSizeIsRead) {
  // /dev/zero never ends, so a loader that read up to the end of the file would not return.
  const auto script = case_sim::loadCaseScript("/dev/zero");
  ASSERT_FALSE(script);
  EXPECT_NE(script.error().localizedDescription.find("Case script: cannot read"), std::string::npos)
      << script.error().localizedDescription;
}

}  // namespace
