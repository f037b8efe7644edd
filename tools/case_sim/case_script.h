// A script for the simulated case, so a host developer can drive it from the command line:
// per-opcode reply faults that hold from the start, and timed actions (notifications, button
// presses, scans, environment readings, garbage, a dropped link) at given seconds after the
// simulator starts.
//
//   {"faults":  [{"opCode": "0x0301", "fault": "drop", "times": 2},
//                {"opCode": 11, "fault": "status", "status": "0xE0"}],
//    "actions": [{"at": 1.5, "do": "notify", "opCode": "0x0007", "payload": "0102"},
//                {"at": 2, "do": "environment", "every": 1,
//                 "series": [{"temperature": 30}, {"temperature": 41.5}]},
//                {"at": 3, "do": "disconnect"}]}
//
// Thread safety: plain values; an action's run() calls the simulator, which is thread-safe.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tessaryn/link/op_code.h"
#include "tessaryn/platform/accessory/accessory.h"
#include "tools/case_sim/case_simulator.h"

namespace case_sim {

struct ScriptedFault {
  tessaryn::OPCode opCode{};
  ReplyFault fault;
};

struct ScriptedAction {
  tessaryn::platform::TimeInterval at = 0;  // seconds after the start (or the connection)
  std::string description;                  // what the simulator logs when it runs it
  std::function<void(CaseSimulator&)> run;
};

struct CaseScript {
  std::vector<ScriptedFault> faults;
  std::vector<ScriptedAction> actions;  // in the order of `at`, ties as written
  // The actions' seconds count from the first phone's connection instead of the start.
  bool fromFirstConnection = false;
};

// A script document; an error names the entry and field that are wrong.
tessaryn::platform::AccessoryResult<CaseScript> parseCaseScript(std::string_view json);
// A script file: a regular file of bounded size, like a profile.
tessaryn::platform::AccessoryResult<CaseScript> loadCaseScript(const std::filesystem::path& file);

// Installs the script's faults on the simulator.
void applyFaults(const CaseScript& script, CaseSimulator& simulator);

}  // namespace case_sim
