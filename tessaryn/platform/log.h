// The platform's plain diagnostic log (NSLog): one whole line per call, for the stand-in layers
// below the framework. The framework's categorised logger takes these lines over as soon as it
// is loaded (setNSLogRoute), so the host's log writer and TESSARYN_LOG govern them like every
// other line; before that, or in a program without the framework, they go to standard error.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <functional>
#include <string_view>

namespace tessaryn::platform {

void NSLog(std::string_view text);

// A line about a fault the host should hear of (the disk refusing the store's writes): the
// framework writes it in its Error category; without the framework it goes to standard error.
void NSLogError(std::string_view text);

// A line worth having only when tracing what the stand-ins chose: the framework writes it in its
// General category (off unless a host picks it); without the framework it is dropped. A test
// writer (below) gets it like any other line.
void NSLogDebug(std::string_view text);

// For tests of the stand-ins: takes every line ahead of the route, called under the log's lock
// with one line (no line end); an empty writer gives the lines back to the route. Hosts use the
// framework's setLogWriter instead.
using NSLogWriter = std::function<void(std::string_view line)>;
void setNSLogWriter(NSLogWriter writer);

// Where the lines go when no test writer is installed; null sends them to standard error.
// Called outside the log's lock, from any thread.
using NSLogRoute = void (*)(std::string_view text);
void setNSLogRoute(NSLogRoute route);
// Where NSLogDebug's lines go when no test writer is installed; null drops them.
void setNSLogDebugRoute(NSLogRoute route);
// Where NSLogError's lines go when no test writer is installed; null sends them where NSLog's go.
void setNSLogErrorRoute(NSLogRoute route);

}  // namespace tessaryn::platform
