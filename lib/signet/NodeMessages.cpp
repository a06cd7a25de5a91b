#include "NodeMessages.h"

#include <algorithm>

#include "NodeAssembly.h"
#include "ParsedPacket.h"
#include "TlvCodec.h"
#include "Topic.h"

namespace signet {
namespace {

enum class Written { Yes, Skipped, Failed };

Written result(bool ok) { return ok ? Written::Yes : Written::Failed; }

bool isOpen(const NodeConfig& config) { return config.securityMode == kSecurityModeOpen; }

uint32_t wireRoles(const NodeAnswer& a) {
  return a.root.roles | (isOpen(a.config) ? kOpenModeRolesBit : 0);
}

uint32_t wireRootStatus(const NodeAnswer& a) {
  return a.root.rootStatus | (isOpen(a.config) ? kOpenModeStatusBit : 0);
}

uint16_t announcedEndpointCount(const NodeConfig& config, const NodeRootData& root) {
  return hasRoleWithoutEndpoints(root.roles) ? 0 : config.endpointCount;
}

bool writeSecurityEventTlv(PacketWriter& w, const SecurityEventInfo& entry) {
  const size_t length = std::min<size_t>(entry.addressLength, entry.address.size());
  return w.writeSecurityEvent(entry.code, entry.count, entry.addressFamily,
                              ByteView(entry.address.data(), length));
}

// One TLV from the answer's values; Skipped for an optional value the node does not have.
Written writeValue(PacketWriter& w, uint16_t type, const NodeAnswer& a) {
  const NodeRootData& r = a.root;
  const NodeNetworkBlock& n = r.network;
  const NodeEndpointData& e = a.endpoint;
  switch (Tid(type)) {
    case Tid::NodeIdentity:
      return result(w.writeNodeIdentity(a.config.tuid, a.config.manufacturerCode,
                                        a.config.productVariantId, a.config.configurationRevision));
    case Tid::RdmConfig:
      return result(w.writeRdmConfig(e.rdmConfig));
    case Tid::RdmQueueState:
      return result(w.writeRdmQueueState(e.rdmQueue.queueSize, e.rdmQueue.freeEntries));
    case Tid::MacAddress:
      return result(w.writeMacAddress(n.macAddress));
    case Tid::Ipv4Mode:
      return result(w.writeIpv4Mode(n.ipv4Mode));
    case Tid::Ipv4Address:
      return result(w.writeIpv4Address(n.ipv4Address));
    case Tid::Ipv4Netmask:
      return result(w.writeIpv4Netmask(n.ipv4Netmask));
    case Tid::Ipv4Gateway:
      return result(w.writeIpv4Gateway(n.ipv4Gateway));
    case Tid::ActiveIpv4:
      return result(
          w.writeActiveIpv4(n.activeIpv4.address, n.activeIpv4.netmask, n.activeIpv4.gateway));
    case Tid::Ipv6Mode:
      return result(w.writeIpv6Mode(n.ipv6Mode));
    case Tid::Ipv6Address:
      return result(w.writeIpv6Address(n.ipv6Address));
    case Tid::Ipv6PrefixLength:
      return result(w.writeIpv6PrefixLength(n.ipv6PrefixLength));
    case Tid::Ipv6Gateway:
      return result(w.writeIpv6Gateway(n.ipv6Gateway));
    case Tid::ActiveIpv6:
      return result(
          w.writeActiveIpv6(n.activeIpv6.address, n.activeIpv6.prefixLength, n.activeIpv6.gateway));
    case Tid::SupportedTids: {
      const std::vector<uint16_t> types = supportedTlvTypes(a);
      return result(w.writeSupportedTids(types));
    }
    case Tid::DataEndpointCount:
      return result(w.writeDataEndpointCount(r.dataEndpointCount));
    case Tid::RootByte:
      return result(w.writeRootByte(r.rootByte));
    case Tid::SoftwareVersion:
      return result(w.writeSoftwareVersion(r.softwareVersion.version, r.softwareVersion.label));
    case Tid::DeviceLabel:
      return result(w.writeDeviceLabel(r.deviceLabel));
    case Tid::RootMulticastMode:
      return result(w.writeRootMulticastMode(r.rootMulticastMode));
    case Tid::RootIdentify:
      return result(w.writeRootIdentify(r.rootIdentify));
    case Tid::RootStatus:
      return result(w.writeRootStatus(wireRootStatus(a)));
    case Tid::Roles:
      return result(w.writeRoles(wireRoles(a)));
    case Tid::ModelDescription:
      return result(w.writeModelDescription(r.modelDescription));
    case Tid::OtwPort:
      if (!r.otwPort) return Written::Skipped;
      return result(w.writeOtwPort(r.otwPort->port, r.otwPort->protocolBits));
    case Tid::EndpointUniverse:
      return result(w.writeEndpointUniverse(e.universe));
    case Tid::EndpointLabel:
      return result(w.writeEndpointLabel(e.label));
    case Tid::EndpointMulticast:
      if (!e.multicast) return Written::Skipped;
      return result(w.writeEndpointMulticast(*e.multicast));
    case Tid::EndpointCapabilities:
      return result(w.writeEndpointCapabilities(e.capabilities));
    case Tid::EndpointDirection:
      return result(w.writeEndpointDirection(e.direction));
    case Tid::InputPriorities:
      if (!e.inputPriorities) return Written::Skipped;
      return result(w.writeInputPriorities(*e.inputPriorities));
    case Tid::EndpointStatus:
      return result(w.writeEndpointStatus(e.status));
    case Tid::EndpointFailover:
      if (!e.failover) return Written::Skipped;
      return result(w.writeEndpointFailover(e.failover->mode, e.failover->scene));
    case Tid::DmxTiming:
      if (!e.dmxTiming) return Written::Skipped;
      return result(w.writeDmxTiming(e.dmxTiming->outputMode, e.dmxTiming->timing));
    case Tid::MaximumRefresh:
      if (!e.maximumRefresh) return Written::Skipped;
      return result(w.writeMaximumRefresh(*e.maximumRefresh));
    case Tid::EndpointProtocol:
      if (!e.protocol) return Written::Skipped;
      return result(w.writeEndpointProtocol(*e.protocol));
    case Tid::EndpointIdentify:
      if (!e.identify) return Written::Skipped;
      return result(w.writeEndpointIdentify(*e.identify));
    case Tid::SecurityEvent:
      for (const SecurityEventInfo& entry : a.securityEvents)
        if (!writeSecurityEventTlv(w, entry)) return Written::Failed;
      return Written::Yes;
    case Tid::Diagnostic:
      if (!r.diagnostic) return Written::Skipped;
      return result(w.writeDiagnostic(*r.diagnostic));
    case Tid::LevelFoldback:
      if (!e.levelFoldback) return Written::Skipped;
      return result(w.writeLevelFoldback(*e.levelFoldback));
    default:
      return Written::Skipped;
  }
}

bool writeAll(PacketWriter& w, const NodeAnswer& a, std::initializer_list<Tid> types) {
  for (Tid type : types)
    if (writeValue(w, tidValue(type), a) == Written::Failed) return false;
  return true;
}

bool writeEndpointTlvs(PacketWriter& w, const NodeAnswer& a) {
  if (a.detailLevel == 0) return true;
  if (!writeAll(w, a,
                {Tid::EndpointUniverse, Tid::EndpointLabel, Tid::EndpointCapabilities,
                 Tid::EndpointMulticast, Tid::EndpointDirection, Tid::InputPriorities,
                 Tid::EndpointStatus, Tid::EndpointFailover, Tid::DmxTiming, Tid::MaximumRefresh,
                 Tid::EndpointProtocol, Tid::EndpointIdentify}))
    return false;
  return !a.rdmHandlerPresent || writeAll(w, a, {Tid::RdmConfig, Tid::RdmQueueState});
}

bool writeRootTlvs(PacketWriter& w, const NodeAnswer& a) {
  if (!w.writeDataEndpointCount(announcedEndpointCount(a.config, a.root)) ||
      !writeAll(w, a, {Tid::RootMulticastMode}))
    return false;
  if (a.detailLevel >= 1 && !writeAll(w, a, {Tid::DeviceLabel, Tid::RootIdentify, Tid::RootStatus}))
    return false;
  if (a.detailLevel >= 2) {
    if (!writeAll(w, a,
                  {Tid::SupportedTids, Tid::RootByte, Tid::SoftwareVersion, Tid::Roles,
                   Tid::ModelDescription, Tid::OtwPort}))
      return false;
    if (a.root.network.present &&
        !writeAll(w, a,
                  {Tid::MacAddress, Tid::Ipv4Mode, Tid::Ipv4Address, Tid::Ipv4Netmask,
                   Tid::Ipv4Gateway, Tid::ActiveIpv4, Tid::Ipv6Mode, Tid::Ipv6Address,
                   Tid::Ipv6PrefixLength, Tid::Ipv6Gateway, Tid::ActiveIpv6}))
      return false;
  }
  return a.detailLevel < 3 || writeAll(w, a, {Tid::SecurityEvent, Tid::Diagnostic});
}

std::string answerUri(const NodeAnswer& a) {
  return nodeUri({a.config.tuid, a.addressedEndpoint}, a.config.scope);
}

bool inRange(uint16_t type, Tid first, Tid last) {
  return type >= tidValue(first) && type <= tidValue(last);
}

}  // namespace

std::vector<uint16_t> supportedTlvTypes(const NodeAnswer& a) {
  std::vector<uint16_t> types = {0x0001, 0x0002, 0x0003};
  const auto add = [&](std::initializer_list<uint16_t> more) {
    types.insert(types.end(), more.begin(), more.end());
  };
  const auto addRange = [&](uint16_t first, uint16_t last) {
    for (uint32_t type = first; type <= last; ++type) types.push_back(uint16_t(type));
  };
  const NodeRootData& r = a.root;
  const NodeEndpointData& e = a.endpoint;
  if (r.roles & 0x02) add({0x0101, 0x0203});
  if (r.roles & 0x08) add({0x0101, 0x0102, 0x0103, 0x0203});
  if (r.roles & 0x04) {
    addRange(0x0301, 0x0306);
    addRange(0x0901, 0x0905);
    add({0x0907, 0x090B});
  }
  if (a.rdmHandlerPresent) add({0x0301, 0x0302, 0x0305, 0x0306});
  if (a.tableProviderPresent) add({0x0303, 0x0304});
  if (a.wipeHookPresent) add({0x0401});
  addRange(0x0601, 0x0609);
  add({0x060B, 0xFF01});
  if (r.otwPort) add({0x060D});
  if (r.network.present) {
    addRange(0x0501, 0x0506);
    addRange(0x0581, 0x0585);
  }
  if (r.diagnostic) add({0xFF02});
  if (a.config.endpointCount != 0 && !hasRoleWithoutEndpoints(r.roles)) {
    add({0x0101, 0x0901, 0x0902, 0x0904, 0x0905, 0x0907, 0xFF03});
    if (e.multicast) add({0x0903});
    if (e.inputPriorities) add({0x0906});
    if (e.failover) add({0x0908});
    if (e.dmxTiming) add({0x0909});
    if (e.maximumRefresh) add({0x090A});
    if (e.protocol) add({0x090B});
    if (e.identify) add({0x090C});
  }
  std::sort(types.begin(), types.end());
  types.erase(std::unique(types.begin(), types.end()), types.end());
  return types;
}

std::optional<BuiltPacket> buildNodeMessage(const NodeAnswer& a, Bytes32View key) {
  const bool endpointMessage = a.addressedEndpoint != 0;
  if (endpointMessage && hasRoleWithoutEndpoints(a.root.roles)) return std::nullopt;
  PacketWriter payload;
  if (!writeAll(payload, a, {Tid::NodeIdentity})) return std::nullopt;
  if (!(endpointMessage ? writeEndpointTlvs(payload, a) : writeRootTlvs(payload, a)))
    return std::nullopt;
  return buildNodePacket(a.config, a.addressedEndpoint, a.messageId, answerUri(a), payload.bytes(),
                         key);
}

std::vector<BuiltPacket> buildNodeMessages(const NodeAnswer& a, Bytes32View key,
                                           const NextConfig& nextConfig) {
  std::optional<BuiltPacket> whole = buildNodeMessage(a, key);
  if (!whole) return {};
  if (whole->datagram.size() <= kMaxDatagramSize) return {std::move(*whole)};

  const std::optional<ParsedPacket> parsed = parsePacket(whole->datagram);
  if (!parsed || parsed->tlvs.empty() || parsed->tlvs[0].tid != tidValue(Tid::NodeIdentity))
    return {};
  const size_t overhead = whole->datagram.size() - whole->payload.size();
  if (overhead >= kMaxDatagramSize) return {};
  const size_t budget = kMaxDatagramSize - overhead;
  constexpr size_t kTlvHeader = 4;
  const Tlv& identity = parsed->tlvs[0];
  const size_t identitySize = kTlvHeader + identity.value.size();

  std::vector<std::vector<uint8_t>> payloads;
  PacketWriter current;
  const auto startFragment = [&] {
    current.clear();
    current.writeTlv(identity.tid, identity.value);
  };
  startFragment();
  for (size_t i = 1; i < parsed->tlvs.size(); ++i) {
    const Tlv& tlv = parsed->tlvs[i];
    const size_t size = kTlvHeader + tlv.value.size();
    if (current.size() + size > budget) {
      if (identitySize + size > budget) return {};
      payloads.push_back(current.take());
      startFragment();
    }
    current.writeTlv(tlv.tid, tlv.value);
  }
  payloads.push_back(current.take());

  std::vector<BuiltPacket> fragments;
  NodeConfig config = a.config;
  for (size_t i = 0; i < payloads.size(); ++i) {
    if (i > 0) {
      std::optional<NodeConfig> next = nextConfig ? nextConfig() : std::nullopt;
      if (!next) return {};
      config = std::move(*next);
    }
    std::optional<BuiltPacket> fragment =
        buildNodePacket(config, a.addressedEndpoint, a.messageId, whole->uri, payloads[i], key);
    if (!fragment || fragment->datagram.size() > kMaxDatagramSize) return {};
    fragments.push_back(std::move(*fragment));
  }
  return fragments;
}

bool answerScopeFits(uint16_t type, TidScope scope, uint16_t endpoint) {
  if (type == tidValue(Tid::NodeIdentity)) return true;
  if (endpoint == 0) return scope != TidScope::Endpoint;
  if (endpoint <= kMaxDataEndpoint) return scope != TidScope::Root;
  return false;
}

std::optional<BuiltPacket> buildAnswer(const NodeAnswer& a, Bytes32View key) {
  if (a.addressedEndpoint != 0 && hasRoleWithoutEndpoints(a.root.roles)) return std::nullopt;
  PacketWriter payload;
  for (uint16_t type : a.types) {
    const std::optional<TidInfo> info = findTid(type);
    if (!info || !answerScopeFits(type, info->scope, a.addressedEndpoint)) continue;
    if (!info->reportable && type != tidValue(Tid::NodeIdentity)) continue;
    const bool rdmValue = type == tidValue(Tid::RdmConfig) || type == tidValue(Tid::RdmQueueState);
    const bool networkValue = inRange(type, Tid::MacAddress, Tid::ActiveIpv6);
    const bool ownValue = type == tidValue(Tid::NodeIdentity) ||
                          inRange(type, Tid::SupportedTids, Tid::OtwPort) ||
                          inRange(type, Tid::EndpointUniverse, Tid::EndpointIdentify) ||
                          inRange(type, Tid::SecurityEvent, Tid::LevelFoldback);
    if (rdmValue ? !a.rdmHandlerPresent : networkValue ? !a.root.network.present : !ownValue)
      continue;
    if (writeValue(payload, type, a) == Written::Failed) return std::nullopt;
  }
  for (const std::vector<uint8_t>& reply : a.rdmReplies)
    if (!payload.writeTlv(tidValue(Tid::RdmResponse), reply)) return std::nullopt;
  if (a.changed && !payload.writeChangeCount(a.config.configurationRevision)) return std::nullopt;
  return buildNodePacket(a.config, a.addressedEndpoint, a.messageId, answerUri(a), payload.bytes(),
                         key, a.token);
}

bool writeNodeSummaryTlvs(PacketWriter& w, const NodeConfig& config, const NodeRootData& root,
                          uint16_t revision) {
  const uint32_t roles = root.roles | (isOpen(config) ? kOpenModeRolesBit : 0);
  return w.writeNodeIdentity(config.tuid, config.manufacturerCode, config.productVariantId,
                             revision) &&
         w.writeRootByte(root.rootByte) && w.writeRoles(roles) &&
         w.writeDataEndpointCount(announcedEndpointCount(config, root)) &&
         w.writeRootMulticastMode(root.rootMulticastMode) &&
         (!root.otwPort || w.writeOtwPort(root.otwPort->port, root.otwPort->protocolBits));
}

std::optional<BuiltPacket> buildSecurityEventPacket(const NodeConfig& config,
                                                    const SecurityEventInfo& entry,
                                                    uint16_t messageId, Bytes32View key) {
  PacketWriter payload;
  if (!writeSecurityEventTlv(payload, entry)) return std::nullopt;
  return buildNodePacket(config, 0, messageId, nodeUri({config.tuid, 0}, config.scope),
                         payload.bytes(), key);
}

}  // namespace signet
