#include "ArtNetTodManager.h"

#include <algorithm>

#include "OVLogging.h"
#include "OVSystemTimeInterface.h"
#include "StringFunctions.h"

namespace {
constexpr size_t PORT = 13;
constexpr size_t BIND_INDEX = 20;
constexpr size_t NET = 21;
constexpr size_t COMMAND_RESPONSE = 22;
constexpr size_t ADDRESS = 23;
constexpr size_t UID_TOTAL = 24;
constexpr size_t BLOCK_COUNT = 26;
constexpr size_t UID_COUNT = 27;
constexpr size_t UIDS = 28;
constexpr uint8_t TOD_NAK = 0xFF;

std::string text(IPv4 ip) { return StringFunctions::ipv4ToString(ip); }

RdmUid readUid(const uint8_t* at) {
  return RdmUid(uint16_t(at[0] << 8 | at[1]),
                uint32_t(at[2]) << 24 | uint32_t(at[3]) << 16 | uint32_t(at[4]) << 8 | at[5]);
}
}  // namespace

int64_t ArtNetTodManager::now() const { return clock_ != nullptr ? clock_->nowMicros() : 0; }

void ArtNetTodManager::setLogClock(const MonotonicNanos& clock) {
  refusals_.setClock(clock);
  tableFull_.setClock(clock);
  routeNotes_.setClock(clock);
}

void ArtNetTodManager::receivedTodData(IPv4 gateway, OVNetworkLinkInterface* link,
                                       std::span<const uint8_t> packet) {
  if (packet.size() < UIDS) return;
  const int64_t stamp = now();
  // Only a node that answered ArtPoll has a table of devices we keep: anyone can send
  // ArtTodData from any address.
  auto node = nodes_.find(gateway);
  if (node == nodes_.end() || node->second.sourceOnly) {
    if (const auto heldBack = refusals_.admit()) {
      OVPLOG_WARNING << "Ignoring ArtTodData from " << text(gateway)
                     << ": not a node that answered ArtPoll" << suppressedNote(*heldBack);
    }
    return;
  }
  node->second.lastTodData = stamp;

  const ArtNetTodKey key{gateway, packet[BIND_INDEX], packet[PORT]};
  const uint8_t response = packet[COMMAND_RESPONSE];
  if (response == TOD_NAK) {
    assemblies_.erase(key);
    if (const auto heldBack = refusals_.admit()) {
      OVPLOG_WARNING << "ArtTodData TodNak from " << text(gateway)
                     << " bindIndex=" << int(key.bindIndex) << " port=" << int(key.port)
                     << suppressedNote(*heldBack);
    }
    return;
  }
  if (response != 0) {
    assemblies_.erase(key);
    if (const auto heldBack = refusals_.admit()) {
      OVPLOG_WARNING << "Unsupported ArtTodData response " << int(response) << " from "
                     << text(gateway) << suppressedNote(*heldBack);
    }
    return;
  }
  const uint8_t net = packet[NET];
  const uint8_t address = packet[ADDRESS];
  const uint16_t uidTotal = artnet::readBigEndian16(&packet[UID_TOTAL]);
  const uint8_t block = packet[BLOCK_COUNT];
  const uint8_t uidCount = packet[UID_COUNT];
  // Only the UIDs the datagram really holds are read.
  const size_t present = std::min<size_t>(uidCount, (packet.size() - UIDS) / 6);

  Assembly* assembly = nullptr;
  if (block == 0) {
    if (!assemblies_.contains(key) && assemblies_.size() >= kOpenAssemblyCapacity) {
      if (const auto heldBack = refusals_.admit()) {
        OVPLOG_WARNING << "Ignoring ArtTodData from " << text(gateway) << ": "
                       << kOpenAssemblyCapacity << " tables of devices are being assembled"
                       << suppressedNote(*heldBack);
      }
      return;
    }
    Assembly fresh;
    fresh.net = net;
    fresh.address = address;
    fresh.link = link;
    fresh.startedAt = stamp;
    fresh.uidTotal = uidTotal;
    fresh.lastBlockAt = stamp;
    assembly = &(assemblies_[key] = std::move(fresh));
  } else {
    auto it = assemblies_.find(key);
    if (it == assemblies_.end()) {
      if (const auto heldBack = refusals_.admit()) {
        OVPLOG_WARNING << "Ignoring ArtTodData block without block zero from " << text(gateway)
                       << " block=" << int(block) << suppressedNote(*heldBack);
      }
      return;
    }
    Assembly& open = it->second;
    if (block != open.nextBlock || uidTotal != open.uidTotal || net != open.net ||
        address != open.address) {
      if (const auto heldBack = refusals_.admit()) {
        OVPLOG_WARNING << "Discarding inconsistent ArtTodData sequence from " << text(gateway)
                       << " block=" << int(block) << suppressedNote(*heldBack);
      }
      assemblies_.erase(it);
      return;
    }
    open.link = link;
    open.lastBlockAt = stamp;
    assembly = &open;
  }

  if (uint32_t(assembly->received) + uidCount > assembly->uidTotal) {
    if (const auto heldBack = refusals_.admit()) {
      OVPLOG_WARNING << "Discarding oversized ArtTodData sequence from " << text(gateway)
                     << suppressedNote(*heldBack);
    }
    assemblies_.erase(key);
    return;
  }
  // A table may announce up to 65535 UIDs; no more are kept than the routes can hold.
  for (size_t i = 0; i < present && assembly->uids.size() < kRouteCapacity; ++i) {
    const RdmUid uid = readUid(&packet[UIDS + 6 * i]);
    if (!uid.isZero()) assembly->uids.insert(uid);
  }
  assembly->received = uint16_t(assembly->received + uidCount);
  assembly->nextBlock = uint8_t(assembly->nextBlock + 1);
  assembly->lastBlockAt = stamp;

  if (assembly->received != assembly->uidTotal) return;
  Snapshot snapshot{
      key, assembly->net, assembly->address, assembly->link, stamp, std::move(assembly->uids)};
  assemblies_.erase(key);
  commitSnapshot(snapshot);
}

