// What the server made of the upload of a row kept in memory (UnsavedLiveRows): the uploads
// tell it, the held rows keep it, and a stop counts by it.
#pragma once

#include <cstddef>
#include <optional>

namespace tessaryn {

// Taken; refused, with the status the server answered and how many rows the refused request
// carried (1: the row alone); or neither (not sent, or no answer came).
struct HeldRowUploadOutcome {
  bool taken = false;
  std::optional<long> refusedWith = std::nullopt;
  std::size_t refusedAmong = 0;
};

}  // namespace tessaryn
