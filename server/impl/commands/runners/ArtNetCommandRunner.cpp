/*
 * Turns an Art-Net operation on a resolved device into a Command and submits it to the
 * coordinator. An operation first refuses what the device's record cannot support, then fills a
 * command from baseCommand with the old and wanted values, a send function that calls the sender,
 * and a completion that judges the node's answer. Identify, name and port changes are judged from
 * ArtPollReply contents, and IP and DHCP changes by ArtIpProgCompletion. The matcher must be final
 * before the completion is built from it, and the command must be complete before submit, which
 * takes it by move.
 */
#include "ArtNetCommandRunner.h"

#include <array>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "ArtNetCompletionPolicies.h"
#include "ArtNetRemoteDeviceInfo.h"
#include "CommandRequestId.h"
#include "IArtNetSender.h"
#include "ICommandCoordinator.h"
#include "IDeviceRegistry.h"
#include "OVLogging.h"
#include "StringFunctions.h"
#include "UnifiedDevice.h"

namespace {

using nlohmann::json;
using Kind = CommandCheckResult::Kind;

constexpr const char* kIdentifyKind = "api.device.identify";
constexpr const char* kPropertyChangeKind = "api.device.property_change";
// The default that baseCommand gives each command; the two IP operations replace it with
// kIpProgTimeoutMs.
constexpr int64_t kPollTimeoutMs = 10000;
constexpr int64_t kIpProgTimeoutMs = 5000;
// Identify uses this text twice, as the command's timeout message and as the failure text of its
// completion, so both endings read the same.
constexpr const char* kIdentifyFailure =
    "Failed to toggle identify state. It might not be supported.";
constexpr const char* kIpProgTimeout = "Device did not answer ArtIpProg";
constexpr uint8_t kIdentifyPolls = 10;
constexpr uint8_t kChangePolls = 3;
// Size of the stack array that setPort hands to listPorts.
constexpr size_t kMaxNodePorts = 16;
constexpr size_t kMaxShortNameLength = 17;

// Status1 bits 7-6.
constexpr uint8_t kIndicatorLocate = 1;
constexpr uint8_t kIndicatorNormal = 3;
// Shifting by 6 drops the six lower bits, so other status flags do not disturb the result: 0x52
// gives 1 (locate) and 0xD0 gives 3 (normal).
uint8_t indicatorOf(uint8_t status1) { return uint8_t(status1 >> 6); }

// Locate reads as on and normal as off; mute and unknown show neither, so they never match.
json identifyValueOf(uint8_t indicator) {
  if (indicator == kIndicatorLocate) return true;
  if (indicator == kIndicatorNormal) return false;
  // A JSON null differs from both true and false, which are the only values identify expects.
  return nullptr;
}

constexpr uint8_t kStatus2Dhcp = 0x02;

// The unified device's UUID wins over the id the device was resolved with. Identify later parses
// this string back into a UUID, and the IP callbacks receive it as the device id.
std::string deviceIdOf(const ResolvedDevice& device) {
  return device.unifiedDevice != nullptr ? device.unifiedDevice->getId().getUuidString()
                                         : device.deviceId;
}

// The bind index of the record that represents the node.
uint8_t nodeBindIndex(const ArtNetDeviceInfo& node) {
  // With no bind indexes on record the answer is 0, whatever lowestBindIndex holds. Node-wide
  // operations address this index; setPort replaces it with the index of the page that holds the
  // port.
  return node.bindIndexes.size() > 0 ? node.lowestBindIndex : 0;
}

// Fills in what the operations share: ids, kind, target address, poll timeout and exact matching.
// Callers still have to add the values, the send function and the completion, and they override
// the timeout, matcher or bind index where the defaults do not fit.
Command baseCommand(const ArtNetRemoteDeviceInfo& node, std::string deviceId, std::string requestId,
                    DevicePropertyType property) {
  Command command;
  command.requestId = std::move(requestId);
  command.deviceId = std::move(deviceId);
  command.kind = property == DevicePropertyType::identify ? kIdentifyKind : kPropertyChangeKind;
  command.property = property;
  command.timeoutMs = kPollTimeoutMs;
  command.targetIp = node.network.ip;
  command.bindIndex = nodeBindIndex(node);
  command.matcher = commandExactMatcher();
  return command;
}

// Runs one sender operation under the command's log context.
template <class Request, class Operation>
std::function<CommandSendResult()> sendFunction(std::string kind, Request request,
                                                Operation operation) {
  // The closure owns its kind and request, so it stays usable after the caller's locals are gone
  // and the command has been moved into the coordinator. The operation holds a reference to the
  // sender, which must therefore outlive the command.
  return [kind = std::move(kind), request = std::move(request), operation]() -> CommandSendResult {
    // The scope needs a name: an unnamed temporary would be destroyed at the end of this
    // statement, before the operation runs.
    OVLogging::ScopedLogContext scope(OVLogging::LogContext()
                                          .origin(kind)
                                          .requestId(request.requestId)
                                          .deviceId(request.deviceId));
    const ArtNetSendResult sent = operation(request);
    if (!sent.ok()) return Unexpected<CommandError>(sent.error());
    return {};
  };
}

std::string shortNameOf(const ArtPollReplyMembers& reply) {
  return artnet::readFixedName(
      std::span(reply.data)
          .subspan(ArtPollReplyMembers::SHORT_NAME, ArtPollReplyMembers::SHORT_NAME_SIZE));
}

// Bit 0 of the output status tells sACN from Art-Net. setPort reads both the stored record and the
// later reply through this function, so the previous and the shown protocol are judged alike.
bool sacnBit(uint8_t goodOutputA) { return (goodOutputA & 0x01) != 0; }

// Compares only the fields the request named; a name the node shortened is a partial match.
CommandMatchResult matchPort(const json& expected, const json& actual) {
  CommandMatchResult result;
  // Set before any early return, so that a mismatch also carries what the node showed.
  result.actualValue = actual;
  // Without an artNetPort object on both sides the result stays neither matched nor partial.
  if (!expected.is_object() || !actual.is_object() || !expected.contains("artNetPort") ||
      !actual.contains("artNetPort")) {
    return result;
  }
  const json& e = expected["artNetPort"];
  const json& a = actual["artNetPort"];
  bool truncated = false;
  if (e.contains("portName")) {
    const std::string wanted = e["portName"].is_string() ? e["portName"].get<std::string>() : "";
    const std::string shown =
        a.contains("portName") && a["portName"].is_string() ? a["portName"].get<std::string>() : "";
    if (shown != wanted) {
      // An empty name is a prefix of every string, so it is ruled out first; otherwise a node
      // showing no name would count as a partial match. Wanting "Stage Left Dimmers" (18
      // characters) and seeing "Stage Left Dimmer" (17) passes as shortened, while "Stage Right"
      // does not.
      if (shown.empty() || !wanted.starts_with(shown)) return result;
      // Only remembered here, because a wrong universe or protocol below must still reject the
      // whole result.
      truncated = true;
    }
  }
  if (e.contains("universe")) {
    // A missing or non-integer universe becomes -1, which no universe from setPort can equal,
    // since those are unsigned 16-bit values.
    const int64_t shown = a.contains("universe") && a["universe"].is_number_integer()
                              ? a["universe"].get<int64_t>()
                              : -1;
    if (!e["universe"].is_number_integer() || shown != e["universe"].get<int64_t>()) return result;
  }
  if (e.contains("protocol")) {
    const std::string shown =
        a.contains("protocol") && a["protocol"].is_string() ? a["protocol"].get<std::string>() : "";
    if (shown != e["protocol"]) return result;
  }
  if (!truncated) {
    result.matched = true;
  } else {
    result.partial = true;
    result.message = "Value was truncated by device";
  }
  return result;
}

}  // namespace

