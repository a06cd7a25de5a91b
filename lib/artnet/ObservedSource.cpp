#include "ObservedSource.h"

#include "OVSocketManager.h"

namespace {
constexpr uint8_t kLoopbackOctet = 127;
constexpr uint8_t kMulticastOctet = 224;
}  // namespace

bool isUnroutableObservedSource(IPv4 source) {
  return source.isEmpty() || source.octet(0) == kLoopbackOctet ||
         source.octet(0) >= kMulticastOctet;
}

bool isIgnoredObservedSource(IPv4 source, IPv4 link) {
  return isUnroutableObservedSource(source) || isLocalOrIgnoredAddress(source, link);
}
