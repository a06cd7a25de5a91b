#pragma once

// The switch model's pages: port settings and status, QoS, VLANs and IGMP.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tolvex {

// One element of "/NetPortsSet.json"
struct NetworkPort {
  uint8_t active = 0;
  std::string name;
  uint8_t rate = 0;
  uint8_t duplex = 0;
  uint8_t vlanTag = 0;
  uint8_t pseSupply = 0;
  uint8_t pseMode = 0;
  int32_t pseMaxWatt = 0;
  bool operator==(const NetworkPort&) const = default;
};

// One element of "/NetPortsGet.json", in the switch's own shape or the link shape.
struct NetworkPortStatus {
  int32_t portEnabled = 0;  // the link shape: 1 when the link is up
  int32_t portRate = 0;
  int32_t portDuplex = 0;  // the link shape: 1 for full duplex
  int32_t pseEnabled = 0;
  int32_t pseMode = 0;
  std::string pseAllowWatts;  // as the node writes it
  std::string pseWatts;       // as the node writes it
  bool operator==(const NetworkPortStatus&) const = default;
};

// "/NetQosSet.json"
struct NetworkQoS {
  uint8_t qosMode = 0;
  bool operator==(const NetworkQoS&) const = default;
};

// One element of "/NetVlanSet.json"; addresses dotted, without leading zeros.
struct NetworkVlan {
  std::optional<int32_t> idx;  // the node's table index, when it gives one
  int32_t vlanId = 0;
  std::string vlanName;
  uint8_t vlanColor = 0;
  uint8_t dhcpServerEnabled = 0;
  std::string dhcpStartIp;
  std::string dhcpEndIp;
  std::string dhcpSubnetMask;
  std::string dhcpGateway;
  uint8_t igmpQueryEnabled = 0;
  uint8_t igmpSnoopEnabled = 0;
  bool operator==(const NetworkVlan&) const = default;
};

// "/NetIgmpSet.json" (current) and "/NetIgmpDefault.json" (the switch's defaults)
struct NetworkIgmp {
  std::optional<uint8_t> autoConfig;  // absent when the page has no such member
  int32_t queryInterval = 0;
  int32_t queryMaxResponse = 0;
  int32_t queryLastInterval = 0;
  int32_t queryLastCount = 0;
  int32_t queryVersion = 0;
  std::string queryIp;
  uint8_t suppressEnabled = 0;
  bool operator==(const NetworkIgmp&) const = default;
};

// One element of "/NetIgmpGroupGet.json"
struct NetworkIgmpGroup {
  std::string groupIp;
  int32_t vlanId = 0;
  int32_t portMask = 0;        // bit 0 for port 1; higher bits kept as the node gives them
  std::vector<int32_t> ports;  // ports 1 to 8 of the mask, ascending
  bool operator==(const NetworkIgmpGroup&) const = default;
};

// Reading steps from one page value (see TolvexDeviceRecords.h).
void from_json(const nlohmann::json& value, NetworkPort& record);
void from_json(const nlohmann::json& value, NetworkPortStatus& record);
void from_json(const nlohmann::json& value, NetworkQoS& record);
void from_json(const nlohmann::json& value, NetworkVlan& record);
void from_json(const nlohmann::json& value, NetworkIgmp& record);
void from_json(const nlohmann::json& value, NetworkIgmpGroup& record);

}  // namespace tolvex
