#include "MacAddress.h"

#include <cstdio>
#include <ostream>
#include <stdexcept>

#include "StrictParse.h"

MacAddress MacAddress::fromString(std::string_view text) {
  MacAddress mac;
  if (text.size() != 17) return mac;
  size_t index = 0;
  size_t start = 0;
  while (start <= text.size()) {
    size_t colon = text.find(':', start);
    std::string_view part = text.substr(
        start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    if (index >= mac.bytes_.size()) return MacAddress();
    mac.bytes_[index++] = static_cast<uint8_t>(parseUnsigned32Prefix(part, 16));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return mac;
}

std::string MacAddress::toString() const {
  char buffer[18];
  std::snprintf(buffer, sizeof buffer, "%02x:%02x:%02x:%02x:%02x:%02x", bytes_[0], bytes_[1],
                bytes_[2], bytes_[3], bytes_[4], bytes_[5]);
  return buffer;
}

std::ostream& operator<<(std::ostream& os, const MacAddress& mac) { return os << mac.toString(); }
