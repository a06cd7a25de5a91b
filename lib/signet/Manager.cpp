#include "Manager.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "IntakeLock.h"
#include "NodeMessageRules.h"
#include "OVLogging.h"
#include "OVUdpSocket.h"
#include "StringFunctions.h"
#include "TlvCodec.h"

namespace signet {

namespace {

std::string fromText(const ConnectionInfo& source) {
  return StringFunctions::ipv4ToString(source.sourceIp) + ":" + std::to_string(source.sourcePort);
}

Tuid senderTuid(const SecurityHeader& header) {
  Tuid tuid{};
  std::copy_n(header.senderId.begin(), tuid.size(), tuid.begin());
  return tuid;
}

uint16_t senderEndpoint(const SecurityHeader& header) {
  return uint16_t((header.senderId[6] << 8) | header.senderId[7]);
}

bool isNodeKind(TopicKind kind) {
  return kind == TopicKind::Node || kind == TopicKind::NodeBeacon || kind == TopicKind::NodeLost;
}

bool isWorking(ObservedDeviceStatus status) {
  return status == ObservedDeviceStatus::Accepted || status == ObservedDeviceStatus::TuidConflict;
}

// The header test's one exception: a node summary whose identity repeats the option value,
// either as its change count or, as standard nodes announce, as the manufacturer half of its
// SOEM code.
bool isSummaryWithManufacturerCode(const ParsedPacket& packet, const Topic& topic) {
  if (!topic.address || topic.address->endpoint != 0) return false;
  static constexpr Tid kOrder[] = {Tid::NodeIdentity, Tid::RootByte, Tid::Roles,
                                   Tid::DataEndpointCount, Tid::RootMulticastMode};
  const auto& tlvs = packet.tlvs;
  if (tlvs.size() != 5 && tlvs.size() != 6) return false;
  for (size_t i = 0; i < 5; ++i)
    if (tlvs[i].tid != tidValue(kOrder[i])) return false;
  if (tlvs.size() == 6 && tlvs[5].tid != tidValue(Tid::OtwPort)) return false;
  const auto identity = readNodeIdentity(tlvs[0].value);
  const uint16_t code = packet.security.manufacturerCode;
  return identity && (identity->changeCount == code || uint16_t(identity->soem >> 16) == code);
}

// Only universe announcements: left to the monitor.
bool isUniverseAnnouncement(const ParsedPacket& packet, const Topic& topic) {
  if (topic.kind != TopicKind::Node || !topic.address || topic.address->endpoint != 0 ||
      packet.tlvs.empty())
    return false;
  const auto announcements = readUniverseAnnouncements(packet);
  return announcements && !announcements->empty();
}

}  // namespace

uint16_t securityEventForReplay(ReplayVerdict verdict) {
  switch (verdict) {
    case ReplayVerdict::StaleSession:
      return 6;
    case ReplayVerdict::Replayed:
      return 7;
    case ReplayVerdict::TableFull:
      return 5;
    default:
      return 2;
  }
}

const KeySet* matchKeySet(const ParsedPacket& packet, std::span<const KeySet> keySets) {
  for (const KeySet& keySet : keySets)
    if (packet.verify(keySet.citizenKey.bytes())) return &keySet;
  return nullptr;
}

Manager::Manager(ManagerConfig config, Clock clock, OVUdpSocket* socket, MonotonicNanos replayClock)
    : config_(std::move(config)),
      clock_(std::move(clock)),
      socket_(socket),
      ownLock_(std::make_shared<IntakeLock>()),
      nodes_(clock_),
      replay_(std::move(replayClock)) {}

Manager::~Manager() = default;

std::shared_ptr<IntakeLock> Manager::intakeLock() const {
  return socket_ ? socket_->intakeLock() : ownLock_;
}

#define MX_SIGNET_INTAKE_LOCK                                \
  const std::shared_ptr<IntakeLock> heldLock = intakeLock(); \
  std::lock_guard<IntakeLock> intakeGuard(*heldLock)

void Manager::setObservedDeviceCallback(ObservedDeviceCallback callback) {
  MX_SIGNET_INTAKE_LOCK;
  observedDeviceCallback_ = std::move(callback);
}
void Manager::setRdmTodCallback(RdmTodCallback callback) {
  MX_SIGNET_INTAKE_LOCK;
  rdmTodCallback_ = std::move(callback);
}
void Manager::setRdmResponseCallback(RdmResponseCallback callback) {
  MX_SIGNET_INTAKE_LOCK;
  rdmResponseCallback_ = std::move(callback);
}
void Manager::setDiscoveredNodeCallback(DiscoveredNodeCallback callback) {
  MX_SIGNET_INTAKE_LOCK;
  discoveredNodeCallback_ = std::move(callback);
}
void Manager::setSecurityEventCallback(SecurityEventCallback callback) {
  MX_SIGNET_INTAKE_LOCK;
  securityEventCallback_ = std::move(callback);
}
void Manager::setNodeUpdateCallback(NodeTable::UpdateCallback callback) {
  MX_SIGNET_INTAKE_LOCK;
  nodes_.setUpdateCallback(std::move(callback));
}

ObservedDevice* Manager::findObserved(const Tuid& tuid, uint16_t endpoint, IPv4 source) {
  for (ObservedDevice& device : observed_)
    if (device.tuid == tuid && device.endpoint == endpoint && device.sourceAddress == source)
      return &device;
  return nullptr;
}

void Manager::recordObservedStatus(const Topic& topic, const ConnectionInfo& source,
                                   ObservedDeviceStatus status, const std::string& name,
                                   uint8_t detail) {
  if (!isNodeKind(topic.kind) || !topic.address) return;
  const int64_t now = clock_();
  ObservedDevice* device =
      findObserved(topic.address->tuid, topic.address->endpoint, source.sourceIp);
  if (!device) {
    if (observed_.size() >= kMaxObservedDevices) return;
    ObservedDevice added;
    added.tuid = topic.address->tuid;
    added.endpoint = topic.address->endpoint;
    added.sourceAddress = source.sourceIp;
    added.firstSeen = now;
    observed_.push_back(std::move(added));
    device = &observed_.back();
  }
  device->status = status;
  device->detail = detail;
  device->name = name;
  device->uri = topic.text;
  device->scope = topic.scope;
  device->sourcePort = source.sourcePort;
  device->lastSeen = now;
  if (observedDeviceCallback_) observedDeviceCallback_(*device);
}

void Manager::recordAcceptedSender(const Topic& topic, const ConnectionInfo& source,
                                   const std::string& name) {
  if (!topic.address || nodes_.find(topic.address->tuid)) return;
  const int64_t now = clock_();
  const auto conflictsWith = [&](const ObservedDevice& other) {
    return other.tuid == topic.address->tuid && isWorking(other.status) &&
           other.sourceAddress != source.sourceIp &&
           now - other.lastSeen < kTuidConflictWindowMicros;
  };
  const bool conflict = std::any_of(observed_.begin(), observed_.end(), conflictsWith);
  recordObservedStatus(
      topic, source, conflict ? ObservedDeviceStatus::TuidConflict : ObservedDeviceStatus::Accepted,
      name);
  if (!conflict) return;
  for (ObservedDevice& other : observed_) {
    if (other.status != ObservedDeviceStatus::Accepted || !conflictsWith(other)) continue;
    other.status = ObservedDeviceStatus::TuidConflict;
    if (observedDeviceCallback_) observedDeviceCallback_(other);
  }
}

// Written here, so the drop lines name the intake's entry point.
#define MX_SIGNET_LOG_DROP(text)                                                            \
  OVPLOG(logDroppedAsWarnings_ ? OVLogging::Severity::warning : OVLogging::Severity::debug) \
      << (text)

std::optional<DiscoveryUpdate> Manager::handleIncomingPacket(const ConnectionInfo& source,
                                                             ByteView datagram,
                                                             std::span<const KeySet> keySets) {
  using S = ObservedDeviceStatus;
  MX_SIGNET_INTAKE_LOCK;
  if (datagram.size() > kMaxDatagramSize) return std::nullopt;
  const std::optional<ParsedPacket> parsed = parsePacket(datagram);
  if (!parsed) {
    MX_SIGNET_LOG_DROP("SigNet: discarded packet from " + fromText(source) +
                       " because parsing failed");
    return std::nullopt;
  }
  const ParsedPacket& packet = *parsed;
  const std::optional<Topic> parsedTopic = parseTopic(packet.uri);
  if (!parsedTopic) {
    MX_SIGNET_LOG_DROP("SigNet: discarded packet from " + fromText(source) + " uri=" + packet.uri +
                       " because URI parsing failed");
    return std::nullopt;
  }
  const Topic& topic = *parsedTopic;
  const SecurityHeader& header = packet.security;
  const std::string name = nodeNameFromTlvs(packet);
  if (!topic.canonical) {
    recordObservedStatus(topic, source, S::NonCanonicalTuid, name);
    return std::nullopt;
  }
  if (!isNodeKind(topic.kind)) return std::nullopt;
  const bool uriIsOwn = topic.address && topic.address->tuid == config_.tuid;
  if (senderTuid(header) == config_.tuid && uriIsOwn) return std::nullopt;

  if (header.securityMode == kSecurityModeOffboarded) {
    if (uriIsOwn) return std::nullopt;
    if (!isValidOffboardedBeacon(packet))
      recordObservedStatus(topic, source, S::Malformed, name);
    else
      recordAcceptedSender(topic, source, name);
    return std::nullopt;
  }
  if (header.securityMode != config_.securityMode) {
    recordObservedStatus(topic, source, S::SecurityModeMismatch, name);
    return std::nullopt;
  }
  const bool secure = config_.securityMode == kSecurityModeSecure;
  std::string keySetName;
  std::string keySetLabel;
  if (secure) {
    const KeySet* match = matchKeySet(packet, keySets);
    if (!match) {
      MX_SIGNET_LOG_DROP("SigNet: discarded packet from " + fromText(source) +
                         " uri=" + packet.uri + " because HMAC verification failed");
      recordObservedStatus(topic, source, S::AuthenticationFailed, {});
      if (securityEventCallback_)
        securityEventCallback_(kSecurityEventBadMac, source.sourceIp, packet.uri);
      return std::nullopt;
    }
    keySetName = match->name;
    keySetLabel = match->label;
  }
  if (!manufacturerCodeAllowsPayload(packet) && !isSummaryWithManufacturerCode(packet, topic)) {
    recordObservedStatus(topic, source, S::Malformed, {});
    return std::nullopt;
  }
  if (!isScopeAccepted(topic.scope)) {
    recordObservedStatus(topic, source, S::ScopeRejected, {});
    return std::nullopt;
  }
  const bool senderMatches = topic.address && senderTuid(header) == topic.address->tuid &&
                             senderEndpoint(header) == topic.address->endpoint;
  if (!senderMatches || topic.kind == TopicKind::NodeBeacon) {
    recordObservedStatus(topic, source, S::Malformed, {});
    return std::nullopt;
  }
  if (isUniverseAnnouncement(packet, topic)) return std::nullopt;

  bool contentValid = true;
  if (topic.kind == TopicKind::Node) {
    contentValid =
        isNodeMessageConsistent(packet, topic) && hasNodeContent(packet) &&
        (isRdmMessage(packet)
             ? isRdmContentValid(packet, topic)
             : parseDiscoveryPayload(packet, source.sourceIp, source.sourcePort).has_value());
  } else {
    contentValid = isValidNodeLost(packet);
  }
  if (!contentValid) {
    recordObservedStatus(topic, source, S::Malformed, {});
    return std::nullopt;
  }
  for (const Tlv& tlv : packet.tlvs) {
    if (tlv.tid != tidValue(Tid::RootByte)) continue;
    const std::optional<uint8_t> version = readRootByte(tlv.value);
    if (!version) continue;
    if (*version != 1) {
      recordObservedStatus(topic, source, S::VersionRejected, name, *version);
      return std::nullopt;
    }
    break;
  }
  if (secure) {
    const ReplayVerdict verdict = replay_.check(header);
    if (verdict != ReplayVerdict::Accepted) {
      MX_SIGNET_LOG_DROP("SigNet: discarded packet from " + fromText(source) +
                         " uri=" + packet.uri + " because replay protection rejected it");
      recordObservedStatus(topic, source, S::ReplayRejected, {});
      if (securityEventCallback_)
        securityEventCallback_(securityEventForReplay(verdict), source.sourceIp, packet.uri);
      return std::nullopt;
    }
  }

  if (topic.kind == TopicKind::NodeLost) return nodes_.markLost(topic.address->tuid);

  const Tlv* todPage = nullptr;
  size_t todPages = 0;
  for (const Tlv& tlv : packet.tlvs)
    if (tlv.tid == tidValue(Tid::RdmTod)) todPage = &tlv, ++todPages;
  const bool endpointAddressed = topic.address->endpoint != 0;
  if (todPages > 0) {
    if (todPages == 1 && endpointAddressed)
      assembleTod(packet, topic, source, *todPage);
    else
      recordObservedStatus(topic, source, S::Malformed, {});
    return std::nullopt;
  }
  if (isRdmMessage(packet)) {
    if (endpointAddressed)
      reportRdmResponse(packet, topic, source);
    else
      recordObservedStatus(topic, source, S::Malformed, {});
    return std::nullopt;
  }
  std::optional<DiscoveredNode> node =
      parseDiscoveryPayload(packet, source.sourceIp, source.sourcePort);
  if (!node) {
    MX_SIGNET_LOG_DROP("SigNet: discarded discovery packet from " + fromText(source) +
                       " uri=" + packet.uri + " because discovery payload parsing failed");
    recordObservedStatus(topic, source, S::Malformed, {});
    return std::nullopt;
  }
  node->authenticated = secure;
  node->openMode = !secure;
  node->keySetName = keySetName;
  node->keySetLabel = keySetLabel;
  const bool carriesStatus =
      std::any_of(packet.tlvs.begin(), packet.tlvs.end(),
                  [](const Tlv& tlv) { return tlv.tid == tidValue(Tid::ChangeCount); });
  if (discoveredNodeCallback_ && carriesStatus)
    discoveredNodeCallback_(
        *node, packet.messageId,
        ByteView(packet.token.data(), std::min<size_t>(packet.tokenLength, kMaxTokenLength)));
  std::erase_if(observed_, [&](const ObservedDevice& device) {
    return device.tuid == node->tuid && isWorking(device.status);
  });
  return nodes_.upsert(*node);
}

void Manager::assembleTod(const ParsedPacket& packet, const Topic& topic,
                          const ConnectionInfo& source, const Tlv& pageTlv) {
  (void)packet;
  const auto key = std::make_pair(topic.address->tuid, topic.address->endpoint);
  const std::optional<RdmTodPage> page = readRdmTod(pageTlv.value);
  const auto malformed = [&] {
    todAssemblies_.erase(key);
    recordObservedStatus(topic, source, ObservedDeviceStatus::Malformed, {});
  };
  if (!page) return malformed();
  if (page->page == 1) {
    if (!todAssemblies_.count(key) && todAssemblies_.size() >= kMaxTodAssemblies) {
      recordObservedStatus(topic, source, ObservedDeviceStatus::Malformed, {});
      return;
    }
    todAssemblies_[key] = TodAssembly{page->pageCount, 1, {}};
  }
  auto it = todAssemblies_.find(key);
  if (it == todAssemblies_.end() || it->second.pageCount != page->pageCount ||
      it->second.nextPage != page->page)
    return malformed();
  TodAssembly& assembly = it->second;
  assembly.uids.insert(assembly.uids.end(), page->uids.begin(), page->uids.end());
  ++assembly.nextPage;
  if (page->page != page->pageCount) return;
  RdmTodUpdate update{key.first, key.second, std::move(assembly.uids), source.sourceIp};
  todAssemblies_.erase(it);
  if (rdmTodCallback_) rdmTodCallback_(update);
}

void Manager::reportRdmResponse(const ParsedPacket& packet, const Topic& topic,
                                const ConnectionInfo& source) {
  RdmResponseUpdate update;
  update.tuid = topic.address->tuid;
  update.endpoint = topic.address->endpoint;
  update.messageId = packet.messageId;
  update.sourceAddress = source.sourceIp;
  bool queueSeen = false;
  for (const Tlv& tlv : packet.tlvs) {
    bool ok = true;
    if (tlv.tid == tidValue(Tid::RdmResponse)) {
      ok = isValidRdmFrame(tlv.value);
      if (ok) update.frames.emplace_back(tlv.value.begin(), tlv.value.end());
    } else if (tlv.tid == tidValue(Tid::RdmQueueState)) {
      const auto state = readRdmQueueState(tlv.value);
      ok = !queueSeen && state.has_value();
      if (ok) {
        update.queueSize = state->queueSize;
        update.freeEntries = state->freeEntries;
      }
      queueSeen = true;
    } else {
      ok = !isKnownTid(tlv.tid);
    }
    if (!ok) {
      recordObservedStatus(topic, source, ObservedDeviceStatus::Malformed, {});
      return;
    }
  }
  if (rdmResponseCallback_) rdmResponseCallback_(update);
}

std::vector<ObservedDevice> Manager::expireObservedDevices(int64_t now, int64_t ageLimit) {
  MX_SIGNET_INTAKE_LOCK;
  std::vector<ObservedDevice> removed;
  // Rejection records age out like working senders, so forged traffic cannot fill the table.
  std::erase_if(observed_, [&](const ObservedDevice& device) {
    if (now - device.lastSeen < ageLimit) return false;
    removed.push_back(device);
    return true;
  });
  for (ObservedDevice& device : observed_) {
    if (device.status != ObservedDeviceStatus::TuidConflict) continue;
    const bool stillConflicting =
        std::any_of(observed_.begin(), observed_.end(), [&](const ObservedDevice& other) {
          return &other != &device && other.tuid == device.tuid && isWorking(other.status) &&
                 other.sourceAddress != device.sourceAddress;
        });
    if (stillConflicting) continue;
    device.status = ObservedDeviceStatus::Accepted;
    if (observedDeviceCallback_) observedDeviceCallback_(device);
  }
  return removed;
}

void Manager::setScopes(const std::vector<std::string>& scopes) {
  MX_SIGNET_INTAKE_LOCK;
  scopes_ = effectiveScopes(scopes, config_.defaultScope);
  config_.defaultScope = scopes_.front();
}

bool Manager::isScopeAccepted(std::string_view scope) const {
  return isScopeInList(scope, scopes_, config_.defaultScope);
}

std::optional<DiscoveredNode> Manager::parseDiscoveryPayload(const ParsedPacket& packet,
                                                             IPv4 source,
                                                             uint16_t sourcePort) const {
  return signet::parseDiscoveryPayload(packet, scopes_, config_.defaultScope, source, sourcePort);
}

std::optional<DiscoveredNode> Manager::findNode(const Tuid& tuid) const {
  MX_SIGNET_INTAKE_LOCK;
  const DiscoveredNode* node = nodes_.find(tuid);
  return node ? std::optional<DiscoveredNode>(*node) : std::nullopt;
}

std::vector<DiscoveryUpdate> Manager::expireNodes(int64_t ageLimit) {
  MX_SIGNET_INTAKE_LOCK;
  return nodes_.expire(clock_(), ageLimit);
}

void Manager::clearNodes() {
  MX_SIGNET_INTAKE_LOCK;
  nodes_.clear();
  todAssemblies_.clear();
}

void Manager::clearObservedDevices() {
  MX_SIGNET_INTAKE_LOCK;
  observed_.clear();
}

void Manager::joinDiscoveryGroups(OVNetworkLinkInterface* link) {
  if (!socket_) return;
  static constexpr const char* kGroups[] = {"239.254.255.253", "239.254.255.254", "239.254.255.255",
                                            "239.254.255.252"};
  for (const char* text : kGroups) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (std::sscanf(text, "%u.%u.%u.%u", &a, &b, &c, &d) != 4 || a > 255 || b > 255 || c > 255 ||
        d > 255)
      continue;
    socket_->subscribeMulticast(IPv4::fromOctets(uint8_t(a), uint8_t(b), uint8_t(c), uint8_t(d)),
                                link);
  }
}

