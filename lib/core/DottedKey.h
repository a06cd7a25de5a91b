#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string_view>

namespace mx::core {

// The member at a dotted key inside `root`, one object member per segment, or null; every
// segment counts, so an empty key or a trailing dot names the member "".
const nlohmann::json* findDottedKey(const nlohmann::json& root, std::string_view key);

}  // namespace mx::core
