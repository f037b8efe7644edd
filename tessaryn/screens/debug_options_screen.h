// The debug options: the host app's version and build, a switch that records the diagnostic
// output into log files (now and at every launch), a button that mails the store file, one that
// copies it into Documents, a reset of the case, and the ways to the live log, the log list and
// the operation-time list. Resetting the case and sending the store out of the app ask first.
//
// Thread safety: main thread only. The reset's completion may come on the case link's queue; it
// only prints.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tessaryn/platform/error.h"
#include "tessaryn/platform/ui/controls.h"
#include "tessaryn/platform/ui/view_controller.h"

namespace tessaryn {

class TSDebugOptionsViewController : public tessaryn::platform::ui::ViewController {
 public:
  // Sends the case its software reset; the completion gets nothing on success or the error.
  using CaseReset =
      std::function<void(std::function<void(std::optional<tessaryn::platform::NSError>)>)>;
  // The host app's short version and build number, when it has both.
  using VersionSource = std::function<std::optional<std::pair<std::string, std::string>>()>;

  TSDebugOptionsViewController();

  std::shared_ptr<tessaryn::platform::ui::Label> buildNoLabel;
  std::shared_ptr<tessaryn::platform::ui::Switch> recordLogsSwitch;

  // The keychain's "Tessaryn.DO.recordLogs"; false when absent.
  bool isRecordLogsEnable() const;

  // Each asks first; the store goes out only on "Send" / "Copy", the case resets only on "Reset".
  // Without a database the two database buttons say why there is nothing to send or copy; a
  // copy ends by saying where it went or why it failed.
  void shareDBFile();
  void moveDBFile();
  void resetButtonClicked();
  void closeButtonClicked();
  void recordLogsSwitchChanged();

  void loadView() override;
  void viewDidLoad() override;
  void prepare(const tessaryn::platform::ui::StoryboardSegue& segue,
               const std::any& sender) override;

  // The reset and the version; the defaults are the case report's reset and the bundle's keys.
  void setCaseReset(CaseReset reset) { caseReset_ = std::move(reset); }
  void setVersionSource(VersionSource source) { versionSource_ = std::move(source); }

 private:
  // An alert with one OK, for an outcome or a reason.
  void tell(const std::string& title, const std::string& message);
  // Whether there is a database to send or copy; says why not when there is none.
  bool hasDatabase(const std::string& title);
  void confirm(const std::string& title, const std::string& message, const std::string& action,
               std::function<void()> confirmed);
  void resetVevezIrod();

  CaseReset caseReset_;
  VersionSource versionSource_;
};

}  // namespace tessaryn
