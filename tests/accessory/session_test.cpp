// Accessory sessions: connecting to an accessory's socket in the accessory folder, opening a
// serial device raw, and every endpoint that is refused because it could lead elsewhere.
#include "tessaryn/platform/accessory/session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "accessory_test_util.h"
#include "tessaryn/platform/files.h"
#include "support/main_loop_fixture.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using accessory_test::Listener;
using accessory_test::RecordingDelegate;
using tessaryn::platform::AccessoryEndpoint;
using tessaryn::platform::AccessoryErrorCode;
using tessaryn::platform::StreamEvent;

constexpr const char* kProtocol = "com.vintra.case";

class SessionTest : public test_support::MainLoopFixture {
 protected:
  void SetUp() override {
    MainLoopFixture::SetUp();
    folder_ = home_.path() / "Accessories";
    ASSERT_FALSE(tessaryn::platform::createOwnerOnlyDirectory(folder_));
  }

  tessaryn::platform::EAAccessory socketAccessory(const std::string& name) {
    tessaryn::platform::EAAccessory accessory;
    accessory.connectionID = 1;
    accessory.protocolStrings = {"com.other", kProtocol};
    accessory.endpoint = {AccessoryEndpoint::Kind::socket, name, folder_ / name};
    return accessory;
  }

  void schedule(tessaryn::platform::EASession& session, std::shared_ptr<RecordingDelegate> delegate) {
    for (tessaryn::platform::Stream* stream :
         {static_cast<tessaryn::platform::Stream*>(session.inputStream().get()),
          static_cast<tessaryn::platform::Stream*>(session.outputStream().get())}) {
      stream->setDelegate(delegate);
      stream->schedule(tessaryn::platform::RunLoop::main(), tessaryn::platform::kDefaultRunLoopMode);
      stream->open();
    }
  }

  test_support::TempHome home_;
  fs::path folder_;
};

TEST_F(SessionTest, ConnectsToTheAccessorySocketAndCarriesBytesBothWays) {
  Listener listener(folder_ / "case.sock");
  auto created = tessaryn::platform::EASession::create(socketAccessory("case.sock"), kProtocol);
  ASSERT_TRUE(created) << created.error();
  auto session = created.value();
  EXPECT_EQ(session->protocolString(), kProtocol);
  const int peer = listener.accept();
  ASSERT_GE(peer, 0);

  auto delegate = std::make_shared<RecordingDelegate>();
  schedule(*session, delegate);
  ASSERT_TRUE(delegate->waitFor(*session->outputStream(), StreamEvent::hasSpaceAvailable));
  const std::uint8_t request[] = {0x00, 0x07, 0x00, 0x00};
  ASSERT_EQ(session->outputStream()->write(request, sizeof request), 4);
  EXPECT_EQ(accessory_test::readExactly(peer, 4), std::vector<std::uint8_t>(request, request + 4));

  const std::uint8_t reply[] = {0x01, 0x07, 0x00, 0x00, 0x00};
  ASSERT_EQ(::write(peer, reply, sizeof reply), 5);
  ASSERT_TRUE(delegate->waitFor(*session->inputStream(), StreamEvent::hasBytesAvailable));
  std::uint8_t got[8];
  EXPECT_EQ(session->inputStream()->read(got, sizeof got), 5);
  EXPECT_TRUE(std::equal(reply, reply + 5, got));
  // The end is told once everything sent before it has been read.
  ::close(peer);
  ASSERT_TRUE(delegate->waitFor(*session->inputStream(), StreamEvent::endEncountered));
  session->inputStream()->close();
  session->outputStream()->close();
}

