#include "RdmSender.h"

#include <cstdio>
#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

#include "CommandRequestId.h"
#include "OVLogging.h"
#include "PropertyUpdateTracker.h"
#include "SignetDeviceInfo.h"
#include "StringFunctions.h"
#include "UnifiedDevice.h"

namespace {

constexpr const char* kIdentifyAction = "api.device.identify";
constexpr const char* kPropertyChangeAction = "api.device.property_change";

std::string hexText(uint32_t value, int digits) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%0*x", digits, unsigned(value));
  return buffer;
}

const signet::DeviceInfo* signetInfoOf(const ResolvedDevice& device) {
  if (device.unifiedDevice == nullptr) return nullptr;
  return dynamic_cast<const signet::DeviceInfo*>(
      device.unifiedDevice->getDeviceInfo(UnifiedDevice::Protocol::SIGNET));
}

bool usable(const ResolvedDevice& device, RdmTransport transport) {
  switch (transport) {
    case RdmTransport::ART_RDM:
      return device.hasArtRdmRoute;
    case RdmTransport::LLRP:
      return bool(device.lockLlrpInfo());
    case RdmTransport::SIGNET:
      return device.unifiedDevice != nullptr &&
             device.unifiedDevice->hasProtocol(UnifiedDevice::Protocol::SIGNET);
  }
  return true;  // a value the list does not know is taken as given
}

CommandError unexpectedFailure(const std::string& deviceId, const std::optional<std::string>& id,
                               const char* what) {
  OVLOG(4)
      .deviceId(deviceId)
      .requestId(id.value_or(std::string()))
      .error(what)
      .message("Failed to build RDM command");
  return DeviceError::ScheduleFailed;
}

}  // namespace

// Owns everything one command's sends need, so the command may be moved freely: the view of
// the request is pointed at the owned bytes before every attempt.
class RdmSender::SendFunction {
 public:
  SendFunction(RdmSender* sender, std::string kind, RdmRequestPacket request,
               std::vector<RdmTransport> transports, std::vector<uint8_t> bytes)
      : sender_(sender),
        kind_(std::move(kind)),
        request_(std::move(request)),
        transports_(std::move(transports)),
        bytes_(std::move(bytes)) {}

  CommandSendResult operator()() {
    OVLogging::LogContext context;
    context.event(kind_).requestId(request_.requestId).deviceId(request_.deviceId);
    OVLogging::ScopedLogContext scope(std::move(context));
    request_.packet = bytes_;
    request_.transports = transports_;
    const std::string_view property = PropertyUpdateTracker::propertyName(request_.property);
    OVPLOG_INFO << "RDM command send starting for device " << request_.deviceId
                << " property=" << property << " transports=" << transports_.size();
    for (size_t i = 0; i < transports_.size(); ++i) {
      const RdmTransport transport = transports_[i];
      request_.transportIndex = uint8_t(i);
      const bool sent = attempt(transport);
      OVPLOG_INFO << "RDM command send attempt for device " << request_.deviceId
                  << " property=" << property << " transportIndex=" << i
                  << " transport=" << rdmTransportName(transport) << " sent=" << (sent ? 1 : 0);
      if (!sent) continue;
      if (i > 0) {
        OVLOG(3)
            .deviceId(request_.deviceId)
            .requestId(request_.requestId)
            .metadata("fallbackIndex", int32_t(i))
            .metadata("transport", rdmTransportMetadata(transport))
            .message("RDM send: preferred transport failed, fell back to alternate");
      }
      return {};
    }
    OVPLOG_WARNING << "RDM command send failed for device " << request_.deviceId
                   << " property=" << property << " after trying all transports";
    return Unexpected<CommandError>(RdmError::SendFailed);
  }

 private:
  // Whether the transport's sender took the packet; a sender that throws took nothing.
  bool attempt(RdmTransport transport) {
    try {
      return sender_->sendOver(transport, request_).has_value();
    } catch (const std::exception& e) {
      logThrown(transport, e.what());
    } catch (...) {
      logThrown(transport, "unknown exception");
    }
    return false;
  }
  void logThrown(RdmTransport transport, const char* what) {
    OVLOG(4)
        .deviceId(request_.deviceId)
        .requestId(request_.requestId)
        .metadata("transport", rdmTransportMetadata(transport))
        .error(what)
        .message("Failed to send RDM packet");
  }

  RdmSender* sender_;
  std::string kind_;
  RdmRequestPacket request_;
  std::vector<RdmTransport> transports_;
  std::vector<uint8_t> bytes_;
};

RdmSender::RdmSender(IRdmPacketBuilder& builder, IRdmGateway& gateway, IRdmPacketSender& packets,
                     ICommandCoordinator& coordinator, WallClock wallClock, SteadyClock steadyClock)
    : builder_(builder),
      gateway_(gateway),
      packets_(packets),
      coordinator_(coordinator),
      wallClock_(std::move(wallClock)),
      steadyClock_(std::move(steadyClock)) {}

