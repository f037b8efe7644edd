// The controller the user sees: where the framework's alerts, diagnostics and e-mails are
// presented.
//
// Thread safety: main thread only, but for setFrameworkWindowSource(), which any thread may call.
#pragma once

#include <functional>
#include <memory>

#include "tessaryn/platform/ui/view_controller.h"

namespace tessaryn {

// From `controller`, repeatedly: a navigation controller to its visible controller, a tab-bar
// controller to its selected one (when it has one), a controller that presents another to the
// presented one. Null for a null start.
std::shared_ptr<tessaryn::platform::ui::ViewController> topViewController(
    std::shared_ptr<tessaryn::platform::ui::ViewController> controller);
// The same from the root of the framework's own window when it has one, else from the root of
// the key window; null when there is neither.
std::shared_ptr<tessaryn::platform::ui::ViewController> topViewController();

// Where the framework's own window is found: installed by the entry, which keeps the window it
// showed; without a source, or while it gives null, there is no such window.
using FrameworkWindowSource = std::function<std::shared_ptr<tessaryn::platform::ui::Window>()>;
void setFrameworkWindowSource(FrameworkWindowSource source);

}  // namespace tessaryn
