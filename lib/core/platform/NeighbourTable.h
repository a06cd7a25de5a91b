#pragma once

// The kernel's IPv4 neighbour (ARP) table of the calling thread's network namespace: what
// stands in for an ARP request of one address here.

#include <chrono>
#include <cstdint>
#include <optional>

#include "IPv4.h"
#include "MacAddress.h"

struct NeighbourEntry {
  uint16_t state = 0;  // NUD_* bits
  int interfaceIndex = 0;
  std::optional<MacAddress> mac;  // absent while unresolved or failed

  // Reachable or permanent: the kernel has confirmed the hardware address recently.
  bool confirmed() const;
};

// The table's entry for `address` (a confirmed one when there are several); nothing when
// there is none or the table cannot be read.
std::optional<NeighbourEntry> readNeighbour(IPv4 address);

struct nlmsghdr;
// One message of a neighbour dump: the entry it holds for `address`, if it holds one. Reads
// only within the message's nlmsg_len (aligned to 4 bytes).
std::optional<NeighbourEntry> neighbourEntryOf(const nlmsghdr& header, IPv4 address);

// The counterpart of an ARP request. A confirmed entry answers at once. Otherwise the
// address is asked again: an entry the kernel still holds but no longer trusts (stale,
// delay) is put into probing, which needs CAP_NET_ADMIN; then one UDP datagram to the
// discard port of `address` makes the kernel resolve it. The answer is the hardware address
// once the entry is confirmed within `wait` of the kernel's probing, else nothing: an entry
// that the kernel does not confirm, or turns failed, is a miss. Without CAP_NET_ADMIN a stale
// entry first waits out the kernel's delay before its first probe (5 s by default), so the
// call may then take that much longer. Blocks; call it only for an address on the subnet of
// a local interface.
std::optional<MacAddress> requestHardwareAddress(
    IPv4 address, std::chrono::milliseconds wait = std::chrono::milliseconds(1000));
