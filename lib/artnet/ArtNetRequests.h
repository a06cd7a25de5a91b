#pragma once

// The requests of the Art-Net device operations, filled by the Art-Net command runner. Each
// starts with the API device id and the node's IPv4 address and ends with the request id
// that the log records carry.

#include <cstdint>
#include <optional>
#include <string>

#include "IPv4.h"

struct ArtNetIdentifyRequest {
  std::string deviceId;
  IPv4 nodeIp;
  bool identify = false;
  uint8_t bindIndex = 0;
  std::string requestId;
};

struct ArtNetNameRequest {
  std::string deviceId;
  IPv4 nodeIp;
  std::string name;
  uint8_t bindIndex = 0;
  std::string requestId;
};

struct ArtNetDmxUniverseRequest {
  std::string deviceId;
  IPv4 nodeIp;
  uint16_t universe = 0;  // 15-bit Port-Address
  uint8_t bindIndex = 0;
  std::string requestId;
};

struct ArtNetPortProtocolRequest {
  std::string deviceId;
  IPv4 nodeIp;
  uint8_t portIndex = 0;
  bool useSacn = false;
  uint8_t bindIndex = 0;
  std::string requestId;
};

struct ArtNetPortRequest {
  std::string deviceId;
  IPv4 nodeIp;
  uint8_t portIndex = 0;
  uint8_t bindIndex = 0;
  std::optional<std::string> portName;
  std::optional<uint16_t> universe;  // 15-bit Port-Address
  std::optional<bool> useSacn;
  std::string requestId;
};

struct ArtNetIpRequest {
  std::string deviceId;
  IPv4 nodeIp;
  IPv4 ip;
  IPv4 mask;
  std::optional<IPv4> gateway;
  std::string requestId;
};

struct ArtNetDhcpRequest {
  std::string deviceId;
  IPv4 nodeIp;
  std::string requestId;
};
