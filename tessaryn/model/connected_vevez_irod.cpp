// The installed source of the connected case's details.
#include "tessaryn/model/connected_vevez_irod.h"

#include <mutex>
#include <utility>

namespace tessaryn {
namespace {

std::mutex& caseSourceMutex() {
  static std::mutex mutex;
  return mutex;
}

ConnectedVevezIrodSource& installedSource() {
  static ConnectedVevezIrodSource source;
  return source;
}

}  // namespace

void setConnectedVevezIrodSource(ConnectedVevezIrodSource source) {
  std::lock_guard lock(caseSourceMutex());
  installedSource() = std::move(source);
}

std::shared_ptr<VevezIrodDetails> connectedVevezIrod() {
  ConnectedVevezIrodSource source;
  {
    std::lock_guard lock(caseSourceMutex());
    source = installedSource();
  }
  return source ? source() : nullptr;
}

}  // namespace tessaryn
