#include "DemoNetworkLink.h"

namespace mx::demo {

DemoNetworkLink::DemoNetworkLink(const std::string& linkName, IPv4 address, IPv4 mask,
                                 MacAddress mac, uint32_t index) {
  name = linkName;
  description = linkName;
  setIp(address);
  setSubnetMask(mask);
  setMac(mac);
  interfaceIndex = index;
  usable = true;
}

MacAddress demoMacAddress(uint32_t number) {
  return MacAddress::fromBytes(
      {0x02, 0xDE, 0x00, uint8_t(number >> 16), uint8_t(number >> 8), uint8_t(number)});
}

}  // namespace mx::demo
