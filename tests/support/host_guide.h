// What docs/host-guide.md promises a host, read back so that tests hold the guide to the code.
#pragma once

#include <string>
#include <string_view>

namespace test_support {

// The first word of the thread column of the host guide's notification table for the
// notification named `notificationName` (its full string or its member name): "main",
// "parsing" or "never"; empty when the guide has no such row or no such column.
std::string documentedThread(std::string_view notificationName);

// How a test names the thread it observed a notification on, in the guide's words.
std::string observedThread(bool onMainThread);

}  // namespace test_support
