// The controls. Edits of the text inputs go through the delegate's check first, with the range in
// UTF-16 units as the platform counts them.
#include "tessaryn/platform/ui/controls.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include "tessaryn/platform/notification_center.h"
#include "tessaryn/platform/resources.h"
#include "tessaryn/platform/run_loop.h"
#include "tessaryn/platform/ui/detail/color_json.h"

namespace tessaryn::platform::ui {

namespace {

using detail::colorJson;

nlohmann::json fontJson(const Font& font) {
  return {{"size", font.pointSize}, {"bold", font.bold}};
}

// The "file" entry tells an image loaded with its PNG bytes from one that has only a name and a
// size. "tile" is absent until resizableImage() has given the image a mode.
nlohmann::json imageJson(const Image& image) {
  nlohmann::json out = {{"name", image.name()},
                        {"size", {image.size().width, image.size().height}},
                        {"file", !image.data().empty()}};
  if (image.resizingMode()) {
    out["tile"] = *image.resizingMode() == Image::ResizingMode::tile;
  }
  return out;
}

// The width of a line of text in a font: an estimate, since nothing is drawn.
double textWidth(std::string_view text, const Font& font) {
  std::size_t characters = 0;
  for (unsigned char c : text) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a two-byte letter such
    // as é counts as one character.
    if ((c & 0xC0) != 0x80) ++characters;
  }
  // Five characters at 17 points give 5 * 17 * 0.55 = 46.75, rounded up to 47; rounding up keeps a
  // frame made from the estimate from being a fraction too narrow.
  return std::ceil(double(characters) * font.pointSize * (font.bold ? 0.6 : 0.55));
}

double lineHeight(const Font& font) { return std::ceil(font.pointSize * 1.2); }

// The PNG's width and height in pixels, from its header chunk.
std::optional<Size> pngSize(std::string_view png) {
  // The 24 bytes are the 8-byte signature, the chunk's length and type (4 each), then the width
  // and height (4 each). Shorter input cannot hold a size and is refused before anything is
  // copied.
  std::array<unsigned char, 24> header{};
  if (png.size() < header.size()) return std::nullopt;
  // The bytes are copied as unsigned char because a plain char may be signed: 0x89 would then be
  // negative and would not match the signature.
  std::copy_n(png.begin(), header.size(), reinterpret_cast<char*>(header.data()));
  static constexpr std::array<unsigned char, 8> kSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (!std::equal(kSignature.begin(), kSignature.end(), header.begin())) return std::nullopt;
  if (std::string_view(reinterpret_cast<const char*>(header.data()) + 12, 4) != "IHDR") {
    return std::nullopt;
  }
  // PNG stores its integers with the highest byte first, so the bytes 0, 0, 1, 0 read as 256 on
  // any host.
  const auto big = [&](std::size_t at) {
    return (std::uint32_t(header[at]) << 24) | (std::uint32_t(header[at + 1]) << 16) |
           (std::uint32_t(header[at + 2]) << 8) | std::uint32_t(header[at + 3]);
  };
  const auto width = big(16);
  const auto height = big(20);
  // A zero dimension counts as unreadable, which makes Image::named() return null instead of an
  // image without an area.
  if (width == 0 || height == 0) return std::nullopt;
  return Size{double(width), double(height)};
}

// The byte offset in `utf8` of the UTF-16 offset `units` (clipped to the end).
std::size_t byteOffset(std::string_view utf8, std::size_t units) {
  std::size_t at = 0;
  std::size_t counted = 0;
  while (at < utf8.size() && counted < units) {
    const auto lead = static_cast<unsigned char>(utf8[at]);
    // The lead byte gives the length of the sequence. A continuation byte met where a lead byte
    // belongs is stepped over as a single byte, so the loop advances on malformed text too.
    const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // Four-byte sequences are surrogate pairs in UTF-16. In "a" followed by U+1F600, offset 1 is
    // byte 1 and offset 3 is byte 5; offset 2, the middle of the pair, also gives byte 5, so a
    // character is not cut in two.
    counted += length == 4 ? 2 : 1;
    // A sequence cut short at the end of the text would step past it; the limit keeps the result
    // usable with substr().
    at = std::min(utf8.size(), at + length);
  }
  return at;
}

// The UTF-16 range of the last character of `utf8` (a surrogate pair counts as one).
TextRange lastCharacter(std::string_view utf8) {
  if (utf8.empty()) return {0, 0};
  // Starts at the last byte and walks back over continuation bytes to the lead byte, so the whole
  // character is measured and not just its final byte.
  std::size_t start = utf8.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(utf8[start]) & 0xC0) == 0x80) --start;
  const std::size_t units = utf16Length(utf8.substr(start));
  // For "a" followed by U+1F600 the text has 3 units and the character 2, which gives {1, 2}.
  return {utf16Length(utf8) - units, units};
}

// The payload is a std::shared_ptr<View> whatever the sender's class, so an observer must any_cast
// to exactly that type and then downcast the view.
void postWithView(std::string_view name, const std::shared_ptr<View>& view) {
  NotificationCenter::defaultCenter().post(name, std::any(view));
}

}  // namespace

