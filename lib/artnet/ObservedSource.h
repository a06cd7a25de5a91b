#pragma once

// Which senders the observation records leave out: no address, loopback, multicast and the
// reserved range above it, the receiving link's own address and any address of this host.

#include "IPv4.h"

// True for 0.0.0.0, 127.0.0.0/8, 224.0.0.0 and above, `link` (when not 0.0.0.0) and any
// address of a known network link. Takes the link manager's lock: call it before the
// records' own mutexes, which stay leaves.
bool isIgnoredObservedSource(IPv4 source, IPv4 link = IPv4());

// The part that needs no link manager: 0.0.0.0, 127.0.0.0/8, 224.0.0.0 and above.
bool isUnroutableObservedSource(IPv4 source);
