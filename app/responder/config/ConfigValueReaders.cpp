/*
 * Reads typed settings out of parsed JSON and turns configuration text into enums, addresses and
 * identifiers. The dotted-path readers go through `findConfigValue`, which walks the path with
 * `findMember`; the member readers call `findMember` directly. Numbers then pass through one of
 * two conversions: `numberAsUInt32`, which accepts fractions, or `clampedInteger`, which does not.
 * The readers report no errors but return the fallback, while the parsers return an empty
 * optional, leaving the choice of default or error to the caller. There is no shared mutable
 * state.
 */
#include "ConfigValueReaders.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "StringFunctions.h"

namespace {

constexpr uint32_t kUInt32Max = std::numeric_limits<uint32_t>::max();

// An integer (not fractional) value clamped to [low, high]; nothing for any other value.
std::optional<int64_t> clampedInteger(const nlohmann::json& value, int64_t low, int64_t high) {
  // Unsigned values are handled first because `is_number_integer` is true for them too, and one
  // above the int64 range would turn negative when cast. Comparing as unsigned avoids that but
  // needs `high` to be non-negative.
  if (value.is_number_unsigned()) {
    const uint64_t number = value.get<uint64_t>();
    return number > uint64_t(high) ? high : std::max(int64_t(number), low);
  }
  if (value.is_number_integer()) return std::clamp(value.get<int64_t>(), low, high);
  return std::nullopt;
}

std::string normalizeName(std::string_view text, int (*convert)(int)) {
  std::string name;
  name.reserve(text.size());
  for (char c : text) {
    if (c == '-' || c == ' ') {
      name.push_back('_');
    } else {
      // The character functions take an int that must be in unsigned char range, so a plain
      // negative char is converted first.
      name.push_back(char(convert(static_cast<unsigned char>(c))));
    }
  }
  return name;
}

bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Expects a character that `isHexDigit` accepted; "F" gives "f" - "a" + 10 = 15.
uint8_t hexValue(char c) {
  if (c >= '0' && c <= '9') return uint8_t(c - '0');
  return uint8_t(std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
}

}  // namespace

const nlohmann::json* findConfigValue(const nlohmann::json& root, std::string_view key) {
  const nlohmann::json* value = &root;
  while (true) {
    const size_t dot = key.find('.');
    // Without a dot, `substr` takes the whole rest of the key. "device.rdm.uid" looks up "device",
    // then "rdm" in that, then "uid". A member whose own name contains a dot cannot be reached
    // this way.
    value = findMember(*value, key.substr(0, dot));
    if (value == nullptr || dot == std::string_view::npos) return value;
    key.remove_prefix(dot + 1);
  }
}

// The result points into `object`, so it is valid only while that JSON value lives and is not
// modified.
const nlohmann::json* findMember(const nlohmann::json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::optional<uint32_t> numberAsUInt32(const nlohmann::json& value) {
  // JSON text without a minus sign is parsed as unsigned, so the signed branch below mostly sees
  // negatives. Here 4294967296 becomes 0, while the float 4294967296.0 saturates to 4294967295.
  if (value.is_number_unsigned()) return uint32_t(value.get<uint64_t>());
  if (value.is_number_integer()) {
    const int64_t number = value.get<int64_t>();
    if (number < 0) return 0;
    return number > int64_t(kUInt32Max) ? kUInt32Max : uint32_t(number);
  }
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // Range checks come before the cast, because converting a NaN or out-of-range double to an
    // integer is undefined.
    if (std::isnan(number) || number <= 0) return 0;
    return number >= double(kUInt32Max) ? kUInt32Max : uint32_t(number);
  }
  return std::nullopt;
}

std::optional<uint32_t> unsignedIntegerUpTo(const nlohmann::json& value, uint32_t maximum) {
  // Clamping to one step beyond each end marks values that are out of range, so they are refused
  // and not saturated: with maximum 255, 300 becomes 256 and -7 becomes -1, and both give nothing.
  const std::optional<int64_t> number = clampedInteger(value, -1, int64_t(maximum) + 1);
  if (!number || *number < 0 || *number > int64_t(maximum)) return std::nullopt;
  return uint32_t(*number);
}

bool readConfigBool(const nlohmann::json& root, std::string_view key, bool fallback) {
  const nlohmann::json* value = findConfigValue(root, key);
  return value != nullptr && value->is_boolean() ? value->get<bool>() : fallback;
}

std::string readConfigString(const nlohmann::json& root, std::string_view key,
                             const std::string& fallback) {
  const nlohmann::json* value = findConfigValue(root, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : fallback;
}

uint32_t readConfigUInt32(const nlohmann::json& root, std::string_view key, uint32_t fallback) {
  const nlohmann::json* value = findConfigValue(root, key);
  if (value == nullptr) return fallback;
  return numberAsUInt32(*value).value_or(fallback);
}

uint16_t readConfigUInt16(const nlohmann::json& root, std::string_view key, uint16_t fallback) {
  return uint16_t(readConfigUInt32(root, key, fallback));
}

uint8_t readConfigUInt8(const nlohmann::json& root, std::string_view key, uint8_t fallback) {
  // Only the low 8 bits survive: 300 gives 44, while -5 has already become 0.
  return uint8_t(readConfigUInt32(root, key, fallback));
}

uint16_t readConfigPort(const nlohmann::json& root, std::string_view key, uint16_t fallback) {
  const nlohmann::json* value = findConfigValue(root, key);
  if (value == nullptr) return fallback;
  // 0 gives 1 and 70000 gives 65535, but 80.5 or "80" gives the fallback, which is itself not
  // clamped.
  return uint16_t(clampedInteger(*value, 1, 65535).value_or(fallback));
}

bool memberBool(const nlohmann::json& object, std::string_view name, bool fallback) {
  const nlohmann::json* value = findMember(object, name);
  return value != nullptr && value->is_boolean() ? value->get<bool>() : fallback;
}

std::string memberString(const nlohmann::json& object, std::string_view name,
                         const std::string& fallback) {
  const nlohmann::json* value = findMember(object, name);
  return value != nullptr && value->is_string() ? value->get<std::string>() : fallback;
}

uint32_t memberUInt32(const nlohmann::json& object, std::string_view name, uint32_t fallback) {
  const nlohmann::json* value = findMember(object, name);
  if (value == nullptr) return fallback;
  return numberAsUInt32(*value).value_or(fallback);
}

int16_t memberInt16(const nlohmann::json& object, std::string_view name, int16_t fallback) {
  const nlohmann::json* value = findMember(object, name);
  if (value == nullptr) return fallback;
  // 40000 gives 32767; 1.5 gives the fallback, because fractions are not cut here.
  return int16_t(clampedInteger(*value, -32768, 32767).value_or(fallback));
}

double memberDouble(const nlohmann::json& object, std::string_view name, double fallback) {
  const nlohmann::json* value = findMember(object, name);
  return value != nullptr && value->is_number() ? value->get<double>() : fallback;
}

std::string normalizeNameLower(std::string_view text) { return normalizeName(text, ::tolower); }

std::string normalizeNameUpper(std::string_view text) { return normalizeName(text, ::toupper); }

namespace {
// The position of a name is its numeric log level, so the order must match `OVLogging::LogLevel`;
// both conversions below index by it.
constexpr std::array<std::string_view, 7> kLogLevelNames{"verbose", "debug", "info", "warning",
                                                         "error",   "fatal", "none"};
}  // namespace

std::string_view logLevelName(OVLogging::LogLevel level) {
  // A level outside the table is shown as "info", so the array is not read out of bounds.
  return level >= 0 && size_t(level) < kLogLevelNames.size() ? kLogLevelNames[size_t(level)]
                                                             : "info";
}

std::optional<OVLogging::LogLevel> parseLogLevelName(std::string_view text) {
  const std::string lower = StringFunctions::toLower(std::string(text));
  auto it = std::find(kLogLevelNames.begin(), kLogLevelNames.end(), lower);
  if (it == kLogLevelNames.end()) return std::nullopt;
  return OVLogging::LogLevel(it - kLogLevelNames.begin());
}

std::optional<ResponderConfig::RdmUidMode> parseRdmUidMode(std::string_view text) {
  const std::string name = normalizeNameLower(text);
  if (name == "absolute") return ResponderConfig::RdmUidMode::Absolute;
  if (name == "dynamic") return ResponderConfig::RdmUidMode::Dynamic;
  if (name == "persistent") return ResponderConfig::RdmUidMode::Persistent;
  return std::nullopt;
}

std::optional<ResponderConfig::WireCollisionPolicy> parseWireCollisionPolicy(
    std::string_view text) {
  // Normalizing first lets "Queue-New" and "queue new" both match "queue_new".
  const std::string name = normalizeNameLower(text);
  if (name == "discard_new") return ResponderConfig::WireCollisionPolicy::DiscardNew;
  if (name == "queue_new") return ResponderConfig::WireCollisionPolicy::QueueNew;
  if (name == "corrupt_current") return ResponderConfig::WireCollisionPolicy::CorruptCurrent;
  return std::nullopt;
}

bool isHexOfLength(std::string_view text, size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), isHexDigit);
}