RdmRequestBytes RdmSender::buildSetIdentify(const RdmUid& uid, bool on) {
  return builder_.buildSetIdentify(uid, on);
}
RdmRequestBytes RdmSender::buildSetDeviceLabel(const RdmUid& uid,
                                               const std::array<char, 32>& label) {
  return builder_.buildSetDeviceLabel(uid, label);
}
RdmRequestBytes RdmSender::buildSetDmxStartAddress(const RdmUid& uid, uint16_t address) {
  return builder_.buildSetDmxStartAddress(uid, address);
}
RdmRequestBytes RdmSender::buildSetDmxPersonality(const RdmUid& uid, uint8_t personality) {
  return builder_.buildSetDmxPersonality(uid, personality);
}
RdmRequestBytes RdmSender::buildGetIdentify(const RdmUid& uid) {
  return builder_.buildGetIdentify(uid);
}
RdmRequestBytes RdmSender::buildGetDeviceLabel(const RdmUid& uid) {
  return builder_.buildGetDeviceLabel(uid);
}
RdmRequestBytes RdmSender::buildGetDmxStartAddress(const RdmUid& uid) {
  return builder_.buildGetDmxStartAddress(uid);
}
RdmRequestBytes RdmSender::buildGetDmxPersonality(const RdmUid& uid) {
  return builder_.buildGetDmxPersonality(uid);
}
RdmRequestBytes RdmSender::buildGetQueuedMessage(const RdmUid& uid, uint8_t statusType) {
  return builder_.buildGetQueuedMessage(uid, statusType);
}
RdmRequestBytes RdmSender::buildGetIpv4CurrentAddress(const RdmUid& uid, uint32_t interfaceId) {
  return builder_.buildGetIpv4CurrentAddress(uid, interfaceId);
}
RdmRequestBytes RdmSender::buildGetIpv4DhcpMode(const RdmUid& uid, uint32_t interfaceId) {
  return builder_.buildGetIpv4DhcpMode(uid, interfaceId);
}
RdmRequestBytes RdmSender::buildResetDevice(const RdmUid& uid, uint8_t kind) {
  return builder_.buildResetDevice(uid, kind);
}
RdmRequestBytes RdmSender::buildSetIpv4StaticAddress(const RdmUid& uid, IPv4 address,
                                                     uint8_t prefixLength, uint32_t interfaceId) {
  return builder_.buildSetIpv4StaticAddress(uid, address, prefixLength, interfaceId);
}
RdmRequestBytes RdmSender::buildSetIpv4DhcpMode(const RdmUid& uid, bool enable,
                                                uint32_t interfaceId) {
  return builder_.buildSetIpv4DhcpMode(uid, enable, interfaceId);
}
RdmRequestBytes RdmSender::buildApplyInterfaceConfiguration(const RdmUid& uid,
                                                            uint32_t interfaceId) {
  return builder_.buildApplyInterfaceConfiguration(uid, interfaceId);
}

RdmSendResult RdmSender::sendOver(RdmTransport transport, const RdmRequestPacket& request) {
  switch (transport) {
    case RdmTransport::ART_RDM:
      return packets_.sendArtRdmCommand(request);
    case RdmTransport::LLRP:
      return packets_.sendLlrpRdmCommand(request);
    case RdmTransport::SIGNET:
      return packets_.sendSignetRdmCommand(request);
  }
  return Unexpected<CommandError>(DeviceError::Unsupported);
}

RdmPacketSendResult RdmSender::sendRdmPacket(const std::string& deviceId,
                                             std::span<const uint8_t> packet,
                                             DevicePropertyType property, RdmTransport transport,
                                             uint32_t timeoutMs) {
  RdmRequestPacket request;
  request.deviceId = deviceId;
  request.packet = packet;
  request.timeoutMs = timeoutMs;
  request.property = property;
  RdmSendResult result = Unexpected<CommandError>(DeviceError::ScheduleFailed);
  try {
    result = sendOver(transport, request);
  } catch (const std::exception& e) {
    OVLOG(4)
        .deviceId(deviceId)
        .metadata("transport", rdmTransportMetadata(transport))
        .error(e.what())
        .message("Failed to send RDM packet");
  }
  if (!result) return {};
  if (!result.value()) return {true, std::nullopt};
  // Carried over to the wall clock by the current distance between the two clocks.
  const auto ahead = *result.value() - steadyClock_();
  return {true,
          wallClock_() + std::chrono::duration_cast<std::chrono::system_clock::duration>(ahead)};
}

