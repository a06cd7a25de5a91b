#pragma once

// The simulated Sig-Net nodes of one port-5683 socket: each node (a NodeReceiver with its
// keys and hooks) answers the polls of 239.254.255.252 and the manager requests of
// 239.254.255.251 addressed to its TUID. Poll replies are paced (a random delay of up to one
// second for a poll of a TUID range, one reply per millisecond, batches never overlapping),
// a network change that no poll confirms is reverted after 60 s, a wiped node sends a beacon
// at most every 5 s, and a node that leaves sends its lost notice.
//
// Everything runs under the socket's intake lock: the dispatcher delivers under it, and
// tick() takes it, so it stands in for the one thread a node runs on. Lock order: intake
// lock, then the timer queue's and the receivers' own mutexes.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Dispatcher.h"
#include "IntakeLock.h"
#include "MonotonicClock.h"
#include "NodeReceiver.h"
#include "SecretKey.h"
#include "SignetTimerQueue.h"

class OVNetworkLinkInterface;
class OVUdpSocket;

namespace signet {

class LevelReceiver;

struct NodeKeys {
  SecretKey citizenKey;        // signs what the node sends
  SecretKey managerGlobalKey;  // verifies polls
  SecretKey managerLocalKey;   // verifies the requests addressed to this node
};

// The three keys of the node `tuid` from K0; none when a derivation fails.
std::optional<NodeKeys> deriveNodeKeys(const SecretKey& k0, const Tuid& tuid);

struct NodeServiceOptions {
  std::function<int64_t()> clock;  // microseconds since 1970; none: the real-time clock
  // Uniform in 0 to the argument, both included; none: a Mersenne Twister seeded from the
  // system.
  std::function<uint32_t(uint32_t maximum)> random;
  OVNetworkLinkInterface* link = nullptr;       // joins and sends on it; none: the default route
  MonotonicNanos steadyClock = monotonicNanos;  // of the level receiver
};

class NodeService {
 public:
  using Clock = std::function<int64_t()>;  // microseconds since 1970
  // Uniform in 0 to `maximum`, both included.
  using RandomUpTo = std::function<uint32_t(uint32_t maximum)>;
  using RequestCallback = std::function<void(const Tuid&, const NodeQueryHandlingResult&)>;

  static constexpr int64_t kBeaconIntervalMicros = 5'000'000;
  static constexpr int64_t kRevertAfterMicros = 60'000'000;
  static constexpr int64_t kRevertRetryMicros = 1'000'000;
  static constexpr int64_t kReplySpacingMicros = 1'000;
  static constexpr uint32_t kMaxReplyDelayMillis = 1000;

  using Options = NodeServiceOptions;

  // Neither is owned; both outlive the service.
  NodeService(OVUdpSocket& socket, Dispatcher& dispatcher, Options options = {});
  // Unsubscribes; sends nothing and drops the timers.
  ~NodeService();
  NodeService(const NodeService&) = delete;
  NodeService& operator=(const NodeService&) = delete;

  // Takes the node over and sets its time source to the service's clock, and, when it has
  // neither a sink nor a sender, a security-event sender. False for a TUID already served.
  bool addNode(std::unique_ptr<NodeReceiver> node, NodeKeys keys);
  // Sends the node's lost notice (unless it is wiped) and drops it.
  bool removeNode(const Tuid& tuid);

  // Joins the poll and manager groups and subscribes at the dispatcher.
  void start();
  // Lost notices of every node, then leaves the groups and unsubscribes.
  void stop();
  // Due timers, beacons of wiped nodes and the level receiver's expiry.
  void tick();

  // Triggers and table requests of handled requests; called under the intake lock.
  void setRequestCallback(RequestCallback callback);
  // Levels and syncs of the socket go to it; its expiry runs in tick(). Not owned.
  void setLevelReceiver(LevelReceiver* receiver);

  std::shared_ptr<IntakeLock> intakeLock() const;
  size_t nodeCount() const;
  // Runs `fn` on the node under the intake lock; false when there is no such node.
  bool withNode(const Tuid& tuid, const std::function<void(NodeReceiver&)>& fn);

 private:
  struct QueuedReply {
    int64_t notBefore = 0;
    NodePollHandlingResult reply;
  };
  struct Node {
    uint64_t id = 0;
    std::unique_ptr<NodeReceiver> receiver;
    NodeKeys keys;
    // Poll replies go out in order, one per millisecond, each batch after its own delay.
    std::deque<QueuedReply> replies;
    std::optional<int64_t> lastReplySent;
    std::optional<int64_t> lastBeacon;
    uint64_t networkChangeGeneration = 0;
  };

  Node* find(const Tuid& tuid);
  Node* findById(uint64_t id);
  void handlePoll(const DispatchContext& context);
  void handleRequest(const DispatchContext& context);
  void queueReplies(Node& node, std::vector<NodePollHandlingResult> results);
  // Sends the node's next reply when it is due, and schedules the one after it.
  void sendNextReply(uint64_t nodeId);
  void scheduleNextReply(Node& node);
  void scheduleRevert(uint64_t nodeId, uint64_t generation, int64_t delay);
  void revertIfUnconfirmed(uint64_t nodeId, uint64_t generation);
  void sendBeacons();
  void sendLostNotice(Node& node);

  OVUdpSocket& socket_;
  Dispatcher& dispatcher_;
  Clock clock_;
  RandomUpTo random_;
  OVNetworkLinkInterface* link_;
  MonotonicNanos steadyClock_;
  SignetTimerQueue timers_;
  std::vector<std::unique_ptr<Node>> nodes_;
  uint64_t nextNodeId_ = 1;
  RequestCallback requestCallback_;
  LevelReceiver* levelReceiver_ = nullptr;
  DispatcherSubscription pollSubscription_;
  DispatcherSubscription requestSubscription_;
  DispatcherSubscription levelSubscription_;
  bool started_ = false;
};

}  // namespace signet
