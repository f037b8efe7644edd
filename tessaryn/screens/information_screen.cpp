// The information screen and the summary screen.
#include "tessaryn/screens/information_screen.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "tessaryn/database/mo_vevez_irod.h"
#include "tessaryn/model/connected_vevez_irod.h"
#include "tessaryn/core/notification_names.h"
#include "tessaryn/platform/device.h"
#include "tessaryn/screens/detail/screen_style.h"
#include "tessaryn/screens/screen_support.h"
#include "tessaryn/settings/tessaryn_settings_access.h"

namespace tessaryn {

namespace ui = tessaryn::platform::ui;
using tessaryn::platform::UIColor;

namespace {

// Turns the connected case's record into collapsible sections of "label$&value" strings and serves
// them to a table, then fills a second, simpler screen from the stored record. When the table
// screen appears, viewWillAppear asks informationMenus for fresh sections and keeps them in
// menuItems, which the table callbacks read. A tap on a header flips that section's isExpanded
// flag and reloads, so row counts, arrows and accessibility state are derived again from the flag.
// Row heights and label frames both come from IdentifierCell::layoutFor, which keeps the space
// reserved for a row in step with what is drawn in it.
constexpr const char* kSeparator = "$&";

std::string row(const std::string& label, std::string_view value) {
  return label + kSeparator + std::string(value);
}
// The temporary string from to_string outlives the call, and the text is copied into the result,
// so the string_view parameter does not dangle.
std::string row(const std::string& label, std::int64_t value) {
  return row(label, std::to_string(value));
}

// Layout is estimated from these numbers and the text isn't measured. The labels' font uses the
// same size constant, and a change of font or size needs the line height and character width to
// follow.
constexpr double kCellFontSize = 14;
constexpr double kCellLineHeight = 17;
constexpr double kCellPadding = 10;
constexpr double kCellGap = 8;
// A generous width for a character of the cell's font: a wrap estimated too narrow would cut
// the last line off, one estimated too wide only leaves a little room.
constexpr double kCharacterWidth = kCellFontSize * 0.68;

// Counts UTF-8 code points, not bytes: continuation bytes have the top bits 10 and are skipped, so
// a two-byte "é" counts as one.
std::size_t characters(std::string_view text) {
  std::size_t count = 0;
  for (const unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++count;
  }
  return count;
}

// The lines `text` takes when wrapped at spaces into `width` (a word longer than a line breaks
// inside).
int wrappedLines(std::string_view text, double width) {
  // At least one character per line, even at width 0; with zero the word-breaking loop below would
  // subtract nothing and not end. A width of 100 gives 100 / 9.52, so 10 characters.
  const auto perLine = std::max<std::size_t>(1, static_cast<std::size_t>(width / kCharacterWidth));
  int lines = 1;
  std::size_t used = 0;
  std::size_t start = 0;
  // The comparison includes text.size() so that an empty text or a trailing space still yields a
  // last, empty word. With 10 per line, "Model Number " puts 5 characters on the first line, moves
  // 6 to a second because 5 + 1 + 6 is 12, and then counts the trailing space there: 2 lines.
  while (start <= text.size()) {
    auto end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    std::size_t word = characters(text.substr(start, end - start));
    const std::size_t needed = used == 0 ? word : used + 1 + word;
    if (needed <= perLine) {
      used = needed;
    } else {
      // A word that starts on an empty line needs no new line first. With 10 per line and 5
      // already used, a 25-character word moves down one line, breaks twice more and leaves 5
      // characters on the fourth line.
      if (used > 0) ++lines;
      while (word > perLine) {
        ++lines;
        word -= perLine;
      }
      used = word;
    }
    start = end + 1;
  }
  return lines;
}

}  // namespace

// The position of a menu in the result is its section number in the table. "Peripherals" is left
// out when there are none, so the sections after it move up by one; "Sensors" stays even with no
// rows. Boards that are absent show 0 as their numbers.
std::vector<std::shared_ptr<Menu>> informationMenus(const VevezIrodDetails& details) {
  std::vector<std::shared_ptr<Menu>> menus;
  const auto pcb = details.pcbBoard();
  const auto sd = details.sdCard();
  const auto battery = details.battery();
  const auto& main = details.mainBoard();

  menus.push_back(std::make_shared<Menu>(
      "Model Name & Number",
      std::vector{row("Model Name ", details.modelName()), row("Model Number ", details.modelNumber())}, false));
  menus.push_back(std::make_shared<Menu>(
      "Firmware",
      std::vector{row("Firmware Version ", details.firmwareVersion()),
                  row("Bootloader Version ", details.bootloaderFirmwareVersion())},
      false));
  // The start-up report keeps the case's own serial number (the key of its row, the one the
  // enrolment shows) in the details and the main board's in the main-board record; each label
  // names the one it shows.
  menus.push_back(std::make_shared<Menu>(
      "Module",
      std::vector{row("Model Number ", details.modelNumber()), row("Serial Number ", details.serialNumber()),
                  row("Main Board Part Number ", main.partNumber()),
                  row("Main Board Rev Level ", main.revision()),
                  row("Main Board Serial Number ", main.serialNumber()),
                  row("Interface Board Part Number ", pcb ? pcb->partNumber : 0),
                  row("Interface Board Rev Level ", pcb ? pcb->revision : 0),
                  row("SD Card Part Number ", sd ? sd->partNumber : 0),
                  row("Battery Part Number: ", battery ? battery->partNumber : 0),
                  row("Battery Rev Level ", battery ? battery->revision : 0)},
      false));

  const auto peripherals = details.connectedPeripherals();
  if (!peripherals.empty()) {
    std::vector<std::string> rows;
    for (const auto& peripheral : peripherals) {
      // A peripheral without a model number shows "NA", so the row keeps a visible value.
      const auto model = peripheral.modelNumber();
      rows.push_back(row("Type ", peripheral.name()));
      rows.push_back(row("Part Number ", model.empty() ? std::string_view("NA") : model));
      rows.push_back(row("Serial Number ", peripheral.serialNumber));
      rows.push_back(row("Firmware Version Number ", peripheral.firmwareVersion));
      // The divider carries the separator too, so it splits into dots on both sides of the cell.
      // cellForRow recognises it by finding nothing but dots in both halves, so other characters
      // here would make screen readers announce it.
      rows.push_back("....................$&......................");
    }
    menus.push_back(std::make_shared<Menu>("Peripherals", std::move(rows), false));
  }

  std::vector<std::string> sensorRows;
  for (const auto& sensor : details.connectedSensors()) {
    sensorRows.push_back(row("Type ", sensor.name()));
    sensorRows.push_back(row("Part Number ", sensor.modelNumber()));
    sensorRows.push_back(".....................$&.......................");
  }
  menus.push_back(std::make_shared<Menu>("Sensors", std::move(sensorRows), false));

  // Without sensor details the host stays default-constructed and the section is still added.
  // viewWillAppear checks for those details before calling, so the screen does not take that path.
  HostDevice host;
  if (const auto sensorDetails = details.vevezirodSensorDetails()) host = sensorDetails->hostDevice();
  // The fixed OS row is wrapped in std::string because the element type is deduced from the
  // braces, which needs the elements to agree.
  menus.push_back(std::make_shared<Menu>(
      "Host Device",
      std::vector{row("Make ", host.deviceName), row("Model ", host.deviceModel), std::string("OS Type $&iOS"),
                  row("OS Version ", host.osversion)},
      false));
  return menus;
}

// "Serial Number $&AB" gives "Serial Number " and "AB"; the label keeps its trailing space. A text
// without the separator becomes the name, with an empty value.
IdentifierRow splitIdentifierRow(const std::string& rowText) {
  const auto first = rowText.find(kSeparator);
  if (first == std::string::npos) return {rowText, {}};
  // The 2 is the length of kSeparator and has to change with it.
  const auto valueStart = first + 2;
  const auto second = rowText.find(kSeparator, valueStart);
  return {rowText.substr(0, first),
          rowText.substr(valueStart, second == std::string::npos ? std::string::npos : second - valueStart)};
}

// --- IdentifierCell ---

IdentifierCell::IdentifierCell() : TableViewCell(kReuseIdentifier) {
  identifireName = std::make_shared<ui::Label>();
  identifireName->setFont(ui::Font::system(kCellFontSize));
  identifireName->setTextColor(ui::colors::white());
  // Zero lines means no limit, so the label can wrap as far as layoutFor has made room for.
  identifireName->setNumberOfLines(0);
  identifireValue = std::make_shared<ui::Label>();
  identifireValue->setFont(ui::Font::system(kCellFontSize));
  identifireValue->setTextColor(ui::colors::white());
  identifireValue->setTextAlignment(ui::TextAlignment::right);
  identifireValue->setNumberOfLines(0);
  setBackgroundColor(UIColor(0.16, 0.16, 0.17, 1));
  addSubview(identifireName);
  addSubview(identifireValue);
}

// Static and free of view state, so heightForRow can size a row before a cell exists. Both widths
// come out at zero or more and add up to room, which wrappedLines relies on when it converts a
// width to a count.
IdentifierCell::Layout IdentifierCell::layoutFor(const std::string& name, const std::string& value, double width) {
  Layout layout;
  // The two outer paddings and the gap come off first: a width of 320 leaves 292. On a very narrow
  // cell the room stops at zero.
  const double room = std::max(0.0, width - 2 * kCellPadding - kCellGap);
  const double nameNeeds = std::ceil(double(characters(name)) * kCharacterWidth);
  const double valueNeeds = std::ceil(double(characters(value)) * kCharacterWidth);
  if (nameNeeds + valueNeeds <= room) {
    // Both on one line: the value takes all the width the label leaves.
    layout.nameWidth = nameNeeds;
  } else {
    // With 292 of room, a 28-character label needs 267 and a 20-character value 191, which is too
    // much together. The label is held to 160 and the value gets 132, so both wrap onto two lines.
    // With a 3-character value, which needs 29, the next step widens the label to 263.
    layout.nameWidth = std::min(nameNeeds, std::floor(room * 0.55));
    // A short value leaves the label more room.
    layout.nameWidth = std::max(layout.nameWidth, std::min(nameNeeds, room - valueNeeds));
  }
  layout.valueWidth = room - layout.nameWidth;
  layout.nameLines = wrappedLines(name, layout.nameWidth);
  layout.valueLines = wrappedLines(value, layout.valueWidth);
  const int lines = std::max(layout.nameLines, layout.valueLines);
  // One line needs 17 + 20 = 37 and is raised to the 44 minimum; two lines give 54.
  layout.height = std::max(44.0, double(lines) * kCellLineHeight + 2 * kCellPadding);
  return layout;
}

void IdentifierCell::layoutSubviews() {
  TableViewCell::layoutSubviews();
  const auto size = bounds().size;
  // Worked out again from the cell's current width, so the frames follow a resize. The heights
  // agree with heightForRow as long as the cell is as wide as the table.
  const auto layout = layoutFor(identifireName->text(), identifireValue->text(), size.width);
  // Centres each label vertically by its own line count, so a one-line value sits beside the
  // middle of a two-line label. In a 44-high cell a one-line label is 19 high and starts at 12.5.
  const auto place = [&](const std::shared_ptr<ui::Label>& label, double x, double width, int lines) {
    const double height = double(lines) * kCellLineHeight + 2;
    label->setFrame({x, std::max(0.0, (size.height - height) / 2), width, height});
  };
  place(identifireName, kCellPadding, layout.nameWidth, layout.nameLines);
  place(identifireValue, size.width - kCellPadding - layout.valueWidth, layout.valueWidth, layout.valueLines);
}

// --- IndentifiersViewController ---

IndentifiersViewController::~IndentifiersViewController() { removeObservers(observers_); }

void IndentifiersViewController::loadView() {
  ViewController::loadView();
  auto root = view();
  const auto bounds = root->bounds();
  root->setBackgroundColor(UIColor(0.11, 0.12, 0.14, 1));
  // The table ends 64 above the bottom and the button starts at 58, which leaves a gap of 6.
  // Change these offsets together.
  tableView = std::make_shared<ui::TableView>(ui::Rect(0, 20, bounds.width(), bounds.height() - 84));
  tableView->setAutoresizingMask(ui::flexibleWidth | ui::flexibleHeight);
  tableView->setBackgroundColor(UIColor(0.11, 0.12, 0.14, 1));
  tableView->setAccessibilityIdentifier("information-table");
  tableView->registerCell(IdentifierCell::kReuseIdentifier, [] { return std::make_shared<IdentifierCell>(); });
  // shared_from_this needs the screen to be owned by a shared_ptr before its view is loaded.
  const auto self = std::static_pointer_cast<IndentifiersViewController>(shared_from_this());
  tableView->setDataSource(std::static_pointer_cast<ui::TableViewDataSource>(self));
  tableView->setDelegate(std::static_pointer_cast<ui::TableViewDelegate>(self));
  root->addSubview(tableView);

  okButton = std::make_shared<ui::Button>(ui::Button::ButtonType::system,
                                          ui::Rect(bounds.width() / 2 - 60, bounds.height() - 58, 120, 44));
  okButton->setAutoresizingMask(ui::flexibleTopMargin | ui::flexibleLeftMargin | ui::flexibleRightMargin);
  okButton->setTitle("OK", ui::stateNormal);
  okButton->setBackgroundColor(UIColor(3.0 / 255, 216.0 / 255, 1, 1));
  okButton->setTitleColor(detail::kOnAccent, ui::stateNormal);
  okButton->setCornerRadius(6);
  okButton->setAccessibilityIdentifier("information-ok");
  // The screen owns the button and the button owns this handler; a strong pointer here would close
  // the cycle and keep the screen alive.
  std::weak_ptr<IndentifiersViewController> weak = self;
  okButton->addTarget(
      [weak](ui::Control&) {
        if (auto screen = weak.lock()) screen->Ok_Tapped();
      },
      ui::touchUpInside);
  root->addSubview(okButton);
}

void IndentifiersViewController::viewDidLoad() {
  ViewController::viewDidLoad();
  const auto self = std::static_pointer_cast<IndentifiersViewController>(shared_from_this());
  // The token is kept in observers_ for the destructor, which hands the list to removeObservers.
  observers_.push_back(observeOnMain(NotificationName::AccessoryDisconnected, self,
                                     &IndentifiersViewController::accessoryDidDisconnect));
  tableView->setAllowsSelection(false);
  tableView->setSeparatorStyle(ui::TableView::SeparatorStyle::none);
}

void IndentifiersViewController::viewWillAppear(bool animated) {
  ViewController::viewWillAppear(animated);
  const auto details = connectedVevezIrod();
  // Both are needed, because the host section is read from the sensor details. The new menus
  // replace the old ones and arrive collapsed.
  if (details && details->vevezirodSensorDetails()) {
    menuItems = informationMenus(*details);
  } else {
    // Nothing newer to show: the list stays, but this opening starts collapsed as well.
    for (const auto& menu : menuItems) menu->isExpanded = false;
  }
  // Shown now and from the top: coming back on screen need not change the layout, so a reload
  // left to the next layout pass would show the previous opening's table.
  if (tableView) {
    tableView->reloadData();
    tableView->setContentOffset({0, 0}, false);
  }
}

void IndentifiersViewController::viewDidLayoutSubviews() {
  ViewController::viewDidLayoutSubviews();
  std::weak_ptr<IndentifiersViewController> weak =
      std::static_pointer_cast<IndentifiersViewController>(shared_from_this());
  // Row heights depend on the table's width, so a layout change calls for a reload. It is queued
  // on the main loop to run after the current layout pass, and the weak pointer covers a screen
  // destroyed before then.
  tessaryn::platform::RunLoop::main().async([weak] {
    if (auto self = weak.lock(); self && self->tableView) self->tableView->reloadData();
  });
}

// Takes the view off screen without touching menuItems; the next viewWillAppear rebuilds or
// collapses the list.
void IndentifiersViewController::Ok_Tapped() {
  view()->removeFromSuperview();
}

void IndentifiersViewController::accessoryDidDisconnect() {
  if (isViewLoaded()) view()->removeFromSuperview();
}

std::size_t IndentifiersViewController::numberOfSections(ui::TableView&) {
  return menuItems.size();
}

// Collapsing is done here alone: a closed section reports no rows while its options stay in the
// menu.
std::size_t IndentifiersViewController::numberOfRows(ui::TableView&, std::size_t section) {
  if (section >= menuItems.size()) return 0;
  const auto& menu = *menuItems[section];
  return menu.isExpanded ? menu.options.size() : 0;
}

std::shared_ptr<ui::TableViewCell> IndentifiersViewController::cellForRow(ui::TableView& table,
                                                                         ui::IndexPath indexPath) {
  // The cast relies on loadView having registered this identifier with a factory that makes
  // IdentifierCell.
  auto cell = std::static_pointer_cast<IdentifierCell>(
      table.dequeueReusableCell(IdentifierCell::kReuseIdentifier, indexPath));
  const auto parts = splitIdentifierRow(menuItems.at(indexPath.section)->options.at(indexPath.row));
  cell->identifireName->setText(parts.name);
  cell->identifireValue->setText(parts.value);
  // The rows of dots between one peripheral or sensor and the next are decoration: a screen
  // reader skips them. A cell is reused, so every row says which it is.
  const auto dots = [](const std::string& text) {
    // An empty text passes this test as well, which is why both halves are checked: a normal row
    // with an empty value still has letters in its label and stays readable.
    return text.find_first_not_of('.') == std::string::npos;
  };
  cell->setAccessibilityElementsHidden(dots(parts.name) && dots(parts.value));
  // A reused cell may still have frames sized for its previous texts, so layout is forced before
  // the cell is returned.
  cell->setNeedsLayout();
  cell->layoutIfNeeded();
  return cell;
}

std::shared_ptr<ui::View> IndentifiersViewController::viewForHeader(ui::TableView& table, std::size_t section) {
  const double width = table.frame().width();
  const auto& menu = *menuItems.at(section);
  auto container = std::make_shared<ui::View>(ui::Rect(0, 0, width, kHeaderHeight));
  container->setBackgroundColor(UIColor(55.0 / 255, 56.0 / 255, 56.0 / 255, 1));
  // The tag carries the section number to handleTaps, which has just the recogniser's view to go
  // by.
  container->setTag(static_cast<int>(section));
  container->setAccessibilityIdentifier("information-section-" + std::to_string(section));
  // A button that shows or hides the section's rows, announced with its state.
  container->setAccessibilityRole(ui::AccessibilityRole::button);
  container->setAccessibilityExpanded(menu.isExpanded);

  auto title = std::make_shared<ui::Label>(ui::Rect(10, 5, width - 20, 40));
  const bool pad = tessaryn::platform::Device::current().userInterfaceIdiom() ==
                   tessaryn::platform::UserInterfaceIdiom::pad;
  title->setFont(ui::Font::boldSystem(pad ? 22 : 15));
  title->setTextColor(ui::colors::white());
  title->setText(menu.menu);
  auto line = std::make_shared<ui::Label>(ui::Rect(10, 47, width - 20, 1));
  line->setBackgroundColor(ui::colors::black());
  auto arrow = std::make_shared<ui::ImageView>(ui::Rect(width - 60, 10, 25, 25));
  arrow->setImage(ui::Image::named(menu.isExpanded ? "up" : "down"));
  arrow->setContentMode(ui::ContentMode::scaleAspectFit);
  container->addSubview(title);
  container->addSubview(line);
  container->addSubview(arrow);

  std::weak_ptr<IndentifiersViewController> weak =
      std::static_pointer_cast<IndentifiersViewController>(shared_from_this());
  // The recogniser hangs on a view inside the screen's own table, so it holds the screen weakly,
  // like the OK button.
  container->addGestureRecognizer(std::make_shared<ui::TapGestureRecognizer>([weak](ui::GestureRecognizer& tap) {
    if (auto self = weak.lock()) self->handleTaps(tap);
  }));
  return container;
}

double IndentifiersViewController::heightForHeader(ui::TableView&, std::size_t) {
  return kHeaderHeight;
}

double IndentifiersViewController::heightForRow(ui::TableView& table, ui::IndexPath indexPath) {
  // As tall as the row's wrapped label or value.
  if (indexPath.section >= menuItems.size() || indexPath.row >= menuItems[indexPath.section]->options.size()) {
    return ui::TableViewDelegate::kAutomaticDimension;
  }
  const auto parts = splitIdentifierRow(menuItems[indexPath.section]->options[indexPath.row]);
  return IdentifierCell::layoutFor(parts.name, parts.value, table.bounds().width()).height;
}

void IndentifiersViewController::handleTaps(ui::GestureRecognizer& recognizer) {
  const auto header = recognizer.view();
  if (!header) return;
  const auto section = static_cast<std::size_t>(header->tag());
  // The tag dates from when the header was built, and menuItems may have been rebuilt with fewer
  // sections since. A negative tag turns into a huge number and is refused here too.
  if (section >= menuItems.size()) return;
  menuItems[section]->isExpanded = !menuItems[section]->isExpanded;
  // Reloading asks for the headers again, which is how the arrow and the announced state catch up
  // with the flag.
  tableView->reloadData();
}

// --- InformationViewController ---

void InformationViewController::loadView() {
  ViewController::loadView();
  auto root = view();
  root->setBackgroundColor(ui::colors::white());
  double y = 40;
  // The list holds the addresses of the members, so the loop fills the members themselves. The
  // labels run down from y 40 in steps of 40, the last at 280.
  for (auto* label : {&makeLabel, &modelLabel, &serialNumberLabel, &hardwareLabel, &firmwareLabel,
                      &basecaseLabel, &backcapLabel}) {
    *label = std::make_shared<ui::Label>(ui::Rect(20, y, root->bounds().width() - 40, 30));
    root->addSubview(*label);
    y += 40;
  }
}

void InformationViewController::viewWillAppear(bool animated) {
  ViewController::viewWillAppear(animated);
  setValues();
}

// Dereferences the labels, so loadView must have created them first.
void InformationViewController::clearValues() {
  for (const auto& label : {makeLabel, modelLabel, serialNumberLabel, hardwareLabel, firmwareLabel, basecaseLabel,
                            backcapLabel}) {
    label->setText({});
  }
}

void InformationViewController::setValues() {
  // Clearing comes before the record check, so a missing record leaves blank labels and not the
  // values of an earlier showing.
  clearValues();
  const auto record = TessarynSettingsAccess::vevezIrodMO();
  if (!record) return;
  firmwareLabel->setText(record->firmwareVersion().value_or(std::string()));
  serialNumberLabel->setText(record->serialNumber());
}

void InformationViewController::Ok_clicked() {
  view()->removeFromSuperview();
}

}  // namespace tessaryn
