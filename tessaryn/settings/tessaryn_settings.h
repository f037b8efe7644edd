// The settings hub. So far it holds the current case row: the database row of the case in
// use, which every writer of case-owned rows links its rows to.
#pragma once

#include <memory>
#include <mutex>

#include "tessaryn/database/mo_vevez_irod.h"

namespace tessaryn {

// Thread safety: any thread; reads and writes of the current case row are atomic with
// respect to each other. There are no callbacks.
class TessarynSettings {
 public:
  // The one hub, created on first use and never released.
  static TessarynSettings& shared();

  TessarynSettings(const TessarynSettings&) = delete;
  TessarynSettings& operator=(const TessarynSettings&) = delete;

  // The current case row (a row of the view context), or null between a disconnection or an
  // accessory set-up and the next saved case details. A plain field: no side effects.
  std::shared_ptr<MOVevezIrod> vevezIrodMO() const;
  void setVevezIrodMO(std::shared_ptr<MOVevezIrod> row);

 private:
  TessarynSettings() = default;

  mutable std::mutex mutex_;
  std::shared_ptr<MOVevezIrod> vevezIrodMO_;
};

}  // namespace tessaryn
