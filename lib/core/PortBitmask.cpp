#include "PortBitmask.h"

namespace {
constexpr int kMaskedPorts = 8;
}

std::vector<int32_t> bitmaskToPortNumbers(uint32_t mask) {
  std::vector<int32_t> ports;
  for (int bit = 0; bit < kMaskedPorts; ++bit) {
    if (mask & (1u << bit)) ports.push_back(bit + 1);
  }
  return ports;
}
