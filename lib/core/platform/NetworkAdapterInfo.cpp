/*
 * Turns the host's interface list into adapter records of plain text, one for each interface that
 * is not loopback and has an address. Fields without a source value, such as those of a missing
 * address family, stay empty strings.
 */
#include "NetworkAdapterInfo.h"

#include <algorithm>

#include "HostInterfaces.h"
#include "MacAddress.h"
#include "StringFunctions.h"

namespace {

// Any length other than six gives an empty string; the check must precede std::copy, which does no
// bounds check of its own.
std::string macText(const std::vector<uint8_t>& bytes) {
  if (bytes.size() != 6) return {};
  MacAddress::Bytes mac{};
  std::copy(bytes.begin(), bytes.end(), mac.begin());
  return MacAddress::fromBytes(mac).toString();
}

}  // namespace

std::vector<NetworkAdapterInfo> queryNetworkAdapters() {
  int error = 0;
  auto interfaces = readHostInterfaces(error);
  std::vector<NetworkAdapterInfo> adapters;
  if (!interfaces) return adapters;
  for (const HostInterface& interface : *interfaces) {
    if (interface.loopback || (interface.ipv4.empty() && interface.ipv6.empty())) continue;
    NetworkAdapterInfo& adapter = adapters.emplace_back();
    adapter.interfaceIndex() = std::to_string(interface.index);
    adapter.description() = interface.name;
    adapter.macAddress() = macText(interface.hardwareAddress);
    if (!interface.ipv4.empty()) {
      // Address and mask come from the same element, so they stay a pair.
      adapter.ipv4Address() = StringFunctions::ipv4ToString(interface.ipv4.back().address);
      adapter.ipv4Mask() = StringFunctions::ipv4ToString(interface.ipv4.back().mask);
    }
    if (!interface.ipv6.empty()) {
      adapter.ipv6Address() = interface.ipv6.back().address;
      adapter.ipv6Mask() = std::to_string(interface.ipv6.back().prefixLength);
    }
  }
  return adapters;
}
