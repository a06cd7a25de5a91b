/*
 * Builds two independent views of the host's network: a list of interfaces with flags and
 * addresses, and a map from interface index to default gateway. For the list, the flat getifaddrs
 * entries are folded into one record per interface, created at the first entry that mentions it
 * and filled by later ones. For the gateways, each message of a netlink route dump goes through
 * addDefaultRoute, which filters it and hands its next hops to storeGateway. The interface index
 * links the two results.
 */
#include "HostInterfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "Netlink.h"

namespace {

IPv4 ipv4From(const sockaddr* address) {
  const auto* in = reinterpret_cast<const sockaddr_in*>(address);
  return IPv4(ntohl(in->sin_addr.s_addr));
}

std::string ipv6Text(const void* address) {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, address, text, sizeof text);
  return text;
}

// Counts the one bits of the 16 mask bytes: ffff:ffff:ffff:ffff:: has eight bytes of 8 bits and
// gives 64. Their position is not checked, and a missing mask gives 0.
int ipv6PrefixLength(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(mask);
  int bits = 0;
  for (uint8_t byte : in6->sin6_addr.s6_addr) bits += __builtin_popcount(byte);
  return bits;
}

// "eth0:1" is an IPv4 alias label of "eth0".
std::string deviceName(const char* label) {
  std::string name = label;
  size_t colon = name.find(':');
  if (colon != std::string::npos) name.resize(colon);
  return name;
}

}  // namespace

int maskPrefixLength(IPv4 mask) {
  uint32_t value = mask.value();
  int bits = 0;
  while (bits < 32 && (value & (0x80000000u >> bits)) != 0) ++bits;
  return bits;
}

std::optional<std::vector<HostInterface>> readHostInterfaces(int& error) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    // Saved before any other call can overwrite errno.
    error = errno;
    return std::nullopt;
  }
  error = 0;
  std::vector<HostInterface> interfaces;
  // The interface's position, and whether it was added for this entry.
  auto entryFor = [&interfaces](const std::string& name, uint32_t index) {
    auto found = std::find_if(interfaces.begin(), interfaces.end(), [&](const HostInterface& i) {
      // Index 0 means the name could not be resolved to an index; such entries are grouped by name
      // instead, or unrelated interfaces would merge under 0.
      return index != 0 ? i.index == index : i.name == name;
    });
    if (found != interfaces.end()) return std::pair{size_t(found - interfaces.begin()), false};
    HostInterface& added = interfaces.emplace_back();
    added.name = name;
    added.index = index;
    // A position is returned rather than a reference, since a later emplace_back may move the
    // elements.
    return std::pair{interfaces.size() - 1, true};
  };

  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) continue;
    const std::string name = deviceName(entry->ifa_name);
    // An entry may have no address at all; it still creates its interface and sets the flags.
    const int family = entry->ifa_addr != nullptr ? entry->ifa_addr->sa_family : AF_UNSPEC;
    uint32_t index = 0;
    if (family == AF_PACKET) {
      index = uint32_t(reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr)->sll_ifindex);
    } else {
      index = ::if_nametoindex(name.c_str());
    }
    auto [position, added] = entryFor(name, index);
    HostInterface& interface = interfaces[position];
    // The AF_PACKET entry carries the device's own flags, alias labels their own.
    if (family == AF_PACKET || added) {
      interface.up = (entry->ifa_flags & IFF_UP) != 0;
      interface.running = (entry->ifa_flags & IFF_RUNNING) != 0;
      interface.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
      interface.multicast = (entry->ifa_flags & IFF_MULTICAST) != 0;
    }
    if (family == AF_PACKET) {
      const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
      // sll_halen is the length the device reports, while sll_addr has room for 8 bytes, so the
      // copy is limited to what the array holds.
      size_t length = std::min<size_t>(link->sll_halen, sizeof link->sll_addr);
      interface.hardwareAddress.assign(link->sll_addr, link->sll_addr + length);
    } else if (family == AF_INET) {
      IPv4 mask = entry->ifa_netmask != nullptr ? ipv4From(entry->ifa_netmask) : IPv4(0);
      interface.ipv4.push_back({ipv4From(entry->ifa_addr), mask});
    } else if (family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      interface.ipv6.push_back({ipv6Text(&in6->sin6_addr), ipv6PrefixLength(entry->ifa_netmask)});
    }
  }
  ::freeifaddrs(list);
  return interfaces;
}

