#include "NodeService.h"

#include <algorithm>
#include <chrono>
#include <random>

#include "KeyDerivation.h"
#include "LevelReceiver.h"
#include "NodeAssembly.h"
#include "OVUdpSocket.h"
#include "Topic.h"

namespace signet {
namespace {

int64_t realTimeMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

NodeService::RandomUpTo systemRandom() {
  auto engine = std::make_shared<std::mt19937>(std::random_device{}());
  return [engine](uint32_t maximum) {
    return std::uniform_int_distribution<uint32_t>(0, maximum)(*engine);
  };
}

bool isWiped(const NodeReceiver& node) {
  return node.config().securityMode == kSecurityModeOffboarded;
}

constexpr uint16_t kRootStatusTid = 0x0608;
constexpr uint16_t kEndpointStatusTid = 0x0907;
constexpr uint8_t kDirectionReceives = 0x01;
constexpr uint16_t kLastUniverse = 63999;

bool reportsStatus(const std::vector<uint16_t>& types) {
  return std::find(types.begin(), types.end(), kRootStatusTid) != types.end() ||
         std::find(types.begin(), types.end(), kEndpointStatusTid) != types.end();
}

// The endpoint number of a manager request that addresses every endpoint.
bool addressesEveryEndpoint(uint16_t endpoint) { return endpoint == 0 || endpoint == 0xFFFF; }

}  // namespace

std::optional<NodeKeys> deriveNodeKeys(const SecretKey& k0, const Tuid& tuid) {
  std::optional<SecretKey> citizen = deriveRoleKey(k0, KeyRole::Citizen);
  std::optional<SecretKey> global = deriveRoleKey(k0, KeyRole::ManagerGlobal);
  std::optional<SecretKey> local = deriveRoleKey(k0, KeyRole::ManagerLocal, &tuid);
  if (!citizen || !global || !local) return std::nullopt;
  return NodeKeys{std::move(*citizen), std::move(*global), std::move(*local)};
}

NodeService::NodeService(OVUdpSocket& socket, Dispatcher& dispatcher, Options options)
    : socket_(socket),
      dispatcher_(dispatcher),
      clock_(options.clock ? std::move(options.clock) : Clock(realTimeMicros)),
      random_(options.random ? std::move(options.random) : systemRandom()),
      link_(options.link),
      steadyClock_(std::move(options.steadyClock)),
      timers_(clock_) {}

NodeService::~NodeService() {
  pollSubscription_.reset();
  requestSubscription_.reset();
  levelSubscription_.reset();
}

std::shared_ptr<IntakeLock> NodeService::intakeLock() const { return socket_.intakeLock(); }

NodeService::Node* NodeService::find(const Tuid& tuid) {
  for (auto& node : nodes_)
    if (node->receiver->config().tuid == tuid) return node.get();
  return nullptr;
}

NodeService::Node* NodeService::findById(uint64_t id) {
  for (auto& node : nodes_)
    if (node->id == id) return node.get();
  return nullptr;
}

bool NodeService::addNode(std::unique_ptr<NodeReceiver> receiver, NodeKeys keys) {
  if (!receiver) return false;
  const std::shared_ptr<IntakeLock> intake = intakeLock();
  std::lock_guard hold(*intake);
  if (find(receiver->config().tuid)) return false;
  receiver->setTimeSource(clock_);
  NodeReceiver::Hooks& hooks = receiver->hooks();
  if (!hooks.securityEventSink && !hooks.securityEventSender) {
    hooks.securityEventSender = [this](const BuiltPacket& report, const SecurityEventInfo&) {
      sendMessage(socket_, report, link_);
    };
  }
  auto node = std::make_unique<Node>();
  node->id = nextNodeId_++;
  node->receiver = std::move(receiver);
  node->keys = std::move(keys);
  nodes_.push_back(std::move(node));
  return true;
}

bool NodeService::removeNode(const Tuid& tuid) {
  const std::shared_ptr<IntakeLock> intake = intakeLock();
  std::lock_guard hold(*intake);
  auto found = std::find_if(nodes_.begin(), nodes_.end(), [&](const auto& node) {
    return node->receiver->config().tuid == tuid;
  });
  if (found == nodes_.end()) return false;
  sendLostNotice(**found);
  nodes_.erase(found);
  return true;
}

size_t NodeService::nodeCount() const {
  const std::shared_ptr<IntakeLock> intake = intakeLock();
  std::lock_guard hold(*intake);
  return nodes_.size();
}

bool NodeService::withNode(const Tuid& tuid, const std::function<void(NodeReceiver&)>& fn) {
  const std::shared_ptr<IntakeLock> intake = intakeLock();
  std::lock_guard hold(*intake);
  Node* node = find(tuid);
  if (!node) return false;
  fn(*node->receiver);
  return true;
}

void NodeService::setRequestCallback(RequestCallback callback) {
  const std::shared_ptr<IntakeLock> intake = intakeLock();
  std::lock_guard hold(*intake);
  requestCallback_ = std::move(callback);
}

void NodeService::setLevelReceiver(LevelReceiver* receiver) {
  levelSubscription_.reset();
  {
    const std::shared_ptr<IntakeLock> intake = intakeLock();
    std::lock_guard hold(*intake);
    levelReceiver_ = receiver;
  }
  if (!receiver) return;
  levelSubscription_ = dispatcher_.subscribe(
      {TopicKind::Level, TopicKind::Sync}, [this](const DispatchContext& context) {
        if (levelReceiver_) levelReceiver_->handlePacket(context, steadyClock_());
      });
}

void NodeService::start() {
  if (started_) return;
  started_ = true;
  socket_.subscribeMulticast(kPollGroup, link_);
  socket_.subscribeMulticast(kManagerGroup, link_);
  pollSubscription_ = dispatcher_.subscribe(
      {TopicKind::Poll}, [this](const DispatchContext& context) { handlePoll(context); });
  requestSubscription_ = dispatcher_.subscribe(
      {TopicKind::Manager}, [this](const DispatchContext& context) { handleRequest(context); });
}

void NodeService::stop() {
  if (!started_) return;
  started_ = false;
  {
    const std::shared_ptr<IntakeLock> intake = intakeLock();
    std::lock_guard hold(*intake);
    for (auto& node : nodes_) sendLostNotice(*node);
  }
  pollSubscription_.reset();
  requestSubscription_.reset();
  socket_.unsubscribeMulticast(kPollGroup, link_);
  socket_.unsubscribeMulticast(kManagerGroup, link_);
}

void NodeService::tick() {
  const std::shared_ptr<IntakeLock> intake = intakeLock();
  std::lock_guard hold(*intake);
  timers_.runDueSignetTimers();
  sendBeacons();
  if (Node* node = findById(boundId_)) sendWaitingReports(*node, clock_());
  if (levelReceiver_) levelReceiver_->tick(steadyClock_());
}

void NodeService::handlePoll(const DispatchContext& context) {
  for (auto& node : nodes_) {
    std::vector<NodePollHandlingResult> results = node->receiver->handlePollPackets(
        context.datagram, node->keys.managerGlobalKey.bytes(), node->keys.citizenKey.bytes(),
        context.source.sourceIp, context.source.destinationIp, true);
    if (results.empty()) continue;
    if (node->id == boundId_) {
      lastPoll_ = clock_();
      lastOnboardedBeacon_.reset();
    }
    queueReplies(*node, std::move(results));
  }
  timers_.runDueSignetTimers();
}

void NodeService::queueReplies(Node& node, std::vector<NodePollHandlingResult> results) {
  const PollRequest& poll = results.front().poll;
  const bool oneTuid = poll.tuidRangeLow == poll.tuidRangeHigh;
  const int64_t delay = oneTuid ? 0 : int64_t(random_(kMaxReplyDelayMillis)) * 1000;
  const int64_t notBefore = clock_() + delay;
  const bool idle = node.replies.empty();
  const uint64_t id = node.id;
  for (NodePollHandlingResult& result : results) {
    node.replies.push_back(
        {notBefore, [this, id, reply = std::move(result)] {
           Node* owner = findById(id);
           if (!owner) return false;
           std::optional<BuiltPacket> packet = stampForSending(*owner, reply.packet);
           return packet && sendPollReply(socket_, {reply.poll, std::move(*packet)}, link_);
         }});
  }
  if (idle) scheduleNextReply(node);
}

// What waited in a queue or on a timer takes its sequence number as it leaves: a message
// sent meanwhile would otherwise carry a higher one, and the receiver would drop this one as
// a replay.
std::optional<BuiltPacket> NodeService::stampForSending(Node& node, const BuiltPacket& packet) {
  return node.receiver->restampForSending(packet, node.keys.citizenKey.bytes());
}

void NodeService::scheduleNextReply(Node& node) {
  if (node.replies.empty()) return;
  int64_t due = node.replies.front().notBefore;
  if (node.lastReplySent) due = std::max(due, *node.lastReplySent + kReplySpacingMicros);
  const uint64_t id = node.id;
  timers_.scheduleAt(due, [this, id] { sendNextReply(id); });
}

void NodeService::sendNextReply(uint64_t nodeId) {
  Node* node = findById(nodeId);
  if (!node || node->replies.empty()) return;
  const int64_t now = clock_();
  const bool due = now >= node->replies.front().notBefore &&
                   (!node->lastReplySent || now - *node->lastReplySent >= kReplySpacingMicros);
  if (due) {
    // Taken out first: sending may finish a query train, which may queue or look up again.
    QueuedReply next = std::move(node->replies.front());
    node->replies.pop_front();
    node->lastReplySent = now;
    next.send();
    node = findById(nodeId);
    if (!node) return;
  }
  scheduleNextReply(*node);
}

void NodeService::handleRequest(const DispatchContext& context) {
  if (!context.topic.address) return;
  Node* node = find(context.topic.address->tuid);
  if (!node) return;
  const uint16_t endpoint = context.topic.address->endpoint;
  const bool bound = node->id == boundId_;
  if (bound && !addressesEveryEndpoint(endpoint) && endpoint != boundEndpoint_) return;
  NodeQueryHandlingResult result = node->receiver->handleNodeRequest(
      context, node->keys.managerLocalKey.bytes(), node->keys.citizenKey.bytes(), endpoint,
      context.source.sourceIp);
  if (!result.valid) return;
  if (result.wiped) afterWipe(*node);
  if (bound) {
    const Tuid tuid = node->receiver->config().tuid;
    queueQueryReplies(*node, result);
    if (requestCallback_) requestCallback_(tuid, result);
    timers_.runDueSignetTimers();
    return;
  }
  if (result.changesNetwork()) {
    if (!node->receiver->acceptNetworkChange(result)) return;
    scheduleRevert(node->id, ++node->networkChangeGeneration, kRevertAfterMicros);
  }
  if (result.firstReply) sendMessage(socket_, *result.firstReply, link_);
  for (const BuiltPacket& reply : result.furtherReplies) sendMessage(socket_, reply, link_);
  if (requestCallback_) requestCallback_(node->receiver->config().tuid, result);
}

void NodeService::scheduleRevert(uint64_t nodeId, uint64_t generation, int64_t delay) {
  timers_.schedule(delay, [this, nodeId, generation] { revertIfUnconfirmed(nodeId, generation); });
}

void NodeService::revertIfUnconfirmed(uint64_t nodeId, uint64_t generation) {
  Node* node = findById(nodeId);
  if (!node || node->networkChangeGeneration != generation ||
      !node->receiver->pendingNetworkChange())
    return;
  NodeReceiver& receiver = *node->receiver;
  NodeReceiver::NetworkRevert revert =
      receiver.revertNetworkChange(receiver.nextMessageId(), node->keys.citizenKey.bytes());
  if (!revert.reverted) {
    // The network hook refused the old values: try again shortly.
    scheduleRevert(nodeId, generation, kRevertRetryMicros);
    return;
  }
  if (revert.answer) sendMessage(socket_, *revert.answer, link_);
  if (nodeId == boundId_) refreshLevelReception();
}

namespace {

bool sendBeacon(OVUdpSocket& socket, NodeReceiver& receiver, Bytes32View key,
                OVNetworkLinkInterface* link) {
  NodeReceiver::PresenceRequest request;
  request.text = receiver.rootData().deviceLabel;
  request.flags = receiver.rootData().roles;
  request.otwPort = receiver.rootData().otwPort;
  request.messageId = receiver.nextMessageId();
  const std::optional<BuiltPacket> beacon = receiver.buildPresence(request, key);
  return beacon && sendNodeBeacon(socket, *beacon, link);
}

}  // namespace

void NodeService::sendBeacons() {
  const int64_t now = clock_();
  for (auto& node : nodes_) {
    NodeReceiver& receiver = *node->receiver;
    if (!isWiped(receiver)) {
      if (node->id == boundId_) sendOnboardedBeacon(*node, now);
      continue;
    }
    if (node->lastBeacon && now - *node->lastBeacon < kBeaconIntervalMicros) continue;
    sendBeacon(socket_, receiver, node->keys.citizenKey.bytes(), link_);
    node->lastBeacon = now;
  }
}

// A node nobody polls still shows itself: the unauthenticated beacon is the only one the
// protocol has, and a manager that already knows the node keeps its record as it is.
void NodeService::sendOnboardedBeacon(Node& node, int64_t now) {
  if (!lastPoll_ || now - *lastPoll_ < kSilenceBeforeBeaconMicros) return;
  if (lastOnboardedBeacon_ && now - *lastOnboardedBeacon_ < kOnboardedBeaconIntervalMicros) return;
  lastOnboardedBeacon_ = now;
  sendBeacon(socket_, *node.receiver, node.keys.citizenKey.bytes(), link_);
}

void NodeService::sendLostNotice(Node& node) {
  NodeReceiver& receiver = *node.receiver;
  if (isWiped(receiver)) return;
  const std::optional<BuiltPacket> lost =
      receiver.buildLostNotice(receiver.nextMessageId(), node.keys.citizenKey.bytes());
  if (lost) sendNodeLost(socket_, *lost, link_);
}

struct NodeService::QueryTrain {
  NodeQueryHandlingResult result;
  bool allSent = true;
  size_t left = 0;
};

void NodeService::queueQueryReplies(Node& node, const NodeQueryHandlingResult& result) {
  std::vector<BuiltPacket> messages;
  if (result.firstReply) messages.push_back(*result.firstReply);
  messages.insert(messages.end(), result.furtherReplies.begin(), result.furtherReplies.end());
  const uint64_t id = node.id;
  if (messages.empty()) {
    finishQueryReplies(id, result, true);
    return;
  }
  auto train = std::make_shared<QueryTrain>();
  train->result = result;
  train->left = messages.size();
  const bool idle = node.replies.empty();
  const int64_t now = clock_();
  for (BuiltPacket& message : messages) {
    node.replies.push_back({now, [this, id, train, packet = std::move(message)] {
                              Node* owner = findById(id);
                              const std::optional<BuiltPacket> stamped =
                                  owner ? stampForSending(*owner, packet) : std::nullopt;
                              const bool sent = stamped && sendMessage(socket_, *stamped, link_);
                              train->allSent = train->allSent && sent;
                              if (--train->left == 0)
                                finishQueryReplies(id, train->result, train->allSent);
                              return sent;
                            }});
  }
  if (idle) scheduleNextReply(node);
}

// A change becomes the node's (provisional until a poll confirms it) only when the manager
// got the whole answer that reports it.
void NodeService::finishQueryReplies(uint64_t nodeId, const NodeQueryHandlingResult& result,
                                     bool allSent) {
  Node* node = findById(nodeId);
  if (!node) return;
  if (result.changesNetwork() && allSent && node->receiver->acceptNetworkChange(result))
    scheduleRevert(nodeId, ++node->networkChangeGeneration, kRevertAfterMicros);
  if (nodeId == boundId_) refreshLevelReception();
}

void NodeService::afterWipe(Node& node) {
  node.keys.citizenKey.wipe();
  node.lastBeacon.reset();
  if (node.id != boundId_) return;
  lastPoll_.reset();
  lastOnboardedBeacon_.reset();
  lastStatusReport_.clear();
  waitingReports_.clear();
  if (ownLevels_) ownLevels_->configure(kSecurityModeOffboarded, {}, {});
  levelsConfigured_ = false;
  refreshLevelReception();
  if (wipeCallback_) wipeCallback_();
}

NodeReceiver* NodeService::boundNode() {
  const std::shared_ptr<IntakeLock> intake = intakeLock();
  std::lock_guard hold(*intake);
  Node* node = findById(boundId_);
  return node ? node->receiver.get() : nullptr;
}

void NodeService::setWipeCallback(std::function<void()> callback) {
  const std::shared_ptr<IntakeLock> intake = intakeLock();
  std::lock_guard hold(*intake);
  wipeCallback_ = std::move(callback);
}

bool NodeService::bind(uint16_t endpoint) {
  if (addressesEveryEndpoint(endpoint)) return false;
  {
    const std::shared_ptr<IntakeLock> intake = intakeLock();
    std::lock_guard hold(*intake);
    if (boundId_ != 0 || nodes_.size() != 1) return false;
    boundId_ = nodes_.front()->id;
    boundEndpoint_ = endpoint;
    lastPoll_ = clock_();
  }
  start();
  refreshLevelReception();
  return true;
}

bool NodeService::configureLevelReception(std::vector<SecretKey> keys,
                                          std::vector<std::string> scopes, LevelHandler handler) {
  if (!handler) return false;
  std::optional<uint8_t> mode;
  {
    const std::shared_ptr<IntakeLock> intake = intakeLock();
    std::lock_guard hold(*intake);
    if (Node* node = findById(boundId_)) mode = node->receiver->config().securityMode;
  }
  if (!mode || (*mode == kSecurityModeSecure && keys.empty())) return false;
  if (!ownLevels_) {
    // Subscribed outside the intake lock: a delivery in progress holds it.
    auto levels = std::make_unique<LevelReceiver>();
    levels->onLevels = [this](uint16_t universe, ByteView data) { onLevels(universe, data); };
    levels->onUniverseLost = [this](uint16_t universe) { onUniverseLost(universe); };
    setLevelReceiver(levels.get());
    ownLevels_ = std::move(levels);
  }
  const std::shared_ptr<IntakeLock> intake = intakeLock();
  std::lock_guard hold(*intake);
  levelHandler_ = std::move(handler);
  ownLevels_->configure(*mode, keys, scopes);
  levelsConfigured_ = true;
  return refreshLevelReception();
}

bool NodeService::refreshLevelReception() {
  const std::shared_ptr<IntakeLock> intake = intakeLock();
  std::lock_guard hold(*intake);
  Node* node = findById(boundId_);
  if (!node) return false;
  const NodeEndpointData& endpoint = node->receiver->endpointData();
  const bool wanted = levelsConfigured_ && ownLevels_ && !isWiped(*node->receiver) &&
                      (endpoint.direction & kDirectionReceives) != 0 && endpoint.universe >= 1 &&
                      endpoint.universe <= kLastUniverse;
  const std::optional<IPv4> group = endpoint.multicast
                                        ? std::optional<IPv4>(IPv4(*endpoint.multicast))
                                        : universeMulticastAddress(endpoint.universe);
  if (!wanted) setEndpointStatus(kStatusMerging, 0);
  if (wanted != syncGroupJoined_) {
    if (wanted)
      socket_.subscribeMulticast(kSyncGroup, link_);
    else
      socket_.unsubscribeMulticast(kSyncGroup, link_);
    syncGroupJoined_ = wanted;
  }
  if (receivedUniverse_ && wanted && group && receivedUniverse_->universe == endpoint.universe &&
      receivedUniverse_->group == *group)
    return true;
  if (receivedUniverse_) {
    socket_.unsubscribeMulticast(receivedUniverse_->group, link_);
    if (ownLevels_) ownLevels_->removeUniverse(receivedUniverse_->universe);
    receivedUniverse_.reset();
  }
  if (!wanted) return true;
  if (!group || !ownLevels_->addUniverse(endpoint.universe)) return false;
  socket_.subscribeMulticast(*group, link_);
  receivedUniverse_ = ReceivedUniverse{endpoint.universe, *group};
  return true;
}

bool NodeService::scheduleAnnounce(NodeReceiver::AnnounceRequest request) {
  const std::shared_ptr<IntakeLock> intake = intakeLock();
  std::lock_guard hold(*intake);
  Node* node = findById(boundId_);
  if (!node) return false;
  NodeReceiver& receiver = *node->receiver;
  const std::optional<uint32_t> sequence = receiver.nextSequenceNumber();
  if (!sequence) return false;
  request.sessionId = receiver.config().sessionId;
  request.sequenceNumber = *sequence;
  if (request.messageId == 0) request.messageId = receiver.nextMessageId();
  std::optional<BuiltPacket> announce =
      receiver.buildAnnounce(request, node->keys.citizenKey.bytes());
  if (!announce) return false;
  const int64_t delay = int64_t(random_(kMaxReplyDelayMillis)) * 1000;
  const uint64_t id = node->id;
  return timers_.schedule(delay, [this, id, packet = std::move(*announce)] {
    Node* owner = findById(id);
    if (!owner) return;
    if (const std::optional<BuiltPacket> stamped = stampForSending(*owner, packet))
      sendMessage(socket_, *stamped, link_);
  }) != 0;
}

bool NodeService::reportEndpointChange(const std::vector<uint16_t>& types, uint16_t endpoint) {
  const std::shared_ptr<IntakeLock> intake = intakeLock();
  std::lock_guard hold(*intake);
  Node* node = findById(boundId_);
  if (!node || isWiped(*node->receiver) || !node->receiver->validateQuery(endpoint, types))
    return false;
  if (reportsStatus(types)) {
    const auto last = lastStatusReport_.find(endpoint);
    if (last != lastStatusReport_.end() &&
        clock_() - last->second < kEndpointReportIntervalMicros) {
      std::vector<uint16_t>& waiting = waitingReports_[endpoint];
      waiting.insert(waiting.end(), types.begin(), types.end());
      std::sort(waiting.begin(), waiting.end());
      waiting.erase(std::unique(waiting.begin(), waiting.end()), waiting.end());
      return true;
    }
  }
  return sendEndpointReport(*node, types, endpoint);
}

bool NodeService::sendEndpointReport(Node& node, const std::vector<uint16_t>& types,
                                     uint16_t endpoint) {
  NodeReceiver& receiver = *node.receiver;
  const std::optional<BuiltPacket> report =
      receiver.answerQuery(endpoint, types, receiver.nextMessageId(), node.keys.citizenKey.bytes());
  if (!report || !sendMessage(socket_, *report, link_)) return false;
  if (reportsStatus(types)) lastStatusReport_[endpoint] = clock_();
  return true;
}

void NodeService::sendWaitingReports(Node& node, int64_t now) {
  for (auto it = waitingReports_.begin(); it != waitingReports_.end();) {
    const auto last = lastStatusReport_.find(it->first);
    const bool due =
        last == lastStatusReport_.end() || now - last->second >= kEndpointReportIntervalMicros;
    if (due && sendEndpointReport(node, it->second, it->first)) {
      it = waitingReports_.erase(it);
      continue;
    }
    ++it;
  }
}

bool NodeService::sendOffboardedBeacon() {
  const std::shared_ptr<IntakeLock> intake = intakeLock();
  std::lock_guard hold(*intake);
  Node* node = findById(boundId_);
  if (!node || !isWiped(*node->receiver)) return false;
  const int64_t now = clock_();
  if (node->lastBeacon && now - *node->lastBeacon < kBeaconIntervalMicros) return false;
  if (!sendBeacon(socket_, *node->receiver, node->keys.citizenKey.bytes(), link_)) return false;
  node->lastBeacon = now;
  return true;
}

bool NodeService::sendRdmReply(ByteView response) {
  const std::shared_ptr<IntakeLock> intake = intakeLock();
  std::lock_guard hold(*intake);
  Node* node = findById(boundId_);
  if (!node) return false;
  NodeReceiver& receiver = *node->receiver;
  const std::optional<BuiltPacket> reply =
      receiver.buildRdmReply(response, receiver.nextMessageId(), node->keys.citizenKey.bytes());
  return reply && sendMessage(socket_, *reply, link_);
}

void NodeService::setEndpointStatus(uint32_t mask, uint32_t bits) {
  Node* node = findById(boundId_);
  if (!node) return;
  NodeEndpointData& endpoint = node->receiver->mutableEndpointData();
  const uint32_t status = (endpoint.status & ~mask) | (bits & mask);
  if (status == endpoint.status) return;
  endpoint.status = status;
  reportEndpointChange({kEndpointStatusTid}, boundEndpoint_);
}

void NodeService::onLevels(uint16_t universe, ByteView levels) {
  if (levelHandler_) levelHandler_(universe, levels);
  Node* node = findById(boundId_);
  if (!node || !ownLevels_ || universe != node->receiver->endpointData().universe) return;
  const bool merging = ownLevels_->sourceCount(universe) >= 2;
  setEndpointStatus(kStatusMerging, merging ? kStatusMerging : kStatusReceiving);
}

void NodeService::onUniverseLost(uint16_t universe) {
  Node* node = findById(boundId_);
  if (!node) return;
  const NodeEndpointData& endpoint = node->receiver->endpointData();
  if (universe != endpoint.universe) return;
  if (levelHandler_ && endpoint.failover) {
    switch (endpoint.failover->mode) {
      case 1:
      case 2: {
        const std::vector<uint8_t> levels(kFailsafeSlots,
                                          endpoint.failover->mode == 1 ? 0x00 : 0xFF);
        levelHandler_(universe, levels);
        break;
      }
      case 4:
        levelHandler_(universe, {});
        break;
      default:
        break;
    }
  }
  setEndpointStatus(kStatusMerging, 0);
}

}  // namespace signet
