// The power-management screen: the user picks the basic algorithm (the phone kept above a level
// of their choosing, for a user with a spare battery module) or the advanced one (fixed
// thresholds), and applies it. Applying stores the four thresholds in the keychain, where the
// power manager finds them at every later connection, and hands them to the power manager.
//
// The threshold field takes only edits that leave a whole number from 1 to 100 (or an empty
// field on the way to one). Apply checks the field before anything closes: a field that does
// not hold such a number or values the power manager refuses show an error and leave the screen
// open; values in force that the keychain did not keep are said so, and the screen closes once
// the message is read. Cancel leaves without storing or applying anything.
//
// Thread safety: main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessaryn/device/power_management.h"
#include "tessaryn/platform/ui/controls.h"
#include "tessaryn/platform/ui/view_controller.h"

namespace tessaryn {

// A whole number from 1 to 100 in plain decimal digits (no sign, no leading zero).
std::optional<std::int64_t> phoneLowThreshold(const std::string& text);
// The values an algorithm applies: 1 basic with the phone's low level n, any other advanced.
PowerSavingValues powerSavingValues(std::int64_t algorithmType, std::int64_t n);

extern const char* const kBasicAlgorithmHelp;
extern const char* const kAdvancedAlgorithmHelp;

class PowerManagementViewController : public tessaryn::platform::ui::ViewController,
                                      public tessaryn::platform::ui::TextFieldDelegate {
 public:
  static constexpr const char* kIdentifier = "PowerManagementViewController";
  static constexpr double kExtraBottomSpace = 100;
  // The phone's low battery level in force when none is stored.
  static constexpr int kDefaultPhoneLow = 60;

  ~PowerManagementViewController() override;

  std::shared_ptr<tessaryn::platform::ui::Button> basicAlgorithmRadio, advanceAlgorithmRadio;
  std::shared_ptr<tessaryn::platform::ui::TextField> tabletBatteryLowTextField;
  std::shared_ptr<tessaryn::platform::ui::Button> basicInfoButton, advanceInfoButton, applyButton, cancelButton;
  std::int64_t algorithmType = 1;
  // The power manager apply hands the values to (the process's one unless a test sets another).
  std::shared_ptr<PowerManagement> powerManagement;

  void loadView() override;
  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  void viewWillDisappear(bool animated) override;

  void basicRadioClicked();
  void advanceRadioClicked();
  void basicInfoClicked() { showAlert(0); }
  void advanceInfoClicked() { showAlert(1); }
  void showAlert(int type);
  // True when the values were stored and applied and the screen closed.
  bool applyClicked();
  // Closes the screen with nothing stored or applied; the choice and the field go back to what
  // they were when the screen opened.
  void cancelClicked();

  bool shouldChangeCharacters(tessaryn::platform::ui::TextField& field, tessaryn::platform::ui::TextRange range,
                              const std::string& replacement) override;

 private:
  void accessoryDidDisconnect();
  void choose(std::int64_t type);
  void showError(const std::string& message, bool closeAfterwards = false);
  void restoreStoredBasicChoice();
  struct OpeningState {
    std::int64_t algorithmType = 1;
    std::string fieldText;
  };
  OpeningState openedWith_;
  std::vector<std::uint64_t> observers_;
};

}  // namespace tessaryn
