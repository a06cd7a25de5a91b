#pragma once

// The RDM device operations: each SET is acknowledged by the device and then (but for a
// reset) read back with a GET under the same request. Each returns the request id or why it
// was refused; the outcome arrives through the coordinator.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "CommandCheckResult.h"
#include "CommandResult.h"
#include "IPv4.h"
#include "RdmFrame.h"
#include "ResolvedDevice.h"

class IRdmCommandRunner {
 public:
  using Completion = std::function<void(const CommandCheckResult&)>;

  virtual ~IRdmCommandRunner() = default;

  // The completion is called once, with the final result of the deciding command.
  virtual CommandResult identify(const ResolvedDevice& device, uint8_t state,
                                 const std::optional<std::string>& requestId, Completion onComplete,
                                 std::optional<RdmTransport> transport) = 0;
  virtual CommandResult setDeviceLabel(const ResolvedDevice& device, const std::string& label,
                                       const std::optional<std::string>& requestId) = 0;
  virtual CommandResult setDmxStartAddress(const ResolvedDevice& device, uint16_t address) = 0;
  virtual CommandResult setDmxPersonality(const ResolvedDevice& device, uint8_t personality) = 0;
  // E1.20's reset kinds: 0x01 warm, 0xFF cold.
  virtual CommandResult resetDevice(const ResolvedDevice& device, uint8_t kind,
                                    const std::optional<std::string>& requestId) = 0;
  // `gatewayGiven`: the caller had a gateway too, which RDM cannot set.
  virtual CommandResult setIpAndSubnet(const ResolvedDevice& device, IPv4 address, IPv4 mask,
                                       std::optional<RdmTransport> transport, bool gatewayGiven,
                                       const std::optional<std::string>& requestId,
                                       Completion onComplete) = 0;
  virtual CommandResult setDhcp(const ResolvedDevice& device, std::optional<RdmTransport> transport,
                                const std::optional<std::string>& requestId,
                                Completion onComplete) = 0;
};
