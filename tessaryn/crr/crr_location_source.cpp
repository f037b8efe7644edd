// The installed location source.
#include "tessaryn/crr/crr_location_source.h"

#include <mutex>
#include <utility>

namespace tessaryn {

namespace {

struct Installed {
  std::mutex mutex;
  std::shared_ptr<CRRLocationSource> source;
};

Installed& installed() {
  static auto* instance = new Installed();
  return *instance;
}

}  // namespace

void setCRRLocationSource(std::shared_ptr<CRRLocationSource> source) {
  auto& i = installed();
  std::lock_guard lock(i.mutex);
  i.source = std::move(source);
}

std::shared_ptr<CRRLocationSource> crrLocationSource() {
  auto& i = installed();
  std::lock_guard lock(i.mutex);
  return i.source;
}

}  // namespace tessaryn