Manager::Sequence Manager::takeSequence() {
  MX_SIGNET_INTAKE_LOCK;
  if (config_.securityMode != kSecurityModeSecure) return {0, 0};
  const Sequence taken{config_.sessionId, config_.sequenceNumber};
  if (config_.sequenceNumber == 0xFFFFFFFFu) {
    ++config_.sessionId;
    config_.sequenceNumber = 1;
  } else {
    ++config_.sequenceNumber;
  }
  return taken;
}

uint32_t Manager::nextSequence() { return takeSequence().sequence; }

std::pair<uint32_t, uint32_t> Manager::nextSessionAndSequence() {
  const Sequence taken = takeSequence();
  return {taken.session, taken.sequence};
}

std::optional<BuiltPacket> Manager::buildMessage(Bytes32View key, std::string_view scope,
                                                 const Tuid& low, const Tuid& high, uint16_t value,
                                                 uint8_t small, uint16_t messageId) {
  if (small > kMaxQueryLevel || !isValidScope(scope)) return std::nullopt;
  ManagerPollRequest request;
  {
    MX_SIGNET_INTAKE_LOCK;
    request.managerTuid = config_.tuid;
    request.manufacturerCode = config_.manufacturerCode;
    request.productVariant = config_.productVariant;
    request.securityMode = config_.securityMode;
  }
  request.tuidRangeLow = low;
  request.tuidRangeHigh = high;
  request.targetEndpoint = value;
  request.queryLevel = small;
  request.messageId = messageId;
  request.scope = std::string(scope);
  const Sequence sequence = takeSequence();
  request.sessionId = sequence.session;
  request.sequenceNumber = sequence.sequence;
  return buildPoll(request, key);
}

