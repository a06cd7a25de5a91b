#include "RdmChainResolver.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "OVLogging.h"
#include "RdmUidText.h"
#include "StringFunctions.h"

namespace model = org::openapitools::server::model;

namespace {

bool contains(const std::vector<std::string>& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

std::shared_ptr<UIDevice> presentRow(const IDeviceRegistry& registry, const std::string& id) {
  std::optional<std::shared_ptr<UIDevice>> row = registry.getDevice(id);
  return row ? *row : nullptr;
}

// The port an RDM fixture uses to pass the line on to the next fixture.
model::Port chainLinkPort(int32_t universe, const std::string& nextId) {
  model::Port port;
  port.setIndex(0);
  port.setTotal(1);
  port.setIsOutput(true);
  port.setProtocol("RDM");
  port.setUniverse(universe);
  port.setPortName("");
  port.setTarget(nextId);
  return port;
}

// The integer part of a port index from a request body; nothing when it has none in range
// (a double outside the 32-bit range has no defined conversion).
std::optional<uint16_t> requestPortIndex(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  const double whole = std::trunc(value);
  if (whole < static_cast<double>(std::numeric_limits<int32_t>::min()) ||
      whole > static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return std::nullopt;
  }
  return static_cast<uint16_t>(static_cast<uint32_t>(static_cast<int32_t>(whole)) & 0xFFFFu);
}

}  // namespace

RdmChainResolver::RdmChainResolver(IDeviceRegistry& registry, IDeviceActivityLogger& activityLogger)
    : registry_(registry), activityLogger_(activityLogger) {}

std::string RdmChainResolver::chainKey(IPv4 nodeIp, uint16_t portIndex) {
  return StringFunctions::ipv4ToString(nodeIp) + ":" + std::to_string(portIndex);
}

std::optional<std::string> RdmChainResolver::findDeviceIdByRdmUid(const RdmUid& uid) const {
  return registry_.findDevice(StringFunctions::rdmUidToString(uid));
}

std::optional<std::string> RdmChainResolver::buildChain(const std::vector<RdmUid>& uids,
                                                        IPv4 nodeIp, uint16_t portIndex,
                                                        int32_t universe) {
  if (uids.empty()) return std::nullopt;
  const std::string key = chainKey(nodeIp, portIndex);

  Chain found;
  std::vector<std::string> foundIds;
  for (const RdmUid& uid : uids) {
    std::string text = StringFunctions::rdmUidToString(uid);
    std::optional<std::string> id = findDeviceIdByRdmUid(uid);
    if (!id) {
      OVLOG(3).metadata("rdmUid", text).message("RDM device not found in current session");
      continue;
    }
    if (std::shared_ptr<UIDevice> row = presentRow(registry_, *id)) {
      row->setDmxUniverse(universe);
      found.push_back(std::move(text));
      foundIds.push_back(std::move(*id));
    }
  }

  if (found.empty()) {
    storedChains_[key].clear();
    return std::nullopt;
  }
  migrateStoredChainForMovedBus(key, found);
  if (found.size() == 1) {
    storedChains_[key] = found;
    return foundIds.front();
  }

  auto stored = storedChains_.find(key);
  Chain ordered = reconcileChain(found, stored != storedChains_.end() ? stored->second : found);
  storedChains_[key] = ordered;

  // Every text of the reconciled chain is one of `found`, whose ids were looked up above: the
  // registry's rows do not change during the call, and each look-up is a scan of them.
  std::vector<std::string> orderedIds;
  orderedIds.reserve(ordered.size());
  for (const std::string& text : ordered) {
    auto at = std::find(found.begin(), found.end(), text);
    if (at != found.end()) orderedIds.push_back(foundIds[size_t(at - found.begin())]);
  }
  if (orderedIds.empty()) return std::nullopt;

  for (size_t i = 0; i + 1 < orderedIds.size(); ++i) {
    if (std::shared_ptr<UIDevice> row = presentRow(registry_, orderedIds[i])) {
      row->setPorts({chainLinkPort(universe, orderedIds[i + 1])});
    }
  }
  if (std::shared_ptr<UIDevice> last = presentRow(registry_, orderedIds.back())) {
    last->setPorts({});
  }
  return orderedIds.front();
}

RdmChainResolver::Chain RdmChainResolver::reconcileChain(const Chain& found,
                                                         const Chain& stored) const {
  Chain result;
  result.reserve(found.size());
  for (const std::string& text : stored) {
    if (!parseRdmUidText(text)) {
      OVLOG(3).metadata("rdmUid", text).message("Invalid stored RDM UID string");
      continue;
    }
    // A text of `found` names a present row by construction.
    if (contains(found, text)) {
      // A UID listed twice would make a fixture's port point at itself.
      if (!contains(result, text)) result.push_back(text);
      continue;
    }
    OVLOG(4)
        .metadata("rdmUid", text)
        .message("RDM UID from stored chain no longer part of this port's chain");
  }
  for (const std::string& text : found) {
    if (!contains(result, text)) result.push_back(text);
  }
  return result;
}

bool RdmChainResolver::migrateStoredChainForMovedBus(const std::string& key, const Chain& found) {
  if (storedChains_.contains(key)) return false;
  std::optional<std::string> oldKey = findChainWithSameDevices(key, found);
  if (!oldKey) return false;
  auto old = storedChains_.find(*oldKey);
  Chain moved = std::move(old->second);
  storedChains_.erase(old);
  storedChains_[key] = std::move(moved);
  OVLOG(2).metadata("from", *oldKey).metadata("to", key).message("Migrated stored RDM chain");
  return true;
}

std::optional<std::string> RdmChainResolver::findChainWithSameDevices(const std::string& key,
                                                                      const Chain& found) const {
  Chain wanted = found;
  std::sort(wanted.begin(), wanted.end());
  for (const auto& [candidate, chain] : storedChains_) {
    if (candidate == key || chain.size() != wanted.size()) continue;
    Chain sorted = chain;
    std::sort(sorted.begin(), sorted.end());
    if (sorted == wanted) return candidate;
  }
  return std::nullopt;
}

bool RdmChainResolver::reorderDevices(const std::vector<model::RdmDeviceChain>& requests,
                                      const std::string& requestId) {
  bool changed = false;
  for (const model::RdmDeviceChain& request : requests) {
    const std::string nodeId = request.getArtnetDeviceId();
    std::shared_ptr<UIDevice> node = presentRow(registry_, nodeId);
    if (!node) {
      OVLOG(3).deviceId(nodeId).message("Cannot reorder devices: ArtNet device not found");
      continue;
    }
    // A node that went away keeps its row with an empty address.
    std::optional<IPv4> nodeIp = StringFunctions::tryParseIpv4(node->getIpAddress());
    if (!nodeIp) {
      OVLOG(3)
          .deviceId(nodeId)
          .metadata("ipAddress", node->getIpAddress())
          .message("Cannot reorder devices: ArtNet device has no IPv4 address");
      continue;
    }
    std::optional<uint16_t> portIndex = requestPortIndex(request.getPortIndex());
    if (!portIndex) {
      OVLOG(3)
          .deviceId(nodeId)
          .metadata("portIndex", std::to_string(request.getPortIndex()))
          .message("Cannot reorder devices: port index out of range");
      continue;
    }
    const std::string key = chainKey(*nodeIp, *portIndex);

    Chain uids;
    for (const std::string& id : request.getRdmDeviceIds()) {
      if (std::shared_ptr<UIDevice> row = presentRow(registry_, id)) {
        uids.push_back(row->getRdmUid());
      }
    }
    auto stored = storedChains_.find(key);
    if (stored != storedChains_.end() && stored->second == uids) continue;

    storedChains_[key] = uids;
    OVLOG(2)
        .deviceId(nodeId)
        .requestId(requestId)
        .event("api.device.chain_reorder")
        .status(1)
        .metadata("universeKey", key)
        .message("Device order updated");
    activityLogger_.onEvent(RdmChainReorderedEvent{nodeId, std::move(uids), requestId});
    changed = true;
  }
  if (changed) {
    OVLOG(2).requestId(requestId).message("Device reordering completed");
  } else {
    OVLOG(1).requestId(requestId).message("No changes detected in device order");
  }
  return changed;
}

void RdmChainResolver::restoreFromState(const ChainMap& chains) {
  storedChains_ = chains;
  OVLOG(1).message("Restored RDM chain state");
}
