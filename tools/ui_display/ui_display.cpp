// The browser display: rendering of the view trees and the loopback server.
#include "tools/ui_display/ui_display.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tessaryn/platform/run_loop.h"
#include "tessaryn/platform/ui/controls.h"
#include "tessaryn/platform/ui/events.h"
#include "tessaryn/platform/ui/view.h"
#include "tools/bounded_json/bounded_json.h"
#include "tools/loopback_http/server.h"
#include "tools/ui_display/page_assets.h"

namespace tessaryn::tools {

namespace ui = tessaryn::platform::ui;
using json = nlohmann::json;
using tessaryn::platform::RunLoop;

namespace {

constexpr auto kLongPoll = std::chrono::seconds(20);
constexpr auto kRenderWait = std::chrono::seconds(5);
constexpr std::size_t kMaxTypedText = 1000;
// The texts one report of where the page drew them names at most.
constexpr std::size_t kMaxDrawnTexts = 300;
// The turns of the main loop a tap's work may take to open what it opens.
constexpr int kSettleTurns = 4;
// An event is a small flat object: a typed text of kMaxTypedText characters, each escaped in
// six bytes at most, fits well within these.
constexpr tool_json::Limits kEventLimits{16 * 1024, 4};
// Connections at once, and from one address: the page holds one long poll and sends its events
// on another; the rest leave room for more pages and for a browser's parallel requests.
constexpr std::size_t kMaxConnections = 64;
constexpr std::size_t kMaxConnectionsPerAddress = 16;
constexpr std::size_t kMaxHeaderBytes = 8 * 1024;

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// A number as the page reads it: finite, plain decimal.
std::string number(double value) {
  if (!std::isfinite(value)) value = 0;
  std::ostringstream out;
  out.precision(10);
  out << value;
  return out.str();
}

// "r,g,b,a" for CSS rgba(), from [r, g, b, a] in 0 to 1.
std::string rgba(const json& color) {
  if (!color.is_array() || color.size() != 4) return {};
  std::string out;
  for (std::size_t i = 0; i < 4; ++i) {
    const double v = color[i].is_number() ? color[i].get<double>() : 0;
    out += number(i < 3 ? std::round(std::clamp(v, 0.0, 1.0) * 255) : std::clamp(v, 0.0, 1.0));
    if (i < 3) out += ',';
  }
  return out;
}

// Only letters, digits, '-' and '_' reach an id attribute.
std::string safeId(const std::string& id) {
  std::string out;
  for (const char c : id) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') out += c;
  }
  return out;
}

double num(const json& value, double fallback = 0) {
  return value.is_number() ? value.get<double>() : fallback;
}

std::string str(const json& node, const char* key) {
  const auto found = node.find(key);
  return found != node.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::string textSpan(const json& node, const std::string& text, const std::string& extraClass = {},
                     const char* colorKey = "textColor") {
  std::string attributes;
  if (const auto color = colorKey ? rgba(node.value(colorKey, json())) : std::string(); !color.empty()) {
    attributes += " data-color=\"" + color + "\"";
  }
  if (node.contains("font")) {
    attributes += " data-size=\"" + number(num(node["font"].value("size", json()), 17)) + "\"";
    if (node["font"].value("bold", false)) attributes += " data-bold=\"1\"";
  }
  // Text that may shrink to fit its width, as the platform draws it.
  if (node.value("shrinks", false)) attributes += " data-shrink=\"1\"";
  const int align = node.value("align", 0);
  if (align == 1) attributes += " data-align=\"center\"";
  if (align == 2) attributes += " data-align=\"flex-end\"";
  // Apply text styling through the same data-x pass: the span carries its own geometry.
  return "<span class=\"t" + extraClass + "\" data-x=\"0\" data-y=\"0\" data-w=\"" +
         number(node["frame"][2].get<double>()) + "\" data-h=\"" + number(node["frame"][3].get<double>()) +
         "\"" + attributes + ">" + escape(text) + "</span>";
}

std::string imageMarkup(const json& image) {
  if (!image.is_object()) return {};
  const auto name = str(image, "name");
  if (!image.value("file", false)) return "<span class=\"missing\"></span>";
  return "<img alt=\"\" src=\"/image/" + escape(safeId(name) == name ? name : std::string()) + "\">";
}

// Where a node is in the trees, for the page to name the view a key press acts on: its
// window's place among the rendered windows, then its place among each superview's subviews.
// A node drawn beneath a layer that covers it (see coverage()) is hidden from assistive
// technology and takes no focus; beneath an opaque layer it is not drawn either (no one sees it,
// and an accessibility check must not weigh its colours against the texts on top).
struct Place {
  std::string path;
  bool covered = false;
  // The first node of a covered subtree: it carries the hiding for all below it.
  bool hideHere = false;
  bool unseen = false;
  // A screen shown over the others of its superview (not over the whole screen).
  bool localLayer = false;
  // The rows of a table whose rows can be selected are buttons.
  bool selectableRow = false;
  // Of a window in front of a modal view that does not serve it: hidden from assistive
  // technology and the keys from its first drawn view down.
  bool silenced = false;
  // A window, or a view that only bare containers hold in its window: the first boxes the page
  // draws of a window, which order the windows over one another. Of the window at `window`
  // among the rendered windows.
  bool windowTop = false;
  std::size_t window = 0;
};

ui::Point boundsOrigin(const json& node) {
  if (const auto bo = node.find("boundsOrigin"); bo != node.end() && bo->is_array() && bo->size() == 2) {
    return {num((*bo)[0]), num((*bo)[1])};
  }
  return {};
}

// How a node covers everything drawn before it: not at all, letting it show through (an open
// drop-down list's cover, a dimming), or wholly (a screen shown over another, an alert). A modal
// view (an alert's cover, a presented screen, an overlay that waits for the case), a drop-down's
// cover and a view with a background over the whole screen cover. `origin` is where the node's
// superview's bounds origin lies on the screen. A modal view hides what it covers among its
// siblings; seen from further up (`nested`), one that leaves part of the screen bare (an overlay of
// the screen below a navigation bar) lets what is drawn there be seen, still out of reach.
enum class Coverage { none = 0, seeThrough = 1, opaque = 2 };

Coverage ownCoverage(const json& node, ui::Point origin, const ui::Rect& screen,
                     bool nested = false) {
  if (node.value("hidden", false) || num(node.value("alpha", json(1)), 1) <= 0) return Coverage::none;
  const auto& frame = node["frame"];
  const ui::Rect box(origin.x + num(frame[0]), origin.y + num(frame[1]), num(frame[2]), num(frame[3]));
  const bool whole = box.minX() <= screen.minX() && box.minY() <= screen.minY() && box.maxX() >= screen.maxX() &&
                     box.maxY() >= screen.maxY();
  const auto bg = node.value("backgroundColor", json());
  const double ground = bg.is_array() && bg.size() == 4 ? num(bg[3]) : 0;
  // A screen presented over another hides it even while the keyboard has moved it up; an
  // alert's dimming is drawn over the page's dark ground, not over the screen it stops (whose
  // texts would stand behind the alert's lines, a different mix behind each).
  if (node.value("modal", false) && nested && !whole) return Coverage::seeThrough;
  if (node.value("modal", false) || (whole && ground >= 1 && num(node.value("alpha", json(1)), 1) >= 1)) {
    return Coverage::opaque;
  }
  if (node.value("modal", false) || str(node, "kind") == "dropDownCover" || (whole && ground > 0)) {
    return Coverage::seeThrough;
  }
  return Coverage::none;
}

// The most any view of the node's tree covers.
Coverage coverage(const json& node, ui::Point origin, const ui::Rect& screen, bool nested = false) {
  if (node.value("hidden", false) || num(node.value("alpha", json(1)), 1) <= 0) return Coverage::none;
  Coverage most = ownCoverage(node, origin, screen, nested);
  const auto found = node.find("subviews");
  if (most == Coverage::opaque || found == node.end()) return most;
  const auto& frame = node["frame"];
  const auto inner = boundsOrigin(node);
  const ui::Point childOrigin{origin.x + num(frame[0]) - inner.x, origin.y + num(frame[1]) - inner.y};
  for (const auto& child : *found)
    most = std::max(most, coverage(child, childOrigin, screen, true));
  return most;
}

// Of `nodes` drawn in order: the index of the last that covers what comes before it, and of the
// last that hides it wholly (0 for none).
struct Fronts {
  std::size_t covering = 0;
  std::size_t opaque = 0;
};
// `area` is the superview's bounds, where a subview with an opaque ground over all of it hides
// the subviews before it (a screen shown inside another, below a navigation bar that stays).
Fronts fronts(const json& nodes, ui::Point origin, const ui::Rect& screen, std::optional<ui::Rect> area = {}) {
  Fronts found;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    auto c = coverage(nodes[i], origin, screen);
    if (c != Coverage::opaque && area && !nodes[i].value("hidden", false) &&
        num(nodes[i].value("alpha", json(1)), 1) >= 1) {
      const auto& frame = nodes[i]["frame"];
      const ui::Rect box(num(frame[0]), num(frame[1]), num(frame[2]), num(frame[3]));
      const auto bg = nodes[i].value("backgroundColor", json());
      if (bg.is_array() && bg.size() == 4 && num(bg[3]) >= 1 && area->width() > 0 && area->height() > 0 &&
          box.minX() <= area->minX() && box.minY() <= area->minY() && box.maxX() >= area->maxX() &&
          box.maxY() >= area->maxY()) {
        c = Coverage::opaque;
      }
    }
    if (c != Coverage::none) found.covering = i;
    if (c == Coverage::opaque) found.opaque = i;
  }
  return found;
}

Place childPlace(const Place& parent, std::size_t index, const Fronts& front, bool selectableRow) {
  const bool covered = index < front.covering;
  return {parent.path + "." + std::to_string(index), parent.covered || covered, !parent.covered && covered,
          !parent.covered && index < front.opaque, !parent.covered && index > 0 && index == front.opaque,
          selectableRow, parent.silenced, parent.windowTop, parent.window};
}

void renderNode(const json& node, ui::Point parentOrigin, ui::Point screenOrigin, const Place& place,
                std::string& out);

void renderChildren(const json& node, ui::Point screenOrigin, const Place& place, std::string& out) {
  const auto found = node.find("subviews");
  if (found == node.end()) return;
  const ui::Point origin = boundsOrigin(node);
  const auto& frame = node["frame"];
  const ui::Point childScreenOrigin{screenOrigin.x + num(frame[0]) - origin.x,
                                    screenOrigin.y + num(frame[1]) - origin.y};
  const ui::Rect area(origin.x, origin.y, num(frame[2]), num(frame[3]));
  const Fronts front = place.covered ? Fronts{} : fronts(*found, childScreenOrigin, ui::mainScreenBounds(), area);
  const bool rowsAreButtons = str(node, "kind") == "table" && node.value("selectable", false);
  for (std::size_t i = 0; i < found->size(); ++i) {
    renderNode((*found)[i], origin, childScreenOrigin,
               childPlace(place, i, front, rowsAreButtons && str((*found)[i], "kind") == "tableCell"), out);
  }
}

void renderNode(const json& node, ui::Point parentOrigin, ui::Point screenOrigin, const Place& given,
                std::string& out) {
  if (node.value("hidden", false)) return;
  Place place = given;
  const std::string kind = str(node, "kind");
  const auto& frame = node["frame"];
  std::string classes = "v k-" + safeId(kind);
  // A disabled control is shown and announced as unavailable.
  const bool unavailable = node.value("disabled", false);
  if (node.value("focused", false)) classes += " focused";
  if (unavailable) classes += " disabled";
  if (node.value("on", false)) classes += " on";
  if (node.value("highlighted", false)) classes += " highlighted";
  if (node.value("lines", 1) != 1) classes += " lines";
  // A window that lets touches through to the windows below lets the pointer through as well.
  if (node.value("passThrough", false)) classes += " passthrough";
  // A see-through container that lies exactly over its parent draws nothing of its own: it is
  // left out of the page's boxes (its children keep their places), so that a full-screen
  // overlay such as the debug button's window or a drop-down's cover does not hide what lies
  // below it from an accessibility check looking for the colours behind a text.
  const auto bg = node.value("backgroundColor", json());
  const bool seeThrough = !bg.is_array() || bg.size() != 4 || num(bg[3]) == 0;
  const auto boundsOrigin = node.value("boundsOrigin", json::array({0, 0}));
  const bool bare =
      (kind == "view" || kind == "window" || kind == "dropDownCover") && seeThrough &&
      num(frame[0]) == parentOrigin.x && num(frame[1]) == parentOrigin.y && str(node, "id").empty() &&
      (kind == "dropDownCover" || str(node, "label").empty()) && !node.value("clips", false) && !node.contains("shadow") &&
      num(node.value("alpha", json(1)), 1) == 1 && num(node.value("cornerRadius", json(0))) == 0 &&
      boundsOrigin.is_array() && boundsOrigin.size() == 2 && num(boundsOrigin[0]) == 0 && num(boundsOrigin[1]) == 0;
  if (bare) classes += " bare";
  // A view left out by assistive technology is hidden from it, and nothing in it takes focus, as
  // beneath a cover; it is still drawn and still takes the pointer (not inert). A container drawn
  // as no box of its own leaves the hiding to its children.
  bool unheard = false;
  if (!place.covered && (place.silenced || node.value("accessibilityHidden", false))) {
    place.silenced = bare;
    unheard = !bare;
    if (unheard) place.covered = true;
  }
  std::string attributes = " data-x=\"" + number(num(frame[0]) - parentOrigin.x) + "\" data-y=\"" +
                           number(num(frame[1]) - parentOrigin.y) + "\" data-w=\"" + number(num(frame[2])) +
                           "\" data-h=\"" + number(num(frame[3])) + "\"";
  if (const auto id = safeId(str(node, "id")); !id.empty()) attributes += " id=\"" + id + "\"";
  if (const auto bg = rgba(node.value("backgroundColor", json())); !bg.empty()) {
    attributes += " data-bg=\"" + bg + "\"";
  }
  if (node.contains("alpha")) attributes += " data-alpha=\"" + number(num(node["alpha"], 1)) + "\"";
  if (node.contains("cornerRadius")) attributes += " data-radius=\"" + number(num(node["cornerRadius"])) + "\"";
  if (node.value("clips", false)) attributes += " data-clip=\"1\"";
  // Each window's views are drawn over those of the windows before it, whatever order they ask
  // for among themselves (a navigation bar drawn above its screen stays below the floating
  // button): the first boxes of a window stand in its own band of the page's order.
  const double z = std::clamp(std::round(num(node.value("zPosition", json(0)))), -999.0, 999.0);
  if (place.windowTop && !bare) {
    attributes += " data-z=\"" + number(double(place.window) * 2000 + z) + "\"";
  } else if (node.contains("zPosition")) {
    attributes += " data-z=\"" + number(z) + "\"";
  }
  if (const auto content = node.find("contentSize"); content != node.end() && content->is_array() && content->size() == 2) {
    // A scrolling view: what it holds beyond its frame, for whoever asks what scrolling reaches.
    const auto bo = node.value("boundsOrigin", json::array({0, 0}));
    attributes += " data-cw=\"" + number(num((*content)[0])) + "\" data-ch=\"" + number(num((*content)[1])) +
                  "\" data-ox=\"" + number(num(bo[0])) + "\" data-oy=\"" + number(num(bo[1])) + "\"";
    // One that turns pages: a sideways wheel turns one page at a time.
    if (node.value("paging", false)) attributes += " data-paging=\"1\"";
  }
  if (const auto shadow = node.find("shadow"); shadow != node.end() && shadow->is_object()) {
    const auto color = rgba((*shadow)["color"]);
    attributes += " data-shadow=\"" + number(num((*shadow)["offset"][0])) + "px " +
                  number(num((*shadow)["offset"][1])) + "px " + number(num((*shadow)["radius"])) +
                  "px rgba(" + color + ")\"";
  }

  // The roles and names a screen reader (and an accessibility check) reads, and whether the
  // keyboard reaches the element: what a finger can use, unless it lies beneath a cover.
  const auto label = str(node, "label");
  const auto role = str(node, "role");
  const bool touchable = !node.value("noTouch", false) && !unavailable;
  // A control that takes no touches cannot act, whatever it looks like: it is announced so.
  const std::string refused = touchable ? "" : " aria-disabled=\"true\"";
  bool focusable = false;
  if (role == "dialog") {
    // An alert's card: the dialog, named after its title.
    attributes += " role=\"alertdialog\" aria-modal=\"true\"";
    if (!label.empty()) attributes += " aria-label=\"" + escape(label) + "\"";
  } else if (role == "radio") {
    attributes += std::string(" role=\"radio\" aria-checked=\"") + (node.value("checked", false) ? "true" : "false") + "\"";
    if (!label.empty()) attributes += " aria-label=\"" + escape(label) + "\"";
    attributes += refused;
    focusable = touchable;
  } else if (role == "image") {
    // A button that does nothing when tapped, read as the picture it shows.
    const auto name = label.empty() ? str(node, "title") : label;
    attributes += " role=\"img\"";
    if (!name.empty()) attributes += " aria-label=\"" + escape(name) + "\"";
  } else if (role == "text") {
    // A button that does nothing when tapped, read as the text it shows.
  } else if (role == "popUpButton") {
    // A button that opens a list of choices: a select-only combo box, named by its label, its
    // value the choice in force, announced collapsed or expanded.
    attributes += " role=\"combobox\" aria-haspopup=\"listbox\"";
    if (!label.empty()) attributes += " aria-label=\"" + escape(label) + "\"";
    if (!node.contains("expanded")) attributes += " aria-expanded=\"false\"";
    attributes += refused;
    focusable = touchable;
    // Chromium gives a combo box its value only when it can take focus: one that is unavailable
    // takes it from a script alone, never from Tab.
    if (!focusable && !place.covered) attributes += " tabindex=\"-1\"";
  } else if (role == "status") {
    // How work in hand goes (an update's step): a polite live region, read out as it changes
    // once the reader has finished what it was saying.
    attributes += " role=\"status\" aria-live=\"polite\"";
  } else if (kind == "progress") {
    // A progress bar with its value in whole percent: a screen reader tells it when asked, and
    // a change of it is not announced (a step is, by a status beside it).
    const double share = std::clamp(num(node.value("progress", json())), 0.0, 1.0);
    attributes += " role=\"progressbar\" aria-valuemin=\"0\" aria-valuemax=\"100\" aria-valuenow=\"" +
                  number(std::floor(share * 100)) + "\" aria-label=\"" + escape(label.empty() ? "Progress" : label) + "\"";
  } else if (kind == "button" || role == "button" || place.selectableRow) {
    attributes += " role=\"button\"";
    const auto title = str(node, "title");
    if (!label.empty() && label != title) attributes += " aria-label=\"" + escape(label) + "\"";
    attributes += refused;
    focusable = touchable;
  } else if (kind == "textField") {
    attributes += " role=\"textbox\"";
    const auto placeholder = str(node, "placeholder");
    const auto name = label.empty() ? placeholder : label;
    if (!name.empty()) attributes += " aria-label=\"" + escape(name) + "\"";
    // An empty field's placeholder describes what to type; it is not the field's value.
    if (str(node, "text").empty() && !placeholder.empty() && placeholder != name) {
      attributes += " aria-description=\"" + escape(placeholder) + "\"";
    }
    if (node.value("locked", false)) {
      attributes += " aria-readonly=\"true\"";
      classes += " locked";
    }
    classes += " border-" + std::to_string(std::clamp(node.value("borderStyle", 3), 0, 3));
    // A field that takes no typing is still read and its text copied: the keyboard reaches it,
    // as it does a page's read-only field, unless it is unavailable.
    focusable = !unavailable;
  } else if (kind == "switch") {
    attributes += std::string(" role=\"switch\" aria-checked=\"") + (node.value("on", false) ? "true" : "false") + "\"";
    if (!label.empty()) attributes += " aria-label=\"" + escape(label) + "\"";
    attributes += refused;
    focusable = touchable;
  } else if (kind == "textView") {
    // The composer's body and the other text boxes: a field a screen reader announces as one.
    attributes += " role=\"textbox\" aria-multiline=\"true\"";
    if (!label.empty()) attributes += " aria-label=\"" + escape(label) + "\"";
    if (node.value("readOnly", false)) attributes += " aria-readonly=\"true\"";
    focusable = touchable && !node.value("readOnly", false);
  } else if (kind == "dropDownCover") {
    attributes += " role=\"listbox\"";
    if (!label.empty()) attributes += " aria-label=\"" + escape(label) + "\"";
  } else if (kind == "dropDownRow") {
    attributes += std::string(" role=\"option\" aria-selected=\"") +
                  (node.value("selected", false) ? "true" : "false") + "\"";
    if (node.value("selected", false)) classes += " selected";
    focusable = touchable;
  } else if (kind == "web") {
    // Named on the box of its text, which takes focus to scroll (below).
  } else if (!label.empty()) {
    attributes += " role=\"group\" aria-label=\"" + escape(label) + "\"";
  }
  if (const auto expanded = node.find("expanded"); expanded != node.end() && expanded->is_boolean()) {
    attributes += std::string(" aria-expanded=\"") + (expanded->get<bool>() ? "true" : "false") + "\"";
  }
  // What the view holds, drawn first: a scrolling view whose content runs past its frame takes
  // focus itself, so that the keys scroll it, when it holds nothing that takes focus (a long
  // text) or when it turns pages (whose controls, if any, do not bring the pages without them).
  std::string inner;
  place.windowTop = place.windowTop && bare;
  renderChildren(node, screenOrigin, place, inner);
  if (const auto content = node.find("contentSize");
      content != node.end() && content->is_array() && content->size() == 2 && touchable && !place.covered &&
      (num((*content)[0]) > num(frame[2]) + 0.5 || num((*content)[1]) > num(frame[3]) + 0.5) &&
      (node.value("paging", false) || inner.find(" tabindex=\"0\"") == std::string::npos)) {
    focusable = true;
  }
  if (focusable && !place.covered) attributes += " tabindex=\"0\"";
  // A list is named too, so that the keys can scroll the one that holds the control focused; and
  // a view of text to read (a label, a web view), so that the page can say where it drew it.
  const bool scrolls = node.contains("contentSize") && !place.covered;
  const bool drawsText = kind == "label" || kind == "web";
  if (focusable || scrolls || drawsText) attributes += " data-kind=\"" + safeId(kind) + "\"";
  if (focusable || scrolls || drawsText || role == "dialog") attributes += " data-p=\"" + place.path + "\"";
  // A layer of its own (an alert, a screen over another): the page moves focus into it when it
  // opens and back when it closes.
  if (ownCoverage(node, screenOrigin, ui::mainScreenBounds()) != Coverage::none || place.localLayer) {
    attributes += " data-layer=\"1\"";
  }
  // A modal view says which one it is: one that takes another's place (an alert opened from a
  // menu) is a new element, which the page moves focus into, not the old one changed.
  if (const auto instance = node.value("instance", json()); instance.is_number_unsigned()) {
    attributes += " data-instance=\"" + std::to_string(instance.get<std::uint64_t>()) + "\"";
  }
  // A modal view that holds no control (an overlay that waits for the case) takes the focus
  // itself as it comes: the keys stay in it, and a screen reader says what it is. One that holds
  // a layer of its own (a screen under its busy overlay) leaves the focus to that layer.
  if (node.value("modal", false) && !focusable && !place.covered &&
      inner.find(" tabindex=\"0\"") == std::string::npos &&
      inner.find(" data-layer=\"1\"") == std::string::npos) {
    attributes += " tabindex=\"-1\"";
  }
  if (place.hideHere) attributes += " inert aria-hidden=\"true\"";
  if (unheard) attributes += " aria-hidden=\"true\"";
  if (place.unseen) classes += " unseen";

  std::string content;
  if (kind == "label" || kind == "dropDownRow") {
    content = textSpan(node, str(node, "text"));
  } else if (kind == "button") {
    content = imageMarkup(node.value("image", json())) + textSpan(node, str(node, "title"), {}, "titleColor");
    // A pop-up button's value is its text, as a combo box's is: the choice in force, which a
    // label beside it draws.
    if (const auto value = str(node, "value"); role == "popUpButton" && !value.empty() && value != str(node, "title")) {
      content += "<span class=\"sr-only\">" + escape(value) + "</span>";
    }
  } else if (kind == "textField") {
    const auto text = str(node, "text");
    if (text.empty()) {
      // The placeholder is drawn by the style from an attribute, not held as text: a field's
      // text is what a screen reader announces as its value.
      content = textSpan(node, {}, " ph", nullptr);
      content.insert(std::string_view("<span").size(), " data-ph=\"" + escape(str(node, "placeholder")) + "\"");
    } else {
      content = textSpan(node, text);
    }
  } else if (kind == "textView") {
    content = "<pre>" + escape(str(node, "text")) + "</pre>";
  } else if (kind == "switch") {
    content = "<span class=\"knob\"></span>";
  } else if (kind == "image") {
    const auto image = node.value("image", json());
    if (image.is_object() && image.value("tile", false) && image.value("file", false)) {
      attributes += " data-tile=\"" + escape(safeId(str(image, "name"))) + "\" data-tilew=\"" +
                    number(num(image["size"][0])) + "\" data-tileh=\"" + number(num(image["size"][1])) + "\"";
    } else {
      content = imageMarkup(image);
    }
    if (node.value("contentMode", 0) == 1) classes += " fit";
    if (!image.is_object()) classes += " missing";
  } else if (kind == "activity") {
    if (node.value("animating", false)) {
      content = "<span class=\"spin\" data-x=\"0\" data-y=\"0\" data-w=\"" + number(num(frame[2])) + "\" data-h=\"" +
                number(num(frame[3])) + "\" data-color=\"" + rgba(node.value("color", json())) + "\"></span>";
    }
  } else if (kind == "progress") {
    attributes += " data-progress=\"" + number(num(node["progress"])) + "\"";
    content = "<span class=\"bar\"></span>";
  } else if (kind == "pageControl") {
    const int pages = std::clamp(node.value("pages", 0), 0, 50);
    const int current = node.value("current", 0);
    // Dots that choose their page are tabs named by it; the keyboard is on the current one,
    // and the arrow keys go along them.
    const bool tabs = pages >= 2 && touchable && !place.covered;
    const auto names = node.value("pageNames", json::array());
    content = tabs ? "<span class=\"dots\" role=\"tablist\" aria-label=\"" + escape(label.empty() ? "Pages" : label) + "\">"
                   : std::string("<span class=\"dots\">");
    // Dots that only show the page (another view turns the pages) say which page is shown, and
    // say it again when it changes: their dots are decoration.
    const bool indicator = pages >= 2 && !tabs && !place.covered;
    if (indicator) {
      content += "<span class=\"sr-only\" role=\"status\">" +
                 escape((label.empty() ? std::string("Page ") : label + ", page ") +
                        std::to_string(std::clamp(current, 0, pages - 1) + 1) + " of " + std::to_string(pages)) +
                 "</span>";
    }
    for (int i = 0; i < pages; ++i) {
      content += i == current ? "<span class=\"dot current\"" : "<span class=\"dot\"";
      if (indicator) content += " aria-hidden=\"true\"";
      if (tabs) {
        const auto index = static_cast<std::size_t>(i);
        const std::string name = names.is_array() && index < names.size() && names[index].is_string() &&
                                         !names[index].get<std::string>().empty()
                                     ? names[index].get<std::string>()
                                     : "Page " + std::to_string(i + 1) + " of " + std::to_string(pages);
        content += std::string(" role=\"tab\" aria-selected=\"") + (i == current ? "true" : "false") +
                   "\" aria-label=\"" + escape(name) + "\" tabindex=\"" + (i == current ? "0" : "-1") +
                   "\" data-p=\"" + place.path + "\" data-kind=\"pageControl\" data-page=\"" + std::to_string(i) + "\"";
      }
      content += "></span>";
    }
    content += "</span>";
  } else if (kind == "web") {
    const auto text = str(node, "content");
    if (node.value("html", false)) {
      // Shown in a sandbox without scripts; the page's own policy applies inside too.
      content = "<iframe sandbox title=\"web view\" srcdoc=\"" + escape(text) + "\"></iframe>";
    } else {
      // A long text scrolls: the keyboard reaches it, and a screen reader names it.
      content = "<pre tabindex=\"0\" role=\"region\" aria-label=\"" + escape(label.empty() ? "Text" : label) +
                "\">" + escape(text) + "</pre>";
    }
  } else if (kind == "progressRing") {
    // The track all round and the arc of the value over it; the value text is a subview.
    const auto& ring = node.value("ringFrame", json::array({0, 0, 0, 0}));
    const auto& colors = node.value("ringColors", json::array());
    const auto& widths = node.value("ringWidths", json::array());
    const double band = widths.is_array() && widths.size() == 2 ? std::max(num(widths[0]), num(widths[1])) : 7;
    content = "<span class=\"ring\" data-x=\"" + number(num(ring[0])) + "\" data-y=\"" + number(num(ring[1])) +
              "\" data-w=\"" + number(num(ring[2])) + "\" data-h=\"" + number(num(ring[3])) +
              "\" data-ring=\"" + number(std::clamp(num(node["ringValue"]), 0.0, 100.0)) + "\" data-band=\"" +
              number(band) + "\" data-track=\"" + rgba(colors.size() == 2 ? colors[0] : json()) +
              "\" data-arc=\"" + rgba(colors.size() == 2 ? colors[1] : json()) + "\"><span class=\"arc\"></span></span>";
  } else if (kind == "refresh") {
    if (node.value("refreshing", false)) content = textSpan(node, str(node, "title"));
  }
  out += "<div class=\"" + classes + "\"" + attributes + ">" + content + inner + "</div>";
}

// Whether a shown view of the tree has the flag (a field being edited).
bool holds(const json& node, const char* flag) {
  if (node.value("hidden", false)) return false;
  if (node.value(flag, false)) return true;
  const auto found = node.find("subviews");
  return found != node.end() && std::any_of(found->begin(), found->end(),
                                            [flag](const json& child) { return holds(child, flag); });
}

// Whether a shown view of the tree is an alert's card.
bool holdsAlert(const json& node) {
  if (node.value("hidden", false)) return false;
  if (str(node, "role") == "dialog") return true;
  const auto found = node.find("subviews");
  return found != node.end() && std::any_of(found->begin(), found->end(), holdsAlert);
}

}  // namespace

