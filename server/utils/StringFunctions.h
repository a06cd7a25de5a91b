#pragma once

// Text forms of the value types and a few small routines shared across the system.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "IPv4.h"
#include "MacAddress.h"
#include "RdmUid.h"
#include "TimeText.h"
#include "Uuid.h"

namespace StringFunctions {

// "192.168.1.10".
std::string ipv4ToString(IPv4 address);
// Four-part dotted decimal, as inet_pton accepts it.
bool isValidIpv4Address(std::string_view text);
// Throws boost::system::system_error on bad text.
IPv4 parseIpv4(std::string_view text);
// The same parse without the throw: nothing for bad text.
std::optional<IPv4> tryParseIpv4(std::string_view text);
IPv4 prefixLengthToMask(uint8_t prefixLength);
std::string ipModeName(bool dhcp);

// Upper-case "0A:1B:2C:3D:4E:5F".
std::string macToString(const std::array<uint8_t, 6>& bytes);

// "7ff0:1234": both parts lower-case hex without leading zeros.
std::string rdmUidToString(const RdmUid& uid);
// Fills `out` and returns true on success; logs a warning and returns false on a missing or
// empty part or a part with trailing junk. A part that is not a number at all, or a device
// id beyond 32 bits, throws std::invalid_argument / std::out_of_range.
bool strToRdmUid(const std::string& text, RdmUid& out);

// 8-4-4-4-12 lower-case hex.
std::string uuidToString(const Uuid& uuid);
// Accepts braces around the text and dashes anywhere; exactly 32 hex digits.
std::optional<Uuid> parseUuid(std::string_view text);
std::string generateUuidString();

// Keeps valid UTF-8 up to the first bad sequence or control character, then trims trailing
// white space and zero bytes.
std::string sanitizeText(std::string_view text);
std::string toLower(std::string text);
std::string joinStrings(const std::vector<std::string>& parts, std::string_view separator);
// Strings as they are, booleans "true"/"false", integers as 32-bit signed decimal, objects
// and arrays as compact JSON; null and floating-point values give "".
std::string jsonValueToString(const nlohmann::json& value);

}  // namespace StringFunctions

// Exactly six colon-separated two-digit hex groups; the all-zero address gives nothing.
std::optional<std::array<uint8_t, 6>> parseMacText(std::string_view text);
// parseMacText, then the upper-case form.
std::optional<std::string> normalizeMacText(std::string_view text);

// CRC-32 of ISO-HDLC / IEEE 802.3.
uint32_t computeCrc32(std::span<const uint8_t> bytes);
uint32_t computeCrc32(std::string_view text);

// Stamps a device view's last-polled and last-seen times with the UTC text of `time`. Takes
// any holder (pointer or smart pointer) of a record with setLastPolled/setLastSeen.
template <class Holder>
void setDeviceSeenAt(const Holder& holder, std::chrono::system_clock::time_point time) {
  const std::string text = formatIso8601Utc(time);
  holder->setLastPolled(text);
  holder->setLastSeen(text);
}

// One entry of a dispatcher's handler table, sorted by ascending key.
template <class Handler>
struct HandlerTableEntry {
  uint32_t key;
  Handler* handler;
};

// Builds a dispatcher's table from handler objects that hold their own key (`key()`),
// sorted by key so that findHandlerByKey can search it.
template <class Handler, size_t N>
std::array<HandlerTableEntry<Handler>, N> makeHandlerTable(
    const std::array<Handler*, N>& handlers) {
  std::array<HandlerTableEntry<Handler>, N> table{};
  for (size_t i = 0; i < N; ++i) table[i] = {handlers[i]->key(), handlers[i]};
  std::sort(table.begin(), table.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  return table;
}

// Binary search for `key`; null when absent.
template <class Handler>
Handler* findHandlerByKey(std::span<const HandlerTableEntry<Handler>> table, uint32_t key) {
  size_t low = 0;
  size_t high = table.size();
  while (low < high) {
    size_t mid = low + (high - low) / 2;
    if (table[mid].key < key) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  if (low < table.size() && table[low].key == key) return table[low].handler;
  return nullptr;
}
