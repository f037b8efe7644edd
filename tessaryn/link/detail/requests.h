// The request message that the routers and reports send to the case.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "tessaryn/link/op_code.h"
#include "tessaryn/link/vintra_message.h"

namespace tessaryn::detail {

inline std::shared_ptr<VintraMessage> request(OPCode opCode, std::optional<Bytes> payload = {}) {
  return std::make_shared<VintraMessage>(opCode, std::move(payload));
}

}  // namespace tessaryn::detail