// Keeps references to the sender, coordinator and registry, so all three must outlive the runner.
// The closures built below capture the sender itself and copies of the other data they need, never
// the runner's this pointer.
ArtNetCommandRunner::ArtNetCommandRunner(IArtNetSender& sender, ICommandCoordinator& coordinator,
                                         IDeviceRegistry& registry,
                                         IdentifyStateTables identifyTables)
    : sender_(sender),
      coordinator_(coordinator),
      registry_(registry),
      identifyTables_(identifyTables) {}

// Affects only IP commands created afterwards: ipCompletion copies the callback into each command
// as it is built.
void ArtNetCommandRunner::setCallback(DeviceCallback callback) { callback_ = std::move(callback); }

CommandResult ArtNetCommandRunner::identify(const ResolvedDevice& device, uint8_t on,
                                            const std::optional<std::string>& requestId,
                                            Completion onComplete) {
  // Must come before the node is dereferenced on the next line.
  if (device.artNetNode == nullptr) return Unexpected<CommandError>(DeviceError::Unsupported);
  const ArtNetRemoteDeviceInfo& node = *device.artNetNode;
  const std::string deviceId = deviceIdOf(device);
  const bool wantOn = on != 0;
  const uint8_t current = indicatorOf(node.status1);
  // Used for the log line only; the node's answer is compared with the boolean wantOn.
  const uint8_t expected = wantOn ? kIndicatorLocate : kIndicatorNormal;
  OVPLOG_INFO << "ArtNet identify details for device " << deviceId
              << " currentState=" << int(current) << " expectedState=" << int(expected)
              << " bindIndex=" << int(nodeBindIndex(node))
              << " targetIp=" << StringFunctions::ipv4ToString(node.network.ip);

  Command command =
      baseCommand(node, deviceId, chooseRequestId(requestId), DevicePropertyType::identify);
  // Recorded as on/off, so that the feed reads "started" only for locate.
  command.previousValue = json(current == kIndicatorLocate);
  command.expectedValue = json(wantOn);
  command.timeoutMessage = kIdentifyFailure;
  // The device is found again by its UUID: it may have left the tables by the time the node
  // answers.
  const std::optional<Uuid> uuid = StringFunctions::parseUuid(deviceId);
  // The state tables are updated before the caller's completion runs, so the caller already finds
  // the new state there. On other outcomes, or when the id is not a valid UUID, the tables stay
  // untouched but the caller is still told.
  command.onComplete = [tables = identifyTables_, uuid, wantOn,
                        onComplete = std::move(onComplete)](const CommandCheckResult& r) {
    if ((r.kind == Kind::Success || r.kind == Kind::PartialSuccess) && uuid) {
      applyIdentifyStateToDevice(tables, *uuid, wantOn);
    }
    if (onComplete) onComplete(r);
  };
  command.send = sendFunction(
      command.kind,
      ArtNetIdentifyRequest{deviceId, node.network.ip, wantOn, nodeBindIndex(node),
                            command.requestId},
      [&sender = sender_](const ArtNetIdentifyRequest& r) { return sender.sendIdentify(r); });
  // Each reply is reduced to on, off or null from its Status1 byte and compared with wantOn. For
  // wantOn = true, a reply with Status1 0x52 gives true and matches; one with 0xD0 gives false and
  // does not.
  command.completion = std::make_unique<ArtPollCompletion>(
      json(wantOn), command.matcher,
      [](const ArtPollReplyMembers& reply) {
        return JsonValue(identifyValueOf(indicatorOf(reply.data[ArtPollReplyMembers::STATUS1])));
      },
      kIdentifyPolls, kIdentifyFailure, std::nullopt);

  // Logged before submit, because the request id is moved away together with the command.
  OVLOG(2)
      .deviceId(deviceId)
      .requestId(command.requestId)
      .event(kIdentifyKind)
      .status(0)
      .metadata("target", wantOn ? "on" : "off")
      .message("Sending Art-Net identify");
  return coordinator_.submit(std::move(command));
}

