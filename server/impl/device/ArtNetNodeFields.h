#pragma once

// The node-level fields of an Art-Net record as the device view reads them, from either kind
// of record the unified model keeps under ARTNET: a node of the node table (ArtNetDeviceInfo)
// or the controller's own node (ArtNetLocalDeviceInfo, which holds its reply image).

#include <array>
#include <cstdint>
#include <optional>

#include "IPv4.h"
#include "MacAddress.h"

namespace util {
struct DeviceInfoBase;
}

struct ArtNetNodeFields {
  uint16_t estaManufacturer = 0;
  uint16_t oem = 0;
  uint16_t firmwareVersion = 0;
  uint8_t style = 0;
  std::array<uint8_t, 64> longName{};  // NUL-padded, as in ArtPollReply
  uint8_t status1 = 0;
  uint8_t status2 = 0;
  IPv4 ip;
  IPv4 mask;     // 0 where the record does not know it
  IPv4 gateway;  // likewise
  MacAddress mac;
};

// Nothing for a null record and for a record of another kind.
std::optional<ArtNetNodeFields> artNetNodeFields(const util::DeviceInfoBase* record);
