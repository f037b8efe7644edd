// What the example host app prints when the enrolment status changes: the status change is
// also posted when the server's enrolment push arrives (before the credentials are stored), for
// a push meant for another case and on a disconnection, so each line must follow the case's
// state, not the notification.
#include "examples/host-app/server_events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(HostAppServerEvents, OnlyAChangeOfTheConnectedCasesEnrolmentIsTold) {
  struct Post {
    bool connected;
    bool enrolled;
    const char* text;  // none: nothing printed
  };
  struct Run {
    const char* name;
    std::vector<Post> posts;
  };
  const char* arrived = "enrolment changed: the case's credentials arrived";
  const char* unenrolled = "enrolment changed: the case is no longer enrolled";
  const Run runs[] = {
      // A first launch: the enrolment push's post comes a moment before the credentials.
      {"first enrolment", {{true, false, nullptr}, {true, true, arrived}}},
      {"a push for another case", {{true, false, nullptr}, {true, false, nullptr}}},
      {"credentials told once", {{true, true, arrived}, {true, true, nullptr}}},
      {"unenrolled, then enrolled again",
       {{true, true, arrived}, {true, false, unenrolled}, {true, true, arrived}}},
      // The disconnection is told already; the next case starts from not enrolled.
      {"a case away and back",
       {{true, true, arrived}, {false, false, nullptr}, {false, true, nullptr},
        {true, true, arrived}}},
  };
  for (const auto& run : runs) {
    host_app::RegistrationChanges changes;
    int index = 0;
    for (const auto& post : run.posts) {
      std::vector<std::pair<std::string, nlohmann::ordered_json>> printed;
      changes.notified(
          [&printed](const std::string& name, const std::string& text, nlohmann::ordered_json fields) {
            EXPECT_EQ(name, "registrationChanged");
            printed.emplace_back(text, std::move(fields));
          },
          post.connected, post.enrolled);
      const std::string label = std::string(run.name) + ", post " + std::to_string(++index);
      if (!post.text) {
        EXPECT_TRUE(printed.empty()) << label << ": " << printed.front().first;
        continue;
      }
      ASSERT_EQ(printed.size(), 1u) << label;
      EXPECT_EQ(printed[0].first, post.text) << label;
      EXPECT_EQ(printed[0].second, (nlohmann::ordered_json{{"registered", post.enrolled}})) << label;
    }
  }
}

}  // namespace
