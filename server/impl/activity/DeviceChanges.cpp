/*
 * Compares two snapshots of one device and reports the differences as PropertyChangeDetectedEvent.
 * logDeviceChanges looks at the address, the IP mode and the protocol states in that order and
 * sends at most one event for each. For protocols it compares sorted lists to see whether
 * something changed, and describeProtocolChanges then works out the wording from the two rows.
 */
#include "DeviceChanges.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "StringFunctions.h"
#include "UIDevice.h"

namespace {

// A protocol listed twice keeps its last state.
std::map<std::string, std::string> protocolStates(const UIDevice& row) {
  std::map<std::string, std::string> states;
  for (const auto& status : row.getProtocols()) {
    states[status.getProtocol()] = status.getConnectionState();
  }
  return states;
}

nlohmann::json protocolStateList(const UIDevice& row) {
  std::vector<std::string> items;
  for (const auto& status : row.getProtocols()) {
    items.push_back(status.getProtocol() + ":" + status.getConnectionState());
  }
  // Sorted so that the same protocols listed in another order don't count as a change.
  std::sort(items.begin(), items.end());
  return nlohmann::json(items);
}

}  // namespace

std::string protocolDisplayName(std::string_view protocol) {
  if (protocol == "ARTNET") return "Art-Net";
  if (protocol == "SACN") return "sACN";
  if (protocol == "TOLVEX") return "Tolvex";
  if (protocol == "SIGNET") return "SigNet";
  return std::string(protocol);
}

std::string formatProtocolChange(const ProtocolChange& change) {
  const std::string name = protocolDisplayName(change.protocol);
  // With no previous state the current one is simply named, so the two must not both be empty;
  // describeProtocolChanges ensures this by skipping equal states. ARTNET going from "connected"
  // to "idle" passes both tests and gives "Art-Net changed from connected to idle".
  if (change.previousState.empty() || change.currentState == "connected" ||
      change.currentState == "disconnected") {
    return fmt::format("{} {}", name, change.currentState);
  }
  if (change.currentState.empty()) return fmt::format("{} disconnected", name);
  return fmt::format("{} changed from {} to {}", name, change.previousState, change.currentState);
}

std::string describeProtocolChanges(const UIDevice& before, const UIDevice& after) {
  const auto oldStates = protocolStates(before);
  const auto newStates = protocolStates(after);
  // The union of both sides, so a protocol that vanished is reported as well as a new one. The set
  // also fixes the order of the texts.
  std::set<std::string> protocols;
  for (const auto& [protocol, state] : oldStates) protocols.insert(protocol);
  for (const auto& [protocol, state] : newStates) protocols.insert(protocol);

  std::vector<std::string> texts;
  for (const auto& protocol : protocols) {
    auto o = oldStates.find(protocol);
    auto n = newStates.find(protocol);
    ProtocolChange change{protocol, o == oldStates.end() ? std::string() : o->second,
                          n == newStates.end() ? std::string() : n->second};
    if (change.previousState != change.currentState) texts.push_back(formatProtocolChange(change));
  }
  // Reached when the lists differ but the maps agree, for example when one row lists the same
  // protocol and state twice.
  if (texts.empty()) return "Detected protocol connection change";
  if (texts.size() == 1) return texts.front();
  return "Protocols changed: " + StringFunctions::joinStrings(texts, ", ");
}

void logDeviceChanges(IDeviceActivityLogger& logger, const UIDevice& before, const UIDevice& after,
                      const std::string& id) {
  const std::string oldIp = before.getIpAddress();
  const std::string newIp = after.getIpAddress();
  // An empty address on either side is not treated as a change; the mode below follows the same
  // rule.
  if (!oldIp.empty() && !newIp.empty() && oldIp != newIp) {
    logger.onEvent(PropertyChangeDetectedEvent{
        id, DevicePropertyType::ipConfig, nlohmann::json(oldIp), nlohmann::json(newIp),
        fmt::format("Detected IP change from {} to {}", oldIp, newIp)});
  }
  const std::string oldMode = before.getIpConfig();
  const std::string newMode = after.getIpConfig();
  if (!oldMode.empty() && !newMode.empty() && oldMode != newMode) {
    logger.onEvent(PropertyChangeDetectedEvent{
        id, DevicePropertyType::ipMode, nlohmann::json(oldMode), nlohmann::json(newMode),
        fmt::format("Detected IP mode change from {} to {}", oldMode, newMode)});
  }
  nlohmann::json a = protocolStateList(before);
  nlohmann::json b = protocolStateList(after);
  // If either row has no protocols, no event is sent, even when the other has some.
  if (a.empty() || b.empty() || a == b) return;
  logger.onEvent(PropertyChangeDetectedEvent{id, DevicePropertyType::portProtocol, std::move(a),
                                             std::move(b), describeProtocolChanges(before, after)});
}
