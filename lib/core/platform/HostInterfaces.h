#pragma once

// The host's network interfaces and default gateways, read in the calling thread's network
// namespace: interfaces, addresses, masks and hardware addresses from getifaddrs, gateways
// from a netlink route dump.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "IPv4.h"

struct HostIpv4Address {
  IPv4 address;
  IPv4 mask;
};

struct HostIpv6Address {
  std::string address;  // inet_ntop text
  int prefixLength = 0;
};

struct HostInterface {
  std::string name;  // the device name; alias labels ("eth0:1") are folded into it
  uint32_t index = 0;
  bool up = false;       // administratively up
  bool running = false;  // carrier on (an operational state of "unknown" counts)
  bool loopback = false;
  bool multicast = false;
  std::vector<uint8_t> hardwareAddress;  // empty when the interface has none
  std::vector<HostIpv4Address> ipv4;     // in the order the kernel lists them
  std::vector<HostIpv6Address> ipv6;

  bool isOperational() const { return up && running; }
};

// Every interface, grouped by interface index, in the order getifaddrs lists them. Nothing,
// with `error` set to the errno value, when getifaddrs fails.
std::optional<std::vector<HostInterface>> readHostInterfaces(int& error);

struct DefaultGateways {
  std::map<uint32_t, IPv4> ipv4;         // by interface index
  std::map<uint32_t, std::string> ipv6;  // by interface index, inet_ntop text
};

// The next hops of the default routes of the main table; a later route of the same interface
// replaces an earlier one. Empty when the dump fails.
DefaultGateways readDefaultGateways();

struct nlmsghdr;
// One message of a route dump: the next hops of a default unicast route of the main table go
// into `gateways`. Reads only within the message's nlmsg_len (aligned to 4 bytes).
void addDefaultRoute(const nlmsghdr& header, DefaultGateways& gateways);

// Prefix length of a contiguous mask; the number of leading one bits otherwise.
int maskPrefixLength(IPv4 mask);
