#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "MacAddress.h"

class OVNetworkLinkInterface;

namespace util {

// What every protocol's device record shares. Records are owned by their protocol's device
// table; unified devices only point at them (see UnifiedDeviceManager::detachDeviceInfo).
struct DeviceInfoBase {
  enum State : uint8_t {
    NeverHeard = 0,
    Answering = 1,
    Silent = 2,
  };

  uint8_t state = NeverHeard;
  int64_t lastSeen = 0;  // microseconds of the process clock
  OVNetworkLinkInterface* link = nullptr;
  // Set by an engine while all it has of the device is what one datagram said (anyone can
  // forge one): the view neither remembers nor stores a device that only such records know.
  bool unconfirmed = false;

  DeviceInfoBase() = default;
  DeviceInfoBase(const DeviceInfoBase&) = default;
  DeviceInfoBase(DeviceInfoBase&&) = default;
  DeviceInfoBase& operator=(const DeviceInfoBase&) = default;
  DeviceInfoBase& operator=(DeviceInfoBase&&) = default;
  virtual ~DeviceInfoBase() = default;

  // The name a record gives its device in status output; empty for records that carry no
  // such name. The Art-Net node record overrides it with its long name and the RDM device
  // record with its device label, each up to the first zero byte; without those overrides
  // every device shows as "Unknown".
  virtual std::string displayName() const { return {}; }

  // The hardware addresses the record holds for its device, in the record's own order (an
  // all-zero entry where one is not known), so that another protocol's bridge can match a
  // device by MAC without knowing this record's type. The Art-Net node record gives its MAC,
  // the RDM device record the address of each network interface in its table.
  virtual std::vector<MacAddress> hardwareAddresses() const { return {}; }
};

// The entry of a table of records (a map whose values carry `lastSeen`) heard longest ago
// among those `eligible` accepts (called with the entry), or end(). Full tables use it to
// pick the record that makes room for a newcomer.
template <class Map, class Eligible>
typename Map::iterator longestUnheard(Map& table, Eligible&& eligible) {
  auto oldest = table.end();
  for (auto it = table.begin(); it != table.end(); ++it) {
    if (!eligible(*it)) continue;
    if (oldest == table.end() || it->second.lastSeen < oldest->second.lastSeen) oldest = it;
  }
  return oldest;
}

}  // namespace util
