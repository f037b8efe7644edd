// What the example host app prints when the enrolment status changes: the status change is
// also posted on a disconnection and before an enrolment's credentials are stored, so "the
// credentials arrived" must follow the case's state, not the notification.
#include "examples/host-app/server_events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Printed {
  std::string name;
  std::string text;
  nlohmann::ordered_json fields;
};

TEST(HostAppServerEvents, CredentialsArrivedIsToldOnlyForAConnectedEnrolledCase) {
  struct Case {
    bool connected;
    bool enrolled;
    const char* text;  // none: nothing printed
    bool registered;
  };
  const Case cases[] = {
      {true, true, "enrolment changed: the case's credentials arrived", true},
      {true, false, "enrolment changed: the case is not enrolled", false},
      {false, false, nullptr, false},  // the disconnection, told already
      {false, true, nullptr, false},
  };
  for (const auto& c : cases) {
    std::vector<Printed> printed;
    host_app::printRegistrationChange(
        [&printed](const std::string& name, const std::string& text, nlohmann::ordered_json fields) {
          printed.push_back({name, text, std::move(fields)});
        },
        c.connected, c.enrolled);
    const std::string label = std::string(c.connected ? "connected" : "gone") + ", " +
                              (c.enrolled ? "enrolled" : "not enrolled");
    if (!c.text) {
      EXPECT_TRUE(printed.empty()) << label << ": " << printed.front().text;
      continue;
    }
    ASSERT_EQ(printed.size(), 1u) << label;
    EXPECT_EQ(printed[0].name, "registrationChanged") << label;
    EXPECT_EQ(printed[0].text, c.text) << label;
    EXPECT_EQ(printed[0].fields, (nlohmann::ordered_json{{"registered", c.registered}})) << label;
  }
}

}  // namespace
