#pragma once

// The PIDs an LLRP target serves, with the command classes a controller may send them with:
// those E1.33 has a target answer over LLRP that this system implements, SUPPORTED_PARAMETERS
// and the E1.37-2 network parameters among them (a standard manager's recovery asks for
// them). The LLRP RDM command layer searches it by PID alone; the controller's field poller
// reads the GET column, so the table lives below both.

#include <array>
#include <cstdint>
#include <optional>

namespace OV::LLRP {

struct LlrpCapablePid {
  uint16_t pid;
  bool get;
  bool set;
};

inline constexpr std::array<LlrpCapablePid, 21> llrpCapablePids = {{
    {0x0050, true, false},  // SUPPORTED_PARAMETERS
    {0x0060, true, false},  // DEVICE_INFO
    {0x1001, false, true},  // RESET_DEVICE
    {0x0090, false, true},  // FACTORY_DEFAULTS
    {0x0082, true, true},   // DEVICE_LABEL
    {0x0081, true, false},  // MANUFACTURER_LABEL
    {0x0080, true, false},  // DEVICE_MODEL_DESCRIPTION
    {0x1000, true, true},   // IDENTIFY_DEVICE
    {0x0642, true, false},  // LOCK_STATE_DESCRIPTION
    {0x0641, true, true},   // LOCK_STATE
    {0x0700, true, false},  // LIST_INTERFACES
    {0x0701, true, false},  // INTERFACE_LABEL
    {0x0702, true, false},  // INTERFACE_HARDWARE_ADDRESS_TYPE1
    {0x0703, true, true},   // IPV4_DHCP_MODE
    {0x0704, true, true},   // IPV4_ZEROCONF_MODE
    {0x0705, true, false},  // IPV4_CURRENT_ADDRESS
    {0x0706, true, true},   // IPV4_STATIC_ADDRESS
    {0x0708, false, true},  // INTERFACE_RELEASE_DHCP
    {0x0709, false, true},  // INTERFACE_APPLY_CONFIGURATION
    {0x070A, true, true},   // IPV4_DEFAULT_ROUTE
    {0x070C, true, false},  // DNS_HOSTNAME
}};

constexpr std::optional<LlrpCapablePid> findLlrpCapablePid(uint16_t pid) {
  for (const LlrpCapablePid& entry : llrpCapablePids) {
    if (entry.pid == pid) return entry;
  }
  return std::nullopt;
}

}  // namespace OV::LLRP
