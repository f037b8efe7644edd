// The battery gauges' ring.
#include "tessaryn/screens/circular_progress_ring.h"

#include <algorithm>
#include <cmath>

namespace tessaryn {

namespace ui = tessaryn::platform::ui;
using tessaryn::platform::UIColor;

UICircularProgressRing::UICircularProgressRing() : UICircularProgressRing(ui::Rect(0, 0, 120, 120)) {}

UICircularProgressRing::UICircularProgressRing(ui::Rect frame) : View(frame) {
  build();
}

void UICircularProgressRing::build() {
  outer_ = std::make_shared<ui::View>();
  inner_ = std::make_shared<ui::View>();
  text_ = std::make_shared<ui::Label>();
  text_->setTextAlignment(ui::TextAlignment::center);
  text_->setFont(ui::Font::boldSystem(20));
  fill_ = std::make_shared<ui::ProgressView>();
  addSubview(outer_);
  addSubview(inner_);
  addSubview(text_);
  addSubview(fill_);
  refresh();
}

void UICircularProgressRing::setProgress(double value, double animationDuration) {
  value_ = value;
  changes_.push_back({value, animationDuration, timing_});
  refresh();
}

void UICircularProgressRing::setInnerRingWidth(double width) {
  innerRingWidth_ = width;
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

std::string UICircularProgressRing::valueText() const {
  return std::to_string(static_cast<long long>(std::trunc(value_))) + "%";
}

void UICircularProgressRing::setNeedsDisplay() {
  ++displayRequests_;
  refresh();
}

void UICircularProgressRing::refresh() {
  outer_->setBackgroundColor(outerRingColor_);
  inner_->setBackgroundColor(ui::colors::white());
  text_->setText(showsValueText_ ? valueText() : std::string());
  text_->setTextColor(innerRingColor_);
  fill_->setProgress(static_cast<float>(std::clamp(value_, 0.0, 100.0) / 100.0), false);
  markTreeChanged();
}

void UICircularProgressRing::layoutSubviews() {
  View::layoutSubviews();
  const auto size = bounds().size;
  const double side = std::max(0.0, std::min(size.width, size.height - 8));
  const double x = (size.width - side) / 2;
  outer_->setFrame({x, 0, side, side});
  outer_->setCornerRadius(side / 2);
  const double band = std::min(side / 2, outerRingWidth_ + innerRingWidth_);
  inner_->setFrame({x + band, band, side - 2 * band, side - 2 * band});
  inner_->setCornerRadius((side - 2 * band) / 2);
  text_->setFrame({x + band, side / 2 - 14, side - 2 * band, 28});
  fill_->setFrame({x, size.height - 4, side, 4});
}

void UICircularProgressRing::describe(nlohmann::json& out) const {
  View::describe(out);
  out["ringValue"] = value_;
  out["valueText"] = showsValueText_;
  out["ringWidths"] = {innerRingWidth_, outerRingWidth_};
}

}  // namespace tessaryn
