// The battery gauges' ring.
#include "tessaryn/screens/circular_progress_ring.h"

#include <algorithm>
#include <cmath>

#include "tessaryn/platform/ui/detail/color_json.h"

namespace tessaryn {

namespace ui = tessaryn::platform::ui;
using tessaryn::platform::UIColor;

UICircularProgressRing::UICircularProgressRing() : UICircularProgressRing(ui::Rect(0, 0, 120, 120)) {}

UICircularProgressRing::UICircularProgressRing(ui::Rect frame) : View(frame) {
  build();
}

void UICircularProgressRing::build() {
  text_ = std::make_shared<ui::Label>();
  text_->setTextAlignment(ui::TextAlignment::center);
  text_->setFont(ui::Font::boldSystem(20));
  addSubview(text_);
  // Gives the label its first text and colour; with the defaults it reads "0%".
  refresh();
}

void UICircularProgressRing::setProgress(double value, double animationDuration) {
  value_ = value;
  // The timing is copied as it stands now, so setAnimationTimingFunction must come before
  // setProgress to count for this change. Entries pile up until clearValueChanges.
  changes_.push_back({value, animationDuration, timing_});
  refresh();
}

void UICircularProgressRing::setInnerRingWidth(double width) {
  innerRingWidth_ = width;
  // The width decides how far in the text starts, so this needs a layout pass, not only a refresh.
  setNeedsLayout();
}

void UICircularProgressRing::setOuterRingWidth(double width) {
  outerRingWidth_ = width;
  setNeedsLayout();
}

void UICircularProgressRing::setOuterRingColor(UIColor color) {
  outerRingColor_ = color;
  refresh();
}

void UICircularProgressRing::setInnerRingColor(UIColor color) {
  innerRingColor_ = color;
  refresh();
}

void UICircularProgressRing::setShouldShowValueText(bool shows) {
  showsValueText_ = shows;
  refresh();
}

void UICircularProgressRing::setPlaceholderText(std::string text, std::string spoken) {
  placeholder_ = std::move(text);
  spokenPlaceholder_ = std::move(spoken);
  refresh();
}

std::string UICircularProgressRing::valueText() const {
  // Cut toward zero, not rounded: 57.9 reads "57%", and 99.9 does not read "100%" yet.
  return std::to_string(static_cast<long long>(std::trunc(value_))) + "%";
}

void UICircularProgressRing::setNeedsDisplay() {
  ++displayRequests_;
  refresh();
}

void UICircularProgressRing::refresh() {
  text_->setText(showsValueText_ ? valueText() : placeholder_);
  // Emptied while the value shows, or the placeholder's spoken words would stay on a label that
  // now reads a percentage.
  text_->setAccessibilityLabel(showsValueText_ ? std::string() : spokenPlaceholder_);
  text_->setTextColor(innerRingColor_);
  markChanged();
}

void UICircularProgressRing::layoutSubviews() {
  View::layoutSubviews();
  const auto size = bounds().size;
  // The largest circle the view holds, centred; the value text sits inside the band.
  const double side = std::max(0.0, std::min(size.width, size.height));
  // A 200 by 120 view gives side 120 at x 40, y 0.
  ring_ = {(size.width - side) / 2, (size.height - side) / 2, side, side};
  // The wider ring counts, capped at the radius. With both widths 7 and side 120, the text starts
  // 7 in and is 106 wide.
  const double band = std::min(side / 2, std::max(outerRingWidth_, innerRingWidth_));
  text_->setFrame({ring_.x() + band, ring_.midY() - 14, std::max(0.0, side - 2 * band), 28});
  markTreeChanged();
}

void UICircularProgressRing::describe(nlohmann::json& out) const {
  View::describe(out);
  out["ringValue"] = value_;
  out["valueText"] = showsValueText_;
  // A flag, not the text itself.
  out["ringWidths"] = {innerRingWidth_, outerRingWidth_};
  out["ringFrame"] = {ring_.x(), ring_.y(), ring_.width(), ring_.height()};
  // Outer colour first, whereas ringWidths puts the inner width first.
  out["ringColors"] = {ui::detail::colorJson(outerRingColor_), ui::detail::colorJson(innerRingColor_)};
}

}  // namespace tessaryn