std::string UIDisplay::renderWindows() {
  ui::requireMainThread("UIDisplay::renderWindows");
  const auto windows = ui::Window::visibleWindows();
  // The frontmost window comes last, so it lies on top.
  auto trees = json::array();
  for (auto it = windows.rbegin(); it != windows.rend(); ++it) trees.push_back((*it)->describeTree());
  const Fronts front = fronts(trees, {}, ui::mainScreenBounds());
  // While an alert holds the user, the windows in front of it that let touches through (the
  // floating debug button's) are out of reach of assistive technology and the keys, as what lies
  // beneath it is; not the keyboard serving a field being edited in it. A screen presented over
  // another holds no one there: what floats over it says itself whether it can be used.
  std::size_t modal = trees.size();
  for (std::size_t i = 0; i < trees.size(); ++i) {
    if (holdsAlert(trees[i])) modal = i;
  }
  const bool typing = modal < trees.size() && holds(trees[modal], "focused");
  std::string out;
  for (std::size_t i = 0; i < trees.size(); ++i) {
    Place place = childPlace(Place{}, i, front, false);
    place.path = std::to_string(i);
    place.silenced = modal < i && !typing && trees[i].value("passThrough", false);
    place.windowTop = true;
    place.window = i;
    renderNode(trees[i], {}, {}, place, out);
  }
  return out;
}