RdmUid ArtNetTodManager::gatewayResponder(IPv4 gateway, uint8_t bindIndex) const {
  auto node = nodes_.find(gateway);
  return node != nodes_.end() ? node->second.defaultResponderUidOf(bindIndex) : RdmUid{};
}

// A confirmed route outlives the tables that listed it (its device shows as offline), so a
// full table makes room by dropping the one no table has listed for longest; a route some
// table still lists, or that this commit lists, is never pushed out.
bool ArtNetTodManager::evictUnlistedRoute(const std::set<RdmUid>& keep) {
  const auto oldest = util::longestUnheard(routes_, [&](const auto& entry) {
    return entry.second.advertisers.empty() && !keep.contains(entry.first);
  });
  if (oldest == routes_.end()) return false;
  if (const auto heldBack = routeNotes_.admit()) {
    OVPLOG_INFO << "Art-RDM route table full: route for "
                << StringFunctions::rdmUidToString(oldest->first)
                << ", listed by no table, removed to make room" << suppressedNote(*heldBack);
  }
  routes_.erase(oldest);
  return true;
}

void ArtNetTodManager::commitSnapshot(const Snapshot& snapshot) {
  std::set<RdmUid> advertised = snapshot.uids;
  const RdmUid responder = gatewayResponder(snapshot.key.gateway, snapshot.key.bindIndex);
  if (!responder.isZero()) advertised.insert(responder);

  std::set<RdmUid> affected = advertised;
  for (auto& [uid, route] : routes_) {
    const auto removed = std::erase_if(
        route.advertisers, [&](const ArtNetTodAdvertiser& a) { return a.key == snapshot.key; });
    if (removed != 0) affected.insert(uid);
  }
  std::vector<RdmUid> firstSeen;
  size_t refused = 0;
  for (const RdmUid& uid : advertised) {
    auto it = routes_.find(uid);
    if (it == routes_.end()) {
      if (routes_.size() >= kRouteCapacity && !evictUnlistedRoute(advertised)) {
        ++refused;
        affected.erase(uid);
        continue;
      }
      it = routes_.try_emplace(uid).first;
      it->second.uid = uid;
      firstSeen.push_back(uid);
    }
    ArtNetTodEntry& route = it->second;
    ++route.commits;
    route.advertisers.push_back(
        {snapshot.key, snapshot.net, snapshot.address, snapshot.link, snapshot.committedAt});
  }
  if (refused != 0) {
    if (const auto heldBack = tableFull_.admit()) {
      OVPLOG_WARNING << "Art-RDM route table full (" << kRouteCapacity << " routes): " << refused
                     << " UIDs from " << text(snapshot.key.gateway) << " refused"
                     << suppressedNote(*heldBack);
    }
  }
  for (const RdmUid& uid : affected) {
    auto it = routes_.find(uid);
    if (it == routes_.end()) continue;
    updatePreferredAdvertiser(it->second);
    notifyRouteChanged(it->second);
    if (it->second.advertisers.empty() && !it->second.confirmed()) routes_.erase(it);
  }
  if (rdmDeviceFound_)
    for (const RdmUid& uid : firstSeen) rdmDeviceFound_(uid);
  OVPLOG_DEBUG << "Committed ArtTodData snapshot from " << text(snapshot.key.gateway)
               << " bindIndex=" << int(snapshot.key.bindIndex) << " port=" << int(snapshot.key.port)
               << " uids=" << advertised.size();
}

void ArtNetTodManager::notifyRouteChanged(const ArtNetTodEntry& route) {
  if (!routeChanged_) return;
  const RdmUid responder =
      route.advertisers.empty() ? RdmUid{} : gatewayResponder(route.gateway, route.bindIndex);
  routeChanged_(route.uid, route, responder);
}