std::optional<BuiltPacket> Manager::buildMessage(Bytes32View key, std::string_view scope,
                                                 uint16_t value, uint8_t small,
                                                 uint16_t messageId) {
  Tuid high;
  high.fill(0xFF);
  return buildMessage(key, scope, Tuid{}, high, value, small, messageId);
}

std::optional<BuiltPacket> Manager::buildQuery(Bytes32View key, std::string_view scope,
                                               const Tuid& target, uint16_t endpoint,
                                               std::span<const uint16_t> types,
                                               uint16_t messageId) {
  if (types.empty() || !isValidScope(scope)) return std::nullopt;
  for (uint16_t type : types) {
    const std::optional<TidInfo> info = findTid(type);
    if (!info) continue;
    if (!info->reportable || !endpointClassFits(info->scope, endpoint)) return std::nullopt;
  }
  ManagerQueryRequest request;
  {
    MX_SIGNET_INTAKE_LOCK;
    request.senderTuid = config_.tuid;
    request.securityMode = config_.securityMode;
  }
  request.targetTuid = target;
  request.endpoint = endpoint;
  request.tids.assign(types.begin(), types.end());
  request.messageId = messageId;
  request.scope = std::string(scope);
  const Sequence sequence = takeSequence();
  request.sessionId = sequence.session;
  request.sequenceNumber = sequence.sequence;
  return buildManagerQuery(request, key);
}