CommandResult ArtNetCommandRunner::setLongName(const ResolvedDevice& device,
                                               const std::string& name,
                                               const std::optional<std::string>& requestId) {
  const std::string deviceId = deviceIdOf(device);
  if (device.artNetNode == nullptr) {
    OVLOG(3).deviceId(deviceId).message("Device does not support Art-Net long name");
    return Unexpected<CommandError>(DeviceError::Unsupported);
  }
  const ArtNetRemoteDeviceInfo& node = *device.artNetNode;
  const std::string currentName = node.longNameText();
  Command command =
      baseCommand(node, deviceId, chooseRequestId(requestId), DevicePropertyType::artnetLongName);
  command.previousValue = json(currentName);
  command.expectedValue = json(name);
  // Replaces the exact matcher from baseCommand. This has to happen before the completion is
  // created below, as that is where the matcher is handed over.
  command.matcher = commandTruncationMatcher();
  OVLOG(2)
      .deviceId(deviceId)
      .requestId(command.requestId)
      .event(kPropertyChangeKind)
      .status(0)
      .metadata("longName", name)
      .message("Setting Art-Net long name");
  command.send = sendFunction(
      command.kind,
      ArtNetNameRequest{deviceId, node.network.ip, name, nodeBindIndex(node), command.requestId},
      [&sender = sender_](const ArtNetNameRequest& r) { return sender.sendSetLongName(r); });
  // The long name in the node's reply decides the outcome, not the fact that the request was sent.
  command.completion = std::make_unique<ArtPollCompletion>(
      json(name), command.matcher,
      [](const ArtPollReplyMembers& reply) { return JsonValue(json(reply.longName())); },
      kChangePolls, "Name did not change; Max length might have been exceeded", std::nullopt);
  return coordinator_.submit(std::move(command));
}