std::size_t utf16Length(std::string_view utf8) {
  std::size_t units = 0;
  for (std::size_t at = 0; at < utf8.size(); ++at) {
    const auto c = static_cast<unsigned char>(utf8[at]);
    if ((c & 0xC0) == 0x80) continue;
    // Only lead bytes get here. From 0xF0 on they start a code point above U+FFFF, which takes two
    // units: "aé" followed by U+1F600 is 7 bytes but 1 + 1 + 2 = 4 units.
    units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

// Both ends are turned into byte offsets of the old text before anything is built. An end beyond
// the text is clipped, so {length, 0} appends and a range that is too long replaces up to the end.
// "abc" with {1, 1} and "XY" becomes "aXYc".
std::string replacingUtf16Range(std::string_view utf8, TextRange range, std::string_view replacement) {
  const std::size_t from = byteOffset(utf8, range.location);
  const std::size_t to = byteOffset(utf8, range.location + range.length);
  std::string result(utf8.substr(0, from));
  result += replacement;
  result += utf8.substr(to);
  return result;
}

// --- Image ---

std::shared_ptr<const Image> Image::named(std::string_view name) {
  // A slash is refused here, so that the name stays a single component below Images/ when the path
  // is put together.
  if (name.empty() || name.find('/') != std::string_view::npos || !isResourceName(name)) {
    return nullptr;
  }
  auto png = resourceData("Images/" + std::string(name), "png");
  if (!png) return nullptr;
  const auto size = pngSize(*png);
  // A resource whose header does not read as a PNG gives null, the same answer as a missing one.
  // The pixel counts become the image's size without any scaling.
  if (!size) return nullptr;
  auto image = std::make_shared<Image>();
  image->name_ = std::string(name);
  image->size_ = *size;
  // The bytes are held through a shared pointer to a constant string, so copies such as the one
  // resizableImage() makes share them instead of duplicating the file.
  image->data_ = std::make_shared<const std::string>(std::move(*png));
  return image;
}

// Makes an image without PNG bytes, for callers that need just a name and a size; nothing is
// looked up, so it does not fail on an unknown name.
std::shared_ptr<const Image> Image::make(std::string name, Size size) {
  auto image = std::make_shared<Image>();
  image->name_ = std::move(name);
  image->size_ = size;
  return image;
}

// Images are handed out as const, so the insets and mode go into a copy and other holders of this
// image see no change.
std::shared_ptr<const Image> Image::resizableImage(EdgeInsets capInsets, ResizingMode mode) const {
  auto copy = std::make_shared<Image>(*this);
  copy->capInsets_ = capInsets;
  copy->resizingMode_ = mode;
  return copy;
}

// --- Label ---

Label::Label() : Label(Rect::zero()) {}

// A label takes no touches by default; a subclass that wants taps must switch interaction on
// again, as DropDownRow does.
Label::Label(Rect frame) : View(frame) { setUserInteractionEnabled(false); }

// The setters in this group run on the main thread and call markChanged() after the new value is
// stored, even when it equals the old one.
void Label::setText(std::string text) {
  requireMainThread("Label::setText");
  text_ = std::move(text);
  markChanged();
}

void Label::setTextColor(UIColor color) {
  requireMainThread("Label::setTextColor");
  textColor_ = color;
  markChanged();
}

void Label::setFont(Font font) {
  requireMainThread("Label::setFont");
  font_ = font;
  markChanged();
}

void Label::setTextAlignment(TextAlignment alignment) {
  requireMainThread("Label::setTextAlignment");
  alignment_ = alignment;
  markChanged();
}

void Label::setNumberOfLines(int lines) {
  requireMainThread("Label::setNumberOfLines");
  lines_ = lines;
  markChanged();
}

// Ignores the offered size and the line limit: lines break only at newlines in the text, and the
// widest one sets the width. For "ab\nabcd" at 17 points that is 38 wide (4 * 17 * 0.55 = 37.4)
// and 2 * 21 = 42 high.
Size Label::sizeThatFits(Size) const {
  std::size_t lines = 1;
  double widest = 0;
  std::istringstream in(text_);
  std::string line;
  lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    widest = std::max(widest, textWidth(line, font_));
  }
  // Empty text yields no lines from getline() but still gets the height of one, so an empty label
  // does not collapse to zero height.
  return {widest, lineHeight(font_) * double(std::max<std::size_t>(lines, 1))};
}

void Label::describe(nlohmann::json& out) const {
  View::describe(out);
  out["text"] = text_;
  out["textColor"] = colorJson(textColor_);
  out["font"] = fontJson(font_);
  out["align"] = static_cast<int>(alignment_);
  if (lines_ != 1) out["lines"] = lines_;
  if (adjustsFont_) out["shrinks"] = true;
}

// --- Control ---

void Control::setEnabled(bool enabled) {
  requireMainThread("Control::setEnabled");
  enabled_ = enabled;
  markChanged();
}

void Control::setSelected(bool selected) {
  requireMainThread("Control::setSelected");
  selected_ = selected;
  markChanged();
}

void Control::setHighlighted(bool highlighted) {
  requireMainThread("Control::setHighlighted");
  highlighted_ = highlighted;
  markChanged();
}

// The flags are combined, so a control can be disabled and selected at once; Button::lookup()
// takes such a sum apart again.
unsigned Control::state() const {
  unsigned s = stateNormal;
  if (highlighted_) s |= stateHighlighted;
  if (!enabled_) s |= stateDisabled;
  if (selected_) s |= stateSelected;
  return s;
}

// The token identifies the entry for removeTarget(), since std::function objects cannot be
// compared with each other.
Control::Token Control::addTarget(Action action, unsigned events) {
  requireMainThread("Control::addTarget");
  const Token token = nextToken_++;
  targets_.push_back({token, events, std::move(action)});
  return token;
}

void Control::removeTarget(Token token) {
  requireMainThread("Control::removeTarget");
  std::erase_if(targets_, [token](const Target& t) { return t.token == token; });
}

// The control must be owned by a shared_ptr: shared_from_this() throws otherwise, so actions
// cannot be sent from a constructor.
void Control::sendActions(unsigned events) {
  requireMainThread("Control::sendActions");
  // An action may release the control or change its targets.
  const auto keep = shared_from_this();
  // Runs over a copy of the targets. One added by an action waits for the next event, and one
  // removed by an action still runs in this round.
  for (const auto& target : std::vector(targets_)) {
    // One call reaches a target at most once, even if several of its event bits match.
    if ((target.events & events) && target.action) target.action(*this);
  }
}

void Control::describe(nlohmann::json& out) const {
  View::describe(out);
  if (!enabled_) out["disabled"] = true;
  if (selected_) out["selected"] = true;
  if (highlighted_) out["highlighted"] = true;
}

// --- Button ---

Button::Button(ButtonType type) : Button(type, Rect::zero()) {}

Button::Button(ButtonType type, Rect frame) : Control(frame), type_(type) {}

// Finds the value for a state: the exact combination first, then its single parts, then the normal
// state. With values for normal and highlighted, asking for selected plus highlighted finds no
// exact entry and none for selected, and so returns the highlighted one.
template <class T>
std::optional<T> Button::lookup(const std::map<unsigned, T>& values, unsigned state) {
  if (auto found = values.find(state); found != values.end()) return found->second;
  // A combined state falls back to its selected, then disabled, then highlighted part.
  for (unsigned part : {unsigned(stateSelected), unsigned(stateDisabled), unsigned(stateHighlighted)}) {
    if (!(state & part)) continue;
    if (auto found = values.find(part); found != values.end()) return found->second;
  }
  if (auto found = values.find(stateNormal); found != values.end()) return found->second;
  return std::nullopt;
}

// No title removes the entry, so the state falls back again as lookup() describes. An empty string
// is different: it is stored, and hides the fallback.
void Button::setTitle(std::optional<std::string> title, unsigned state) {
  requireMainThread("Button::setTitle");
  if (title) {
    titles_[state] = std::move(*title);
  } else {
    titles_.erase(state);
  }
  markChanged();
}

std::optional<std::string> Button::title(unsigned state) const { return lookup(titles_, state); }

void Button::setTitleColor(std::optional<UIColor> color, unsigned state) {
  requireMainThread("Button::setTitleColor");
  if (color) {
    // insert_or_assign() does not need a default-constructible value, which titleColors_[state]
    // would.
    titleColors_.insert_or_assign(state, *color);
  } else {
    titleColors_.erase(state);
  }
  markChanged();
}

std::optional<UIColor> Button::titleColor(unsigned state) const { return lookup(titleColors_, state); }

void Button::setImage(std::shared_ptr<const Image> image, unsigned state) {
  requireMainThread("Button::setImage");
  if (image) {
    images_[state] = std::move(image);
  } else {
    images_.erase(state);
  }
  markChanged();
}

std::shared_ptr<const Image> Button::image(unsigned state) const {
  // The map holds no null images, because setImage() erases on null; a null result therefore means
  // that neither the state nor its fallbacks have an image.
  return lookup(images_, state).value_or(nullptr);
}

void Button::setTitleFont(Font font) {
  requireMainThread("Button::setTitleFont");
  font_ = font;
  markChanged();
}

// A disabled button still reports the tap as handled but runs no action.
bool Button::handleTap(Point) {
  if (!isEnabled()) return true;
  // Both events go out in one call, so a target registered for both of them runs once per tap.
  sendActions(touchUpInside | primaryActionTriggered);
  return true;
}

// Title and image are measured side by side: widths add up and the taller one sets the height. A
// title 47 by 21 with an image 20 by 40 gives 67 by 40.
Size Button::sizeThatFits(Size) const {
  double width = 0;
  double height = 0;
  if (const auto title = currentTitle()) {
    width += textWidth(*title, font_);
    height = std::max(height, lineHeight(font_));
  }
  if (const auto image = currentImage()) {
    width += image->size().width;
    height = std::max(height, image->size().height);
  }
  // The platform's custom buttons are at least 30 by 34 points around their content.
  return {std::max(width, 30.0), std::max(height, 34.0)};
}

void Button::describe(nlohmann::json& out) const {
  Control::describe(out);
  if (const auto title = currentTitle()) out["title"] = *title;
  // The current state's colour is found through the same fallback as the title; the defaults below
  // apply only when not even the normal state has one.
  const auto color = titleColor(state());
  // The system tint, a shade darker than the phone's own blue, which is too light to read on white.
  out["titleColor"] = colorJson(color.value_or(type_ == ButtonType::system ? UIColor(0, 0.4, 0.86, 1)
                                                                         : colors::white()));
  out["font"] = fontJson(font_);
  if (adjustsFont_) out["shrinks"] = true;
  if (const auto image = currentImage()) out["image"] = imageJson(*image);
}

// --- TextField ---

TextField::TextField() : TextField(Rect::zero()) {}

TextField::TextField(Rect frame) : Control(frame) {}

// Setting the text from code bypasses edit(): the delegate is not asked, and neither
// editingChanged nor the change notification is sent.
void TextField::setText(std::string text) {
  requireMainThread("TextField::setText");
  text_ = std::move(text);
  markChanged();
}

void TextField::setPlaceholder(std::string placeholder) {
  requireMainThread("TextField::setPlaceholder");
  placeholder_ = std::move(placeholder);
  markChanged();
}

void TextField::setFont(Font font) {
  requireMainThread("TextField::setFont");
  font_ = font;
  markChanged();
}

void TextField::setTextColor(UIColor color) {
  requireMainThread("TextField::setTextColor");
  textColor_ = color;
  markChanged();
}

void TextField::setSecureTextEntry(bool secure) {
  requireMainThread("TextField::setSecureTextEntry");
  secure_ = secure;
  markChanged();
}

void TextField::setBorderStyle(BorderStyle style) {
  requireMainThread("TextField::setBorderStyle");
  borderStyle_ = style;
  markChanged();
}

// describe() uses the same test for "locked", so a change here also changes how the field is
// shown.
bool TextField::canBecomeFirstResponder() const {
  return isEnabled() && isUserInteractionEnabled();
}

bool TextField::handleTap(Point) {
  becomeFirstResponder();
  return true;
}

// The common path of typing and deleting. The delegate sees the field with its old text and may
// refuse, which leaves everything untouched; a delegate that is gone allows the edit. The text is
// replaced before the actions and the notification go out, so both read the new value.
void TextField::edit(TextRange range, const std::string& replacement) {
  // The delegate or an action may drop the last other reference to the field; this one keeps it
  // alive until the notification is posted.
  const auto keep = shared_from_this();
  if (auto delegate = delegate_.lock()) {
    if (!delegate->shouldChangeCharacters(*this, range, replacement)) return;
  }
  text_ = replacingUtf16Range(text_, range, replacement);
  markChanged();
  sendActions(editingChanged);
  postWithView(TextFieldTextDidChangeNotification, keep);
}

void TextField::insertText(const std::string& text) {
  requireMainThread("TextField::insertText");
  // The field keeps no caret, so typing is an empty range at the end: with "abc" the delegate is
  // asked about {3, 0}.
  edit({utf16Length(text_), 0}, text);
}

void TextField::deleteBackward() {
  requireMainThread("TextField::deleteBackward");
  const TextRange last = lastCharacter(text_);
  // The platform asks about a deletion even in an empty field, with an empty range.
  edit(last, "");
}

void TextField::returnKey() {
  requireMainThread("TextField::returnKey");
  // Holds the field through both calls, since the delegate may release it. The actions are sent
  // whatever the delegate did, and unlike TextView no newline is inserted.
  const auto keep = shared_from_this();
  if (auto delegate = delegate_.lock()) delegate->shouldReturn(*this);
  sendActions(editingDidEndOnExit | primaryActionTriggered);
}

void TextField::didBecomeFirstResponder() {
  // The control's own actions run before observers of the notification hear of it; the end of
  // editing keeps the same order.
  sendActions(editingDidBegin);
  postWithView(TextFieldTextDidBeginEditingNotification, shared_from_this());
}

void TextField::didResignFirstResponder() {
  sendActions(editingDidEnd);
  postWithView(TextFieldTextDidEndEditingNotification, shared_from_this());
}

void TextField::describe(nlohmann::json& out) const {
  Control::describe(out);
  if (secure_) {
    // The description carries one asterisk per UTF-16 unit in place of the text, so a character
    // outside the basic plane shows as two.
    out["text"] = std::string(utf16Length(text_), '*');
  } else {
    out["text"] = text_;
  }
  out["placeholder"] = placeholder_;
  out["textColor"] = colorJson(textColor_);
  out["font"] = fontJson(font_);
  out["borderStyle"] = static_cast<int>(borderStyle_);
  // A field that takes no typing is shown as such, not as an empty form field.
  if (!canBecomeFirstResponder()) out["locked"] = true;
}

// --- TextView ---

TextView::TextView() : TextView(Rect::zero()) {}

TextView::TextView(Rect frame) : View(frame) {}

void TextView::setText(std::string text) {
  requireMainThread("TextView::setText");
  text_ = std::move(text);
  // An old range has no meaning in the new text. Without a selection the caret sits at the end, as
  // selectedRange() reports it.
  selection_.reset();
  markChanged();
}

// Limits the stored range to the present text: with 5 units, {3, 10} becomes {3, 2} and {9, 1}
// becomes {5, 0}. The location is limited first, so that end - location cannot wrap below zero.
TextRange TextView::selectedRange() const {
  const std::size_t end = utf16Length(text_);
  if (!selection_) return {end, 0};
  const std::size_t location = std::min(selection_->location, end);
  return {location, std::min(selection_->length, end - location)};
}

void TextView::setSelectedRange(TextRange range) {
  requireMainThread("TextView::setSelectedRange");
  // The raw range is stored first because selectedRange() reads selection_; its limited result
  // then replaces it.
  selection_ = range;
  selection_ = selectedRange();
}

void TextView::setEditable(bool editable) {
  requireMainThread("TextView::setEditable");
  editable_ = editable;
  // A view made read-only gives up the focus; making it editable again does not take it back.
  if (!editable) resignFirstResponder();
  markChanged();
}

void TextView::setFont(Font font) {
  requireMainThread("TextView::setFont");
  font_ = font;
  markChanged();
}

bool TextView::handleTap(Point) {
  becomeFirstResponder();
  return true;
}

// Returns false when the delegate refuses, in which case the text, the caret and the observers are
// left alone.
bool TextView::edit(TextRange range, const std::string& replacement) {
  const auto keep = shared_from_this();
  if (auto delegate = delegate_.lock()) {
    if (!delegate->shouldChangeText(*this, range, replacement)) return false;
  }
  // Replacing {1, 3} of "hello" by "XY" gives "hXYo", and an explicit caret moves to 1 + 2 = 3.
  text_ = replacingUtf16Range(text_, range, replacement);
  // A caret set inside the text stays after what was typed; one at the end follows the end.
  if (selection_) selection_ = TextRange{range.location + utf16Length(replacement), 0};
  markChanged();
  postWithView(TextViewTextDidChangeNotification, keep);
  return true;
}

void TextView::insertText(const std::string& text) {
  requireMainThread("TextView::insertText");
  // A selection is replaced by the text; a bare caret has length 0, so the same call inserts
  // there.
  edit(selectedRange(), text);
}

void TextView::deleteBackward() {
  requireMainThread("TextView::deleteBackward");
  const auto selected = selectedRange();
  // A selection is deleted as a whole, with one question to the delegate, and the step back over a
  // character is skipped.
  if (selected.length > 0) {
    edit(selected, "");
    return;
  }
  // The character before the caret.
  const auto before = replacingUtf16Range(text_, {selected.location, utf16Length(text_)}, "");
  // The text before the caret is a prefix of the whole text, so a range found in it is valid in
  // text_ as well. With the caret at 2 in "abc" it is "ab", and {1, 1} is removed. At the start it
  // is empty and no edit is attempted, unlike in TextField.
  const auto character = lastCharacter(before);
  if (character.length > 0) edit(character, "");
}

// A newline is ordinary text here and passes the delegate's check like any other typing.
void TextView::returnKey() { insertText("\n"); }

void TextView::didBecomeFirstResponder() {
  postWithView(TextViewTextDidBeginEditingNotification, shared_from_this());
}

void TextView::didResignFirstResponder() {
  postWithView(TextViewTextDidEndEditingNotification, shared_from_this());
}

void TextView::describe(nlohmann::json& out) const {
  View::describe(out);
  out["text"] = text_;
  out["font"] = fontJson(font_);
  if (!editable_) out["readOnly"] = true;
}

// --- Switch ---

Switch::Switch() : Switch(Rect::zero()) {}

// The platform's 51 by 31 track, in a frame a finger hits surely: 44 points tall, the track
// drawn across its middle.
Switch::Switch(Rect frame) : Control({frame.origin, {51, 44}}) {}

// Changes the state without sending valueChanged; only a tap reports to the targets, so code can
// set the switch from within its own action without a loop.
void Switch::setOn(bool on, bool animated) {
  requireMainThread("Switch::setOn");
  if (animated) {
    // The block captures by reference, so it has to run before this call returns.
    View::animate(0.2, [&] { on_ = on; });
  } else {
    on_ = on;
  }
  markChanged();
}

bool Switch::handleTap(Point) {
  if (!isEnabled()) return true;
  // The switch is flipped before the actions are sent, so that a target reading it sees the new
  // state.
  setOn(!on_, true);
  sendActions(valueChanged);
  return true;
}

void Switch::describe(nlohmann::json& out) const {
  Control::describe(out);
  out["on"] = on_;
}

// --- ImageView ---

ImageView::ImageView() : ImageView(Rect::zero()) {}

// The size is read by the delegated constructor before the body moves the pointer away. A null
// image gives an empty frame.
ImageView::ImageView(std::shared_ptr<const Image> image)
    : ImageView(Rect({0, 0}, image ? image->size() : Size{})) {
  image_ = std::move(image);
}

// The frame follows the normal image; the highlighted one has no influence on it.
ImageView::ImageView(std::shared_ptr<const Image> image, std::shared_ptr<const Image> highlighted)
    : ImageView(std::move(image)) {
  highlightedImage_ = std::move(highlighted);
}

ImageView::ImageView(Rect frame) : View(frame) { setUserInteractionEnabled(false); }

void ImageView::setImage(std::shared_ptr<const Image> image) {
  requireMainThread("ImageView::setImage");
  image_ = std::move(image);
  markChanged();
}

void ImageView::setHighlightedImage(std::shared_ptr<const Image> image) {
  requireMainThread("ImageView::setHighlightedImage");
  highlightedImage_ = std::move(image);
  markChanged();
}

void ImageView::setHighlighted(bool highlighted) {
  requireMainThread("ImageView::setHighlighted");
  highlighted_ = highlighted;
  markChanged();
}

// Without an image there is nothing to measure, and the offered size is returned as it came.
Size ImageView::sizeThatFits(Size size) const { return image_ ? image_->size() : size; }

void ImageView::describe(nlohmann::json& out) const {
  View::describe(out);
  // The highlighted image needs both the flag and an image; a highlighted view without one goes on
  // showing its normal image.
  const auto& shown = highlighted_ && highlightedImage_ ? highlightedImage_ : image_;
  if (shown) out["image"] = imageJson(*shown);
  out["contentMode"] = static_cast<int>(contentMode());
}

// --- ActivityIndicatorView ---

ActivityIndicatorView::ActivityIndicatorView(Style style) : View(Rect::zero()), style_(style) {
  setStyle(style);
  // A new indicator stays out of sight until startAnimating() shows it.
  View::setHidden(true);
}

void ActivityIndicatorView::setStyle(Style style) {
  requireMainThread("ActivityIndicatorView::setStyle");
  style_ = style;
  const double side = style == Style::whiteLarge ? 37 : 20;
  // The centre is read before the frame changes, so a new style resizes the indicator in place.
  // Around (50, 50) the large style gives an origin of 50 - 18.5 = 31.5 and a side of 37.
  const Point c = center();
  setFrame({c.x - side / 2, c.y - side / 2, side, side});
  markChanged();
}

void ActivityIndicatorView::setColor(std::optional<UIColor> color) {
  requireMainThread("ActivityIndicatorView::setColor");
  color_ = std::move(color);
  markChanged();
}

void ActivityIndicatorView::startAnimating() {
  requireMainThread("ActivityIndicatorView::startAnimating");
  animating_ = true;
  setHidden(false);
  markChanged();
}

void ActivityIndicatorView::stopAnimating() {
  requireMainThread("ActivityIndicatorView::stopAnimating");
  animating_ = false;
  if (hidesWhenStopped_) setHidden(true);
  markChanged();
}

void ActivityIndicatorView::setHidesWhenStopped(bool hides) {
  requireMainThread("ActivityIndicatorView::setHidesWhenStopped");
  hidesWhenStopped_ = hides;
  // Takes effect at once on an indicator that is already stopped. Switching the option off does
  // not bring a hidden one back.
  if (hides && !animating_) setHidden(true);
}

void ActivityIndicatorView::describe(nlohmann::json& out) const {
  View::describe(out);
  out["animating"] = animating_;
  out["large"] = style_ == Style::whiteLarge;
  out["color"] = colorJson(color_.value_or(style_ == Style::gray ? colors::gray() : colors::white()));
}

// --- ProgressView ---

ProgressView::ProgressView() : ProgressView(Rect::zero()) {}

ProgressView::ProgressView(Rect frame) : View(frame) {}

void ProgressView::setProgress(float progress, bool animated) {
  requireMainThread("ProgressView::setProgress");
  // NaN has to be caught first: it compares false with both limits, so clamp() would pass it
  // through into progress_.
  if (std::isnan(progress)) return;
  const float clamped = std::clamp(progress, 0.0f, 1.0f);
  if (animated) {
    // As in Switch::setOn(), the captured local must still exist when the block runs.
    View::animate(0.25, [&] { progress_ = clamped; });
  } else {
    progress_ = clamped;
  }
  markChanged();
}

void ProgressView::describe(nlohmann::json& out) const {
  View::describe(out);
  out["progress"] = progress_;
}

// --- PageControl ---

PageControl::PageControl() : PageControl(Rect::zero()) {}

PageControl::PageControl(Rect frame) : Control(frame) {}

void PageControl::setNumberOfPages(int pages) {
  requireMainThread("PageControl::setNumberOfPages");
  pages_ = std::max(pages, 0);
  // The inner max() keeps the upper limit at 0 when there are no pages; clamp() is undefined if
  // its limits are crossed. Going from 5 pages to 3 moves page 4 to page 2.
  current_ = std::clamp(current_, 0, std::max(pages_ - 1, 0));
  // The shown page is limited on its own, since it can lag behind current_ while updates are
  // deferred.
  displayed_ = std::clamp(displayed_, 0, std::max(pages_ - 1, 0));
  markChanged();
}

// A page set from code is limited to the range, shown at once even when updates are deferred, and
// not reported to the targets.
void PageControl::setCurrentPage(int page) {
  requireMainThread("PageControl::setCurrentPage");
  current_ = std::clamp(page, 0, std::max(pages_ - 1, 0));
  displayed_ = current_;
  markChanged();
}

void PageControl::updateCurrentPageDisplay() {
  requireMainThread("PageControl::updateCurrentPageDisplay");
  displayed_ = current_;
  markChanged();
}

void PageControl::setPageNames(std::vector<std::string> names) {
  requireMainThread("PageControl::setPageNames");
  names_ = std::move(names);
  markChanged();
}

// The path for a choice by the user: a page out of range is refused, not limited, and a real
// change is reported through valueChanged. False means that nothing changed.
bool PageControl::choosePage(int page) {
  requireMainThread("PageControl::choosePage");
  if (!isEnabled() || page < 0 || page >= pages_ || page == current_) return false;
  current_ = page;
  // With deferral on, the old page stays on show until updateCurrentPageDisplay() is called, which
  // lets an action finish its own work first.
  if (!defers_) displayed_ = current_;
  markChanged();
  sendActions(valueChanged);
  return true;
}

bool PageControl::handleTap(Point point) {
  // The left half steps back and the right half, middle included, steps forward. At either end the
  // step leaves the range and choosePage() turns it down.
  if (pages_ >= 2) choosePage(point.x < bounds().width() / 2 ? current_ - 1 : current_ + 1);
  return true;
}

void PageControl::describe(nlohmann::json& out) const {
  Control::describe(out);
  out["pages"] = pages_;
  // Reports the page on show, which under deferral can differ from the current one.
  out["current"] = displayed_;
  if (!names_.empty()) out["pageNames"] = names_;
}

// --- StackView ---

StackView::StackView() : StackView(Rect::zero()) {}

StackView::StackView(Rect frame) : View(frame) {}

void StackView::setAxis(Axis axis) {
  requireMainThread("StackView::setAxis");
  axis_ = axis;
  // Each change that affects the arrangement asks for layout straight away, so callers need not
  // wait for a later pass to read the frames.
  setNeedsLayout();
  layoutIfNeeded();
}

void StackView::setSpacing(double spacing) {
  requireMainThread("StackView::setSpacing");
  spacing_ = spacing;
  setNeedsLayout();
  layoutIfNeeded();
}

void StackView::addArrangedSubview(const std::shared_ptr<View>& view) {
  requireMainThread("StackView::addArrangedSubview");
  if (!view) return;
  // Adding a view that is already arranged moves it to the end instead of giving it two places.
  std::erase(arranged_, view);
  arranged_.push_back(view);
  addSubview(view);
  setNeedsLayout();
  layoutIfNeeded();
}

void StackView::removeArrangedSubview(const View& view) {
  requireMainThread("StackView::removeArrangedSubview");
  // Ends the arranging only: the view stays a subview with its last frame until it is removed from
  // its superview.
  std::erase_if(arranged_, [&](const auto& v) { return v.get() == &view; });
  setNeedsLayout();
  layoutIfNeeded();
}

void StackView::layoutSubviews() {
  View::layoutSubviews();
  std::vector<std::shared_ptr<View>> shown;
  for (const auto& view : arranged_) {
    // Hidden views take neither room nor spacing; the others share the whole length.
    if (!view->isHidden()) shown.push_back(view);
  }
  // Without this return, size() - 1 would wrap around and the division would be by zero.
  if (shown.empty()) return;
  const bool across = axis_ == Axis::horizontal;
  const double total = across ? bounds().width() : bounds().height();
  // Equal shares of what the gaps leave: 320 points, three views and a spacing of 10 give (320 -
  // 20) / 3 = 100, at 0, 110 and 220.
  const double each = (total - spacing_ * double(shown.size() - 1)) / double(shown.size());
  double at = 0;
  for (const auto& view : shown) {
    view->setFrame(across ? Rect(at, 0, each, bounds().height()) : Rect(0, at, bounds().width(), each));
    at += each + spacing_;
  }
}

// --- DropDown ---

namespace {

// The full-window cover behind an open list: a tap outside the rows closes the list.
class DropDownCover : public View {
 public:
  DropDownCover(Rect frame, DropDown& owner) : View(frame), owner_(&owner) {}
  bool handleTap(Point) override {
    if (owner_) owner_->hide();
    return true;
  }
  void release() { owner_ = nullptr; }
  std::string kind() const override { return "dropDownCover"; }

 private:
  // Not owned. ~DropDown() clears it through release() while the list is open, hence the null
  // check on a tap.
  DropDown* owner_;
};

class DropDownRow : public Label {
 public:
  DropDownRow(Rect frame, DropDown& owner, std::size_t index)
      : Label(frame), owner_(&owner), index_(index) {
    // Undoes the Label default, without which the row would not receive taps.
    setUserInteractionEnabled(true);
  }
  bool handleTap(Point) override {
    if (owner_ && owner_->isUserInteractionEnabled()) owner_->pick(index_);
    return true;
  }
  void release() { owner_ = nullptr; }
  void setCurrent(bool current) { current_ = current; }
  std::string kind() const override { return "dropDownRow"; }
  void describe(nlohmann::json& out) const override {
    Label::describe(out);
    if (current_) out["selected"] = true;
  }

 private:
  DropDown* owner_;
  // The row's place when the list was opened. setDataSource() does not rebuild an open list, so
  // pick() checks the index against the present rows.
  std::size_t index_;
  bool current_ = false;
};

// Room beside a row's text, and the gap between an open list and its anchor.
constexpr double kRowInset = 8;
// Used when the list opens above its anchor; below it, bottomOffset_ decides the place.
constexpr double kListGap = 2;
// Each row is a tap target: never shorter than a finger needs, whatever height was asked for.
constexpr double kMinimumRowHeight = 44;

}  // namespace

DropDown::DropDown() { requireMainThread("DropDown"); }

DropDown::~DropDown() {
  // The views may outlive the list by a moment (held by an event in progress).
  if (cover_) {
    // The cast holds because show() puts nothing but a DropDownCover into cover_. The owner
    // pointers are cleared before the cover is removed, so a tap still on its way finds null.
    static_cast<DropDownCover&>(*cover_).release();
    for (const auto& sub : cover_->subviews()) {
      if (auto* row = dynamic_cast<DropDownRow*>(sub.get())) row->release();
    }
    if (RunLoop::isMainThread()) cover_->removeFromSuperview();
  }
}

void DropDown::setOpener(std::weak_ptr<View> opener) {
  requireMainThread("DropDown::setOpener");
  opener_ = std::move(opener);
  // A new opener learns the present state at once; afterwards show() and hide() keep it up to
  // date.
  if (auto view = opener_.lock()) view->setAccessibilityExpanded(isVisible());
}

void DropDown::setDataSource(std::vector<std::string> rows) {
  requireMainThread("DropDown::setDataSource");
  rows_ = std::move(rows);
  // The selection is kept by position, not by text: index 4 is dropped when 3 rows remain, while
  // index 1 stays and now names the new second row.
  if (selected_ && *selected_ >= rows_.size()) selected_.reset();
}

void DropDown::selectRow(std::optional<std::size_t> index) {
  requireMainThread("DropDown::selectRow");
  // An index out of range means no selection. The action is not called, and an open list keeps its
  // highlighting until it is shown again.
  selected_ = index && *index < rows_.size() ? index : std::nullopt;
}

bool DropDown::show() {
  requireMainThread("DropDown::show");
  auto anchor = anchor_.lock();
  Window* window = anchor ? anchor->window() : nullptr;
  // There is nothing to open without an anchor in a window, without rows, or with interaction
  // switched off. This is tested before hide(), so a refused call leaves an open list as it is.
  if (!window || rows_.empty() || !interaction_) return false;
  // Closes an open list first, so that covers do not pile up and the new one is built from the
  // present rows and selection.
  hide();
  auto cover = std::make_shared<DropDownCover>(window->bounds(), *this);
  // The open list is named after its anchor, as a screen reader announces it.
  cover->setAccessibilityLabel(anchor->accessibilityLabel().empty() ? std::string("Choices")
                                                                    : anchor->accessibilityLabel());
  const Rect area = window->bounds();
  // In window coordinates. The rows are placed in the cover with these values, which works because
  // the cover has the window's bounds as its frame.
  Point corner = anchor->convert(bottomOffset_, window);
  // As wide as the longest row (with a margin for the estimate), and never narrower than the
  // anchor; a row cut short would read like another.
  double width = anchor->bounds().width();
  for (const auto& text : rows_) {
    // Ten characters at 17 points are estimated at 94; 94 * 1.15 = 108.1 rounds up to 109, and the
    // insets make it 125.
    width = std::max(width, std::ceil(textWidth(text, font_) * 1.15) + 2 * kRowInset);
  }
  // The cap also keeps the clamp of corner.x valid: a width above the window's would put its upper
  // limit below the lower one.
  width = std::min(width, area.width());
  const double rowHeight = std::max(cellHeight_, kMinimumRowHeight);
  const double height = rowHeight * double(rows_.size());
  // Inside the window: moved left from the right edge, and opened above the anchor when there
  // is no room below it, clear of the anchor either way.
  corner.x = std::clamp(corner.x, area.minX(), area.maxX() - width);
  if (corner.y + height > area.maxY()) {
    const double above = anchor->convert(Point{0, 0}, window).y - kListGap - height;
    // With the anchor's top at 500 and a height of 220, the list starts at 500 - 2 - 220 = 278. If
    // it fits on neither side it is set against the window's bottom edge, or its top edge when it
    // is taller than the window, and may then lie over the anchor.
    corner.y = above >= area.minY() ? above : std::max(area.minY(), area.maxY() - height);
  }
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    auto row = std::make_shared<DropDownRow>(
        Rect(corner.x, corner.y + rowHeight * double(i), width, rowHeight), *this, i);
    row->setText(rows_[i]);
    row->setTextColor(textColor_);
    row->setFont(font_);
    row->setTextAlignment(TextAlignment::center);
    // An empty optional equals no index, so without a selection every row gets the plain
    // background.
    row->setBackgroundColor(selected_ == i ? selectionBackground_ : background_);
    row->setCurrent(selected_ == i);
    cover->addSubview(row);
  }
  window->addSubview(cover);
  cover_ = cover;
  if (auto opener = opener_.lock()) opener->setAccessibilityExpanded(true);
  return true;
}