struct UIDisplay::State {
  std::unique_ptr<loopback_http::Server> server;
  std::atomic<int> port{0};
  std::mutex mutex;
  std::condition_variable changed;
  std::atomic<bool> stopping{false};
};

UIDisplay::UIDisplay() : state_(std::make_shared<State>()) {}

UIDisplay::~UIDisplay() { stop(); }

int UIDisplay::port() const { return state_->port.load(); }

std::string UIDisplay::url() const { return "http://127.0.0.1:" + std::to_string(port()) + "/"; }

namespace {

// Runs `block` on the main loop and waits for its result; nothing when the loop does not answer.
template <class T>
std::optional<T> onMain(std::function<T()> block) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  RunLoop::main().async([promise, block = std::move(block)] {
    try {
      promise->set_value(block());
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  if (future.wait_for(kRenderWait) != std::future_status::ready) return std::nullopt;
  try {
    return future.get();
  } catch (...) {
    return std::nullopt;
  }
}

bool finiteNumber(const json& value) { return value.is_number() && std::isfinite(value.get<double>()); }

// The place in the trees an event names ("0.2.1" and the view's kind), or nothing.
std::optional<std::vector<std::size_t>> treePath(const json& event) {
  const auto path = event.value("path", json());
  const auto kind = event.value("kind", json());
  if (!path.is_string() || !kind.is_string() || path.get<std::string>().size() > 200) return std::nullopt;
  std::vector<std::size_t> indices;
  std::stringstream parts(path.get<std::string>());
  for (std::string part; std::getline(parts, part, '.');) {
    if (part.empty() || part.size() > 4 || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    indices.push_back(std::stoul(part));
  }
  if (indices.empty()) return std::nullopt;
  return indices;
}

// The view at a place in the trees: its window's place among the rendered windows (frontmost
// last), then its place among each superview's subviews.
std::shared_ptr<ui::View> viewAtPath(const std::vector<std::size_t>& indices) {
  const auto windows = ui::Window::visibleWindows();
  if (indices[0] >= windows.size()) return nullptr;
  std::shared_ptr<ui::View> view = windows[windows.size() - 1 - indices[0]];
  for (std::size_t i = 1; i < indices.size() && view; ++i) {
    const auto& subviews = view->subviews();
    view = indices[i] < subviews.size() ? subviews[indices[i]] : nullptr;
  }
  return view;
}

// `act` on the view an event names by its place in the trees and its kind, as a block for the main
// loop; null when the event names no place. The trees may have changed since the page drew the
// view: then the block does nothing.
std::function<void()> atView(const json& event, std::function<void(const std::shared_ptr<ui::View>&)> act) {
  auto indices = treePath(event);
  if (!indices) return nullptr;
  return [indices = std::move(*indices), kind = event["kind"].get<std::string>(), act = std::move(act)] {
    if (auto view = viewAtPath(indices); view && view->kind() == kind) act(view);
  };
}

// The event as a block for the main loop, or null when it is not one this display sends.
std::function<void()> eventBlock(const json& event) {
  if (!event.is_object() || !event.contains("type") || !event["type"].is_string()) return nullptr;
  const auto type = event["type"].get<std::string>();
  if (type == "tap") {
    if (!finiteNumber(event.value("x", json())) || !finiteNumber(event.value("y", json()))) return nullptr;
    const ui::Point p{event["x"].get<double>(), event["y"].get<double>()};
    return [p] { ui::UIEvents::tap(p); };
  }
  if (type == "drag") {
    for (const char* key : {"fromX", "fromY", "toX", "toY"}) {
      if (!finiteNumber(event.value(key, json()))) return nullptr;
    }
    const ui::Point from{event["fromX"].get<double>(), event["fromY"].get<double>()};
    const ui::Point to{event["toX"].get<double>(), event["toY"].get<double>()};
    return [from, to] { ui::UIEvents::drag(from, to); };
  }
  if (type == "dragStart" || type == "dragMove" || type == "dragEnd") {
    // A finger's drag as it moves: where it is and when (the page's clock, in milliseconds).
    for (const char* key : {"x", "y", "t"}) {
      if (!finiteNumber(event.value(key, json()))) return nullptr;
    }
    const ui::Point p{event["x"].get<double>(), event["y"].get<double>()};
    const double time = event["t"].get<double>() / 1000;
    if (type == "dragStart") return [p, time] { ui::UIEvents::beginDrag(p, time); };
    if (type == "dragMove") return [p, time] { ui::UIEvents::moveDrag(p, time); };
    return [p, time] { ui::UIEvents::endDrag(p, time); };
  }
  if (type == "dragCancel") return [] { ui::UIEvents::cancelDrag(); };
  if (type == "preferences") {
    // What the person asked of the browser: less motion.
    const auto reduce = event.value("reduceMotion", json());
    if (!reduce.is_boolean()) return nullptr;
    return [reduce = reduce.get<bool>()] { ui::setReduceMotionEnabled(reduce); };
  }
  if (type == "wheel") {
    // The mouse wheel (or a trackpad's swipe) over a point: the innermost scrolling view there
    // that still moves that way scrolls, as the page found one would.
    for (const char* key : {"x", "y"}) {
      if (!finiteNumber(event.value(key, json()))) return nullptr;
    }
    if (!event.contains("dx") && !event.contains("dy")) return nullptr;
    for (const char* key : {"dx", "dy"}) {
      if (event.contains(key) && !finiteNumber(event[key])) return nullptr;
    }
    const ui::Point p{event["x"].get<double>(), event["y"].get<double>()};
    const ui::Point by{event.value("dx", 0.0), event.value("dy", 0.0)};
    return [p, by] {
      for (auto view = ui::UIEvents::viewAt(p); view; view = view->superview()) {
        if (ui::UIEvents::scroll(view, by)) break;
      }
    };
  }
  if (type == "text" || type == "key") {
    std::function<void()> typing;
    const auto key = event.value("key", json());
    if (type == "key" && key == "Escape") return [] { ui::UIEvents::escape(); };
    if (type == "text") {
      if (!event.contains("text") || !event["text"].is_string()) return nullptr;
      auto text = event["text"].get<std::string>();
      if (text.size() > kMaxTypedText) return nullptr;
      typing = [text = std::move(text)] { ui::UIEvents::typeText(text); };
    } else if (key == "Backspace") {
      typing = [] { ui::UIEvents::backspace(); };
    } else if (key == "Enter") {
      typing = [] { ui::UIEvents::returnKey(); };
    } else {
      return nullptr;
    }
    if (!event.contains("path")) return typing;
    // Typed with a field focused on the page: it reaches that field, never another that kept the
    // app's focus. A field the keys reached but whose editing has not begun begins it (as Enter
    // would), so that typing there takes at once, as in a browser's own field.
    return atView(event, [typing = std::move(typing)](const std::shared_ptr<ui::View>& view) {
      if (!view->isFirstResponder() && dynamic_cast<ui::TextInput*>(view.get())) ui::UIEvents::activate(view);
      if (view->isFirstResponder()) typing();
    });
  }
  // What the keyboard did to the view the page's focused element shows, found by its place in
  // the trees and its kind (the trees may have changed since the page drew it: then nothing
  // happens). A control reached is scrolled into sight by the app itself, so that what the page
  // draws stays the app's layout.
  if (type == "activate" || type == "reveal" || type == "page" || type == "scroll" || type == "endEditing") {
    std::function<void(const std::shared_ptr<ui::View>&)> act;
    if (type == "activate") {
      act = [](const std::shared_ptr<ui::View>& view) { ui::UIEvents::activate(view); };
    } else if (type == "reveal") {
      act = [](const std::shared_ptr<ui::View>& view) { ui::UIEvents::reveal(view); };
    } else if (type == "endEditing") {
      // The keyboard's focus left a field: its editing ends, and the soft keyboard goes.
      act = [](const std::shared_ptr<ui::View>& view) { view->endEditing(true); };
    } else if (type == "page") {
      const auto page = event.value("page", json());
      if (!page.is_number_integer() || page.get<std::int64_t>() < 0 || page.get<std::int64_t>() > 1000) return nullptr;
      act = [page = page.get<int>()](const std::shared_ptr<ui::View>& view) { ui::UIEvents::choosePage(view, page); };
    } else {
      if (!finiteNumber(event.value("dx", json())) || !finiteNumber(event.value("dy", json()))) return nullptr;
      const ui::Point by{event["dx"].get<double>(), event["dy"].get<double>()};
      act = [by](const std::shared_ptr<ui::View>& view) { ui::UIEvents::scroll(view, by); };
    }
    return atView(event, std::move(act));
  }
  return nullptr;
}

// Where the page drew the texts of the views it names, for the screens' generation it drew: each
// a label's or a web view's box in its own coordinates, [path, kind, x, y, width, height]. Taken
// only while the screens are still as the page drew them (the block answers false otherwise, and
// the page says again after its next drawing); null when the event is not one of these.
std::function<bool()> drawnBlock(const json& event) {
  const auto generation = event.value("generation", json());
  const auto texts = event.value("texts", json());
  if (!generation.is_number_unsigned() || !texts.is_array() || texts.size() > kMaxDrawnTexts) return nullptr;
  struct Drawn {
    std::vector<std::size_t> path;
    std::string kind;
    ui::Rect box;
  };
  std::vector<Drawn> drawn;
  for (const auto& text : texts) {
    if (!text.is_array() || text.size() != 6) return nullptr;
    auto path = treePath(json{{"path", text[0]}, {"kind", text[1]}});
    if (!path || !std::all_of(text.begin() + 2, text.end(), finiteNumber)) return nullptr;
    drawn.push_back({std::move(*path), text[1].get<std::string>(),
                     {text[2].get<double>(), text[3].get<double>(), text[4].get<double>(), text[5].get<double>()}});
  }
  return [generation = generation.get<std::uint64_t>(), drawn = std::move(drawn)] {
    if (ui::View::treeGeneration() != generation) return false;
    for (const auto& one : drawn) {
      const auto view = viewAtPath(one.path);
      if (view && view->kind() == one.kind && view->drawnTextBox() != one.box) view->setDrawnTextBox(one.box);
    }
    return true;
  };
}

// Runs the rest of `promise`'s turns on the main loop, then gives it the screens' generation.
void afterTurns(const std::shared_ptr<std::promise<std::uint64_t>>& promise, int turns) {
  if (turns <= 0) {
    promise->set_value(ui::View::treeGeneration());
    return;
  }
  RunLoop::main().async([promise, turns] { afterTurns(promise, turns - 1); });
}

// Runs `block` on the main loop, lets the loop run what it set going (the work it queued, and
// the work that queued, a few turns deep: a tap closes an alert whose action opens a screen),
// and gives the screens' generation then; nothing when the loop does not answer in time.
std::optional<std::uint64_t> settledGeneration(std::function<void()> block) {
  auto promise = std::make_shared<std::promise<std::uint64_t>>();
  auto future = promise->get_future();
  RunLoop::main().async([promise, block = std::move(block)] {
    block();
    afterTurns(promise, kSettleTurns);
  });
  if (future.wait_for(kRenderWait) != std::future_status::ready) return std::nullopt;
  try {
    return future.get();
  } catch (...) {
    return std::nullopt;
  }
}

using loopback_http::Request;
using loopback_http::Response;

// The Host and Origin a request of this display's own page carries: a page of another site
// that points a name of its own at 127.0.0.1 sends that name in Host and is turned away.
bool ownRequest(const Request& request, int port) {
  // Appended: g++ 12 misreads `":" + std::string&&` as an overlapping copy (-Wrestrict).
  std::string suffix = ":";
  suffix += std::to_string(port);
  const auto host = request.header("Host");
  const bool hostOk = host == "127.0.0.1" + suffix || host == "localhost" + suffix || host == "[::1]" + suffix;
  const auto origin = request.header("Origin");
  const bool originOk = origin.empty() || origin == "http://127.0.0.1" + suffix ||
                        origin == "http://localhost" + suffix || origin == "http://[::1]" + suffix;
  return hostOk && originOk;
}

void answerEvent(const Request& request, Response& response) {
  if (request.header("Content-Type").rfind("application/json", 0) != 0) {
    response.status = 415;
    response.setContent("Events are JSON.\n", "text/plain");
    return;
  }
  const auto event = tool_json::parse(request.body, kEventLimits);
  const auto type = event.value && event.value->is_object() ? event.value->value("type", json()) : json();
  if (type == "drawn") {
    if (auto block = drawnBlock(*event.value)) {
      const auto taken = onMain<bool>(std::move(block));
      // Not taken: the screens have changed since the page drew them.
      response.status = taken && *taken ? 204 : 409;
      return;
    }
  }
  auto block = event.value ? eventBlock(*event.value) : nullptr;
  if (!block) {
    response.status = 400;
    response.setContent("Not an event of this display.\n", "text/plain");
    return;
  }
  // A tap, or a control used by the keys, is answered once what it set going has run, with the
  // screens' generation then: the page holds the keys pressed meanwhile until it has drawn that,
  // so that they reach what the tap opened.
  if (type == "tap" || type == "activate") {
    if (const auto generation = settledGeneration(std::move(block))) {
      response.setHeader("X-Tree-Generation", std::to_string(*generation));
    }
    response.status = 204;
    return;
  }
  RunLoop::main().async(std::move(block));
  response.status = 204;
}

void answerImage(const std::string& name, Response& response) {
  const auto image = ui::Image::named(name);
  if (!image || image->data().empty()) {
    response.status = 404;
    return;
  }
  response.setContent(std::string(image->data()), "image/png");
  // The shipped pictures do not change while the display runs: a picture drawn again comes from
  // the browser's cache at once, never blank while it loads.
  response.setHeader("Cache-Control", "private, max-age=3600");
}

bool imageName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  });
}

}  // namespace