CommandResult ArtNetCommandRunner::setPortName(const ResolvedDevice& device, uint16_t portIndex,
                                               const std::string& name) {
  // An empty optional means the field is left alone: it is neither compared nor recorded in the
  // command's values. The universe and protocol variants work the same way.
  return setPort(device, portIndex, name, std::nullopt, std::nullopt);
}

CommandResult ArtNetCommandRunner::setPortUniverse(const ResolvedDevice& device, uint16_t portIndex,
                                                   uint16_t universe) {
  return setPort(device, portIndex, std::nullopt, universe, std::nullopt);
}

CommandResult ArtNetCommandRunner::setPortProtocol(const ResolvedDevice& device, uint16_t portIndex,
                                                   bool useSacn) {
  return setPort(device, portIndex, std::nullopt, std::nullopt, useSacn);
}

// Changes any combination of name, universe and protocol of one port in a single command. The
// zero-based index over the whole node is translated into a bind index and a port within that
// page; the reply is then read at that port and compared only on the requested fields.
CommandResult ArtNetCommandRunner::setPort(const ResolvedDevice& device, uint16_t portIndex,
                                           const std::optional<std::string>& name,
                                           std::optional<uint16_t> universe,
                                           std::optional<bool> useSacn) {
  const std::string deviceId = deviceIdOf(device);
  // Checked before Art-Net support, so an empty update gives InvalidParameter even for a device
  // without an Art-Net node.
  if (!name && !universe && !useSacn) {
    OVLOG(3)
        .deviceId(deviceId)
        .metadata("portIndex", portIndex)
        .message("No Art-Net port fields provided for update");
    return Unexpected<CommandError>(DeviceError::InvalidParameter);
  }
  if (device.artNetNode == nullptr) {
    OVLOG(3).deviceId(deviceId).message(
        "Device does not support setting Art-Net port configuration");
    return Unexpected<CommandError>(DeviceError::Unsupported);
  }
  const ArtNetRemoteDeviceInfo& node = *device.artNetNode;
  std::array<ArtNetPort, kMaxNodePorts> ports;
  const size_t portCount = node.listPorts(ports);
  // With 4 ports, indexes 0 to 3 pass and 4 is refused. The read of ports[portIndex] further down
  // relies on this check.
  if (portIndex >= portCount) {
    OVLOG(3)
        .deviceId(deviceId)
        .metadata("portIndex", portIndex)
        .metadata("portCount", uint32_t(portCount))
        .message("Port index out of range");
    return Unexpected<CommandError>(DeviceError::InvalidPort);
  }
  // Bind index and port are both needed: the first selects the page of the node, the second the
  // slot within that page's per-port arrays.
  const ArtNetDeviceInfo::PortLocation location = node.findPortByIndex(portIndex);
  if (!location.found) {
    OVLOG(3)
        .deviceId(deviceId)
        .metadata("portIndex", portIndex)
        .message("Could not resolve port location for index");
    return Unexpected<CommandError>(DeviceError::InvalidPort);
  }
  // Only a warning; the name is still sent in full. If the node cuts it, matchPort reports a
  // partial match instead of a failure.
  if (name && name->size() > kMaxShortNameLength) {
    OVLOG(3)
        .deviceId(deviceId)
        .metadata("portName", *name)
        .metadata("maxLength", uint32_t(kMaxShortNameLength))
        .message("Art-Net short name exceeds max length, device may truncate it");
  }
  int64_t currentUniverse = 0;
  // The current universe comes from the registry's device, not from the node record. It is looked
  // up only for a universe change, so name and protocol changes do not depend on a registry entry.
  if (universe) {
    const auto uiDevice = registry_.getDevice(deviceId);
    // Two levels are checked: whether the registry returned anything, and whether what it holds is
    // non-null. The findPort call dereferences both.
    if (!uiDevice || !*uiDevice) {
      OVLOG(3).deviceId(deviceId).message("Missing UI device state");
      return Unexpected<CommandError>(DeviceError::NotFound);
    }
    const auto port = (*uiDevice)->findPort(portIndex);
    if (!port) {
      OVLOG(3)
          .deviceId(deviceId)
          .metadata("portIndex", portIndex)
          .message("No port found at index");
      return Unexpected<CommandError>(DeviceError::NoPortAtIndex);
    }
    currentUniverse = port->getUniverse();
  }
  const std::string currentName = node.shortNameText();
  const char* currentProtocol = sacnBit(ports[portIndex].goodOutputA) ? "sACN" : "ArtNet";

  // Both objects receive just the requested fields. Setting only universe 5 on port 2 gives the
  // expected value {"artNetPort": {"index": 2, "universe": 5}}. The index is informational, since
  // matchPort does not compare it.
  json previous = {{"index", portIndex}};
  json expected = {{"index", portIndex}};
  if (name) {
    previous["portName"] = currentName;
    expected["portName"] = *name;
  }
  if (universe) {
    // A negative universe is recorded as 0, because converting -1 to uint64_t would give
    // 18446744073709551615.
    previous["universe"] = uint64_t(currentUniverse < 0 ? 0 : currentUniverse);
    expected["universe"] = uint64_t(*universe);
  }
  if (useSacn) {
    previous["protocol"] = currentProtocol;
    expected["protocol"] = *useSacn ? "sACN" : "ArtNet";
  }

  Command command =
      baseCommand(node, deviceId, chooseRequestId(std::nullopt), DevicePropertyType::artNetPort);
  command.previousValue = json{{"artNetPort", previous}};
  command.expectedValue = json{{"artNetPort", expected}};
  // The port's page replaces the node-wide bind index from baseCommand, in line with the request
  // and the completion below.
  command.bindIndex = location.bindIndex;
  command.matcher = matchPort;
  command.send = sendFunction(
      command.kind,
      ArtNetPortRequest{deviceId, node.network.ip, location.port, location.bindIndex, name,
                        universe, useSacn, command.requestId},
      [&sender = sender_](const ArtNetPortRequest& r) { return sender.sendSetPort(r); });
  // Copied into plain values so that the reply reader below does not depend on this call's
  // arguments or locals, which are gone when replies arrive.
  const uint8_t k = location.port;
  const bool withName = name.has_value(), withUniverse = universe.has_value(),
             withProtocol = useSacn.has_value();
  // The reader must produce each field named in the expected value: matchPort treats a missing
  // universe as -1 and a missing protocol as empty, and so would never match. The bind index is
  // passed as well, because slot k means a different port on another page.
  command.completion = std::make_unique<ArtPollCompletion>(
      command.expectedValue, command.matcher,
      [portIndex, k, withName, withUniverse, withProtocol](const ArtPollReplyMembers& reply) {
        json shown = {{"index", portIndex}};
        if (withName) shown["portName"] = shortNameOf(reply);
        if (withUniverse) {
          // Joins net, sub-net and the port's low four bits into one Port-Address. Net 1, sub-net
          // 2 and output 3 give 256 + 32 + 3 = 291. The mask keeps the upper bits of the output
          // byte from leaking into the sub-net.
          shown["universe"] = uint64_t(reply.data[ArtPollReplyMembers::NET_SWITCH] << 8 |
                                       reply.data[ArtPollReplyMembers::SUB_SWITCH] << 4 |
                                       (reply.data[ArtPollReplyMembers::SW_OUT + k] & 0x0F));
        }
        if (withProtocol) {
          shown["protocol"] =
              sacnBit(reply.data[ArtPollReplyMembers::GOOD_OUTPUT_A + k]) ? "sACN" : "ArtNet";
        }
        return JsonValue(json{{"artNetPort", shown}});
      },
      kChangePolls, "Art-Net port configuration did not change after multiple polls",
      location.bindIndex);
  return coordinator_.submit(std::move(command));
}

