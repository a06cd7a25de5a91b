#pragma once

// The reading rules every Tolvex page shares. A member of a page object is read by one rule:
//   plain number: absent -> nothing; a number converted; true 1, false 0; anything else throws;
//   text: absent -> nothing; a string unchanged; anything else throws;
//   lenient number: a number converted, a string's decimal prefix, anything else the default.
// Number conversion: integers keep their low 32 bits; a floating-point value is truncated
// toward zero and then counts as that integer, provided it lies within the signed 64-bit
// range. Beyond it the plain rule throws std::out_of_range naming the member and the lenient
// rule gives its default (a cast of such a value is undefined, so it is never made). Callers
// keep the low bits that fit their field.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tolvex {

// Plain number rule. Throws the JSON library's type error when `value` is not an object or the
// member is a string, null, an array or an object.
std::optional<int32_t> readPlainNumber(const nlohmann::json& value, std::string_view member);

// Plain number rule, except that a null member counts as absent.
std::optional<int32_t> readPlainNumberUnlessNull(const nlohmann::json& value,
                                                 std::string_view member);

// Text rule. Throws the JSON library's type error when `value` is not an object or the member
// is not a string.
std::optional<std::string> readText(const nlohmann::json& value, std::string_view member);

// Lenient number rule; never throws. The default also stands for a value that is not an
// object, a missing or null member, a boolean, an array or an object.
int32_t readLenientInt(const nlohmann::json& value, std::string_view name, int32_t defaultValue);

// A string member's text, or nothing when `value` is not an object or the member is missing or
// of another kind; never throws.
std::optional<std::string> readStringIfString(const nlohmann::json& value, std::string_view member);

// A whole-number member (signed or unsigned; not floating-point, not boolean) with its low 32
// bits, or nothing; never throws.
std::optional<int32_t> readWholeNumber(const nlohmann::json& value, std::string_view member);

// True when `value` is an object with that member, of whatever kind.
bool hasMember(const nlohmann::json& value, std::string_view member);

// A JSON number as a signed 32-bit integer by the conversion above; nothing for a
// floating-point value beyond the signed 64-bit range or a value that is not a number.
std::optional<int32_t> numberToInt32(const nlohmann::json& number);

// Leading white space, an optional sign, then decimal digits up to the first other character
// ("12abc" gives 12). Nothing without digits there or beyond the signed 32-bit range.
std::optional<int32_t> decimalPrefix(std::string_view text);

// Drops the leading zeros, blanks, plus signs and trailing junk of each numeric part of a
// dotted address ("192.168.001.010" gives "192.168.1.10"); parts without a number stay as
// they are, and nothing is range-checked. A single dot at the end is dropped.
std::string normalizeDottedAddress(const std::string& text);

}  // namespace tolvex