void DropDown::hide() {
  requireMainThread("DropDown::hide");
  if (!cover_) return;
  // cover_ is emptied before the view leaves the window, so code that runs during the removal
  // finds the list closed; the local pointer keeps the cover alive until then.
  auto cover = std::move(cover_);
  cover_.reset();
  cover->removeFromSuperview();
  if (auto opener = opener_.lock()) opener->setAccessibilityExpanded(false);
}

// Both tests are needed: the cover can lose its window without hide() having been called.
bool DropDown::isVisible() const { return cover_ && cover_->window(); }

void DropDown::pick(std::size_t index) {
  requireMainThread("DropDown::pick");
  if (index >= rows_.size()) return;
  selected_ = index;
  // Copied because the action may replace rows_ while it still uses the text.
  const std::string text = rows_[index];
  // The action may hide the list, or release this drop-down with its owner.
  auto action = action_;
  // The list closes before the action runs, so the action may open it again. After the action no
  // member is touched, since this object may be gone.
  hide();
  if (action) action(index, text);
}

// --- WebView ---

WebView::WebView() : WebView(Rect::zero()) {}

WebView::WebView(Rect frame) : View(frame) {}

// Remembers the file and folder for later reloads and returns whether this first read succeeded.
bool WebView::loadFileURL(const std::filesystem::path& file, const std::filesystem::path& readAccess) {
  requireMainThread("WebView::loadFileURL");
  file_ = file;
  readAccess_ = readAccess;
  reload();
  return fileRead_;
}

