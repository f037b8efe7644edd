// The controls of the view layer: images by name, labels, buttons with titles and images per
// state, text fields and text views with their delegate's edit check, switches, image views,
// the activity indicator, the progress bar, the page control, the stack view, the drop-down
// list, the web view and the refresh control.
//
// Thread safety: main thread only, as every view (view.h).
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessaryn/platform/ui/view.h"

namespace tessaryn::platform::ui {

// The platform's colours by name.
namespace colors {
inline UIColor black() { return {0, 0, 0, 1}; }
inline UIColor white() { return {1, 1, 1, 1}; }
inline UIColor darkGray() { return {1.0 / 3, 1.0 / 3, 1.0 / 3, 1}; }
inline UIColor lightGray() { return {2.0 / 3, 2.0 / 3, 2.0 / 3, 1}; }
inline UIColor gray() { return {0.5, 0.5, 0.5, 1}; }
inline UIColor red() { return {1, 0, 0, 1}; }
inline UIColor clear() { return {0, 0, 0, 0}; }
}  // namespace colors

// A picture. Images by name are the PNG files Images/<name>.png of the framework's resources
// (platform/resources.h); their size in points is the PNG's size in pixels.
class Image {
 public:
  enum class ResizingMode { tile = 0, stretch = 1 };

  // Null when the name is not a plain resource name, the file is missing or is not a PNG.
  static std::shared_ptr<const Image> named(std::string_view name);
  // An image of a given size that no file backs (drawn as a placeholder).
  static std::shared_ptr<const Image> make(std::string name, Size size);

  const std::string& name() const { return name_; }
  Size size() const { return size_; }
  // The PNG's bytes, when the image came from the resources; empty for a made image.
  std::string_view data() const { return data_ ? std::string_view(*data_) : std::string_view(); }
  // A copy that fills an area by tiling (or stretching) between the cap insets.
  std::shared_ptr<const Image> resizableImage(EdgeInsets capInsets, ResizingMode mode) const;
  const std::optional<ResizingMode>& resizingMode() const { return resizingMode_; }
  EdgeInsets capInsets() const { return capInsets_; }

 private:
  std::string name_;
  Size size_;
  std::shared_ptr<const std::string> data_;
  std::optional<ResizingMode> resizingMode_;
  EdgeInsets capInsets_;
};

enum class TextAlignment { left = 0, center = 1, right = 2 };

class Label : public View {
 public:
  Label();
  explicit Label(Rect frame);

  const std::string& text() const { return text_; }
  void setText(std::string text);
  const UIColor& textColor() const { return textColor_; }
  void setTextColor(UIColor color);
  const Font& font() const { return font_; }
  void setFont(Font font);
  TextAlignment textAlignment() const { return alignment_; }
  void setTextAlignment(TextAlignment alignment);
  int numberOfLines() const { return lines_; }
  void setNumberOfLines(int lines);
  bool adjustsFontSizeToFitWidth() const { return adjustsFont_; }
  void setAdjustsFontSizeToFitWidth(bool adjusts) { adjustsFont_ = adjusts; }

  Size sizeThatFits(Size size) const override;
  std::string shownText() const override { return text_; }
  std::string kind() const override { return "label"; }
  void describe(nlohmann::json& out) const override;

 private:
  std::string text_;
  UIColor textColor_ = colors::black();
  Font font_;
  TextAlignment alignment_ = TextAlignment::left;
  int lines_ = 1;
  bool adjustsFont_ = false;
};

enum ControlState : unsigned { stateNormal = 0, stateHighlighted = 1, stateDisabled = 2, stateSelected = 4 };

enum ControlEvent : unsigned {
  touchDown = 1u << 0,
  touchUpInside = 1u << 6,
  valueChanged = 1u << 12,
  primaryActionTriggered = 1u << 13,
  editingDidBegin = 1u << 16,
  editingChanged = 1u << 17,
  editingDidEnd = 1u << 18,
  editingDidEndOnExit = 1u << 19,
};

// A view that sends actions for events. An action is a function of the control; the targets of
// the platform are the functions' captures.
class Control : public View {
 public:
  using Action = std::function<void(Control&)>;
  using Token = std::uint64_t;

  using View::View;

  bool isEnabled() const { return enabled_; }
  void setEnabled(bool enabled);
  bool isSelected() const { return selected_; }
  void setSelected(bool selected);
  bool isHighlighted() const { return highlighted_; }
  void setHighlighted(bool highlighted);
  unsigned state() const;

