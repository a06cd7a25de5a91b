#include "NodeMessageRules.h"

#include <algorithm>

namespace signet {

namespace {

bool hasTuid(const Topic& topic) { return topic.address.has_value(); }

std::optional<std::string> readTextRule(ByteView value,
                                        std::optional<std::string> (*reader)(ByteView)) {
  if (auto text = reader(value)) return text;
  if (!value.empty() && value.size() <= kMaxTextLength && isPrintableText(value))
    return std::string(asText(value));
  return std::nullopt;
}

// Stores one network TLV; false when it does not read.
bool storeNetwork(DiscoveredNode& node, Tid tid, ByteView value) {
  NodeNetworkData& net = node.network ? *node.network : node.network.emplace();
  auto mark = [&](int bit) {
    net.presentMask |= uint16_t(1u << bit);
    return true;
  };
  switch (tid) {
    case Tid::MacAddress:
      if (auto v = readMacAddress(value)) return net.macAddress = *v, mark(0);
      return false;
    case Tid::Ipv4Mode:
      if (auto v = readIpv4Mode(value)) return net.ipv4Mode = *v, mark(1);
      return false;
    case Tid::Ipv4Address:
      if (auto v = readIpv4Address(value)) return net.ipv4Address = *v, mark(2);
      return false;
    case Tid::Ipv4Netmask:
      if (auto v = readIpv4Netmask(value)) return net.ipv4Netmask = *v, mark(3);
      return false;
    case Tid::Ipv4Gateway:
      if (auto v = readIpv4Gateway(value)) return net.ipv4Gateway = *v, mark(4);
      return false;
    case Tid::ActiveIpv4:
      if (auto v = readActiveIpv4(value)) {
        net.activeIpv4Address = v->address;
        net.activeIpv4Netmask = v->netmask;
        net.activeIpv4Gateway = v->gateway;
        return mark(5);
      }
      return false;
    case Tid::Ipv6Mode:
      if (auto v = readIpv6Mode(value)) return net.ipv6Mode = *v, mark(6);
      return false;
    case Tid::Ipv6Address:
      if (auto v = readIpv6Address(value)) return net.ipv6Address = *v, mark(7);
      return false;
    case Tid::Ipv6PrefixLength:
      if (auto v = readIpv6PrefixLength(value)) return net.ipv6PrefixLength = *v, mark(8);
      return false;
    case Tid::Ipv6Gateway:
      if (auto v = readIpv6Gateway(value)) return net.ipv6Gateway = *v, mark(9);
      return false;
    case Tid::ActiveIpv6:
      if (auto v = readActiveIpv6(value)) {
        net.activeIpv6Address = v->address;
        net.activeIpv6PrefixLength = v->prefixLength;
        net.activeIpv6Gateway = v->gateway;
        return mark(10);
      }
      return false;
    default:
      return false;
  }
}

enum class Contribution { None, Identity, Status, Vendor, Device, Failed };

template <class T, class F>
Contribution store(const std::optional<T>& value, F&& assign) {
  if (!value) return Contribution::Failed;
  assign(*value);
  return Contribution::Device;
}

Contribution storeTlv(DiscoveredNode& node, const Tlv& tlv, const Topic& topic) {
  const ByteView v = tlv.value;
  switch (Tid(tlv.tid)) {
    case Tid::NodeIdentity: {
      auto identity = readNodeIdentity(v);
      if (!identity || (hasTuid(topic) && identity->tuid != topic.address->tuid))
        return Contribution::Failed;
      node.tuid = identity->tuid;
      node.soem = identity->soem;
      node.changeCount = identity->changeCount;
      return Contribution::Identity;
    }
    case Tid::ChangeCount: {
      auto count = readChangeCount(v);
      if (!count) return Contribution::Failed;
      node.changeCount = *count;
      return Contribution::Status;
    }
    case Tid::RdmConfig:
      return store(readRdmConfig(v), [&](uint8_t x) { node.rdmConfig = x; });
    case Tid::RdmQueueState:
      return store(readRdmQueueState(v), [&](RdmQueueStateValue x) {
        node.rdmLimit = x.queueSize;
        node.rdmCredits = x.freeEntries;
      });
    case Tid::MacAddress:
    case Tid::Ipv4Mode:
    case Tid::Ipv4Address:
    case Tid::Ipv4Netmask:
    case Tid::Ipv4Gateway:
    case Tid::ActiveIpv4:
    case Tid::Ipv6Mode:
    case Tid::Ipv6Address:
    case Tid::Ipv6PrefixLength:
    case Tid::Ipv6Gateway:
    case Tid::ActiveIpv6:
      return storeNetwork(node, Tid(tlv.tid), v) ? Contribution::Device : Contribution::Failed;
    case Tid::SupportedTids:
      return store(readSupportedTids(v), [&](std::vector<uint16_t> x) { node.supportedTids = x; });
    case Tid::DataEndpointCount:
      return store(readDataEndpointCount(v), [&](uint16_t x) { node.dataEndpointCount = x; });
    case Tid::RootByte:
      return store(readRootByte(v), [&](uint8_t x) { node.protocolVersion = x; });
    case Tid::SoftwareVersion:
      return store(readSoftwareVersion(v), [&](const SoftwareVersionValue& x) {
        node.softwareVersion = x.version;
        node.softwareVersionLabel = x.label;
      });
    case Tid::DeviceLabel:
      return store(readTextRule(v, readDeviceLabel), [&](std::string x) { node.deviceLabel = x; });
    case Tid::RootMulticastMode:
      return store(readRootMulticastMode(v), [&](uint8_t x) { node.rootMulticastMode = x; });
    case Tid::RootIdentify:
      return store(readRootIdentify(v), [&](uint8_t x) { node.rootIdentify = x; });
    case Tid::RootStatus:
      return store(readRootStatus(v), [&](uint32_t x) { node.rootStatus = x; });
    case Tid::Roles:
      return store(readRoles(v), [&](uint32_t x) { node.roles = x; });
    case Tid::ModelDescription:
      return store(readTextRule(v, readModelDescription),
                   [&](std::string x) { node.modelDescription = x; });
    case Tid::OtwPort:
      return store(readOtwPort(v), [&](OtwPortValue x) {
        node.otwPort = (uint32_t(x.port) << 8) | x.protocolBits;
      });
    case Tid::EndpointUniverse:
      return store(readEndpointUniverse(v), [&](uint16_t x) { node.endpointUniverse = x; });
    case Tid::EndpointLabel:
      return store(readTextRule(v, readEndpointLabel),
                   [&](std::string x) { node.endpointLabel = x; });
    case Tid::EndpointMulticast:
      return store(readEndpointMulticast(v), [&](uint32_t x) { node.endpointMulticast = x; });
    case Tid::EndpointCapabilities:
      return store(readEndpointCapabilities(v), [&](uint32_t x) { node.endpointCapabilities = x; });
    case Tid::EndpointDirection:
      return store(readEndpointDirection(v), [&](uint8_t x) { node.endpointDirection = x; });
    case Tid::InputPriorities:
      return store(readSlotPriorities(v), [&](ByteView x) {
        node.inputPriorities = std::vector<uint8_t>(x.begin(), x.end());
      });
    case Tid::EndpointStatus:
      return store(readEndpointStatus(v), [&](uint32_t x) { node.endpointStatus = x; });
    case Tid::EndpointFailover:
      return store(readEndpointFailover(v), [&](EndpointFailoverValue x) {
        node.endpointFailover = std::array<uint16_t, 2>{x.mode, x.scene};
      });
    case Tid::DmxTiming:
      return store(readDmxTiming(v), [&](DmxTimingValue x) {
        node.dmxTiming = std::array<uint8_t, 2>{x.outputMode, x.timing};
      });
    case Tid::MaximumRefresh:
      return store(readMaximumRefresh(v),
                   [&](uint8_t x) { node.maximumRefresh = std::max<uint8_t>(x, 44); });
    case Tid::EndpointProtocol:
      return store(readEndpointProtocol(v), [&](uint8_t x) { node.endpointProtocol = x; });
    case Tid::EndpointIdentify:
      return store(readEndpointIdentify(v), [&](uint8_t x) { node.endpointIdentify = x; });
    case Tid::SecurityEvent: {
      auto event = readSecurityEvent(v);
      if (!event) return Contribution::Failed;
      NodeSecurityEvent item{event->code, event->count, event->addressFamily, event->address,
                             event->addressLength};
      auto it = std::find_if(node.securityEvents.begin(), node.securityEvents.end(),
                             [&](const NodeSecurityEvent& old) { return old.code == item.code; });
      if (it != node.securityEvents.end())
        *it = item;
      else
        node.securityEvents.push_back(item);
      return Contribution::Vendor;
    }
    case Tid::Diagnostic: {
      auto text = readDiagnostic(v);
      if (!text) return Contribution::Failed;
      node.diagnostic = *text;
      return Contribution::Vendor;
    }
    case Tid::LevelFoldback: {
      auto bytes = readLevelFoldback(v);
      if (!bytes) return Contribution::Failed;
      node.levelFoldback = std::vector<uint8_t>(bytes->begin(), bytes->end());
      return Contribution::Vendor;
    }
    default:
      return Contribution::None;  // listed, but not part of a node's description
  }
}

}  // namespace

bool isValidRdmFrame(ByteView frame) {
  if (frame.size() < 26 || frame.size() > 257) return false;
  if (frame[0] != 0xCC || frame[1] != 0x01) return false;
  const size_t messageLength = frame[2];
  if (messageLength < 24 || frame.size() != messageLength + 2) return false;
  if (size_t(frame[23]) + 24 != messageLength) return false;
  uint32_t sum = 0;
  for (size_t i = 0; i + 2 < frame.size(); ++i) sum += frame[i];
  const uint16_t stated = uint16_t((frame[frame.size() - 2] << 8) | frame[frame.size() - 1]);
  return uint16_t(sum) == stated;
}

std::vector<std::string> effectiveScopes(std::span<const std::string> scopes,
                                         std::string_view defaultScope) {
  std::vector<std::string> kept;
  for (const std::string& scope : scopes)
    if (isValidScope(scope) && std::find(kept.begin(), kept.end(), scope) == kept.end())
      kept.push_back(scope);
  if (kept.empty() && isValidScope(defaultScope)) kept.emplace_back(defaultScope);
  if (kept.empty()) kept.emplace_back(kDefaultScope);
  return kept;
}

bool isScopeInList(std::string_view scope, std::span<const std::string> scopes,
                   std::string_view defaultScope) {
  const std::vector<std::string> fallback =
      scopes.empty() ? effectiveScopes({}, defaultScope) : std::vector<std::string>{};
  const std::span<const std::string> accepted = scopes.empty() ? fallback : scopes;
  return std::find(accepted.begin(), accepted.end(), scope) != accepted.end();
}

bool endpointClassFits(TidScope scope, uint16_t endpoint) {
  if (endpoint == kAnyEndpoint) return true;
  if (endpoint == 0) return scope != TidScope::Endpoint;
  return endpoint <= kMaxDataEndpoint && scope != TidScope::Root;
}

bool isNodeMessageConsistent(const ParsedPacket& packet, const Topic& topic) {
  if (topic.kind != TopicKind::Node || !hasTuid(topic) || packet.tlvs.empty()) return false;
  const uint16_t endpoint = topic.address->endpoint;
  bool leadingIdentity = false;
  bool trailingStatus = false;
  for (size_t i = 0; i < packet.tlvs.size(); ++i) {
    const Tlv& tlv = packet.tlvs[i];
    const std::optional<TidInfo> info = findTid(tlv.tid);
    if (!info) continue;
    if (!endpointClassFits(info->scope, endpoint)) return false;
    if (info->tid == Tid::NodeIdentity) {
      const auto identity = readNodeIdentity(tlv.value);
      if (i != 0 || !identity || identity->tuid != topic.address->tuid) return false;
      leadingIdentity = true;
    } else if (info->tid == Tid::ChangeCount) {
      if (i + 1 != packet.tlvs.size() || !readChangeCount(tlv.value)) return false;
      trailingStatus = true;
      break;
    } else if (!info->reportable && info->tid != Tid::RdmResponse) {
      return false;
    }
  }
  return !(leadingIdentity && trailingStatus);
}

bool hasNodeContent(const ParsedPacket& packet) {
  return std::any_of(packet.tlvs.begin(), packet.tlvs.end(), [](const Tlv& tlv) {
    const std::optional<TidInfo> info = findTid(tlv.tid);
    if (!info) return false;
    return info->tid == Tid::NodeIdentity || info->tid == Tid::ChangeCount ||
           info->tid == Tid::RdmResponse || info->reportable;
  });
}

bool isRdmMessage(const ParsedPacket& packet) {
  size_t listed = 0;
  bool queueState = false;
  for (const Tlv& tlv : packet.tlvs) {
    if (tlv.tid == tidValue(Tid::RdmResponse) || tlv.tid == tidValue(Tid::RdmTod)) return true;
    if (!isKnownTid(tlv.tid)) continue;
    ++listed;
    queueState = tlv.tid == tidValue(Tid::RdmQueueState);
  }
  return listed == 1 && queueState;
}

bool isRdmContentValid(const ParsedPacket& packet, const Topic& topic) {
  if (!hasTuid(topic) || topic.address->endpoint == 0) return false;
  const auto isTod = [](const Tlv& tlv) { return tlv.tid == tidValue(Tid::RdmTod); };
  const size_t tods = size_t(std::count_if(packet.tlvs.begin(), packet.tlvs.end(), isTod));
  if (tods > 0) {
    if (tods != 1) return false;
    for (const Tlv& tlv : packet.tlvs) {
      if (isTod(tlv)) {
        if (!readRdmTod(tlv.value)) return false;
      } else if (isKnownTid(tlv.tid)) {
        return false;
      }
    }
    return true;
  }
  bool seen = false;
  bool queueState = false;
  for (const Tlv& tlv : packet.tlvs) {
    if (tlv.tid == tidValue(Tid::RdmResponse)) {
      if (!isValidRdmFrame(tlv.value)) return false;
      seen = true;
    } else if (tlv.tid == tidValue(Tid::RdmQueueState)) {
      if (queueState || !readRdmQueueState(tlv.value)) return false;
      queueState = seen = true;
    } else if (isKnownTid(tlv.tid)) {
      return false;
    }
  }
  return seen;
}

std::string nodeNameFromTlvs(const ParsedPacket& packet) {
  for (const Tlv& tlv : packet.tlvs)
    if (tlv.tid == tidValue(Tid::DeviceLabel))
      if (auto name = readTextRule(tlv.value, readDeviceLabel)) return *name;
  return {};
}

std::optional<DiscoveredNode> parseDiscoveryPayload(const ParsedPacket& packet,
                                                    std::span<const std::string> scopes,
                                                    std::string_view defaultScope, IPv4 source,
                                                    uint16_t sourcePort) {
  const std::optional<Topic> topic = parseTopic(packet.uri);
  if (!topic) return std::nullopt;
  DiscoveredNode node;
  if (hasTuid(*topic)) {
    node.tuid = topic->address->tuid;
    node.endpoint = topic->address->endpoint;
  }
  node.scope = node.uriScope = topic->scope;
  node.scopeAccepted = isScopeInList(topic->scope, scopes, defaultScope);
  bool contributed = false;
  for (const Tlv& tlv : packet.tlvs) {
    const std::optional<TidInfo> info = findTid(tlv.tid);
    if (!info) continue;
    if (hasTuid(*topic) && !endpointClassFits(info->scope, topic->address->endpoint))
      return std::nullopt;
    const Contribution contribution = storeTlv(node, tlv, *topic);
    if (contribution == Contribution::Failed) return std::nullopt;
    if (contribution != Contribution::None) contributed = true;
  }
  if (!contributed) return std::nullopt;
  node.uriPath = packet.uri;
  node.ipv4Address = source.value();
  node.sourcePort = sourcePort;
  return node;
}

bool isSetTlvValueValid(uint16_t tid, ByteView value, uint16_t endpoint) {
  const bool nodeLevel = endpoint == 0 || endpoint == kAnyEndpoint;
  const bool endpointLevel = endpoint != 0;
  const auto at = [&](bool level, bool reads) { return level && reads; };
  switch (Tid(tid)) {
    case Tid::RdmConfig:
      return at(endpointLevel, readRdmConfig(value).has_value());
    case Tid::MacAddress:
      return at(nodeLevel, readMacAddress(value).has_value());
    case Tid::Ipv4Mode:
      return at(nodeLevel, readIpv4Mode(value).has_value());
    case Tid::Ipv4Address:
      return at(nodeLevel, readIpv4Address(value).has_value());
    case Tid::Ipv4Netmask:
      return at(nodeLevel, readIpv4Netmask(value).has_value());
    case Tid::Ipv4Gateway:
      return at(nodeLevel, readIpv4Gateway(value).has_value());
    case Tid::Ipv6Mode:
      return at(nodeLevel, readIpv6Mode(value).has_value());
    case Tid::Ipv6Address:
      return at(nodeLevel, readIpv6Address(value).has_value());
    case Tid::Ipv6PrefixLength:
      return at(nodeLevel, readIpv6PrefixLength(value).has_value());
    case Tid::Ipv6Gateway:
      return at(nodeLevel, readIpv6Gateway(value).has_value());
    // An empty label would reach the node as a read.
    case Tid::DeviceLabel:
      return at(nodeLevel, !value.empty() && readDeviceLabel(value).has_value());
    case Tid::RootMulticastMode:
      return at(nodeLevel, value.size() == 1 && value[0] == 0);
    case Tid::RootIdentify:
      return at(nodeLevel, readRootIdentify(value).has_value());
    case Tid::EndpointUniverse:
      return at(endpointLevel, readEndpointUniverse(value).has_value());
    case Tid::EndpointLabel:
      return at(endpointLevel, !value.empty() && readEndpointLabel(value).has_value());
    case Tid::EndpointMulticast:
      return at(endpointLevel, readEndpointMulticast(value).has_value());
    case Tid::EndpointDirection:
      return at(endpointLevel, readEndpointDirection(value).has_value());
    case Tid::InputPriorities:
      return at(endpointLevel, readSlotPriorities(value).has_value());
    case Tid::EndpointFailover:
      return at(endpointLevel, readEndpointFailover(value).has_value());
    case Tid::DmxTiming:
      return at(endpointLevel, readDmxTiming(value).has_value());
    case Tid::EndpointProtocol:
      return at(endpointLevel, readEndpointProtocol(value).has_value());
    case Tid::EndpointIdentify:
      return at(endpointLevel, readEndpointIdentify(value).has_value());
    default:
      return false;
  }
}

}  // namespace signet
