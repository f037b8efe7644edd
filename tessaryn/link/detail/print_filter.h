// Whether the log writes a category, for the link's parts that build costly log text only then.
#pragma once

#include <atomic>

#include "tessaryn/link/log_print.h"

namespace tessaryn::detail {

inline bool writes(PrintCategory category) {
  return printCategory.load(std::memory_order_relaxed).contains(category);
}

}  // namespace tessaryn::detail
