// The settings hub's one instance and its current case row.
#include "tessaryn/settings/tessaryn_settings.h"

namespace tessaryn {

TessarynSettings& TessarynSettings::shared() {
  static TessarynSettings* settings = new TessarynSettings();  // lives as long as the process
  return *settings;
}

std::shared_ptr<MOVevezIrod> TessarynSettings::vevezIrodMO() const {
  std::lock_guard lock(mutex_);
  return vevezIrodMO_;
}

void TessarynSettings::setVevezIrodMO(std::shared_ptr<MOVevezIrod> row) {
  std::lock_guard lock(mutex_);
  vevezIrodMO_ = std::move(row);
}

}  // namespace tessaryn
