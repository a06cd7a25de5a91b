#include "NodeService.h"

#include <algorithm>
#include <chrono>
#include <random>

#include "KeyDerivation.h"
#include "LevelReceiver.h"
#include "NodeAssembly.h"
#include "OVUdpSocket.h"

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
  if (levelReceiver_) levelReceiver_->tick(steadyClock_());
}

void NodeService::handlePoll(const DispatchContext& context) {
  for (auto& node : nodes_) {
    std::vector<NodePollHandlingResult> results = node->receiver->handlePollPackets(
        context.datagram, node->keys.managerGlobalKey.bytes(), node->keys.citizenKey.bytes(),
        context.source.sourceIp, context.source.destinationIp, true);
    if (!results.empty()) queueReplies(*node, std::move(results));
  }
  timers_.runDueSignetTimers();
}

void NodeService::queueReplies(Node& node, std::vector<NodePollHandlingResult> results) {
  const PollRequest& poll = results.front().poll;
  const bool oneTuid = poll.tuidRangeLow == poll.tuidRangeHigh;
  const int64_t delay = oneTuid ? 0 : int64_t(random_(kMaxReplyDelayMillis)) * 1000;
  const int64_t notBefore = clock_() + delay;
  const bool idle = node.replies.empty();
  for (NodePollHandlingResult& result : results)
    node.replies.push_back({notBefore, std::move(result)});
  if (idle) scheduleNextReply(node);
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
  const QueuedReply& next = node->replies.front();
  const bool due = now >= next.notBefore &&
                   (!node->lastReplySent || now - *node->lastReplySent >= kReplySpacingMicros);
  if (due) {
    sendPollReply(socket_, next.reply, link_);
    node->lastReplySent = now;
    node->replies.pop_front();
  }
  scheduleNextReply(*node);
}

void NodeService::handleRequest(const DispatchContext& context) {
  if (!context.topic.address) return;
  Node* node = find(context.topic.address->tuid);
  if (!node) return;
  NodeQueryHandlingResult result = node->receiver->handleNodeRequest(
      context, node->keys.managerLocalKey.bytes(), node->keys.citizenKey.bytes(),
      context.topic.address->endpoint, context.source.sourceIp);
  if (!result.valid) return;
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
}

void NodeService::sendBeacons() {
  const int64_t now = clock_();
  for (auto& node : nodes_) {
    NodeReceiver& receiver = *node->receiver;
    if (!isWiped(receiver)) continue;
    if (node->lastBeacon && now - *node->lastBeacon < kBeaconIntervalMicros) continue;
    NodeReceiver::PresenceRequest request;
    request.text = receiver.rootData().deviceLabel;
    request.flags = receiver.rootData().roles;
    request.otwPort = receiver.rootData().otwPort;
    request.messageId = receiver.nextMessageId();
    const std::optional<BuiltPacket> beacon =
        receiver.buildPresence(request, node->keys.citizenKey.bytes());
    if (beacon) sendNodeBeacon(socket_, *beacon, link_);
    node->lastBeacon = now;
  }
}

void NodeService::sendLostNotice(Node& node) {
  NodeReceiver& receiver = *node.receiver;
  if (isWiped(receiver)) return;
  const std::optional<BuiltPacket> lost =
      receiver.buildLostNotice(receiver.nextMessageId(), node.keys.citizenKey.bytes());
  if (lost) sendNodeLost(socket_, *lost, link_);
}

}  // namespace signet
