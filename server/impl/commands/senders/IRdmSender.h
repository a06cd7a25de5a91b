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

// Slots 1 to 15 are the gateway's builders, re-exported unchanged.
class IRdmSender : public IRdmPacketBuilder {
 public:
  using OnSent = std::function<void(Command&)>;
  using OnComplete = std::function<void(const CommandCheckResult&)>;

  ~IRdmSender() override = default;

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