  // Runs `action` for each of `events` (a mask); the token removes it again.
  Token addTarget(Action action, unsigned events);
  void removeTarget(Token token);
  // Runs the actions of `events` in the order they were added.
  void sendActions(unsigned events);

  void describe(nlohmann::json& out) const override;

 private:
  struct Target {
    Token token;
    unsigned events;
    Action action;
  };
  bool enabled_ = true;
  bool selected_ = false;
  bool highlighted_ = false;
  Token nextToken_ = 1;
  std::vector<Target> targets_;
};

class Button : public Control {
 public:
  enum class ButtonType { custom = 0, system = 1 };

  explicit Button(ButtonType type = ButtonType::custom);
  Button(ButtonType type, Rect frame);

  ButtonType buttonType() const { return type_; }
  // Per state; a state without its own value shows the normal state's.
  void setTitle(std::optional<std::string> title, unsigned state);
  std::optional<std::string> title(unsigned state) const;
  std::optional<std::string> currentTitle() const { return title(state()); }
  void setTitleColor(std::optional<UIColor> color, unsigned state);
  std::optional<UIColor> titleColor(unsigned state) const;
  void setImage(std::shared_ptr<const Image> image, unsigned state);
  std::shared_ptr<const Image> image(unsigned state) const;
  std::shared_ptr<const Image> currentImage() const { return image(state()); }
  const Font& titleFont() const { return font_; }
  void setTitleFont(Font font);
  bool adjustsFontSizeToFitWidth() const { return adjustsFont_; }
  void setAdjustsFontSizeToFitWidth(bool adjusts) { adjustsFont_ = adjusts; }

  // A tap sends touch-up-inside and primary-action (when enabled).
  bool handleTap(Point point) override;
  Size sizeThatFits(Size size) const override;
  std::string kind() const override { return "button"; }
  void describe(nlohmann::json& out) const override;

 private:
  template <class T>
  static std::optional<T> lookup(const std::map<unsigned, T>& values, unsigned state);
  ButtonType type_;
  std::map<unsigned, std::string> titles_;
  std::map<unsigned, UIColor> titleColors_;
  std::map<unsigned, std::shared_ptr<const Image>> images_;
  Font font_ = Font::system(15);
  bool adjustsFont_ = false;
};

// A range of text in UTF-16 code units, as the platform's text delegates get it.
struct TextRange {
  std::size_t location = 0;
  std::size_t length = 0;
  bool operator==(const TextRange&) const = default;
};
std::size_t utf16Length(std::string_view utf8);
// `utf8` with the UTF-16 range replaced; a range past the end is clipped.
std::string replacingUtf16Range(std::string_view utf8, TextRange range,
                                                std::string_view replacement);

class TextField;
class TextFieldDelegate {
 public:
  virtual ~TextFieldDelegate() = default;
  // Asked before every edit: `range` of the current text (UTF-16 units) becomes `replacement`.
  virtual bool shouldChangeCharacters(TextField& field, TextRange range,
                                      const std::string& replacement) {
    (void)field;
    (void)range;
    (void)replacement;
    return true;
  }
  virtual bool shouldReturn(TextField& field) {
    (void)field;
    return true;
  }
};

// The notification names the text inputs post (object: the input as shared_ptr<View>).
inline constexpr std::string_view TextFieldTextDidBeginEditingNotification =
    "UITextFieldTextDidBeginEditingNotification";
inline constexpr std::string_view TextFieldTextDidChangeNotification =
    "UITextFieldTextDidChangeNotification";
inline constexpr std::string_view TextFieldTextDidEndEditingNotification =
    "UITextFieldTextDidEndEditingNotification";
inline constexpr std::string_view TextViewTextDidBeginEditingNotification =
    "UITextViewTextDidBeginEditingNotification";
inline constexpr std::string_view TextViewTextDidChangeNotification =
    "UITextViewTextDidChangeNotification";
inline constexpr std::string_view TextViewTextDidEndEditingNotification =
    "UITextViewTextDidEndEditingNotification";

// What a text input does with typing (UIEvents sends it to the first responder).
class TextInput {
 public:
  virtual ~TextInput() = default;
  // One keystroke or paste at the end of the text.
  virtual void insertText(const std::string& text) = 0;
  virtual void deleteBackward() = 0;
  virtual void returnKey() = 0;
};

class TextField : public Control, public TextInput {
 public:
  // How the field's box is drawn: none and line leave the background to the view's own colour;
  // a rounded rectangle is the white, bordered box of an editable form field.
  enum class BorderStyle { none = 0, line = 1, bezel = 2, roundedRect = 3 };