int UIDisplay::start(int port) {
  if (state_->server) return this->port();
  auto state = state_;
  state->stopping = false;

  loopback_http::Server::Options server;
  server.limits.maxConnections = kMaxConnections;
  server.limits.maxConnectionsPerAddress = kMaxConnectionsPerAddress;
  server.limits.maxHeaderBytes = kMaxHeaderBytes;
  server.limits.maxBodyBytes = kEventLimits.maxBytes;
  server.defaultHeaders = {
      {"Content-Security-Policy",
       "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
       "frame-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Cache-Control", "no-store"},
  };
  // The handlers belong to the server inside the state, so they hold the state by plain
  // pointer: the server's threads end in stop(), before the state can go.
  server.screen = [state = state.get()](const Request& head) -> std::optional<Response> {
    if (!ownRequest(head, state->port.load())) {
      Response refusal;
      refusal.status = 403;
      refusal.setContent("Forbidden: this display answers only to its own loopback address.\n", "text/plain");
      return refusal;
    }
    return std::nullopt;
  };
  // The windows once the view trees change past the generation asked for, or after the long
  // poll's time.
  const auto answerTree = [](State& state, const Request& request, Response& response) {
    std::uint64_t since = 0;
    if (request.hasParam("since")) {
      try {
        since = std::stoull(request.param("since"));
      } catch (...) {
        response.status = 400;
        return;
      }
    }
    // A page that was closed or reloaded has gone: its poll ends at once rather than hold a
    // connection of its address (and a thread) for the rest of the poll's time. One whose place
    // a new client needs answers at once with what there is, as at the poll's time.
    {
      std::unique_lock lock(state.mutex);
      state.changed.wait_for(lock, kLongPoll, [&] {
        return state.stopping.load() || request.clientGone() || request.placeWanted() ||
               ui::View::treeGeneration() > since;
      });
    }
    if (state.stopping || request.clientGone()) {
      response.status = 503;
      return;
    }
    const auto rendered = onMain<json>([] {
      const auto screen = ui::mainScreenBounds();
      // The generation is read before rendering: a change during it shows at the next poll.
      const auto generation = ui::View::treeGeneration();
      return json{{"generation", generation},
                  {"html", UIDisplay::renderWindows()},
                  {"width", screen.width()},
                  {"height", screen.height()}};
    });
    if (!rendered) {
      response.status = 503;
      return;
    }
    response.setContent(rendered->dump(), "application/json");
  };
  server.longPoll = [](const Request& head) { return head.method == "GET" && head.path == "/tree"; };
  server.wake = [state = state.get()] {
    std::lock_guard lock(state->mutex);
    state->changed.notify_all();
  };
  server.handler = [state = state.get(), answerTree](const Request& request, Response& response) {
    const auto& path = request.path;
    if (request.method == "GET" && path == "/") {
      response.setContent(std::string(display_assets::kPage), "text/html; charset=utf-8");
    } else if (request.method == "GET" && path == "/display.js") {
      response.setContent(std::string(display_assets::kScript), "application/javascript; charset=utf-8");
    } else if (request.method == "GET" && path == "/display.css") {
      response.setContent(std::string(display_assets::kStyle), "text/css; charset=utf-8");
    } else if (request.method == "GET" && path == "/tree") {
      answerTree(*state, request, response);
    } else if (request.method == "POST" && path == "/event") {
      answerEvent(request, response);
    } else if (request.method == "GET" && path.starts_with("/image/") && imageName(std::string_view(path).substr(7))) {
      answerImage(path.substr(7), response);
    } else {
      response.status = 404;
    }
  };
  state->server = std::make_unique<loopback_http::Server>(std::move(server));
  int bound = 0;
  try {
    bound = state->server->listen("127.0.0.1", port);
  } catch (const std::exception& error) {
    state->server.reset();
    // The server's text names the address and the cause ("... : the port is in use ...").
    throw std::runtime_error(std::string("the display ") + error.what());
  }
  state->port = bound;
  ui::View::setTreeChangeHandler([weak = std::weak_ptr<State>(state)] {
    if (auto s = weak.lock()) {
      std::lock_guard lock(s->mutex);
      s->changed.notify_all();
    }
  });
  return bound;
}

void UIDisplay::stop() {
  auto& state = *state_;
  if (!state.server) return;
  ui::View::setTreeChangeHandler({});
  {
    std::lock_guard lock(state.mutex);
    state.stopping = true;
    state.changed.notify_all();
  }
  state.server->stop();
  state.server.reset();
}

}  // namespace tessaryn::tools
