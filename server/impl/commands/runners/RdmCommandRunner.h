#pragma once

// RDM operations as sequential commands under one request: every SET waits for its
// acknowledgement, and the next command (a further SET or the verifying GET) is submitted
// from the previous one's completion after an ACK. All frames and commands are built on the
// calling thread before the first submission: the builders take the controller mutex, which
// may not be taken inside the coordinator.

#include "IRdmCommandRunner.h"

class ICommandCoordinator;
class IRdmGateway;
class IRdmSender;

class RdmCommandRunner : public IRdmCommandRunner {
 public:
  static constexpr uint32_t kCommandTimeoutMs = 5000;

  RdmCommandRunner(IRdmGateway& gateway, IRdmSender& sender, ICommandCoordinator& coordinator);

  CommandResult identify(const ResolvedDevice& device, uint8_t state,
                         const std::optional<std::string>& requestId, Completion onComplete,
                         std::optional<RdmTransport> transport) override;
  CommandResult setDeviceLabel(const ResolvedDevice& device, const std::string& label,
                               const std::optional<std::string>& requestId) override;
  CommandResult setDmxStartAddress(const ResolvedDevice& device, uint16_t address) override;
  CommandResult setDmxPersonality(const ResolvedDevice& device, uint8_t personality) override;
  CommandResult resetDevice(const ResolvedDevice& device, uint8_t kind,
                            const std::optional<std::string>& requestId) override;
  CommandResult setIpAndSubnet(const ResolvedDevice& device, IPv4 address, IPv4 mask,
                               std::optional<RdmTransport> transport, bool gatewayGiven,
                               const std::optional<std::string>& requestId,
                               Completion onComplete) override;
  CommandResult setDhcp(const ResolvedDevice& device, std::optional<RdmTransport> transport,
                        const std::optional<std::string>& requestId,
                        Completion onComplete) override;

 private:
  class Builder;

  IRdmGateway& gateway_;
  IRdmSender& sender_;
  ICommandCoordinator& coordinator_;
};
