#include "ManagerService.h"

#include <algorithm>
#include <random>

#include "KeyDerivation.h"
#include "NodeMessageRules.h"
#include "NodeMessages.h"
#include "SendMessage.h"
#include "TlvCodec.h"
#include "Topic.h"

namespace signet {

namespace {

constexpr std::array<uint8_t, 32> kZeroKey{};

std::function<uint32_t()> systemRandomWord() {
  auto engine = std::make_shared<std::mt19937>(std::random_device{}());
  return [engine] { return (*engine)(); };
}

Tuid senderTuidOf(const SecurityHeader& header) {
  Tuid tuid{};
  std::copy_n(header.senderId.begin(), tuid.size(), tuid.begin());
  return tuid;
}

bool isZero(const Tuid& tuid) {
  return std::all_of(tuid.begin(), tuid.end(), [](uint8_t b) { return b == 0; });
}

}  // namespace

KeySet copyKeySet(const KeySet& keySet) {
  KeySet copy;
  copy.name = keySet.name;
  copy.label = keySet.label;
  copy.k0 = keySet.k0.copy();
  copy.managerGlobalKey = keySet.managerGlobalKey.copy();
  copy.citizenKey = keySet.citizenKey.copy();
  return copy;
}

std::vector<KeySet> copyKeySets(std::span<const KeySet> keySets) {
  std::vector<KeySet> copies;
  copies.reserve(keySets.size());
  for (const KeySet& keySet : keySets) copies.push_back(copyKeySet(keySet));
  return copies;
}

uint32_t boundedRandom(const std::function<uint32_t()>& word, uint32_t maximum) {
  if (maximum == 0xFFFFFFFFu) return word();
  const uint32_t range = maximum + 1;
  const uint32_t threshold = uint32_t(-range) % range;  // 2^32 mod range
  for (;;) {
    const uint64_t product = uint64_t(word()) * range;
    if (uint32_t(product) >= threshold) return uint32_t(product >> 32);
  }
}

ManagerService::ManagerService(ManagerConfig config, Clock clock,
                               std::shared_ptr<Dispatcher> dispatcher, std::vector<KeySet> keySets,
                               Options options)
    : config_(config),
      clock_(std::move(clock)),
      intake_(std::move(config), clock_, &dispatcher->socket(), options.replayClock),
      receiver_(dispatcher.get(), intake_),
      dispatcher_(std::move(dispatcher)),
      keySets_(std::move(keySets)),
      scopes_{std::string(kDefaultScope)},
      timers_(clock_),
      snoopReplay_(options.replayClock),
      randomWord_(options.randomWord ? std::move(options.randomWord) : systemRandomWord()),
      snoopPolls_(options.snoopPolls) {
  receiver_.setKeySets(copyKeySets(keySets_));
  intake_.setScopes(scopes_);
  // Rejections the intake sees are reported with the URI as the scope text.
  intake_.setSecurityEventCallback([this](uint16_t code, IPv4 source, const std::string& text) {
    publishSecurityEvent(code, source, text, nullptr);
  });
}

ManagerService::~ManagerService() { unsubscribe(); }

void ManagerService::unsubscribe() {
  snoopSubscription_.reset();
  localRoleSubscription_.reset();
  receiver_.unbind();
}

void ManagerService::setScopes(const std::vector<std::string>& scopes) {
  scopes_ = effectiveScopes(scopes, kDefaultScope);
  intake_.setScopes(scopes_);
}

void ManagerService::setLogDroppedPackets(bool enabled) {
  intake_.setLogDroppedPacketsAsWarnings(enabled);
}

uint32_t ManagerService::uniformUpTo(uint32_t maximum) {
  return boundedRandom(randomWord_, maximum);
}

uint16_t ManagerService::nextServiceMessageId() { return serviceMessageId_++; }

void ManagerService::start() {
  if (started_) return;
  started_ = true;
  link_ = nullptr;
  intake_.joinDiscoveryGroups(link_);
  receiver_.bind();
  bindPollSnooping();
  bindLocalRoleDiscovery();
}

bool ManagerService::sendBuilt(const BuiltPacket& packet, TopicKind kind,
                               std::optional<IPv4> unicast) {
  return sendMessage(dispatcher_->socket(), packet, kind, unicast, link_);
}

std::string ManagerService::scopeOrFirst(const std::string& scope) const {
  return isValidScope(scope) ? scope : scopes_.front();
}

// Poll step

bool ManagerService::startBackOff(int64_t now) {
  pollState_ = PollState::BackingOff;
  nextPollTime_ = now + int64_t(uniformUpTo(kMaxBackOffMillis)) * 1000;
  if (now < *nextPollTime_) return false;
  nextPollTime_ = now + kPollIntervalMicros;
  pollState_ = PollState::Polling;
  return true;
}

bool ManagerService::pollTick(uint8_t pollKind, uint16_t value, uint16_t flag) {
  pollKind_ = pollKind;
  pollValue_ = value;
  pollFlag_ = flag;
  intake_.expireNodes(kNodeExpiryMicros);
  const int64_t now = clock_();
  const bool otherPolling = otherManagerSeen_ && now - otherManagerLastPoll_ < kSuppressionMicros;
  bool poll = false;
  switch (pollState_) {
    case PollState::NoSnooping:
      if (nextPollTime_ && now < *nextPollTime_) break;
      nextPollTime_ = now + kPollIntervalMicros;
      poll = true;
      break;
    case PollState::Listening:
      if (now - listeningStart_ < kListeningMicros) break;
      if (otherPolling) {
        pollState_ = PollState::Suppressed;
        break;
      }
      poll = startBackOff(now);
      break;
    case PollState::Suppressed:
      if (otherPolling) break;
      poll = startBackOff(now);
      break;
    case PollState::BackingOff:
    case PollState::Polling:
      if (nextPollTime_ && now < *nextPollTime_) break;
      nextPollTime_ = now + kPollIntervalMicros;
      pollState_ = PollState::Polling;
      poll = true;
      break;
  }
  lastStepPolled_ = poll && sendPolls();
  timers_.runDueSignetTimers();
  return lastStepPolled_;
}

bool ManagerService::sendPolls() {
  bool sent = false;
  for (const KeySet& keySet : keySets_) {
    const Bytes32View key = isOpen() ? Bytes32View(kZeroKey) : keySet.managerGlobalKey.bytes();
    for (const std::string& scope : scopes_) {
      const std::optional<BuiltPacket> poll =
          intake_.buildMessage(key, scope, pollValue_, pollKind_, pollFlag_);
      if (poll && sendBuilt(*poll, TopicKind::Poll)) sent = true;
    }
  }
  return sent;
}

void ManagerService::bindPollSnooping() {
  if (snoopPolls_)
    snoopSubscription_ = dispatcher_->subscribe(
        {TopicKind::Poll}, [this](const DispatchContext& context) { handleSnoopedPoll(context); });
  const int64_t now = clock_();
  if (!snoopSubscription_.empty()) {
    pollState_ = PollState::Listening;
    listeningStart_ = now;
    otherManagerSeen_ = false;
    nextPollTime_.reset();
  } else {
    pollState_ = PollState::NoSnooping;
    nextPollTime_ = now;
  }
}

void ManagerService::handleSnoopedPoll(const DispatchContext& context) {
  const SecurityHeader& header = context.packet.security;
  if (std::find(scopes_.begin(), scopes_.end(), context.topic.scope) == scopes_.end()) return;
  if (header.securityMode != config_.securityMode) return;
  const Tuid sender = senderTuidOf(header);
  if (isZero(sender) || sender == config_.tuid) return;
  if (config_.securityMode == kSecurityModeSecure) {
    const bool verified = std::any_of(keySets_.begin(), keySets_.end(), [&](const KeySet& keySet) {
      return context.packet.verify(keySet.managerGlobalKey.bytes());
    });
    // The window records only what verified, so forgeries cannot lock a manager out.
    if (!verified || snoopReplay_.check(header) != ReplayVerdict::Accepted) return;
  }
  otherManagerSeen_ = true;
  otherManagerLastPoll_ = clock_();
  if (pollState_ == PollState::BackingOff) {
    pollState_ = PollState::Suppressed;
    nextPollTime_.reset();
  }
}

// Messages to nodes

std::optional<ManagerService::KeyChoice> ManagerService::chooseKey(
    const Tuid& tuid, const std::string& scope, const std::string& keySetName) const {
  KeyChoice choice;
  choice.scope = scopeOrFirst(scope);
  if (isOpen()) {
    choice.key = SecretKey(Bytes32View(kZeroKey));
    return choice;
  }
  for (const KeySet& keySet : keySets_) {
    if (!keySetName.empty() && keySet.name != keySetName) continue;
    std::optional<SecretKey> local = deriveRoleKey(keySet.k0, KeyRole::ManagerLocal, &tuid);
    if (!local) continue;
    choice.key = std::move(*local);
    return choice;
  }
  return std::nullopt;
}

bool ManagerService::sendNodeQuery(const Tuid& tuid, uint16_t endpoint,
                                   std::span<const uint16_t> types, uint16_t messageId) {
  bool sent = false;
  for (const KeySet& keySet : keySets_) {
    std::optional<SecretKey> local = deriveRoleKey(keySet.k0, KeyRole::ManagerLocal, &tuid);
    if (!local) continue;
    const Bytes32View key = isOpen() ? Bytes32View(kZeroKey) : local->bytes();
    for (const std::string& scope : scopes_) {
      const std::optional<BuiltPacket> query =
          intake_.buildQuery(key, scope, tuid, endpoint, types, messageId);
      if (query && sendBuilt(*query, TopicKind::Manager)) sent = true;
    }
  }
  return sent;
}

bool ManagerService::sendNodeQueryWithKeySet(const Tuid& tuid, uint16_t endpoint,
                                             std::span<const uint16_t> types,
                                             const std::string& scope,
                                             const std::string& keySetName, uint16_t messageId) {
  const std::optional<KeyChoice> choice = chooseKey(tuid, scope, keySetName);
  if (!choice) return false;
  const std::optional<BuiltPacket> query =
      intake_.buildQuery(choice->key.bytes(), choice->scope, tuid, endpoint, types, messageId);
  return query && sendBuilt(*query, TopicKind::Manager);
}

bool ManagerService::sendSet(const DiscoveredNode& node, uint16_t endpoint,
                             std::span<const TlvValue> tlvs, bool confirm, uint16_t messageId) {
  const std::optional<KeyChoice> choice = chooseKey(node.tuid, node.scope, node.keySetName);
  if (!choice) return false;
  const std::optional<BuiltPacket> set = intake_.buildSet(
      choice->key.bytes(), choice->scope, node.tuid, endpoint, tlvs, confirm, messageId);
  return set && sendBuilt(*set, TopicKind::Manager);
}

bool ManagerService::sendRdm(const Tuid& tuid, uint16_t endpoint, const std::string& scope,
                             const std::string& keySetName, ByteView frame, uint16_t messageId) {
  const std::optional<KeyChoice> choice = chooseKey(tuid, scope, keySetName);
  if (!choice) return false;
  const std::optional<BuiltPacket> command =
      intake_.buildRdmCommand(choice->key.bytes(), choice->scope, tuid, endpoint, frame, messageId);
  return command && sendBuilt(*command, TopicKind::Manager);
}

bool ManagerService::verifyIpv4(const DiscoveredNode& node, uint16_t messageId) {
  if (node.ipv4Address == 0) return false;
  bool sent = false;
  const std::string scope = scopeOrFirst(node.scope);
  for (const KeySet& keySet : keySets_) {
    if (!node.keySetName.empty() && keySet.name != node.keySetName) continue;
    const Bytes32View key = isOpen() ? Bytes32View(kZeroKey) : keySet.managerGlobalKey.bytes();
    const std::optional<BuiltPacket> poll = intake_.buildMessage(
        key, scope, node.tuid, node.tuid, kPollAllEndpoints, pollKind_, messageId);
    if (poll && sendBuilt(*poll, TopicKind::Poll, IPv4(node.ipv4Address))) sent = true;
  }
  return sent;
}

// Security events

uint32_t ManagerService::securityEventCount(uint16_t code) const {
  if (code < 1 || code > kSecurityEventCodes) return 0;
  return securityEvents_[code - 1].count;
}

void ManagerService::publishSecurityEvent(uint16_t code, IPv4 source, const std::string& scope,
                                          const NodeResponder* origin) {
  if (config_.securityMode != kSecurityModeSecure || keySets_.empty()) return;
  if (code < 1 || code > kSecurityEventCodes) return;
  SecurityEventState& state = securityEvents_[code - 1];
  if (state.count != 0xFFFFFFFFu) ++state.count;
  for (LocalRoleIdentity& role : localRoles_)
    if (role.responder.get() != origin && role.scope == scope)
      role.responder->recordSecurityEvent(code, source);
  const int64_t now = clock_();
  if (state.published && now - state.lastPublished < kSecurityEventIntervalMicros) return;

  NodeConfig config;
  config.tuid = config_.tuid;
  config.manufacturerCode = config_.manufacturerCode;
  config.productVariantId = config_.productVariant;
  config.scope = scopeOrFirst(scope);
  config.securityMode = config_.securityMode;
  const auto [session, sequence] = intake_.nextSessionAndSequence();
  config.sessionId = session;
  config.sequenceNumber = sequence;
  SecurityEventInfo entry;
  entry.code = code;
  entry.count = state.count;
  entry.addressFamily = kAddressFamilyIpv4;
  for (int i = 0; i < 4; ++i) entry.address[i] = source.octet(i);
  entry.addressLength = 4;
  const std::optional<BuiltPacket> event = buildSecurityEventPacket(
      config, entry, nextServiceMessageId(), keySets_.front().citizenKey.bytes());
  if (event && sendBuilt(*event, TopicKind::Node)) {
    state.lastPublished = now;
    state.published = true;
  }
}

// Local roles

void ManagerService::bindLocalRoleDiscovery() {
  if (config_.roleCode == 0 || !localRoles_.empty()) return;
  const bool open = isOpen();
  const ManagerConfig counters = intake_.config();
  for (const KeySet& keySet : keySets_) {
    for (const std::string& scope : scopes_) {
      NodeConfig node;
      node.tuid = config_.tuid;
      node.manufacturerCode = config_.manufacturerCode;
      node.productVariantId = config_.productVariant;
      node.scope = scope;
      node.endpointCount = 0;
      node.sessionId = open ? 0 : counters.sessionId;
      node.sequenceNumber = open ? 0 : counters.sequenceNumber;
      node.securityMode = config_.securityMode;
      NodeRootData root;
      root.roles = config_.roleCode;
      root.softwareVersion = {config_.firmwareVersion, config_.firmwareText};
      root.deviceLabel = config_.deviceLabel;
      root.modelDescription = config_.modelDescription;
      root.dataEndpointCount = 0;
      auto responder = std::make_unique<NodeResponder>(node, root, NodeEndpointData{});
      responder->setTimeSource(clock_);
      // Every local role shares the manager's numbering.
      responder->setSequenceProvider([this]() -> std::optional<NodeReceiver::SequencePair> {
        const auto [session, sequence] = intake_.nextSessionAndSequence();
        return NodeReceiver::SequencePair{session, sequence};
      });
      NodeResponder* raw = responder.get();
      responder->hooks().securityEventSink = [this, raw, scope](uint16_t code, IPv4 source) {
        publishSecurityEvent(code, source, scope, raw);
      };
      localRoles_.push_back(
          {std::move(responder), keySet.managerGlobalKey.copy(), keySet.citizenKey.copy(), scope});
    }
  }
  localRoleSubscription_ = dispatcher_->subscribe(
      {TopicKind::Poll}, [this](const DispatchContext& context) { handleLocalRolePoll(context); });
  for (size_t i = 0; i < localRoles_.size(); ++i) scheduleLocalRoleAnnounce(i);
}

void ManagerService::scheduleLocalRoleAnnounce(size_t index) {
  const int64_t delay = int64_t(uniformUpTo(kMaxAnnounceDelayMillis)) * 1000;
  timers_.schedule(delay, [this, index] { announce(index); });
}

void ManagerService::announce(size_t index) {
  if (index >= localRoles_.size()) return;
  LocalRoleIdentity& role = localRoles_[index];
  NodeReceiver::AnnounceRequest request;
  request.scope = role.scope;
  const auto [session, sequence] = intake_.nextSessionAndSequence();
  request.sessionId = isOpen() ? 0 : session;
  request.sequenceNumber = sequence;
  request.securityMode = config_.securityMode;
  request.messageId = nextServiceMessageId();
  const std::optional<BuiltPacket> packet =
      role.responder->buildAnnounce(request, role.citizenKey.bytes());
  if (packet) sendBuilt(*packet, TopicKind::Node);
}

void ManagerService::handleLocalRolePoll(const DispatchContext& context) {
  const uint8_t mode = context.packet.security.securityMode;
  const std::string& scope = context.topic.scope;
  const auto inScope = [&](const LocalRoleIdentity& role) {
    return role.scope == scope && mode == config_.securityMode;
  };
  auto role = std::find_if(localRoles_.begin(), localRoles_.end(), inScope);
  if (role == localRoles_.end()) return;
  if (mode == kSecurityModeSecure) {
    role = std::find_if(localRoles_.begin(), localRoles_.end(), [&](const LocalRoleIdentity& r) {
      return inScope(r) && context.packet.verify(r.managerGlobalKey.bytes());
    });
    if (role == localRoles_.end()) {
      publishSecurityEvent(kSecurityEventBadMac, context.source.sourceIp, scope, nullptr);
      return;
    }
  }
  const std::optional<PollRequest> poll = readPollRequest(context.packet);
  if (!poll) return;
  const int64_t delay = poll->tuidRangeLow == poll->tuidRangeHigh
                            ? 0
                            : int64_t(uniformUpTo(kMaxReplyDelayMillis)) * 1000;
  const size_t index = size_t(role - localRoles_.begin());
  std::vector<uint8_t> datagram(context.datagram.begin(), context.datagram.end());
  const ConnectionInfo source = context.source;
  timers_.schedule(delay, [this, index, datagram = std::move(datagram), source] {
    answerPoll(index, datagram, source);
  });
  timers_.runDueSignetTimers();
}

void ManagerService::answerPoll(size_t index, const std::vector<uint8_t>& datagram,
                                const ConnectionInfo& source) {
  if (index >= localRoles_.size()) return;
  LocalRoleIdentity& role = localRoles_[index];
  const std::vector<NodePollHandlingResult> replies = role.responder->handlePollPackets(
      datagram, role.managerGlobalKey.bytes(), role.citizenKey.bytes(), source.sourceIp,
      source.destinationIp, true);
  for (const NodePollHandlingResult& reply : replies) sendBuilt(reply.packet, TopicKind::Node);
}

}  // namespace signet
