#pragma once

// Art-Net operations as commands: each is checked against the node's record, sent through the
// Art-Net sender and judged by the node's later ArtPollReplies or ArtIpProgReply. No state of
// its own besides the device callback; the commands belong to the coordinator.

#include "IArtNetCommandRunner.h"
#include "IdentifyStateUpdate.h"

class IArtNetSender;
class ICommandCoordinator;
class IDeviceRegistry;

class ArtNetCommandRunner : public IArtNetCommandRunner {
 public:
  // `identifyTables`: where a finished identify is written so the live view shows it at once;
  // an absent table is skipped.
  ArtNetCommandRunner(IArtNetSender& sender, ICommandCoordinator& coordinator,
                      IDeviceRegistry& registry, IdentifyStateTables identifyTables = {});

  void setCallback(DeviceCallback callback) override;
  CommandResult identify(const ResolvedDevice& device, uint8_t on,
                         const std::optional<std::string>& requestId,
                         Completion onComplete) override;
  CommandResult setLongName(const ResolvedDevice& device, const std::string& name,
                            const std::optional<std::string>& requestId) override;
  CommandResult setPortName(const ResolvedDevice& device, uint16_t portIndex,
                            const std::string& name) override;
  CommandResult setPortUniverse(const ResolvedDevice& device, uint16_t portIndex,
                                uint16_t universe) override;
  CommandResult setPortProtocol(const ResolvedDevice& device, uint16_t portIndex,
                                bool useSacn) override;
  CommandResult setPort(const ResolvedDevice& device, uint16_t portIndex,
                        const std::optional<std::string>& name, std::optional<uint16_t> universe,
                        std::optional<bool> useSacn) override;
  CommandResult setIpAndSubnet(const ResolvedDevice& device, IPv4 ip, IPv4 mask,
                               std::optional<IPv4> gateway,
                               const std::optional<std::string>& requestId,
                               Completion onComplete) override;
  CommandResult enableDhcp(const ResolvedDevice& device,
                           const std::optional<std::string>& requestId,
                           Completion onComplete) override;

 private:
  Completion ipCompletion(const std::string& deviceId, Completion onComplete) const;

  IArtNetSender& sender_;
  ICommandCoordinator& coordinator_;
  IDeviceRegistry& registry_;
  IdentifyStateTables identifyTables_;
  DeviceCallback callback_;
};