// Builds the ending shared by setIpAndSubnet and enableDhcp. After a success or partial success
// the device callback runs first, then the caller's completion; after any other result only the
// completion runs. Either may be empty and is then skipped.
IArtNetCommandRunner::Completion ArtNetCommandRunner::ipCompletion(const std::string& deviceId,
                                                                   Completion onComplete) const {
  return [callback = callback_, deviceId,
          onComplete = std::move(onComplete)](const CommandCheckResult& result) {
    if ((result.kind == Kind::Success || result.kind == Kind::PartialSuccess) && callback) {
      callback(deviceId);
    }
    if (onComplete) onComplete(result);
  };
}

CommandResult ArtNetCommandRunner::setIpAndSubnet(const ResolvedDevice& device, IPv4 ip, IPv4 mask,
                                                  std::optional<IPv4> gateway,
                                                  const std::optional<std::string>& requestId,
                                                  Completion onComplete) {
  const std::string deviceId = deviceIdOf(device);
  if (device.artNetNode == nullptr) {
    OVLOG(3).deviceId(deviceId).message("Device does not support setting network settings");
    return Unexpected<CommandError>(DeviceError::Unsupported);
  }
  const ArtNetRemoteDeviceInfo& node = *device.artNetNode;
  using StringFunctions::ipv4ToString;
  // These are the values on record before the change, kept in the same shape as the expected ones.
  json previous = {{"ip", ipv4ToString(node.network.ip)},
                   {"subnetMask", ipv4ToString(node.network.mask)}};
  json expected = {{"ip", ipv4ToString(ip)}, {"subnetMask", ipv4ToString(mask)}};
  // The gateway enters both values only when the caller gave one; otherwise the sender receives an
  // empty optional and no gateway is expected.
  if (gateway) {
    previous["gateway"] = ipv4ToString(node.network.gateway);
    expected["gateway"] = ipv4ToString(*gateway);
  }
  Command command =
      baseCommand(node, deviceId, chooseRequestId(requestId), DevicePropertyType::ipConfig);
  command.previousValue = previous;
  command.expectedValue = expected;
  // Replaces the 10-second polling limit with 5 seconds, as this command waits for an ArtIpProg
  // answer rather than for later poll replies.
  command.timeoutMs = kIpProgTimeoutMs;
  command.timeoutMessage = kIpProgTimeout;
  command.onComplete = ipCompletion(deviceId, std::move(onComplete));
  // The request goes to the address the node has now; the new address travels only as content.
  command.send = sendFunction(
      command.kind,
      ArtNetIpRequest{deviceId, node.network.ip, ip, mask, gateway, command.requestId},
      [&sender = sender_](const ArtNetIpRequest& r) { return sender.sendSetIpAndSubnet(r); });
  command.completion =
      std::make_unique<ArtIpProgCompletion>(DevicePropertyType::ipConfig, command.expectedValue);
  return coordinator_.submit(std::move(command));
}