std::optional<std::string> RdmSender::dispatchKey(const ResolvedDevice& device, const RdmUid& uid,
                                                  const std::vector<RdmTransport>& transports) {
  // The first transport that can name its destination decides, also when it names none.
  for (const RdmTransport transport : transports) {
    switch (transport) {
      case RdmTransport::ART_RDM: {
        const std::optional<ArtNetTodEntry> route = gateway_.artRdmRoute(uid);
        if (!route) break;
        if (route->gateway.isEmpty()) return std::nullopt;
        // The node table keeps one record per address, so the address names the record.
        return "rdm:art-rdm:port:" + StringFunctions::ipv4ToString(route->gateway) + ":" +
               std::to_string(route->net) + ":" + std::to_string(route->address) + ":" +
               hexText(route->gateway.value(), 8);
      }
      case RdmTransport::LLRP: {
        const std::optional<OV::LLRP::LlrpRemoteDeviceInfo> target = device.copyLlrpInfo();
        if (!target) break;
        if (target->ipv4.isEmpty()) return std::nullopt;
        return "rdm:llrp:ip:" + StringFunctions::ipv4ToString(target->ipv4);
      }
      case RdmTransport::SIGNET: {
        const signet::DeviceInfo* info = signetInfoOf(device);
        if (info == nullptr) break;
        std::string tuid;
        for (const uint8_t byte : info->node.tuid) tuid += hexText(byte, 2);
        return "rdm:signet:endpoint:" + tuid + ":" + std::to_string(info->node.endpoint);
      }
    }
  }
  return std::nullopt;
}

Expected<Command, CommandError> RdmSender::buildCommand(
    const ResolvedDevice& device, DevicePropertyType property, std::vector<uint8_t> packet,
    uint32_t timeoutMs, const nlohmann::json& previousValue, const nlohmann::json& expectedValue,
    bool flag, OnSent onSent, OnComplete onComplete,
    std::unique_ptr<CommandCompletionPolicy> completion, std::optional<RdmTransport> preferred,
    const std::optional<std::string>& requestId, std::string failureMessage) {
  const std::string deviceId =
      device.unifiedDevice != nullptr ? device.unifiedDevice->getId().getUuidString() : "";
  try {
    const std::optional<RdmDevice> rdm = device.copyRdmDevice();
    if (!rdm) return Unexpected<CommandError>(DeviceError::Unsupported);

    // An explicit preference never falls back.
    std::vector<RdmTransport> transports;
    if (preferred) {
      if (!usable(device, *preferred)) return Unexpected<CommandError>(DeviceError::Unsupported);
      transports = {*preferred};
    } else {
      transports = device.rdmTransports;
    }
    if (transports.empty()) return Unexpected<CommandError>(DeviceError::Unsupported);
    if (transports.size() > 1) {
      OVLOG(1)
          .deviceId(deviceId)
          .requestId(requestId.value_or(std::string()))
          .metadata("transportCount", uint32_t(transports.size()))
          .metadata("primary", rdmTransportMetadata(transports.front()))
          .message("RDM command: multiple transports available, using preferred");
    }

    Command command;
    command.requestId = chooseRequestId(requestId);
    command.deviceId = deviceId;
    command.kind =
        property == DevicePropertyType::identify ? kIdentifyAction : kPropertyChangeAction;
    command.property = property;
    command.previousValue = previousValue;
    command.expectedValue = expectedValue;
    command.timeoutMs = timeoutMs;
    command.timeoutMessage = std::move(failureMessage);
    command.targetUid = rdm->uid;
    command.completion = completion ? std::move(completion) : std::make_unique<NoopCompletion>();
    command.onSent = std::move(onSent);
    command.onComplete = std::move(onComplete);
    command.dispatchKey = dispatchKey(device, rdm->uid, transports);

    RdmRequestPacket request;
    request.deviceId = deviceId;
    request.timeoutMs = timeoutMs;
    request.flag = flag;
    request.property = property;
    request.requestId = command.requestId;
    command.send = SendFunction(this, command.kind, std::move(request), std::move(transports),
                                std::move(packet));
    return command;
  } catch (const std::exception& e) {
    return Unexpected(unexpectedFailure(deviceId, requestId, e.what()));
  } catch (...) {
    return Unexpected(unexpectedFailure(deviceId, requestId, "unknown exception"));
  }
}

CommandResult RdmSender::submitCommand(
    const ResolvedDevice& device, DevicePropertyType property, std::vector<uint8_t> packet,
    uint32_t timeoutMs, const nlohmann::json& previousValue, const nlohmann::json& expectedValue,
    bool flag, OnSent onSent, OnComplete onComplete,
    std::unique_ptr<CommandCompletionPolicy> completion, std::optional<RdmTransport> preferred,
    const std::optional<std::string>& requestId, std::string failureMessage) {
  Expected<Command, CommandError> command =
      buildCommand(device, property, std::move(packet), timeoutMs, previousValue, expectedValue,
                   flag, std::move(onSent), std::move(onComplete), std::move(completion), preferred,
                   requestId, std::move(failureMessage));
  if (!command) return Unexpected(command.error());
  return coordinator_.submit(std::move(command).value());
}