bool listenAddressesOverlap(std::string_view a, std::string_view b) {
  auto wildcard = [](std::string_view address) { return address == "0.0.0.0" || address == "::"; };
  return a == b || wildcard(a) || wildcard(b);
}

bool isValidIpAddress(std::string_view text) {
  if (text.empty() || text.find('\0') != std::string_view::npos) return false;
  const std::string address(text);
  unsigned char buffer[16];
  return ::inet_pton(AF_INET, address.c_str(), buffer) == 1 ||
         ::inet_pton(AF_INET6, address.c_str(), buffer) == 1;
}

IPv4 parseIpv4Address(std::string_view text) {
  return StringFunctions::tryParseIpv4(text).value_or(IPv4());
}

std::optional<std::array<uint8_t, 16>> parseLlrpCid(std::string_view text) {
  std::array<uint8_t, 16> cid{};
  size_t digits = 0;
  for (char c : text) {
    if (c == ' ' || c == '-' || c == '{' || c == '}') continue;
    // Refusing a 33rd digit before the write keeps the index `digits / 2` at 15 or less.
    if (!isHexDigit(c) || digits == 32) return std::nullopt;
    // Two digits fill one byte, high half first: "a5" stores 0x0a, then (0x0a << 4) | 5 = 0xa5.
    cid[digits / 2] = uint8_t((cid[digits / 2] << 4) | hexValue(c));
    ++digits;
  }
  if (digits != 32) return std::nullopt;
  return cid;
}
