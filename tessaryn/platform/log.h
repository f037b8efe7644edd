// The platform's plain diagnostic log (NSLog): one whole line per call, for the stand-in layers
// below the framework, which has its own categorised logger. Lines go to standard error unless
// a test installs a writer.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <functional>
#include <string_view>

namespace tessaryn::platform {

void NSLog(std::string_view text);

// Called under the log's lock with one line (no line end); an empty writer restores standard
// error.
using NSLogWriter = std::function<void(std::string_view line)>;
void setNSLogWriter(NSLogWriter writer);

}  // namespace tessaryn::platform