namespace {

// The attribute's payload as a 32-bit number, when it holds one.
std::optional<uint32_t> u32Payload(const rtattr* attribute) {
  // A longer payload is accepted and its first four bytes are used; a shorter one leaves the
  // caller's earlier value in place.
  if (RTA_PAYLOAD(attribute) < 4) return std::nullopt;
  uint32_t value = 0;
  std::memcpy(&value, RTA_DATA(attribute), sizeof value);
  return value;
}

// The attribute's payload when it holds exactly one address of `family`.
const void* addressPayload(const rtattr* attribute, unsigned char family) {
  const int size = family == AF_INET ? 4 : 16;
  return int(RTA_PAYLOAD(attribute)) == size ? RTA_DATA(attribute) : nullptr;
}

void storeGateway(DefaultGateways& gateways, unsigned char family, uint32_t index,
                  const void* address) {
  // Callers pass whatever they found: a route without a gateway, or one whose address had the
  // wrong size, ends here without an entry.
  if (index == 0 || address == nullptr) return;
  if (family == AF_INET) {
    uint32_t raw = 0;
    std::memcpy(&raw, address, sizeof raw);
    gateways.ipv4[index] = IPv4(ntohl(raw));
  } else if (family == AF_INET6) {
    gateways.ipv6[index] = ipv6Text(address);
  }
}

}  // namespace

void addDefaultRoute(const nlmsghdr& header, DefaultGateways& gateways) {
  // The length has to cover the rtmsg before any of its fields is read.
  if (header.nlmsg_type != RTM_NEWROUTE || header.nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
  const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(&header));
  // A destination length of 0 bits matches every address, which makes it a default route. Types
  // such as blackhole or unreachable have no next hop to record.
  if (route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST) return;
  const unsigned char family = route->rtm_family;
  if (family != AF_INET && family != AF_INET6) return;
  // rtm_table has only 8 bits; an RTA_TABLE attribute carries the full number and overrides it,
  // which is why the table is checked after the attribute loop.
  uint32_t table = route->rtm_table;
  uint32_t outputIndex = 0;
  const void* gateway = nullptr;
  const rtattr* multipath = nullptr;
  // Bytes left for attributes: a 60-byte message minus 28 for the two headers leaves 32. RTA_OK
  // tests this count and RTA_NEXT lowers it, so the walk ends inside the message.
  int length = int(header.nlmsg_len) - int(NLMSG_SPACE(sizeof(rtmsg)));
  for (const rtattr* attribute = RTM_RTA(route); RTA_OK(attribute, length);
       attribute = RTA_NEXT(attribute, length)) {
    switch (attribute->rta_type) {
      case RTA_TABLE:
        table = u32Payload(attribute).value_or(table);
        break;
      case RTA_OIF:
        outputIndex = u32Payload(attribute).value_or(outputIndex);
        break;
      case RTA_GATEWAY:
        gateway = addressPayload(attribute, family);
        break;
      case RTA_MULTIPATH:
        multipath = attribute;
        break;
      default:
        break;
    }
  }
  if (table != RT_TABLE_MAIN) return;
  // Output interface and gateway are separate attributes in no assumed order, so they are paired
  // only once the loop is done.
  storeGateway(gateways, family, outputIndex, gateway);
  if (multipath == nullptr) return;
  int remaining = int(RTA_PAYLOAD(multipath));
  // The size test precedes RTNH_OK because that macro already reads the hop's length. In the step,
  // `remaining` is lowered first, while `hop` still points at the entry just handled.
  for (const auto* hop = static_cast<const rtnexthop*>(RTA_DATA(multipath));
       remaining >= int(sizeof(rtnexthop)) && RTNH_OK(hop, remaining);
       remaining -= RTNH_ALIGN(hop->rtnh_len), hop = RTNH_NEXT(hop)) {
    // The attribute bytes of this hop alone: a 16-byte hop minus its 8-byte header leaves 8,
    // enough for one IPv4 gateway attribute.
    int hopLength = int(hop->rtnh_len) - int(RTNH_LENGTH(0));
    for (const rtattr* attribute = RTNH_DATA(hop); RTA_OK(attribute, hopLength);
         attribute = RTA_NEXT(attribute, hopLength)) {
      if (attribute->rta_type == RTA_GATEWAY)
        storeGateway(gateways, family, uint32_t(hop->rtnh_ifindex),
                     addressPayload(attribute, family));
    }
  }
}

DefaultGateways readDefaultGateways() {
  DefaultGateways gateways;
  bool ok = netlink::dump(RTM_GETROUTE, AF_UNSPEC,
                          [&](const nlmsghdr& header) { addDefaultRoute(header, gateways); });
  // Routes gathered before a failure are dropped, so a partial table is not returned.
  if (!ok) return {};
  return gateways;
}
