#include "NodeReceiver.h"

#include <algorithm>

#include "Manager.h"
#include "NodeAssembly.h"
#include "NodeMessageRules.h"
#include "PacketWriter.h"
#include "TlvCodec.h"
#include "Topic.h"

namespace signet {
namespace {

bool isMulticastAddress(IPv4 address) { return address.octet(0) >= 224 && address.octet(0) <= 239; }

bool tuidInRange(const Tuid& tuid, const PollRequest& poll) {
  return !(tuid < poll.tuidRangeLow) && !(poll.tuidRangeHigh < tuid);
}

uint16_t senderEndpoint(const SecurityHeader& header) {
  return uint16_t(header.senderId[6] << 8 | header.senderId[7]);
}

bool inRange(uint16_t type, uint16_t first, uint16_t last) { return type >= first && type <= last; }

// Reverting without an answer signs nothing.
constexpr std::array<uint8_t, 32> kNoKey{};

}  // namespace

std::vector<SecurityEventInfo> initialSecurityEvents() {
  std::vector<SecurityEventInfo> entries(kSecurityEventCodeCount);
  for (size_t i = 0; i < entries.size(); ++i) entries[i].code = uint16_t(i + 1);
  return entries;
}

NodeReceiver::NodeReceiver(NodeConfig config, NodeRootData root, NodeEndpointData endpoint,
                           MonotonicNanos steadyClock)
    : config_(std::move(config)),
      root_(std::move(root)),
      endpoint_(std::move(endpoint)),
      securityEvents_(initialSecurityEvents()),
      steadyClock_(std::move(steadyClock)),
      replay_(steadyClock_),
      startMicros_(steadyClock_() / 1000) {}

void NodeReceiver::setSequenceProvider(SequenceProvider provider) {
  std::lock_guard lock(sequenceMutex_);
  sequenceProvider_ = std::move(provider);
}

void NodeReceiver::setSessionAdvanceHook(SessionAdvanceHook hook) {
  std::lock_guard lock(sequenceMutex_);
  sessionAdvanceHook_ = std::move(hook);
}

void NodeReceiver::setTimeSource(TimeSource source) {
  timeSource_ = std::move(source);
  startMicros_ = timeSource_ ? timeSource_() : steadyClock_() / 1000;
}

int64_t NodeReceiver::nodeTimeMicros() const {
  const int64_t now = timeSource_ ? timeSource_() : steadyClock_() / 1000;
  return now - startMicros_;
}

NodeConfig NodeReceiver::config() const {
  std::lock_guard lock(sequenceMutex_);
  return config_;
}

uint16_t NodeReceiver::nextMessageId() {
  const uint16_t id = messageId_++;
  if (messageId_ == 0) messageId_ = 1;
  return id;
}

void NodeReceiver::replaceConfig(const NodeConfig& config) {
  std::lock_guard lock(sequenceMutex_);
  const uint32_t session = config_.sessionId;
  const uint32_t sequence = config_.sequenceNumber;
  config_ = config;
  config_.sessionId = session;
  config_.sequenceNumber = sequence;
}

std::optional<uint32_t> NodeReceiver::nextSequenceNumber() {
  SequenceProvider provider;
  {
    std::lock_guard lock(sequenceMutex_);
    provider = sequenceProvider_;
  }
  if (provider) {
    // Called outside the mutex: a provider takes its owner's locks, which come before ours.
    const std::optional<SequencePair> pair = provider();
    if (!pair) return std::nullopt;
    std::lock_guard lock(sequenceMutex_);
    config_.sessionId = pair->sessionId;
    config_.sequenceNumber = pair->sequenceNumber;
    return pair->sequenceNumber;
  }
  std::lock_guard lock(sequenceMutex_);
  if (config_.securityMode == kSecurityModeOpen) return 0u;
  if (config_.sequenceNumber == 0xFFFFFFFFu) {
    if (config_.sessionId == 0xFFFFFFFFu) return std::nullopt;
    if (sessionAdvanceHook_ && !sessionAdvanceHook_(config_.sessionId + 1)) return std::nullopt;
    ++config_.sessionId;
    config_.sequenceNumber = 1;
    return 1u;
  }
  return ++config_.sequenceNumber;
}

std::optional<BuiltPacket> NodeReceiver::restampForSending(const BuiltPacket& packet,
                                                           Bytes32View key) {
  const uint8_t mode = packet.security.securityMode;
  if (config().securityMode != mode || packet.datagram.size() < 4) return std::nullopt;
  if (mode == kSecurityModeOpen) return packet;
  if (!nextSequenceNumber()) return std::nullopt;
  const SenderId& sender = packet.security.senderId;
  const uint16_t endpoint = uint16_t(sender[6] << 8 | sender[7]);
  const uint16_t messageId = uint16_t(packet.datagram[2] << 8 | packet.datagram[3]);
  const size_t tokenLength = std::min<size_t>(packet.datagram[0] & 0x0F, kMaxTokenLength);
  if (packet.datagram.size() < 4 + tokenLength) return std::nullopt;
  const ByteView token(packet.datagram.data() + 4, tokenLength);
  return buildNodePacket(config(), endpoint, messageId, packet.uri, packet.payload, key, token);
}

std::optional<NodeConfig> NodeReceiver::configWithNextSequence() {
  if (!nextSequenceNumber()) return std::nullopt;
  return config();
}

bool NodeReceiver::hasEndpoint() const {
  return config_.endpointCount != 0 && endpoint_.endpoint != 0;
}

NodeAnswer NodeReceiver::makeAnswer(uint16_t endpoint, uint8_t detailLevel,
                                    uint16_t messageId) const {
  NodeAnswer answer;
  answer.config = config();
  answer.root = root_;
  answer.endpoint = endpoint_;
  answer.addressedEndpoint = endpoint;
  answer.detailLevel = detailLevel;
  answer.rdmHandlerPresent = bool(hooks_.rdmHandler);
  answer.tableProviderPresent = bool(hooks_.tableProvider);
  answer.wipeHookPresent = bool(hooks_.wipe);
  answer.securityEvents = securityEvents_;
  answer.messageId = messageId;
  return answer;
}

std::vector<uint16_t> NodeReceiver::supportedTlvTypes() const {
  return signet::supportedTlvTypes(makeAnswer(0, 2, 0));
}

std::vector<BuiltPacket> NodeReceiver::buildNodeMessages(const NodeAnswer& answer,
                                                         Bytes32View key) {
  return signet::buildNodeMessages(answer, key, [this] { return configWithNextSequence(); });
}

std::vector<NodePollHandlingResult> NodeReceiver::handlePollPackets(ByteView datagram,
                                                                    Bytes32View verificationKey,
                                                                    Bytes32View signingKey,
                                                                    IPv4 source, IPv4 destination,
                                                                    bool confirm) {
  std::vector<uint16_t> endpoints = {0};
  if (hasEndpoint()) endpoints.push_back(endpoint_.endpoint);
  const auto verify = [verificationKey](const ParsedPacket& packet) {
    return packet.verify(verificationKey);
  };
  return handlePollPacketsForEndpoints(datagram, endpoints, verify, signingKey, source, destination,
                                       confirm);
}

bool NodeReceiver::judgeReplay(const SecurityHeader& header, IPv4 source, Bytes32View signingKey) {
  const ReplayVerdict verdict = replay_.check(header);
  if (verdict == ReplayVerdict::Accepted) return true;
  reportSecurityEvent(securityEventForReplay(verdict), source, signingKey);
  return false;
}

std::vector<NodePollHandlingResult> NodeReceiver::handlePollPacketsForEndpoints(
    ByteView datagram, std::span<const uint16_t> endpoints,
    const std::function<bool(const ParsedPacket&)>& verify, Bytes32View signingKey, IPv4 source,
    IPv4 destination, bool confirm) {
  if (datagram.size() > kMaxDatagramSize) return {};
  const std::optional<ParsedPacket> packet = parsePacket(datagram);
  if (!packet) return {};
  const NodeConfig current = config();
  if (packet->uri != pollUri(current.scope)) return {};
  const uint8_t mode = current.securityMode;
  if ((mode != kSecurityModeSecure && mode != kSecurityModeOpen) ||
      packet->security.securityMode != mode || senderEndpoint(packet->security) != 0)
    return {};
  const bool secure = mode == kSecurityModeSecure;
  if (secure && !(verify && verify(*packet))) {
    reportSecurityEvent(kSecurityEventBadMac, source, signingKey);
    return {};
  }
  const std::optional<PollRequest> poll = readPollPayload(*packet);
  if (!poll) return {};
  if (secure && !judgeReplay(packet->security, source, signingKey)) return {};
  if (confirm) confirmOrRevert(*poll, destination);

  std::vector<NodePollHandlingResult> results;
  if (!tuidInRange(current.tuid, *poll)) return results;
  for (uint16_t endpoint : endpoints) {
    if (poll->targetEndpoint != kPollAllEndpoints && poll->targetEndpoint != endpoint) continue;
    if (!nextSequenceNumber()) break;
    const NodeAnswer answer = makeAnswer(endpoint, poll->queryLevel, packet->messageId);
    std::vector<BuiltPacket> packets = buildNodeMessages(answer, signingKey);
    if (packets.empty()) break;
    for (BuiltPacket& built : packets) results.push_back({*poll, std::move(built)});
  }
  return results;
}

void NodeReceiver::confirmOrRevert(const PollRequest& poll, IPv4 destination) {
  if (!pending_) return;
  const Tuid& tuid = config_.tuid;
  if (poll.tuidRangeLow != tuid || poll.tuidRangeHigh != tuid) return;
  if (destination.isEmpty() || isMulticastAddress(destination)) return;
  if (pending_->confirmAddress && *pending_->confirmAddress != destination.value()) return;
  if (hooks_.configuration && hooks_.configuration(config(), root_, endpoint_)) {
    pending_.reset();
    return;
  }
  revertNetworkChange(0, kNoKey);
}

std::optional<BuiltPacket> NodeReceiver::buildAnnounce(const AnnounceRequest& request,
                                                       Bytes32View key) const {
  NodeConfig config = this->config();
  config.scope = request.scope;
  config.sessionId = request.sessionId;
  config.sequenceNumber = request.sequenceNumber;
  config.securityMode = request.securityMode;
  PacketWriter payload;
  if (!writeNodeSummaryTlvs(payload, config, root_, request.revision)) return std::nullopt;
  return buildNodePacket(config, 0, request.messageId, nodeUri({config.tuid, 0}, request.scope),
                         payload.bytes(), key);
}

std::optional<BuiltPacket> NodeReceiver::buildPresence(const PresenceRequest& request,
                                                       Bytes32View key) {
  if (!request.lost)
    return buildBeaconPacket(config(), request.text, request.flags, request.otwPort,
                             request.messageId);
  const NodeConfig current = config();
  PacketWriter payload;
  if (!writeNodeSummaryTlvs(payload, current, root_, current.configurationRevision))
    return std::nullopt;
  return buildNodePacket(current, 0, request.messageId, nodeLostUri(current.tuid, current.scope),
                         payload.bytes(), key);
}

std::optional<BuiltPacket> NodeReceiver::buildLostNotice(uint16_t messageId, Bytes32View key) {
  if (!nextSequenceNumber()) return std::nullopt;
  PresenceRequest request;
  request.lost = true;
  request.messageId = messageId;
  return buildPresence(request, key);
}

bool NodeReceiver::validateQuery(uint16_t endpoint, std::span<const uint16_t> types) const {
  if (types.empty()) return false;
  if (endpoint != 0 && (!hasEndpoint() || endpoint != endpoint_.endpoint)) return false;
  return std::all_of(types.begin(), types.end(), [&](uint16_t type) {
    const std::optional<TidInfo> info = findTid(type);
    return info && info->reportable &&
           (inRange(type, 0x0501, 0x0585) || inRange(type, 0x0601, 0x060D) ||
            inRange(type, 0x0901, 0x090C)) &&
           answerScopeFits(type, info->scope, endpoint);
  });
}

std::optional<BuiltPacket> NodeReceiver::answerQuery(uint16_t endpoint,
                                                     std::span<const uint16_t> types,
                                                     uint16_t messageId, Bytes32View key) {
  if (!validateQuery(endpoint, types) || !nextSequenceNumber()) return std::nullopt;
  NodeAnswer answer = makeAnswer(endpoint, 0, messageId);
  answer.types.assign(types.begin(), types.end());
  answer.changed = true;
  return buildAnswer(answer, key);
}

std::optional<BuiltPacket> NodeReceiver::buildRdmNotice(uint16_t messageId, Bytes32View key) {
  return buildRdmReply({}, messageId, key);
}

std::optional<BuiltPacket> NodeReceiver::buildRdmReply(ByteView reply, uint16_t messageId,
                                                       Bytes32View key) {
  if (!hooks_.rdmHandler || !(endpoint_.direction & kEndpointRdmEnabled) || endpoint_.endpoint == 0)
    return std::nullopt;
  const bool notice = reply.empty();
  if (!notice && !isValidRdmFrame(reply)) return std::nullopt;
  if (!nextSequenceNumber()) return std::nullopt;
  NodeAnswer answer = makeAnswer(endpoint_.endpoint, 0, messageId);
  answer.types = {tidValue(Tid::RdmQueueState)};
  answer.changed = true;
  if (!notice) answer.rdmReplies.emplace_back(reply.begin(), reply.end());
  return buildAnswer(answer, key);
}

void NodeReceiver::recordSecurityEvent(uint16_t code, IPv4 source) {
  if (code < 1 || code > kSecurityEventCodeCount) return;
  SecurityEventInfo& entry = securityEvents_[code - 1];
  entry.code = code;
  if (entry.count != 0xFFFFFFFFu) ++entry.count;
  entry.addressFamily = kAddressFamilyIpv4;
  entry.address.fill(0);
  for (int i = 0; i < 4; ++i) entry.address[i] = source.octet(i);
  entry.addressLength = 4;
}

void NodeReceiver::reportSecurityEvent(uint16_t code, IPv4 source, Bytes32View signingKey) {
  if (code < 1 || code > kSecurityEventCodeCount) return;
  recordSecurityEvent(code, source);
  if (hooks_.securityEventSink) {
    hooks_.securityEventSink(code, source);
    return;
  }
  if (!hooks_.securityEventSender) return;
  const int64_t now = steadyClock_();
  std::optional<int64_t>& last = lastReportNanos_[code - 1];
  if (last && now - *last < kReportIntervalNanos) return;
  std::optional<BuiltPacket> report = buildSecurityEventReport(code, nextMessageId(), signingKey);
  if (!report) return;
  last = now;
  hooks_.securityEventSender(*report, securityEvents_[code - 1]);
}

std::optional<BuiltPacket> NodeReceiver::buildSecurityEventReport(uint16_t code, uint16_t messageId,
                                                                  Bytes32View key) {
  if (code < 1 || code > kSecurityEventCodeCount || !nextSequenceNumber()) return std::nullopt;
  return buildSecurityEventPacket(config(), securityEvents_[code - 1], messageId, key);
}

bool NodeReceiver::acceptNetworkChange(const NodeQueryHandlingResult& change) {
  if (!change.changesNetwork()) return true;
  if (!hooks_.network || pending_ || !change.newConfig || !change.newRootData ||
      !change.newEndpointData)
    return false;
  PendingNetworkChange pending{config(), root_, endpoint_, change.types, std::nullopt};
  const NodeNetworkBlock& next = change.newRootData->network;
  if (next.ipv4Mode == 0 && next.ipv4Address != root_.network.ipv4Address)
    pending.confirmAddress = next.ipv4Address;
  if (!hooks_.network(next)) return false;
  replaceConfig(*change.newConfig);
  root_ = *change.newRootData;
  endpoint_ = *change.newEndpointData;
  pending_ = std::move(pending);
  return true;
}

NodeReceiver::NetworkRevert NodeReceiver::revertNetworkChange(uint16_t messageId, Bytes32View key) {
  NetworkRevert revert;
  if (!pending_ || !hooks_.network) return revert;
  if (!hooks_.network(pending_->root.network)) return revert;
  PendingNetworkChange previous = std::move(*pending_);
  pending_.reset();
  replaceConfig(previous.config);
  root_ = std::move(previous.root);
  endpoint_ = std::move(previous.endpoint);
  revert.reverted = true;
  if (messageId != 0 && nextSequenceNumber()) {
    NodeAnswer answer = makeAnswer(0, 0, messageId);
    answer.types = std::move(previous.types);
    answer.changed = true;
    revert.answer = buildAnswer(answer, key);
  }
  return revert;
}

}  // namespace signet
