#pragma once

// How the command runners and the device controller reach RDM devices: the gateway's
// request builders, a single send over one named transport, and the RDM command built and
// queued with its transport fallback.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Command.h"
#include "CommandResult.h"
#include "DevicePropertyType.h"
#include "Expected.h"
#include "IRdmPacketBuilder.h"
#include "RdmFrame.h"
#include "ResolvedDevice.h"

struct RdmPacketSendResult {
  bool sent = false;
  std::optional<std::chrono::system_clock::time_point> plannedSendTime;  // wall clock
};

class IRdmSender {
 public:
  using OnSent = std::function<void(Command&)>;
  using OnComplete = std::function<void(const CommandCheckResult&)>;

  virtual ~IRdmSender() = default;

  // The gateway's builders, unchanged.
  virtual RdmRequestBytes buildSetIdentify(const RdmUid& uid, bool on) = 0;
  virtual RdmRequestBytes buildSetDeviceLabel(const RdmUid& uid,
                                              const std::array<char, 32>& label) = 0;
  virtual RdmRequestBytes buildSetDmxStartAddress(const RdmUid& uid, uint16_t address) = 0;
  virtual RdmRequestBytes buildSetDmxPersonality(const RdmUid& uid, uint8_t personality) = 0;
  virtual RdmRequestBytes buildGetIdentify(const RdmUid& uid) = 0;
  virtual RdmRequestBytes buildGetDeviceLabel(const RdmUid& uid) = 0;
  virtual RdmRequestBytes buildGetDmxStartAddress(const RdmUid& uid) = 0;
  virtual RdmRequestBytes buildGetDmxPersonality(const RdmUid& uid) = 0;
  virtual RdmRequestBytes buildGetQueuedMessage(const RdmUid& uid, uint8_t statusType) = 0;
  virtual RdmRequestBytes buildGetIpv4CurrentAddress(const RdmUid& uid, uint32_t interfaceId) = 0;
  virtual RdmRequestBytes buildGetIpv4DhcpMode(const RdmUid& uid, uint32_t interfaceId) = 0;
  virtual RdmRequestBytes buildResetDevice(const RdmUid& uid, uint8_t kind) = 0;
  virtual RdmRequestBytes buildSetIpv4StaticAddress(const RdmUid& uid, IPv4 address,
                                                    uint8_t prefixLength, uint32_t interfaceId) = 0;
  virtual RdmRequestBytes buildSetIpv4DhcpMode(const RdmUid& uid, bool enable,
                                               uint32_t interfaceId) = 0;
  virtual RdmRequestBytes buildApplyInterfaceConfiguration(const RdmUid& uid,
                                                           uint32_t interfaceId) = 0;

  // Once over exactly that transport, without queueing; the planned departure time carried
  // over to the wall clock.
  virtual RdmPacketSendResult sendRdmPacket(const std::string& deviceId,
                                            std::span<const uint8_t> packet,
                                            DevicePropertyType property, RdmTransport transport,
                                            uint32_t timeoutMs) = 0;

  // The queued command for the request: its transports (the preferred one alone, which must
  // be usable, or the device's own list), request id, dispatch key and a send function that
  // tries the transports in order. `packet` moves into the command; an empty `requestId`
  // counts as none.
  virtual Expected<Command, CommandError> buildCommand(
      const ResolvedDevice& device, DevicePropertyType property, std::vector<uint8_t> packet,
      uint32_t timeoutMs, const nlohmann::json& previousValue, const nlohmann::json& expectedValue,
      bool flag, OnSent onSent, OnComplete onComplete,
      std::unique_ptr<CommandCompletionPolicy> completion, std::optional<RdmTransport> preferred,
      const std::optional<std::string>& requestId, std::string failureMessage) = 0;
  // buildCommand, then the coordinator's answer to the submission; nothing is submitted when
  // building fails.
  virtual CommandResult submitCommand(
      const ResolvedDevice& device, DevicePropertyType property, std::vector<uint8_t> packet,
      uint32_t timeoutMs, const nlohmann::json& previousValue, const nlohmann::json& expectedValue,
      bool flag, OnSent onSent, OnComplete onComplete,
      std::unique_ptr<CommandCompletionPolicy> completion, std::optional<RdmTransport> preferred,
      const std::optional<std::string>& requestId, std::string failureMessage) = 0;
};