void WebView::loadHTMLString(std::string html) {
  requireMainThread("WebView::loadHTMLString");
  // Forgetting the file makes a later reload() keep this text instead of bringing the earlier file
  // back.
  file_.reset();
  fileRead_ = false;
  content_ = std::move(html);
  isHTML_ = true;
  ++loads_;
  markChanged();
}

void WebView::reload() {
  requireMainThread("WebView::reload");
  // Content given as a string has no source to read again; it stays, and loads_ does not count the
  // call.
  if (!file_) {
    markChanged();
    return;
  }
  std::error_code error;
  // Resolves links and ".." in the parts that exist, so a link inside the folder is judged by
  // where it leads.
  const auto file = std::filesystem::weakly_canonical(*file_, error);
  const auto folder = std::filesystem::weakly_canonical(readAccess_, error);
  // Only what the web view was allowed to read: the file must lie inside the folder.
  const auto relative = file.lexically_relative(folder);
  const bool inside = !error && !relative.empty() && *relative.begin() != "..";
  std::ifstream in(file, std::ios::binary);
  fileRead_ = inside && in;
  // A failed read clears the content, so the previous page does not stay on show as if it were the
  // new one; loads_ is left alone.
  if (!fileRead_) {
    content_.clear();
    isHTML_ = false;
    markChanged();
    return;
  }
  content_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  const auto extension = file.extension().string();
  // Only these exact lower-case extensions count as HTML; the content is read in the same way for
  // the rest.
  isHTML_ = extension == ".html" || extension == ".htm";
  ++loads_;
  markChanged();
}

void WebView::describe(nlohmann::json& out) const {
  View::describe(out);
  out["content"] = content_;
  out["html"] = isHTML_;
}

// --- RefreshControl ---

RefreshControl::RefreshControl() : Control(Rect(0, -60, 0, 60)) {}

void RefreshControl::setAttributedTitle(std::string title) {
  requireMainThread("RefreshControl::setAttributedTitle");
  title_ = std::move(title);
  markChanged();
}

// Sets the state without sending any event, so starting from code does not trigger the targets;
// the state lasts until endRefreshing().
void RefreshControl::beginRefreshing() {
  requireMainThread("RefreshControl::beginRefreshing");
  refreshing_ = true;
  markChanged();
}

void RefreshControl::endRefreshing() {
  requireMainThread("RefreshControl::endRefreshing");
  refreshing_ = false;
  markChanged();
}

void RefreshControl::describe(nlohmann::json& out) const {
  Control::describe(out);
  out["title"] = title_;
  out["refreshing"] = refreshing_;
}

}  // namespace tessaryn::platform::ui
