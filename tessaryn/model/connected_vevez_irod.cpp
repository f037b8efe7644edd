// The installed source of the connected case's details.
#include "tessaryn/model/connected_vevez_irod.h"

#include <utility>

#include "tessaryn/core/installed.h"

namespace tessaryn {
namespace {

// Hands out the connected case's details by calling one process-wide source function on each
// lookup, so no result is cached here. The holder is allocated once and never deleted, which keeps
// it usable during static destruction.
Installed<ConnectedVevezIrodSource>& installedSource() {
  static auto* source = new Installed<ConnectedVevezIrodSource>();
  return *source;
}

}  // namespace

void setConnectedVevezIrodSource(ConnectedVevezIrodSource source) {
  installedSource().set(std::move(source));
}

std::shared_ptr<VevezIrodDetails> connectedVevezIrod() {
  const auto source = installedSource().get();
  return source ? source() : nullptr;
}

}  // namespace tessaryn
