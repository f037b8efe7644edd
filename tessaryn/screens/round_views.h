// Two view classes the framework's scenes use by name: a button whose ends stay fully rounded
// whatever its height, and an image view that fills its area by repeating its image.
//
// Thread safety: main thread only.
#pragma once

#include "tessaryn/platform/ui/controls.h"

namespace tessaryn {

class RoundRectButton : public tessaryn::platform::ui::Button {
 public:
  using Button::Button;
  // At every layout pass: corner radius half the frame's height, clipped to it.
  void layoutSubviews() override;
};

class PatternImageView : public tessaryn::platform::ui::ImageView {
 public:
  using ImageView::ImageView;
  // Once, after the scene is built: scale to fill, and the image then present becomes a tiling
  // copy of itself (an image set later is shown as it is).
  void awakeFromNib() override;
};

}  // namespace tessaryn