  TextField();
  explicit TextField(Rect frame);

  const std::string& text() const { return text_; }
  // Sets the text without asking the delegate or sending events.
  void setText(std::string text);
  const std::string& placeholder() const { return placeholder_; }
  void setPlaceholder(std::string placeholder);
  void setDelegate(std::weak_ptr<TextFieldDelegate> delegate) { delegate_ = std::move(delegate); }
  std::shared_ptr<TextFieldDelegate> delegate() const { return delegate_.lock(); }
  const Font& font() const { return font_; }
  void setFont(Font font);
  const UIColor& textColor() const { return textColor_; }
  void setTextColor(UIColor color);
  bool isSecureTextEntry() const { return secure_; }
  void setSecureTextEntry(bool secure);
  // Rounded by default, as the screens' layouts draw their editable fields.
  BorderStyle borderStyle() const { return borderStyle_; }
  void setBorderStyle(BorderStyle style);

  void insertText(const std::string& text) override;
  void deleteBackward() override;
  void returnKey() override;

  bool canBecomeFirstResponder() const override;
  bool wantsKeyboard() const override { return true; }
  bool handleTap(Point point) override;
  std::string kind() const override { return "textField"; }
  void describe(nlohmann::json& out) const override;

 protected:
  void didBecomeFirstResponder() override;
  void didResignFirstResponder() override;

 private:
  void edit(TextRange range, const std::string& replacement);
  std::string text_;
  std::string placeholder_;
  std::weak_ptr<TextFieldDelegate> delegate_;
  Font font_;
  UIColor textColor_ = colors::black();
  bool secure_ = false;
  BorderStyle borderStyle_ = BorderStyle::roundedRect;
};

class TextView;
class TextViewDelegate {
 public:
  virtual ~TextViewDelegate() = default;
  virtual bool shouldChangeText(TextView& view, TextRange range, const std::string& replacement) {
    (void)view;
    (void)range;
    (void)replacement;
    return true;
  }
};

// Several lines of text, editable unless switched off; return types a line break.
class TextView : public View, public TextInput {
 public:
  TextView();
  explicit TextView(Rect frame);

  const std::string& text() const { return text_; }
  void setText(std::string text);
  bool isEditable() const { return editable_; }
  void setEditable(bool editable);
  void setDelegate(std::weak_ptr<TextViewDelegate> delegate) { delegate_ = std::move(delegate); }
  const Font& font() const { return font_; }
  void setFont(Font font);
  // Where typing goes, in UTF-16 units: selected text, which the next keystroke replaces, or a
  // caret (length 0). At the end of the text until set; setText() puts it back there.
  TextRange selectedRange() const;
  void setSelectedRange(TextRange range);

  void insertText(const std::string& text) override;
  void deleteBackward() override;
  void returnKey() override;

  bool canBecomeFirstResponder() const override { return editable_ && isUserInteractionEnabled(); }
  bool wantsKeyboard() const override { return true; }
  bool handleTap(Point point) override;
  std::string kind() const override { return "textView"; }
  void describe(nlohmann::json& out) const override;

 protected:
  void didBecomeFirstResponder() override;
  void didResignFirstResponder() override;

 private:
  bool edit(TextRange range, const std::string& replacement);
  std::string text_;
  // Nothing: the caret follows the end of the text.
  std::optional<TextRange> selection_;
  bool editable_ = true;
  std::weak_ptr<TextViewDelegate> delegate_;
  Font font_;
};

class Switch : public Control {
 public:
  Switch();
  explicit Switch(Rect frame);
  bool isOn() const { return on_; }
  // Sends no event; only a tap does.
  void setOn(bool on, bool animated);
  bool handleTap(Point point) override;
  std::string kind() const override { return "switch"; }
  void describe(nlohmann::json& out) const override;

 private:
  bool on_ = false;
};

class ImageView : public View {
 public:
  ImageView();
  explicit ImageView(std::shared_ptr<const Image> image);
  ImageView(std::shared_ptr<const Image> image, std::shared_ptr<const Image> highlighted);
  explicit ImageView(Rect frame);

