#include "StringFunctions.h"

#include <algorithm>
#include <array>
#include <boost/asio/detail/throw_error.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>

#include "OVLogging.h"
#include "StrictParse.h"
#include "Utf8.h"

namespace StringFunctions {

std::string ipv4ToString(IPv4 address) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%u.%u.%u.%u", address.octet(0), address.octet(1),
                address.octet(2), address.octet(3));
  return buffer;
}

bool isValidIpv4Address(std::string_view text) { return tryParseIpv4(text).has_value(); }

namespace {

// The address parser reads a C string: a zero byte would end the text early, so "1.2.3.4"
// followed by a zero byte and anything else would pass as that address.
boost::asio::ip::address_v4 addressOf(std::string_view text, boost::system::error_code& error) {
  if (text.find('\0') != std::string_view::npos) {
    error = boost::asio::error::invalid_argument;
    return {};
  }
  return boost::asio::ip::make_address_v4(std::string(text), error);
}

}  // namespace

IPv4 parseIpv4(std::string_view text) {
  boost::system::error_code error;
  auto address = addressOf(text, error);
  if (error) boost::asio::detail::throw_error(error, "make_address_v4");
  return IPv4(address.to_uint());
}

std::optional<IPv4> tryParseIpv4(std::string_view text) {
  boost::system::error_code error;
  auto address = addressOf(text, error);
  if (error) return std::nullopt;
  return IPv4(address.to_uint());
}

IPv4 prefixLengthToMask(uint8_t prefixLength) {
  if (prefixLength == 0) return IPv4(0);
  if (prefixLength >= 32) return IPv4(0xFFFFFFFFu);
  return IPv4(0xFFFFFFFFu << (32 - prefixLength));
}

std::string ipModeName(bool dhcp) { return dhcp ? "dhcp" : "static"; }

std::string macToString(const std::array<uint8_t, 6>& bytes) {
  char buffer[18];
  std::snprintf(buffer, sizeof buffer, "%02X:%02X:%02X:%02X:%02X:%02X", bytes[0], bytes[1],
                bytes[2], bytes[3], bytes[4], bytes[5]);
  return buffer;
}

std::string rdmUidToString(const RdmUid& uid) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "%x:%x", unsigned(uid.manufacturerId),
                unsigned(uid.deviceId));
  return buffer;
}

bool strToRdmUid(const std::string& text, RdmUid& out) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos) {
    OVLOG(3).metadata("input", text).message("strToRdmUid: missing colon separator");
    return false;
  }
  const std::string manufacturerPart = text.substr(0, colon);
  const std::string devicePart = text.substr(colon + 1);
  if (manufacturerPart.empty() || devicePart.empty()) {
    OVLOG(3).metadata("input", text).message("strToRdmUid: empty estaMan or deviceId part");
    return false;
  }

  size_t consumed = 0;
  const uint32_t manufacturer = parseUnsigned32Prefix(manufacturerPart, 16, &consumed);
  if (consumed != manufacturerPart.size() || manufacturer > 0xFFFF) {
    OVLOG(3)
        .metadata("input", text)
        .metadata("estaMan", manufacturerPart)
        .message("strToRdmUid: invalid estaMan");
    return false;
  }
  const uint32_t device = parseUnsigned32Prefix(devicePart, 16, &consumed);
  if (consumed != devicePart.size()) {
    OVLOG(3)
        .metadata("input", text)
        .metadata("deviceId", devicePart)
        .message("strToRdmUid: invalid deviceId");
    return false;
  }
  out = RdmUid(static_cast<uint16_t>(manufacturer), device);
  return true;
}

std::string uuidToString(const Uuid& uuid) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (size_t i = 0; i < uuid.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += hex[uuid[i] >> 4];
    text += hex[uuid[i] & 0xF];
  }
  return text;
}