TEST_F(SessionTest, ARawSerialDeviceIsAnEndpoint) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string device = ::ptsname(master);

  tessaryn::platform::EAAccessory accessory;
  accessory.protocolStrings = {kProtocol};
  accessory.endpoint = {AccessoryEndpoint::Kind::device, device, device};
  auto created = tessaryn::platform::EASession::create(accessory, kProtocol);
  ASSERT_TRUE(created) << created.error();
  auto session = created.value();
  std::vector<std::uint8_t> received;
  auto delegate = std::make_shared<RecordingDelegate>();
  delegate->onEvent = [&](tessaryn::platform::Stream&, StreamEvent event) {
    if (event != StreamEvent::hasBytesAvailable) return;
    std::uint8_t piece[64];
    for (std::ptrdiff_t n; (n = session->inputStream()->read(piece, sizeof piece)) > 0;) {
      received.insert(received.end(), piece, piece + n);
    }
  };
  schedule(*session, delegate);
  ASSERT_TRUE(delegate->waitFor(*session->inputStream(), StreamEvent::openCompleted));

  // Raw: bytes arrive without waiting for a line end, and a carriage return stays one.
  const std::uint8_t bytes[] = {0x01, 0x0D, 0x03};
  ASSERT_EQ(::write(master, bytes, sizeof bytes), 3);
  ASSERT_TRUE(delegate->waitFor(*session->inputStream(), StreamEvent::hasBytesAvailable));
  drainMain();
  EXPECT_EQ(received, std::vector<std::uint8_t>(bytes, bytes + 3));
  // A device that hangs up ends the session as a socket's peer does.
  ::close(master);
  EXPECT_TRUE(delegate->waitFor(*session->inputStream(), StreamEvent::endEncountered));
  EXPECT_EQ(session->inputStream()->streamStatus(), tessaryn::platform::StreamStatus::atEnd);
  session->inputStream()->close();
  session->outputStream()->close();
}

struct EndpointRefusal {
  const char* what;
  AccessoryErrorCode code;
  // Prepares the folder and gives the accessory to open.
  std::function<tessaryn::platform::EAAccessory(const fs::path& folder)> make;
};

class SessionRefusal : public SessionTest, public ::testing::WithParamInterface<EndpointRefusal> {};

TEST_P(SessionRefusal, CreatesNoSession) {
  const auto accessory = GetParam().make(folder_);
  const auto created = tessaryn::platform::EASession::create(accessory, kProtocol);
  ASSERT_FALSE(created) << GetParam().what;
  EXPECT_EQ(created.error().code, static_cast<int>(GetParam().code)) << created.error();
}

tessaryn::platform::EAAccessory accessoryAt(const fs::path& folder, const std::string& name) {
  tessaryn::platform::EAAccessory accessory;
  accessory.protocolStrings = {kProtocol};
  accessory.endpoint = {AccessoryEndpoint::Kind::socket, name, folder / name};
  return accessory;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionRefusal,
    ::testing::Values(
        EndpointRefusal{"a protocol the accessory does not list",
                        AccessoryErrorCode::protocolNotSupported,
                        [](const fs::path& folder) {
                          auto accessory = accessoryAt(folder, "a.sock");
                          accessory.protocolStrings = {"com.other"};
                          return accessory;
                        }},
        EndpointRefusal{"no socket there", AccessoryErrorCode::endpointUnavailable,
                        [](const fs::path& folder) { return accessoryAt(folder, "none.sock"); }},
        EndpointRefusal{"a plain file in place of the socket", AccessoryErrorCode::unsafeEndpoint,
                        [](const fs::path& folder) {
                          std::ofstream(folder / "file.sock") << "x";
                          return accessoryAt(folder, "file.sock");
                        }},
        EndpointRefusal{"a link to a socket elsewhere", AccessoryErrorCode::unsafeEndpoint,
                        [](const fs::path& folder) {
                          static std::unique_ptr<Listener> outside;
                          const auto target = folder.parent_path() / "outside.sock";
                          outside = std::make_unique<Listener>(target);
                          fs::create_symlink(target, folder / "link.sock");
                          return accessoryAt(folder, "link.sock");
                        }},
        EndpointRefusal{"a socket in a folder others can reach", AccessoryErrorCode::unsafeEndpoint,
                        [](const fs::path& folder) {
                          static std::unique_ptr<Listener> listener;
                          listener = std::make_unique<Listener>(folder / "open.sock");
                          ::chmod(folder.c_str(), 0777);
                          return accessoryAt(folder, "open.sock");
                        }},
        EndpointRefusal{"a path whose last name is not the socket's",
                        AccessoryErrorCode::unsafeEndpoint,
                        [](const fs::path& folder) {
                          auto accessory = accessoryAt(folder, "a.sock");
                          accessory.endpoint.name = "../a.sock";
                          return accessory;
                        }},
        EndpointRefusal{
            "a device that is a plain file", AccessoryErrorCode::unsafeEndpoint,
            [](const fs::path& folder) {
              std::ofstream(folder / "not-a-device") << "x";
              tessaryn::platform::EAAccessory accessory;
              accessory.protocolStrings = {kProtocol};
              const auto path = folder / "not-a-device";
              accessory.endpoint = {AccessoryEndpoint::Kind::device, path.string(), path};
              return accessory;
            }}));

}  // namespace