namespace {

// When any of `group` is written, the first must be too; with its value 0, all of them.
bool groupComplete(std::span<const OVSignetSetTlv> tlvs, std::initializer_list<Tid> group) {
  const auto find = [&](Tid tid) {
    return std::find_if(tlvs.begin(), tlvs.end(),
                        [&](const OVSignetSetTlv& tlv) { return tlv.tid == tidValue(tid); });
  };
  const bool any =
      std::any_of(group.begin(), group.end(), [&](Tid tid) { return find(tid) != tlvs.end(); });
  if (!any) return true;
  const auto mode = find(*group.begin());
  if (mode == tlvs.end()) return false;
  if (mode->value.empty() || mode->value[0] != 0) return true;
  return std::all_of(group.begin(), group.end(), [&](Tid tid) { return find(tid) != tlvs.end(); });
}

}  // namespace

std::vector<uint8_t> setToken(uint16_t messageId) {
  return {uint8_t(messageId >> 8), uint8_t(messageId)};
}

std::optional<BuiltPacket> Manager::buildSet(Bytes32View key, std::string_view scope,
                                             const Tuid& target, uint16_t endpoint,
                                             std::span<const OVSignetSetTlv> tlvs, bool confirm,
                                             uint16_t messageId) {
  if (tlvs.empty() || !isValidScope(scope)) return std::nullopt;
  for (size_t i = 0; i < tlvs.size(); ++i) {
    if (!isSetTlvValueValid(tlvs[i].tid, tlvs[i].value, endpoint)) return std::nullopt;
    for (size_t j = 0; j < i; ++j)
      if (tlvs[j].tid == tlvs[i].tid) return std::nullopt;
  }
  if (!groupComplete(tlvs, {Tid::Ipv4Mode, Tid::Ipv4Address, Tid::Ipv4Netmask, Tid::Ipv4Gateway}) ||
      !groupComplete(tlvs,
                     {Tid::Ipv6Mode, Tid::Ipv6Address, Tid::Ipv6PrefixLength, Tid::Ipv6Gateway}))
    return std::nullopt;
  ManagerSetRequest request;
  {
    MX_SIGNET_INTAKE_LOCK;
    request.senderTuid = config_.tuid;
    request.securityMode = config_.securityMode;
  }
  if (request.securityMode == kSecurityModeSecure && !confirm) {
    for (const OVSignetSetTlv& tlv : tlvs)
      if (tlv.tid == tidValue(Tid::EndpointProtocol) && !tlv.value.empty() && tlv.value[0] != 0)
        return std::nullopt;
  }
  request.targetTuid = target;
  request.endpoint = endpoint;
  request.tlvs.assign(tlvs.begin(), tlvs.end());
  request.messageId = messageId;
  request.token = setToken(messageId);
  request.scope = std::string(scope);
  const Sequence sequence = takeSequence();
  request.sessionId = sequence.session;
  request.sequenceNumber = sequence.sequence;
  return buildManagerSet(request, key);
}

