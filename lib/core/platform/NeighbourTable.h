#pragma once

// The kernel's IPv4 neighbour (ARP) table of the calling thread's network namespace: what
// stands in for an ARP request of one address here.

#include <chrono>
#include <optional>

#include "IPv4.h"
#include "MacAddress.h"

// The hardware address the neighbour table holds for `address` in a usable state (reachable,
// stale, delay, probe, permanent); nothing when there is none or the table cannot be read.
std::optional<MacAddress> lookupNeighbour(IPv4 address);

// The counterpart of an ARP request: the table's answer when it has one; otherwise one UDP
// datagram to the discard port of `address`, which makes the kernel resolve it, and the
// table is read again until `wait` has passed. Blocks; call it only for an address on the
// subnet of a local interface.
std::optional<MacAddress> requestHardwareAddress(
    IPv4 address, std::chrono::milliseconds wait = std::chrono::milliseconds(1000));