  const std::shared_ptr<const Image>& image() const { return image_; }
  void setImage(std::shared_ptr<const Image> image);
  const std::shared_ptr<const Image>& highlightedImage() const { return highlightedImage_; }
  void setHighlightedImage(std::shared_ptr<const Image> image);
  bool isHighlighted() const { return highlighted_; }
  void setHighlighted(bool highlighted);

  Size sizeThatFits(Size size) const override;
  std::string kind() const override { return "image"; }
  void describe(nlohmann::json& out) const override;

 private:
  std::shared_ptr<const Image> image_;
  std::shared_ptr<const Image> highlightedImage_;
  bool highlighted_ = false;
};

class ActivityIndicatorView : public View {
 public:
  enum class Style { whiteLarge = 0, white = 1, gray = 2 };

  explicit ActivityIndicatorView(Style style = Style::white);

  Style style() const { return style_; }
  // Sets the size of the style (37 points for large, else 20) as the platform does.
  void setStyle(Style style);
  const std::optional<UIColor>& color() const { return color_; }
  void setColor(std::optional<UIColor> color);
  bool isAnimating() const { return animating_; }
  void startAnimating();
  void stopAnimating();
  bool hidesWhenStopped() const { return hidesWhenStopped_; }
  void setHidesWhenStopped(bool hides);

  std::string kind() const override { return "activity"; }
  void describe(nlohmann::json& out) const override;

 private:
  Style style_;
  std::optional<UIColor> color_;
  bool animating_ = false;
  bool hidesWhenStopped_ = true;
};

class ProgressView : public View {
 public:
  ProgressView();
  explicit ProgressView(Rect frame);
  float progress() const { return progress_; }
  // Clamped to 0 to 1; NaN changes nothing.
  void setProgress(float progress, bool animated);
  std::string kind() const override { return "progress"; }
  void describe(nlohmann::json& out) const override;

 private:
  float progress_ = 0;
};

// Dots for pages. A tap on the left half goes one page back, on the right half one forward,
// and sends value-changed. A keyboard or a screen reader reaches each dot as the page it stands
// for and chooses it (choosePage()).
class PageControl : public Control {
 public:
  PageControl();
  explicit PageControl(Rect frame);
  int numberOfPages() const { return pages_; }
  void setNumberOfPages(int pages);
  int currentPage() const { return current_; }
  void setCurrentPage(int page);
  bool defersCurrentPageDisplay() const { return defers_; }
  void setDefersCurrentPageDisplay(bool defers) { defers_ = defers; }
  // With deferred display, a tap changes currentPage but the dots follow only here.
  void updateCurrentPageDisplay();
  int displayedPage() const { return displayed_; }
  // What each dot is announced as, first page first; a page without a name is announced by its
  // number.
  const std::vector<std::string>& pageNames() const { return names_; }
  void setPageNames(std::vector<std::string> names);
  // A page chosen directly, as taps would reach it: it becomes the current page (shown at once
  // unless the display is deferred) and value-changed is sent. False, and nothing sent, when the
  // control is disabled, the page is outside the pages or is already the current one.
  bool choosePage(int page);

  bool handleTap(Point point) override;
  std::string kind() const override { return "pageControl"; }
  void describe(nlohmann::json& out) const override;

 private:
  std::vector<std::string> names_;
  int pages_ = 0;
  int current_ = 0;
  int displayed_ = 0;
  bool defers_ = false;
};

// Lays its visible arranged views out in a row or column of equal parts.
class StackView : public View {
 public:
  enum class Axis { horizontal = 0, vertical = 1 };

  StackView();
  explicit StackView(Rect frame);

  Axis axis() const { return axis_; }
  void setAxis(Axis axis);
  double spacing() const { return spacing_; }
  void setSpacing(double spacing);
  const std::vector<std::shared_ptr<View>>& arrangedSubviews() const { return arranged_; }
  // Adds the view as a subview too; a view already arranged moves to the end.
  void addArrangedSubview(const std::shared_ptr<View>& view);
  // The view stays a subview.
  void removeArrangedSubview(const View& view);

  void layoutSubviews() override;
  std::string kind() const override { return "stack"; }

 private:
  Axis axis_ = Axis::horizontal;
  double spacing_ = 0;
  std::vector<std::shared_ptr<View>> arranged_;
};

// A list of texts that opens below an anchor view in the anchor's window; picking a row calls
// the selection action with the row's index and text. Not a view itself: it makes its list view
// when shown.
class DropDown {
 public:
  using SelectionAction = std::function<void(std::size_t index, const std::string& text)>;

