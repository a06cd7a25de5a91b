#pragma once

#include <string_view>

namespace mx {

// How deep the arrays and objects of any JSON text the server takes in may nest. Copying,
// printing and comparing a JSON value recurse once per level; no document the server reads
// needs more than a few dozen.
inline constexpr int kJsonDepthLimit = 256;
inline constexpr std::string_view kJsonTooDeepText = "nesting deeper than 256 levels";

}  // namespace mx