std::optional<BuiltPacket> Manager::buildRdmCommand(Bytes32View key, std::string_view scope,
                                                    const Tuid& target, uint16_t endpoint,
                                                    ByteView frame, uint16_t messageId) {
  if (endpoint == 0 || !isValidRdmFrame(frame) || !isValidScope(scope)) return std::nullopt;
  ManagerSetRequest request;
  {
    MX_SIGNET_INTAKE_LOCK;
    request.senderTuid = config_.tuid;
    request.securityMode = config_.securityMode;
  }
  request.targetTuid = target;
  request.endpoint = endpoint;
  request.tlvs.push_back({tidValue(Tid::RdmCommand), {frame.begin(), frame.end()}});
  request.messageId = messageId;
  request.scope = std::string(scope);
  const Sequence sequence = takeSequence();
  request.sessionId = sequence.session;
  request.sequenceNumber = sequence.sequence;
  return buildManagerSet(request, key);
}

ManagerConfig Manager::config() const {
  MX_SIGNET_INTAKE_LOCK;
  return config_;
}
std::vector<std::string> Manager::scopes() const {
  MX_SIGNET_INTAKE_LOCK;
  return scopes_;
}
std::vector<ObservedDevice> Manager::observedDevices() const {
  MX_SIGNET_INTAKE_LOCK;
  return observed_;
}
size_t Manager::todAssemblyCount() const {
  MX_SIGNET_INTAKE_LOCK;
  return todAssemblies_.size();
}
size_t Manager::nodeCount() const {
  MX_SIGNET_INTAKE_LOCK;
  return nodes_.nodes().size();
}

}  // namespace signet
