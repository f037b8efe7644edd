// What the server made of the upload of a row kept in memory (UnsavedLiveRows): the uploads
// tell it, the held rows keep it, and a stop counts by it.
#pragma once

#include <cstddef>
#include <optional>

namespace tessaryn {

// Taken; refused, with the status the server answered and how many rows the refused request
// carried (1: the row alone); set aside (the request of the row alone went out and the server
// closed it without an answer while it answers the others: the row waits as a refused one
// does, though the server may have it); or neither (not sent, or no answer came: then how many
// rows the request that went out without an answer carried, 0 when none went out).
struct HeldRowUploadOutcome {
  bool taken = false;
  std::optional<long> refusedWith = std::nullopt;
  std::size_t refusedAmong = 0;
  bool setAside = false;
  std::size_t silentAmong = 0;
};

}  // namespace tessaryn
