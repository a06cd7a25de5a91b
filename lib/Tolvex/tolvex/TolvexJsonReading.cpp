/*
 * Reads single members out of parsed JSON and turns them into 32-bit integers or text. Two lookups
 * divide the readers: plainMember lets the library throw when the value is not an object, while
 * memberIfObject answers null, so the strict readers fail where the others give nothing or a
 * default. JSON numbers pass through numberToInt32 and numeric text through decimalPrefix, which
 * normalizeDottedAddress also applies to the parts of an address. Nothing is kept between calls.
 */
#include "TolvexJsonReading.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace tolvex {

namespace {

using nlohmann::json;

// Bounds of the signed 64-bit range as doubles: -2^63 is exact, 2^63 is the first value above.
constexpr double kInt64Low = -0x1p63;
constexpr double kInt64End = 0x1p63;
// 2147483648, which is one above the largest int32_t and also the magnitude of the smallest.
constexpr int64_t kInt32Span = int64_t{1} << 31;

// The step through uint32_t cuts modulo 2^32, so 4294967295 gives -1 and 4294967296 gives 0.
int32_t low32(uint64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }

[[noreturn]] void throwTypeError(const char* expected, const json& value) {
  // Uses the library's own id and wording for a type mismatch, so callers see the same kind of
  // error as from a failed get().
  throw json::type_error::create(
      302, std::string("type must be ") + expected + ", but is " + value.type_name(), &value);
}

// The member, or null when absent. A value that is not an object cannot hold members: at()
// throws the library's own error for it.
const json* plainMember(const json& value, std::string_view member) {
  if (!value.is_object()) (void)value.at(std::string(member));
  auto it = value.find(member);
  return it == value.end() ? nullptr : &*it;
}

const json* memberIfObject(const json& value, std::string_view member) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(member);
  return it == value.end() ? nullptr : &*it;
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::optional<int32_t> numberToInt32(const json& number) {
  switch (number.type()) {
    case json::value_t::number_unsigned:
      return low32(number.get<uint64_t>());
    case json::value_t::number_integer:
      return low32(static_cast<uint64_t>(number.get<int64_t>()));
    case json::value_t::number_float: {
      // 4294967297.5 becomes 4294967297 here and leaves as 1, its low 32 bits; 1e19 lies above
      // 2^63 and gives nothing.
      const double truncated = std::trunc(number.get<double>());
      // NaN fails both comparisons.
      if (!(truncated >= kInt64Low && truncated < kInt64End)) return std::nullopt;
      return low32(static_cast<uint64_t>(static_cast<int64_t>(truncated)));
    }
    default:
      return std::nullopt;
  }
}

std::optional<int32_t> readPlainNumber(const json& value, std::string_view member) {
  const json* found = plainMember(value, member);
  if (found == nullptr) return std::nullopt;
  if (found->is_boolean()) return found->get<bool>() ? 1 : 0;
  if (!found->is_number()) throwTypeError("number", *found);
  std::optional<int32_t> converted = numberToInt32(*found);
  // Only a floating-point value out of range gets here, because other kinds were converted or have
  // thrown above.
  if (!converted) {
    throw std::out_of_range("member \"" + std::string(member) + "\" holds " + found->dump() +
                            ", beyond the integer range");
  }
  return converted;
}

std::optional<int32_t> readPlainNumberUnlessNull(const json& value, std::string_view member) {
  const json* found = plainMember(value, member);
  // Null is caught here because readPlainNumber would throw a type error on it.
  if (found == nullptr || found->is_null()) return std::nullopt;
  return readPlainNumber(value, member);
}

std::optional<std::string> readText(const json& value, std::string_view member) {
  const json* found = plainMember(value, member);
  if (found == nullptr) return std::nullopt;
  if (!found->is_string()) throwTypeError("string", *found);
  return found->get<std::string>();
}

int32_t readLenientInt(const json& value, std::string_view name, int32_t defaultValue) {
  const json* found = memberIfObject(value, name);
  if (found == nullptr) return defaultValue;
  if (found->is_number()) return numberToInt32(*found).value_or(defaultValue);
  if (found->is_string()) {
    // "12abc" counts as 12, while "abc" and "3000000000" give the default.
    return decimalPrefix(found->get_ref<const std::string&>()).value_or(defaultValue);
  }
  return defaultValue;
}

std::optional<std::string> readStringIfString(const json& value, std::string_view member) {
  const json* found = memberIfObject(value, member);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::optional<int32_t> readWholeNumber(const json& value, std::string_view member) {
  const json* found = memberIfObject(value, member);
  // True for signed and unsigned integers alike, but not for 1.0, which the library stores as
  // floating-point.
  if (found == nullptr || !found->is_number_integer()) return std::nullopt;
  return numberToInt32(*found);
}

bool hasMember(const json& value, std::string_view member) {
  // A member that holds null counts as present, since the pointer to it is not null.
  return memberIfObject(value, member) != nullptr;
}

std::optional<int32_t> decimalPrefix(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && isBlank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  const size_t digits = i;
  int64_t magnitude = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // The check below leaves at most 2^31 before the next digit is added, so this product cannot
    // overflow 64 bits however long the text is.
    magnitude = magnitude * 10 + (text[i] - '0');
    // Further digits only make it larger.
    if (magnitude > kInt32Span) return std::nullopt;
  }
  // Covers empty text, blanks alone and a sign with no digit after it.
  if (i == digits) return std::nullopt;
  const int64_t result = negative ? -magnitude : magnitude;
  // The loop lets 2147483648 through because it is valid with a minus sign; without one it is
  // refused here.
  if (result >= kInt32Span) return std::nullopt;
  return static_cast<int32_t>(result);
}

std::string normalizeDottedAddress(const std::string& text) {
  if (text.empty()) return text;
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  while (start < text.size()) {
    size_t dot = text.find('.', start);
    const size_t end = dot == std::string::npos ? text.size() : dot;
    const std::string_view part(text.data() + start, end - start);
    // "001" is written as "1"; a part whose number does not fit 32 bits is copied unchanged, like
    // one without digits.
    if (std::optional<int32_t> number = decimalPrefix(part)) {
      out += std::to_string(*number);
    } else {
      out += part;
    }
    out += '.';
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  out.pop_back();
  return out;
}

}  // namespace tolvex
