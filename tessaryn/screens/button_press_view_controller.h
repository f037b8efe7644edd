// The first lower page: a live picture of the case's hardware buttons. Four labels take the
// selected colour while the matching button is held and turn dark grey when it is let go: the
// two front labels follow the enterprise-appliance buttons, the two rear labels the action
// buttons. A case with a barcode scanner and a card reader on a board of type 1 (a BCS/MPOS
// unit) gets a reduced layout without the volume-up button and the rear-left label.
//
// Thread safety: main thread only; the notification handlers may run on any thread and hand
// their changes to the main queue.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "tessaryn/appliance/action_buttons.h"
#include "tessaryn/model/vevez_irod_details.h"
#include "tessaryn/platform/ui/controls.h"
#include "tessaryn/platform/ui/view_controller.h"

namespace tessaryn {

// RGB 3, 216, 255: a held button.
const tessaryn::platform::UIColor& BUTTON_SELECTED_COLOR();

// Whether a connected case is a BCS/MPOS unit (null: no case).
bool isBCSMPOSUnit(const VevezIrodDetails* details);

class ButtonPressViewController : public tessaryn::platform::ui::ViewController {
 public:
  static constexpr const char* kIdentifier = "ButtonPressViewController";

  std::shared_ptr<tessaryn::platform::ui::Button> goLeft, goRight, volPlus, volMinus;
  std::shared_ptr<tessaryn::platform::ui::StackView> stackView;
  std::shared_ptr<tessaryn::platform::ui::Label> frontLeftLabel, frontRightLabel, rearLeftLabel, rearRightLabel;
  bool is_BCS_MPOS_Unit = false;

  ~ButtonPressViewController() override;

  void loadView() override;
  void viewDidLoad() override;

  void initialSetup();
  // Chooses the layout now and applies it on the main queue.
  void setupButtonPresses();
  void accessoryDidConnect() { setupButtonPresses(); }
  void accessoryDidDisconnect() { setupButtonPresses(); }
  void updatePeripheralList() { setupButtonPresses(); }
  // At once: element 0 to the rear-left label (not on a BCS/MPOS unit), element 1 to the
  // rear-right label.
  void eaRearButtonDidPressOrUnpress(const std::vector<ActionButtonResult>& actionButtonStateReport);
  // On a later turn of the main queue: element 1 to the front-left label, element 0 to the
  // front-right label.
  void eaButtonsDidPressOrUnpress(const std::vector<EActionButtonResult>& buttonStateReport);
  void GoLeft_Clicked() {}
  void GoRight_Clicked() {}
  void VolPlus_Clicked() {}
  void VolMinus_Clicked() {}

 private:
  void applyBCSMPOSLayout();
  void applyDefaultLayout();
  std::vector<std::uint64_t> observers_;
};

}  // namespace tessaryn
