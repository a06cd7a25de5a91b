#pragma once

// Where an RDM request for a device becomes a queued command: which transports may carry
// it and in which order, the destination the queue serialises on (the dispatch key), the
// request id, and a send function that tries the transports one after the other until one
// takes the packet. No state between calls: build on the caller's thread, send on whichever
// thread the coordinator starts the command from.

#include <chrono>
#include <functional>

#include "ICommandCoordinator.h"
#include "IRdmGateway.h"
#include "IRdmPacketBuilder.h"
#include "IRdmPacketSender.h"
#include "IRdmSender.h"

class RdmSender : public IRdmSender {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;
  using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

  RdmSender(IRdmPacketBuilder& builder, IRdmGateway& gateway, IRdmPacketSender& packets,
            ICommandCoordinator& coordinator, WallClock wallClock = defaultWallClock,
            SteadyClock steadyClock = defaultSteadyClock);

  RdmRequestBytes buildSetIdentify(const RdmUid& uid, bool on) override;
  RdmRequestBytes buildSetDeviceLabel(const RdmUid& uid,
                                      const std::array<char, 32>& label) override;
  RdmRequestBytes buildSetDmxStartAddress(const RdmUid& uid, uint16_t address) override;
  RdmRequestBytes buildSetDmxPersonality(const RdmUid& uid, uint8_t personality) override;
  RdmRequestBytes buildGetIdentify(const RdmUid& uid) override;
  RdmRequestBytes buildGetDeviceLabel(const RdmUid& uid) override;
  RdmRequestBytes buildGetDmxStartAddress(const RdmUid& uid) override;
  RdmRequestBytes buildGetDmxPersonality(const RdmUid& uid) override;
  RdmRequestBytes buildGetQueuedMessage(const RdmUid& uid, uint8_t statusType) override;
  RdmRequestBytes buildGetIpv4CurrentAddress(const RdmUid& uid, uint32_t interfaceId) override;
  RdmRequestBytes buildGetIpv4DhcpMode(const RdmUid& uid, uint32_t interfaceId) override;
  RdmRequestBytes buildResetDevice(const RdmUid& uid, uint8_t kind) override;
  RdmRequestBytes buildSetIpv4StaticAddress(const RdmUid& uid, IPv4 address, uint8_t prefixLength,
                                            uint32_t interfaceId) override;
  RdmRequestBytes buildSetIpv4DhcpMode(const RdmUid& uid, bool enable,
                                       uint32_t interfaceId) override;
  RdmRequestBytes buildApplyInterfaceConfiguration(const RdmUid& uid,
                                                   uint32_t interfaceId) override;

  RdmPacketSendResult sendRdmPacket(const std::string& deviceId, std::span<const uint8_t> packet,
                                    DevicePropertyType property, RdmTransport transport,
                                    uint32_t timeoutMs) override;

  Expected<Command, CommandError> buildCommand(
      const ResolvedDevice& device, DevicePropertyType property, std::vector<uint8_t> packet,
      uint32_t timeoutMs, const nlohmann::json& previousValue, const nlohmann::json& expectedValue,
      bool flag, OnSent onSent, OnComplete onComplete,
      std::unique_ptr<CommandCompletionPolicy> completion, std::optional<RdmTransport> preferred,
      const std::optional<std::string>& requestId, std::string failureMessage) override;
  CommandResult submitCommand(
      const ResolvedDevice& device, DevicePropertyType property, std::vector<uint8_t> packet,
      uint32_t timeoutMs, const nlohmann::json& previousValue, const nlohmann::json& expectedValue,
      bool flag, OnSent onSent, OnComplete onComplete,
      std::unique_ptr<CommandCompletionPolicy> completion, std::optional<RdmTransport> preferred,
      const std::optional<std::string>& requestId, std::string failureMessage) override;

  static std::chrono::system_clock::time_point defaultWallClock() {
    return std::chrono::system_clock::now();
  }
  static std::chrono::steady_clock::time_point defaultSteadyClock() {
    return std::chrono::steady_clock::now();
  }

 private:
  class SendFunction;

  RdmSendResult sendOver(RdmTransport transport, const RdmRequestPacket& request);
  std::optional<std::string> dispatchKey(const ResolvedDevice& device, const RdmUid& uid,
                                         const std::vector<RdmTransport>& transports);

  IRdmPacketBuilder& builder_;
  IRdmGateway& gateway_;
  IRdmPacketSender& packets_;
  ICommandCoordinator& coordinator_;
  WallClock wallClock_;
  SteadyClock steadyClock_;
};