CommandResult ArtNetCommandRunner::enableDhcp(const ResolvedDevice& device,
                                              const std::optional<std::string>& requestId,
                                              Completion onComplete) {
  const std::string deviceId = deviceIdOf(device);
  if (device.artNetNode == nullptr) {
    OVLOG(3).deviceId(deviceId).message("Device does not support enabling DHCP");
    return Unexpected<CommandError>(DeviceError::Unsupported);
  }
  const ArtNetRemoteDeviceInfo& node = *device.artNetNode;
  Command command =
      baseCommand(node, deviceId, chooseRequestId(requestId), DevicePropertyType::ipMode);
  // Taken from the stored Status2 byte: 0x0E has the bit set and gives true, 0x0C gives false. The
  // value is only recorded, so the command is sent even if DHCP is already on.
  command.previousValue = json{{"dhcp", (node.status2 & kStatus2Dhcp) != 0}};
  command.expectedValue = json{{"dhcp", true}};
  command.timeoutMs = kIpProgTimeoutMs;
  command.timeoutMessage = kIpProgTimeout;
  command.onComplete = ipCompletion(deviceId, std::move(onComplete));
  // The request carries no address settings, only the node's current address as its destination.
  command.send = sendFunction(
      command.kind, ArtNetDhcpRequest{deviceId, node.network.ip, command.requestId},
      [&sender = sender_](const ArtNetDhcpRequest& r) { return sender.sendEnableDhcp(r); });
  // Judged like a static IP change, but for the ipMode property and the single expected field dhcp
  // = true.
  command.completion =
      std::make_unique<ArtIpProgCompletion>(DevicePropertyType::ipMode, command.expectedValue);
  return coordinator_.submit(std::move(command));
}
