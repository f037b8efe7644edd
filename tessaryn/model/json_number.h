// How a float goes into a JSON document: as the double its shortest decimal spells, so that
// 0.1f is written 0.1 and not 0.10000000149011612, and 68.0f as 68.0. JSON has no form for
// infinities and NaN: they go in as null.
//
// Thread safety: any thread; no state.
#pragma once

#include <nlohmann/json.hpp>

namespace tessaryn {

enum class FloatJsonForm {
  // Always the shortest decimal, also where it lies past the largest float (FLT_MAX goes out as
  // 3.4028235e+38): what the server's issue and daily-sync endpoints receive.
  shortest,
  // For documents read back into floats (the stored device settings): a shortest decimal that
  // would not read back as the same float, which happens only next to the largest float, goes
  // in as the float's exact double instead (FLT_MAX as 3.4028234663852886e+38).
  readsBack,
};

nlohmann::json jsonNumber(float value, FloatJsonForm form = FloatJsonForm::shortest);

}  // namespace tessaryn
