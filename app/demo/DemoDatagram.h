#pragma once

// What travels on the demo's simulated network, and how the network treats it.

#include <cstdint>
#include <vector>

#include "IPv4.h"

namespace mx::demo {

// One datagram in flight; every receiver gets a copy of its own.
struct Datagram {
  IPv4 sourceIp;       // the sending link's address
  IPv4 destinationIp;  // the address the sender gave
  uint16_t sourcePort = 0;
  uint16_t destinationPort = 0;
  std::vector<uint8_t> payload;
};

struct DemoNetworkConditions {
  int64_t latencyMicros = 0;  // fixed delay of every datagram
  int64_t jitterMicros = 0;   // upper bound (included) of a random extra delay
  double lossRatio = 0.0;     // chance that one copy is dropped; <= 0 never, >= 1 always
};

}  // namespace mx::demo
