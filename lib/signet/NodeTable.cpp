#include "NodeTable.h"

#include <algorithm>

namespace signet {

namespace {

template <class T>
void replaceWhenPresent(std::optional<T>& stored, const std::optional<T>& incoming) {
  if (incoming) stored = incoming;
}

template <class T>
void replaceWhenNotEmpty(T& stored, const T& incoming) {
  if (!incoming.empty()) stored = incoming;
}

template <class T>
void replaceWhenNotZero(T& stored, T incoming) {
  if (incoming != 0) stored = incoming;
}

void mergeNetwork(std::optional<NodeNetworkData>& stored,
                  const std::optional<NodeNetworkData>& incoming) {
  if (!incoming) return;
  if (!stored) {
    stored = incoming;
    return;
  }
  NodeNetworkData& s = *stored;
  const NodeNetworkData& n = *incoming;
  const auto has = [&](int bit) { return (n.presentMask & (1u << bit)) != 0; };
  if (has(0)) s.macAddress = n.macAddress;
  if (has(1)) s.ipv4Mode = n.ipv4Mode;
  if (has(2)) s.ipv4Address = n.ipv4Address;
  if (has(3)) s.ipv4Netmask = n.ipv4Netmask;
  if (has(4)) s.ipv4Gateway = n.ipv4Gateway;
  if (has(5)) {
    s.activeIpv4Address = n.activeIpv4Address;
    s.activeIpv4Netmask = n.activeIpv4Netmask;
    s.activeIpv4Gateway = n.activeIpv4Gateway;
  }
  if (has(6)) s.ipv6Mode = n.ipv6Mode;
  if (has(7)) s.ipv6Address = n.ipv6Address;
  if (has(8)) s.ipv6PrefixLength = n.ipv6PrefixLength;
  if (has(9)) s.ipv6Gateway = n.ipv6Gateway;
  if (has(10)) {
    s.activeIpv6Address = n.activeIpv6Address;
    s.activeIpv6PrefixLength = n.activeIpv6PrefixLength;
    s.activeIpv6Gateway = n.activeIpv6Gateway;
  }
  s.presentMask |= n.presentMask;
}

}  // namespace

DiscoveredNode mergeNode(const DiscoveredNode& stored, const DiscoveredNode& n) {
  DiscoveredNode m = stored;
  m.tuid = n.tuid;
  replaceWhenNotZero(m.endpoint, n.endpoint);
  replaceWhenPresent(m.soem, n.soem);
  replaceWhenPresent(m.changeCount, n.changeCount);
  replaceWhenNotZero(m.protocolVersion, n.protocolVersion);
  replaceWhenNotZero(m.softwareVersion, n.softwareVersion);
  replaceWhenNotEmpty(m.softwareVersionLabel, n.softwareVersionLabel);
  replaceWhenNotEmpty(m.deviceLabel, n.deviceLabel);
  replaceWhenNotEmpty(m.modelDescription, n.modelDescription);
  replaceWhenNotZero(m.roles, n.roles);
  replaceWhenPresent(m.dataEndpointCount, n.dataEndpointCount);
  replaceWhenPresent(m.rootMulticastMode, n.rootMulticastMode);
  replaceWhenPresent(m.otwPort, n.otwPort);
  replaceWhenPresent(m.rootIdentify, n.rootIdentify);
  replaceWhenPresent(m.rootStatus, n.rootStatus);
  replaceWhenNotEmpty(m.uriScope, n.uriScope);
  replaceWhenNotEmpty(m.supportedTids, n.supportedTids);
  for (const NodeSecurityEvent& item : n.securityEvents) {
    auto it = std::find_if(m.securityEvents.begin(), m.securityEvents.end(),
                           [&](const NodeSecurityEvent& old) { return old.code == item.code; });
    if (it != m.securityEvents.end())
      *it = item;
    else
      m.securityEvents.push_back(item);
  }
  replaceWhenPresent(m.diagnostic, n.diagnostic);
  replaceWhenNotZero(m.endpointUniverse, n.endpointUniverse);
  replaceWhenNotEmpty(m.endpointLabel, n.endpointLabel);
  replaceWhenNotZero(m.endpointCapabilities, n.endpointCapabilities);
  replaceWhenPresent(m.endpointMulticast, n.endpointMulticast);
  replaceWhenPresent(m.endpointDirection, n.endpointDirection);
  replaceWhenPresent(m.inputPriorities, n.inputPriorities);
  replaceWhenPresent(m.endpointStatus, n.endpointStatus);
  replaceWhenPresent(m.endpointFailover, n.endpointFailover);
  replaceWhenPresent(m.dmxTiming, n.dmxTiming);
  replaceWhenPresent(m.maximumRefresh, n.maximumRefresh);
  replaceWhenPresent(m.endpointProtocol, n.endpointProtocol);
  replaceWhenPresent(m.endpointIdentify, n.endpointIdentify);
  replaceWhenPresent(m.levelFoldback, n.levelFoldback);
  replaceWhenPresent(m.rdmConfig, n.rdmConfig);
  replaceWhenPresent(m.rdmLimit, n.rdmLimit);
  replaceWhenPresent(m.rdmCredits, n.rdmCredits);
  mergeNetwork(m.network, n.network);
  replaceWhenNotEmpty(m.uriPath, n.uriPath);
  replaceWhenNotEmpty(m.scope, n.scope);
  replaceWhenNotZero(m.ipv4Address, n.ipv4Address);
  replaceWhenNotZero(m.sourcePort, n.sourcePort);
  m.authenticated = n.authenticated;
  // openMode: kept from the first record
  m.writeLocked = n.writeLocked;
  m.scopeAccepted = n.scopeAccepted;
  m.offboarded = n.offboarded;
  replaceWhenPresent(m.rejectionReason, n.rejectionReason);
  m.keySetName = n.keySetName;
  m.keySetLabel = n.keySetLabel;
  return m;
}

bool sameNodeContent(const DiscoveredNode& a, const DiscoveredNode& b) {
  DiscoveredNode left = a;
  DiscoveredNode right = b;
  left.state = right.state = NodeState::None;
  left.firstSeen = right.firstSeen = 0;
  left.lastSeen = right.lastSeen = 0;
  return left == right;
}

NodeTable::NodeTable(Clock clock) : clock_(std::move(clock)) {}

DiscoveredNode* NodeTable::findMutable(const Tuid& tuid) {
  for (DiscoveredNode& node : nodes_)
    if (node.tuid == tuid) return &node;
  return nullptr;
}

const DiscoveredNode* NodeTable::find(const Tuid& tuid) const {
  return const_cast<NodeTable*>(this)->findMutable(tuid);
}

void NodeTable::report(const DiscoveryUpdate& update) const {
  if (callback_) callback_(update);
}

std::optional<DiscoveryUpdate> NodeTable::upsert(const DiscoveredNode& node) {
  const int64_t now = clock_();
  if (DiscoveredNode* stored = findMutable(node.tuid)) {
    DiscoveredNode merged = mergeNode(*stored, node);
    const bool changed = !sameNodeContent(merged, *stored);
    const bool wasOnline = stored->state == NodeState::Online;
    DiscoveryUpdate update;
    update.changeFlag =
        stored->changeCount && node.changeCount && *stored->changeCount != *node.changeCount;
    merged.state = NodeState::Online;
    if (merged.firstSeen == 0) merged.firstSeen = now;
    merged.lastSeen = now;
    *stored = std::move(merged);
    update.kind =
        (!changed && wasOnline) ? DiscoveryUpdateKind::Seen : DiscoveryUpdateKind::Changed;
    update.node = *stored;
    if (update.kind != DiscoveryUpdateKind::Seen) report(update);
    return update;
  }
  if (nodes_.size() >= kMaxNodes) return std::nullopt;
  DiscoveredNode added = node;
  added.state = NodeState::Online;
  added.firstSeen = added.lastSeen = now;
  nodes_.push_back(std::move(added));
  DiscoveryUpdate update{DiscoveryUpdateKind::New, nodes_.back(), false};
  report(update);
  return update;
}

std::optional<DiscoveryUpdate> NodeTable::markLost(const Tuid& tuid) {
  DiscoveredNode* stored = findMutable(tuid);
  if (!stored) return std::nullopt;
  if (stored->state == NodeState::Lost)
    return DiscoveryUpdate{DiscoveryUpdateKind::Seen, *stored, false};
  stored->state = NodeState::Lost;
  DiscoveryUpdate update{DiscoveryUpdateKind::Removed, *stored, false};
  report(update);
  return update;
}

std::vector<DiscoveryUpdate> NodeTable::expire(int64_t now, int64_t limit) {
  std::vector<DiscoveryUpdate> updates;
  for (DiscoveredNode& node : nodes_) {
    if (node.state != NodeState::Online || now - node.lastSeen <= limit) continue;
    node.state = NodeState::Lost;
    updates.push_back({DiscoveryUpdateKind::Lost, node, false});
    report(updates.back());
  }
  return updates;
}

}  // namespace signet
