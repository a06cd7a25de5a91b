#pragma once

// A key of at most 16 bytes given as hexadecimal text: digits in either case, with tabs, line
// feeds, carriage returns, spaces, "-", ":" and "_" allowed anywhere between them. Nothing for
// any other character, an odd digit count or more than 32 digits; an empty key is a value.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace org::openapitools::server::model {

inline constexpr size_t kMostHexKeyBytes = 16;

std::optional<std::vector<std::uint8_t>> parseHexBytes(std::string_view text);

}  // namespace org::openapitools::server::model