std::optional<Uuid> parseUuid(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.front() == '{') {
    if (text.size() < 2 || text.back() != '}') return std::nullopt;
    text = text.substr(1, text.size() - 2);
  }
  Uuid uuid{};
  size_t digits = 0;
  for (char c : text) {
    if (c == '-') continue;
    int value;
    if (c >= '0' && c <= '9') {
      value = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      value = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      value = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    if (digits >= 32) return std::nullopt;
    uuid[digits / 2] |= static_cast<uint8_t>(digits % 2 == 0 ? value << 4 : value);
    ++digits;
  }
  if (digits != 32) return std::nullopt;
  return uuid;
}

std::string generateUuidString() {
  static std::mutex mutex;
  static std::mt19937 generator{std::random_device{}()};
  static constexpr char hex[] = "0123456789abcdef";
  std::lock_guard lock(mutex);
  std::string text;
  text.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += hex[generator() >> 28];
    text += hex[generator() >> 28];
  }
  return text;
}

namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

// The bytes of a broken sequence starting at `s[i]` that one replacement character stands
// for: the lead byte and the continuation bytes that follow it, up to the length it announces.
size_t brokenSequenceLength(std::string_view s, size_t i) {
  const unsigned char lead = static_cast<unsigned char>(s[i]);
  const size_t announced = (lead & 0xE0) == 0xC0   ? 2
                           : (lead & 0xF0) == 0xE0 ? 3
                           : (lead & 0xF8) == 0xF0 ? 4
                                                   : 1;
  size_t length = 1;
  while (length < announced && i + length < s.size() &&
         (static_cast<unsigned char>(s[i + length]) & 0xC0) == 0x80)
    ++length;
  return length;
}

}  // namespace

std::string sanitizeText(std::string_view text) {
  // A fixed-width protocol field ends at its first NUL.
  text = text.substr(0, std::min(text.find('\0'), text.size()));
  std::string result;
  result.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    if (lead < 32 || lead == 127) {  // a control byte inside a name is dropped, the rest kept
      ++i;
      continue;
    }
    if (const size_t length = utf8SequenceLength(text, i); length != 0) {
      result.append(text.substr(i, length));
      i += length;
      continue;
    }
    result.append(kReplacementCharacter);
    i += brokenSequenceLength(text, i);
  }
  while (!result.empty() && result.back() == ' ') result.pop_back();
  return result;
}

std::string toLower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string joinStrings(const std::vector<std::string>& parts, std::string_view separator) {
  std::string result;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) result += separator;
    result += parts[i];
  }
  return result;
}

std::string jsonValueToString(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return value.get_ref<const std::string&>();
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer:
      return std::to_string(static_cast<int32_t>(value.get<int64_t>()));
    case nlohmann::json::value_t::number_unsigned:
      return std::to_string(static_cast<int32_t>(value.get<uint64_t>()));
    case nlohmann::json::value_t::object:
    case nlohmann::json::value_t::array:
      // Invalid UTF-8 inside is replaced rather than thrown on.
      return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    default:
      return "";
  }
}

}  // namespace StringFunctions

std::optional<std::array<uint8_t, 6>> parseMacText(std::string_view text) {
  if (text.size() != 17) return std::nullopt;
  std::array<uint8_t, 6> bytes{};
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t group = 0; group < 6; ++group) {
    const size_t at = group * 3;
    if (group > 0 && text[at - 1] != ':') return std::nullopt;
    const int high = nibble(text[at]);
    const int low = nibble(text[at + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[group] = static_cast<uint8_t>(high << 4 | low);
  }
  if (bytes == std::array<uint8_t, 6>{}) return std::nullopt;
  return bytes;
}

std::optional<std::string> normalizeMacText(std::string_view text) {
  auto bytes = parseMacText(text);
  if (!bytes) return std::nullopt;
  return StringFunctions::macToString(*bytes);
}

namespace {

constexpr std::array<uint32_t, 256> makeCrc32Table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = i;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    table[i] = crc;
  }
  return table;
}

constexpr auto kCrc32Table = makeCrc32Table();

}  // namespace

uint32_t computeCrc32(std::span<const uint8_t> bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : bytes) crc = kCrc32Table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

uint32_t computeCrc32(std::string_view text) {
  return computeCrc32(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}
