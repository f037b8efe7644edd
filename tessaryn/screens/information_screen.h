// The information screen: who the connected case and the host phone are, as an expandable list
// of sections (model, firmware, the case's boards, the end-cap peripherals, the sensors, the
// host device), every section collapsed whenever the screen comes on screen. A row text is its
// label, "$&" and its value; only the cell takes it apart again. Also the small summary screen
// of the stored case record, which nothing in the framework opens.
//
// Thread safety: main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tessaryn/model/vevez_irod_details.h"
#include "tessaryn/platform/ui/lists.h"
#include "tessaryn/platform/ui/view_controller.h"

namespace tessaryn {

// One section of the list.
class Menu {
 public:
  Menu(std::string menu, std::vector<std::string> options, bool isExpanded)
      : menu(std::move(menu)), options(std::move(options)), isExpanded(isExpanded) {}

  std::string menu;
  std::vector<std::string> options;
  bool isExpanded;
};

// The sections for a case with sensor details (the host device comes from those details);
// every section collapsed. "Peripherals" only when the case reports any.
std::vector<std::shared_ptr<Menu>> informationMenus(const VevezIrodDetails& details);

// A row text taken apart at "$&": the label and the value (what stands between the first and
// a second "$&").
struct IdentifierRow {
  std::string name;
  std::string value;
};
IdentifierRow splitIdentifierRow(const std::string& rowText);

class IdentifierCell : public tessaryn::platform::ui::TableViewCell {
 public:
  static constexpr const char* kReuseIdentifier = "IdentifierCell";
  IdentifierCell();

  std::shared_ptr<tessaryn::platform::ui::Label> identifireName;
  std::shared_ptr<tessaryn::platform::ui::Label> identifireValue;

  void layoutSubviews() override;

  // How a row's label and value share the width: the label takes what it needs (up to a little
  // over half), the value the rest; either wraps onto more lines rather than being cut off.
  struct Layout {
    double nameWidth = 0;
    double valueWidth = 0;
    int nameLines = 1;
    int valueLines = 1;
    double height = 0;
  };
  static Layout layoutFor(const std::string& name, const std::string& value, double width);
};

class IndentifiersViewController : public tessaryn::platform::ui::ViewController,
                                   public tessaryn::platform::ui::TableViewDataSource,
                                   public tessaryn::platform::ui::TableViewDelegate {
 public:
  static constexpr double kHeaderHeight = 50;
  static constexpr double kEstimatedRowHeight = 100;

  ~IndentifiersViewController() override;

  std::shared_ptr<tessaryn::platform::ui::TableView> tableView;
  std::vector<std::shared_ptr<Menu>> menuItems;
  std::shared_ptr<tessaryn::platform::ui::Button> okButton;

  void loadView() override;
  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  void viewDidLayoutSubviews() override;

  void Ok_Tapped();
  void handleTaps(tessaryn::platform::ui::GestureRecognizer& recognizer);

  std::size_t numberOfSections(tessaryn::platform::ui::TableView& table) override;
  std::size_t numberOfRows(tessaryn::platform::ui::TableView& table, std::size_t section) override;
  std::shared_ptr<tessaryn::platform::ui::TableViewCell> cellForRow(
      tessaryn::platform::ui::TableView& table, tessaryn::platform::ui::IndexPath indexPath) override;
  std::shared_ptr<tessaryn::platform::ui::View> viewForHeader(tessaryn::platform::ui::TableView& table,
                                                              std::size_t section) override;
  double heightForHeader(tessaryn::platform::ui::TableView& table, std::size_t section) override;
  double heightForRow(tessaryn::platform::ui::TableView& table,
                      tessaryn::platform::ui::IndexPath indexPath) override;

 private:
  void accessoryDidDisconnect();
  std::vector<std::uint64_t> observers_;
};

// The summary screen: seven labels, two of them filled from the stored case record.
class InformationViewController : public tessaryn::platform::ui::ViewController {
 public:
  std::shared_ptr<tessaryn::platform::ui::Label> makeLabel, modelLabel, serialNumberLabel,
      hardwareLabel, firmwareLabel, basecaseLabel, backcapLabel;

  void loadView() override;
  void viewWillAppear(bool animated) override;
  void Ok_clicked();
  void clearValues();
  void setValues();
};

}  // namespace tessaryn
