// The storyboard "DebugStoryboard": the diagnostics screen, the debug options (in a navigation
// controller of their own, which carries their bar), the log list, the log viewer and the
// operation-time list, with the segues between them.
//
// Thread safety: main thread only.
#pragma once

#include <memory>
#include <string_view>

#include "tessaryn/diagnostics/ts_diagnose_hardware.h"
#include "tessaryn/core/tessaryn_config.h"
#include "tessaryn/platform/ui/view_controller.h"

namespace tessaryn {

inline constexpr std::string_view kDebugOptionsSceneIdentifier = kDebuggerSceneIdentifier;
inline constexpr std::string_view kLogListSceneIdentifier = "TSSelectLogViewController";
inline constexpr std::string_view kLogViewerSceneIdentifier = "TSViewLogViewController";
inline constexpr std::string_view kOperationTimeSceneIdentifier =
    "TSDebugOperationTimeViewController";

inline constexpr std::string_view kCurrentLogSegue = "TSCurrentLogSegue";
inline constexpr std::string_view kLogListSegue = "TSLogListSegue";
inline constexpr std::string_view kOperationTimeSegue = "TSOperationTimeSegue";
inline constexpr std::string_view kShowLogSegue = "TSShowLogSegue";

// Gives a screen pushed inside the debug screens a "Back" item that pops it.
void addBackItem(tessaryn::platform::ui::ViewController& screen);

// Registers the scenes once; later calls do nothing.
void registerDebugScenes();

// What the version alert opens: the diagnostics screen in a new navigation controller, and the
// debug options; each presented modally, animated, from `presenter`. False when there is no
// presenter or it already presents something.
bool presentDiagnosticsScreen(
    const std::shared_ptr<tessaryn::platform::ui::ViewController>& presenter,
    BuildConfiguration environment);
bool presentDebugOptions(const std::shared_ptr<tessaryn::platform::ui::ViewController>& presenter);

}  // namespace tessaryn
