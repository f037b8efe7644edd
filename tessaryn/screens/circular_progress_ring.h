// The circular progress ring of the battery gauges: a ring that fills in proportion to its
// value (0 to 100 here), can show the value as text in its middle, and animates a change of
// value. Nothing is drawn here: the ring describes its track, its arc and its colours for the
// browser display, which draws them as a ring around the value text, and records each value
// change with its animation duration and timing.
//
// Thread safety: main thread only, as every view.
#pragma once

#include <string>
#include <vector>

#include "tessaryn/platform/ui/controls.h"

namespace tessaryn {

class UICircularProgressRing : public tessaryn::platform::ui::View {
 public:
  // Core Animation's timing function names.
  static constexpr const char* kTimingLinear = "linear";
  static constexpr const char* kTimingEaseInEaseOut = "easeInEaseOut";

  struct ValueChange {
    double value = 0;
    double duration = 0;
    std::string timing;
    bool operator==(const ValueChange&) const = default;
  };

  UICircularProgressRing();
  explicit UICircularProgressRing(tessaryn::platform::ui::Rect frame);

  double value() const { return value_; }
  // The value takes effect at once; the duration and the current timing are recorded.
  void setProgress(double value, double animationDuration);
  const std::string& animationTimingFunction() const { return timing_; }
  void setAnimationTimingFunction(std::string name) { timing_ = std::move(name); }
  double innerRingWidth() const { return innerRingWidth_; }
  void setInnerRingWidth(double width);
  double outerRingWidth() const { return outerRingWidth_; }
  void setOuterRingWidth(double width);
  const tessaryn::platform::UIColor& outerRingColor() const { return outerRingColor_; }
  void setOuterRingColor(tessaryn::platform::UIColor color);
  const tessaryn::platform::UIColor& innerRingColor() const { return innerRingColor_; }
  void setInnerRingColor(tessaryn::platform::UIColor color);
  bool shouldShowValueText() const { return showsValueText_; }
  void setShouldShowValueText(bool shows);
  // What the ring's middle reads while the value text is off (an unknown level: "—"), and what a
  // screen reader says for it (which says the text, and what it means); empty leaves it blank.
  void setPlaceholderText(std::string text, std::string spoken = {});
  // "57%".
  std::string valueText() const;

  // A redraw request; counted.
  void setNeedsDisplay();
  int displayRequests() const { return displayRequests_; }
  const std::vector<ValueChange>& valueChanges() const { return changes_; }
  void clearValueChanges() { changes_.clear(); }

  void layoutSubviews() override;
  std::string kind() const override { return "progressRing"; }
  void describe(nlohmann::json& out) const override;

 private:
  void build();
  void refresh();

  double value_ = 0;
  std::string placeholder_;
  std::string spokenPlaceholder_;
  std::string timing_ = kTimingEaseInEaseOut;
  double innerRingWidth_ = 7;
  double outerRingWidth_ = 7;
  tessaryn::platform::UIColor outerRingColor_ = tessaryn::platform::ui::colors::gray();
  tessaryn::platform::UIColor innerRingColor_{3.0 / 255, 216.0 / 255, 1, 1};
  bool showsValueText_ = true;
  int displayRequests_ = 0;
  std::vector<ValueChange> changes_;

  tessaryn::platform::ui::Rect ring_;
  std::shared_ptr<tessaryn::platform::ui::Label> text_;
};

}  // namespace tessaryn
