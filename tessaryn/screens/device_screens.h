// The scenes of the storyboard "Tessaryn" for the case's information, the two lower pages of
// the home screen with their container, and the power-management screen.
//
// Thread safety: main thread only.
#pragma once

namespace tessaryn {

// Registers "IndentifiersViewController", "InformationViewController",
// "LowerPageViewController", "ButtonPressViewController", "BatteryStatusViewController" and
// "PowerManagementViewController" once; later calls do nothing.
void registerDeviceScreens();

}  // namespace tessaryn
