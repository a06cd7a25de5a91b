#include "RdmChainResolver.h"

#include <algorithm>
#include <cmath>

#include "OVLogging.h"
#include "StringFunctions.h"

using org::openapitools::server::model::Port;
using org::openapitools::server::model::RdmDeviceChain;

RdmChainResolver::RdmChainResolver(IDeviceRegistry& registry, IDeviceActivityLogger& activityLogger)
    : registry_(registry), activityLogger_(activityLogger) {}

std::string RdmChainResolver::chainKey(uint32_t nodeIp, uint16_t port) {
  return StringFunctions::ipv4ToString(IPv4(nodeIp)) + ":" + std::to_string(port);
}

bool RdmChainResolver::tryParseRdmUid(const std::string& text, RdmUid& out) {
  try {
    return StringFunctions::strToRdmUid(text, out);
  } catch (const std::exception&) {
    return false;  // stored texts come from the store and the API
  }
}

std::optional<std::string> RdmChainResolver::findDeviceIdByRdmUid(const RdmUid& uid) const {
  return registry_.findDevice(StringFunctions::rdmUidToString(uid));
}

std::optional<std::string> RdmChainResolver::buildChain(const std::vector<RdmUid>& uids,
                                                        uint32_t nodeIp, uint16_t port,
                                                        int32_t universe) {
  if (uids.empty()) return std::nullopt;
  const std::string key = chainKey(nodeIp, port);
  Chain found;
  std::vector<std::string> foundIds;
  for (const RdmUid& uid : uids) {
    const std::string text = StringFunctions::rdmUidToString(uid);
    const std::optional<std::string> id = findDeviceIdByRdmUid(uid);
    if (!id) {
      OVLOG(3).metadata("rdmUid", text).message("RDM device not found in current session");
      continue;
    }
    if (const auto row = registry_.getDevice(*id); row && *row) {
      (*row)->setDmxUniverse(universe);
      found.push_back(text);
      foundIds.push_back(*id);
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

  const auto stored = storedChains_.find(key);
  Chain ordered = stored != storedChains_.end() ? reconcileChain(found, stored->second) : found;
  storedChains_[key] = ordered;
  std::vector<std::string> orderedIds;
  for (const std::string& text : ordered) {
    RdmUid uid;
    if (!tryParseRdmUid(text, uid)) continue;
    if (const std::optional<std::string> id = findDeviceIdByRdmUid(uid)) orderedIds.push_back(*id);
  }
  if (orderedIds.empty()) return std::nullopt;
  for (size_t i = 0; i < orderedIds.size(); ++i) {
    const auto row = registry_.getDevice(orderedIds[i]);
    if (!row || !*row) continue;
    std::vector<Port> ports;
    if (i + 1 < orderedIds.size()) {
      Port link;
      link.setIndex(0);
      link.setTotal(1);
      link.setIsOutput(true);
      link.setProtocol("RDM");
      link.setUniverse(universe);
      link.setPortName("");
      link.setTarget(orderedIds[i + 1]);
      ports.push_back(std::move(link));
    }
    (*row)->setPorts(std::move(ports));
  }
  return orderedIds.front();
}

RdmChainResolver::Chain RdmChainResolver::reconcileChain(const Chain& found,
                                                         const Chain& stored) const {
  Chain result;
  for (const std::string& text : stored) {
    RdmUid uid;
    if (!tryParseRdmUid(text, uid)) {
      OVLOG(3).metadata("rdmUid", text).message("Invalid stored RDM UID string");
      continue;
    }
    const std::optional<std::string> id = findDeviceIdByRdmUid(uid);
    if (id && registry_.hasDevice(*id) &&
        std::find(found.begin(), found.end(), text) != found.end()) {
      result.push_back(text);
      continue;
    }
    OVLOG(4)
        .metadata("rdmUid", text)
        .message("RDM UID from stored chain no longer part of this port's chain");
  }
  for (const std::string& text : found) {
    if (std::find(result.begin(), result.end(), text) == result.end()) result.push_back(text);
  }
  return result;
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

bool RdmChainResolver::migrateStoredChainForMovedBus(const std::string& key, const Chain& found) {
  if (storedChains_.count(key) != 0) return false;
  const std::optional<std::string> oldKey = findChainWithSameDevices(key, found);
  if (!oldKey) return false;
  auto node = storedChains_.extract(*oldKey);
  node.key() = key;
  storedChains_.insert(std::move(node));
  OVLOG(2).metadata("from", *oldKey).metadata("to", key).message("Migrated stored RDM chain");
  return true;
}

bool RdmChainResolver::reorderDevices(const std::vector<RdmDeviceChain>& chains,
                                      const std::string& requestId) {
  bool changed = false;
  for (const RdmDeviceChain& request : chains) {
    const auto node = registry_.getDevice(request.getArtnetDeviceId());
    if (!node || !*node) {
      OVLOG(3)
          .deviceId(request.getArtnetDeviceId())
          .message("Cannot reorder devices: ArtNet device not found");
      continue;
    }
    const IPv4 ip = StringFunctions::parseIpv4((*node)->getIpAddress());
    // A number outside the 32-bit range has no integer part to take.
    const double index = std::trunc(request.getPortIndex());
    if (!(index >= -2147483648.0 && index <= 2147483647.0)) {
      OVLOG(3)
          .deviceId(request.getArtnetDeviceId())
          .requestId(requestId)
          .message("Cannot reorder devices: invalid port index");
      continue;
    }
    const auto port = uint16_t(uint32_t(int32_t(index)) & 0xffff);
    const std::string key = chainKey(ip.value(), port);
    Chain uids;
    for (const std::string& id : request.getRdmDeviceIds()) {
      if (const auto row = registry_.getDevice(id); row && *row)
        uids.push_back((*row)->getRdmUid());
    }
    const auto stored = storedChains_.find(key);
    if (stored != storedChains_.end() && stored->second == uids) continue;
    storedChains_[key] = uids;
    OVLOG(2)
        .event("api.device.chain_reorder")
        .status(1)
        .deviceId(request.getArtnetDeviceId())
        .requestId(requestId)
        .metadata("universeKey", key)
        .message("Device order updated");
    activityLogger_.onEvent(RdmChainReorderedEvent{request.getArtnetDeviceId(), uids, requestId});
    changed = true;
  }
  if (changed) {
    OVLOG(2).requestId(requestId).message("Device reordering completed");
  } else {
    OVLOG(1).requestId(requestId).message("No changes detected in device order");
  }
  return changed;
}

void RdmChainResolver::restoreFromState(const UniverseMap& chains) {
  storedChains_ = chains;
  OVLOG(1).message("Restored RDM chain state");
}
