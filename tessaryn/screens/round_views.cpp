// The round-ended button and the tiling image view.
#include "tessaryn/screens/round_views.h"

namespace tessaryn {

namespace ui = tessaryn::platform::ui;

void RoundRectButton::layoutSubviews() {
  Button::layoutSubviews();
  setCornerRadius(frame().height() / 2);
  setClipsToBounds(true);
}

void PatternImageView::awakeFromNib() {
  ImageView::awakeFromNib();
  setContentMode(ui::ContentMode::scaleToFill);
  if (const auto current = image()) {
    setImage(current->resizableImage({}, ui::Image::ResizingMode::tile));
  }
}

}  // namespace tessaryn
