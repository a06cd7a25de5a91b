#pragma once

// The device operations Art-Net itself can carry out on a node: locate, names, one port's
// name, universe and protocol, and its IP configuration. Each returns the request id its
// command runs under, or why it was refused; the outcome arrives through the coordinator.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "CommandCheckResult.h"
#include "CommandResult.h"
#include "IPv4.h"
#include "ResolvedDevice.h"

class IArtNetCommandRunner {
 public:
  using DeviceCallback = std::function<void(const std::string& deviceId)>;
  using Completion = std::function<void(const CommandCheckResult&)>;

  virtual ~IArtNetCommandRunner() = default;

  // Told the device id after a node accepted a new IP configuration.
  virtual void setCallback(DeviceCallback callback) = 0;
  // Non-zero `on` means locate.
  virtual CommandResult identify(const ResolvedDevice& device, uint8_t on,
                                 const std::optional<std::string>& requestId,
                                 Completion onComplete) = 0;
  virtual CommandResult setLongName(const ResolvedDevice& device, const std::string& name,
                                    const std::optional<std::string>& requestId) = 0;
  virtual CommandResult setPortName(const ResolvedDevice& device, uint16_t portIndex,
                                    const std::string& name) = 0;
  // `universe`: the 15-bit Port-Address.
  virtual CommandResult setPortUniverse(const ResolvedDevice& device, uint16_t portIndex,
                                        uint16_t universe) = 0;
  virtual CommandResult setPortProtocol(const ResolvedDevice& device, uint16_t portIndex,
                                        bool useSacn) = 0;
  virtual CommandResult setPort(const ResolvedDevice& device, uint16_t portIndex,
                                const std::optional<std::string>& name,
                                std::optional<uint16_t> universe, std::optional<bool> useSacn) = 0;
  virtual CommandResult setIpAndSubnet(const ResolvedDevice& device, IPv4 ip, IPv4 mask,
                                       std::optional<IPv4> gateway,
                                       const std::optional<std::string>& requestId,
                                       Completion onComplete) = 0;
  virtual CommandResult enableDhcp(const ResolvedDevice& device,
                                   const std::optional<std::string>& requestId,
                                   Completion onComplete) = 0;
};