void ArtNetTodManager::updatePreferredAdvertiser(ArtNetTodEntry& route) {
  const ArtNetTodAdvertiser* chosen = nullptr;
  if (route.hasPreferred) {
    for (const ArtNetTodAdvertiser& a : route.advertisers)
      if (a.key == route.preferred) chosen = &a;
  }
  const bool sticky = chosen != nullptr;
  if (!sticky) {
    for (const ArtNetTodAdvertiser& a : route.advertisers) {
      if (chosen == nullptr || a.committedAt > chosen->committedAt ||
          (a.committedAt == chosen->committedAt && a.key < chosen->key))
        chosen = &a;
    }
  }
  if (chosen == nullptr) {
    const bool had = route.hasPreferred;
    route.hasPreferred = false;
    route.state = util::DeviceInfoBase::Silent;
    if (had) {
      if (const auto heldBack = routeNotes_.admit()) {
        OVPLOG_INFO << "Art-RDM route for " << StringFunctions::rdmUidToString(route.uid)
                    << " is no longer active" << suppressedNote(*heldBack);
      }
    }
    return;
  }
  const bool changed = !route.hasPreferred || route.preferred != chosen->key;
  route.preferred = chosen->key;
  route.hasPreferred = true;
  route.gateway = chosen->key.gateway;
  route.bindIndex = chosen->key.bindIndex;
  route.net = chosen->net;
  route.address = chosen->address;
  route.routeLink = chosen->link;
  route.lastSeen = chosen->committedAt;
  route.state = util::DeviceInfoBase::Answering;
  if (changed) {
    if (const auto heldBack = routeNotes_.admit()) {
      OVPLOG_INFO << "Preferred Art-RDM route for " << StringFunctions::rdmUidToString(route.uid)
                  << " is now " << text(chosen->key.gateway)
                  << " bindIndex=" << int(chosen->key.bindIndex)
                  << " port=" << int(chosen->key.port) << suppressedNote(*heldBack);
    }
  }
}

void ArtNetTodManager::checkForTimeouts(int64_t nowMicros, int64_t timeoutMs) {
  const int64_t limit = timeoutMs * 1000;
  for (auto it = assemblies_.begin(); it != assemblies_.end();) {
    if (nowMicros - it->second.lastBlockAt > limit) {
      if (const auto heldBack = refusals_.admit()) {
        OVPLOG_WARNING << "Discarding incomplete ArtTodData sequence from "
                       << text(it->first.gateway) << " bindIndex=" << int(it->first.bindIndex)
                       << " port=" << int(it->first.port) << suppressedNote(*heldBack);
      }
      it = assemblies_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = routes_.begin(); it != routes_.end();) {
    ArtNetTodEntry& route = it->second;
    const auto removed = std::erase_if(route.advertisers, [&](const ArtNetTodAdvertiser& a) {
      auto node = nodes_.find(a.key.gateway);
      const bool expired = node == nodes_.end() ||
                           node->second.state == util::DeviceInfoBase::Silent ||
                           nowMicros - a.committedAt > limit;
      if (!expired) return false;
      if (const auto heldBack = routeNotes_.admit()) {
        OVPLOG_INFO << "Expiring Art-RDM route for " << StringFunctions::rdmUidToString(route.uid)
                    << " via " << text(a.key.gateway) << " bindIndex=" << int(a.key.bindIndex)
                    << " port=" << int(a.key.port) << suppressedNote(*heldBack);
      }
      return true;
    });
    if (removed == 0) {
      ++it;
      continue;
    }
    updatePreferredAdvertiser(route);
    notifyRouteChanged(route);
    // Listed once and gone: the listing was never confirmed, so the UID is forgotten.
    if (route.advertisers.empty() && !route.confirmed()) {
      it = routes_.erase(it);
    } else {
      ++it;
    }
  }
}

void ArtNetTodManager::clear() {
  routes_.clear();
  assemblies_.clear();
}

bool ArtNetTodManager::addOwnResponderRoute(
    const RdmUid& uid, IPv4 gateway, uint8_t bindIndex, OVNetworkLinkInterface* link,
    int64_t lastSeen, std::optional<std::pair<uint8_t, uint8_t>> netAndAddress) {
  auto [it, created] = routes_.try_emplace(uid);
  ArtNetTodEntry& route = it->second;
  route.uid = uid;
  route.gateway = gateway;
  route.bindIndex = bindIndex;
  route.routeLink = link;
  route.link = link;
  route.lastSeen = lastSeen;
  route.state = util::DeviceInfoBase::Answering;
  if (netAndAddress) std::tie(route.net, route.address) = *netAndAddress;

  const ArtNetTodKey key{gateway, bindIndex, 1};
  std::erase_if(route.advertisers, [&](const ArtNetTodAdvertiser& a) { return a.key == key; });
  route.advertisers.push_back({key, route.net, route.address, link, lastSeen});
  const bool listed =
      route.hasPreferred &&
      std::any_of(route.advertisers.begin(), route.advertisers.end(),
                  [&](const ArtNetTodAdvertiser& a) { return a.key == route.preferred; });
  if (!listed) {
    route.preferred = key;
    route.hasPreferred = true;
  }
  return created;
}

bool ArtNetTodManager::findRoute(const RdmUid& uid, ArtNetTodEntry& out) const {
  auto it = routes_.find(uid);
  if (it == routes_.end()) return false;
  out = it->second;
  return true;
}