  DropDown();
  ~DropDown();
  DropDown(const DropDown&) = delete;
  DropDown& operator=(const DropDown&) = delete;

  void setAnchorView(std::weak_ptr<View> anchor) { anchor_ = std::move(anchor); }
  std::shared_ptr<View> anchorView() const { return anchor_.lock(); }
  // The control that opens the list (a pop-up button, which may lie over the anchor): told
  // whether the list is open, as assistive technology announces it (accessibilityExpanded).
  void setOpener(std::weak_ptr<View> opener);
  std::shared_ptr<View> opener() const { return opener_.lock(); }
  // Where the list's top-left corner sits, from the anchor's top-left corner.
  void setBottomOffset(Point offset) { bottomOffset_ = offset; }
  Point bottomOffset() const { return bottomOffset_; }
  void setBackgroundColor(UIColor color) { background_ = color; }
  void setTextColor(UIColor color) { textColor_ = color; }
  void setTextFont(Font font) { font_ = font; }
  void setCellHeight(double height) { cellHeight_ = height; }
  double cellHeight() const { return cellHeight_; }
  void setSelectionBackgroundColor(UIColor color) { selectionBackground_ = color; }
  const std::vector<std::string>& dataSource() const { return rows_; }
  void setDataSource(std::vector<std::string> rows);
  // Marks a row as selected without calling the selection action.
  void selectRow(std::optional<std::size_t> index);
  std::optional<std::size_t> indexForSelectedRow() const { return selected_; }
  bool isUserInteractionEnabled() const { return interaction_; }
  void setUserInteractionEnabled(bool enabled) { interaction_ = enabled; }
  void setSelectionAction(SelectionAction action) { action_ = std::move(action); }

  // Opens the list; false (and nothing shown) without an anchor in a window, without rows, or
  // with user interaction off.
  bool show();
  void hide();
  bool isVisible() const;
  // Picks a row as a tap on it would.
  void pick(std::size_t index);

 private:
  std::weak_ptr<View> anchor_;
  std::weak_ptr<View> opener_;
  Point bottomOffset_;
  UIColor background_ = colors::white();
  UIColor textColor_ = colors::black();
  Font font_ = Font::system(15);
  double cellHeight_ = 44;
  UIColor selectionBackground_ = colors::lightGray();
  std::vector<std::string> rows_;
  std::optional<std::size_t> selected_;
  bool interaction_ = true;
  SelectionAction action_;
  std::shared_ptr<View> cover_;
};

// Shows a file or an HTML string. A file is read when loaded (and again on reload) and only from
// inside the folder it is allowed to read.
class WebView : public View {
 public:
  WebView();
  explicit WebView(Rect frame);

  // False, and the not-loaded state, when `file` is not inside `readAccess` or cannot be read.
  bool loadFileURL(const std::filesystem::path& file, const std::filesystem::path& readAccess);
  void loadHTMLString(std::string html);
  // Reads the file again (the HTML string stays as it is).
  void reload();
  void reloadFromOrigin() { reload(); }
  int loadCount() const { return loads_; }

  // What is shown: the file's text (shown as text unless it is an .html file) or the HTML.
  const std::string& content() const { return content_; }
  bool isHTML() const { return isHTML_; }
  const std::optional<std::filesystem::path>& fileURL() const { return file_; }

  std::string shownText() const override { return isHTML_ ? std::string() : content_; }
  std::string kind() const override { return "web"; }
  void describe(nlohmann::json& out) const override;

 private:
  std::optional<std::filesystem::path> file_;
  std::filesystem::path readAccess_;
  std::string content_;
  bool isHTML_ = false;
  bool fileRead_ = false;
  int loads_ = 0;
};

// The pull-to-refresh control of a table: a pull down on the table begins refreshing and sends
// value-changed; the owner ends it.
class RefreshControl : public Control {
 public:
  RefreshControl();
  const std::string& attributedTitle() const { return title_; }
  void setAttributedTitle(std::string title);
  bool isRefreshing() const { return refreshing_; }
  void beginRefreshing();
  void endRefreshing();
  std::string kind() const override { return "refresh"; }
  void describe(nlohmann::json& out) const override;

 private:
  std::string title_;
  bool refreshing_ = false;
};

}  // namespace tessaryn::platform::ui
