#pragma once

// The simulated Sig-Net nodes of one port-5683 socket: each node (a NodeReceiver with its
// keys and hooks) answers the polls of 239.254.255.252 and the manager requests of
// 239.254.255.251 addressed to its TUID. Poll replies are paced (a random delay of up to one
// second for a poll of a TUID range, one reply per millisecond, batches never overlapping),
// a network change that no poll confirms is reverted after 60 s, a wiped node sends a beacon
// at most every 5 s, and a node that leaves sends its lost notice.
//
// A simulated device binds its one node to its endpoint (bind): the node then also beacons
// while onboarded (after 9 s without a poll, then every 3 s), ignores manager requests for
// another endpoint, paces its query answers like its poll replies (one train never starts
// before the previous one ends), takes a network change only when its whole answer went out,
// reports endpoint status changes (at most one report a second, later ones merged), receives
// the levels of its endpoint's universe, and after a wipe forgets its key and only beacons.
//
// Everything runs under the socket's intake lock: the dispatcher delivers under it, and
// tick() takes it, so it stands in for the one thread a node runs on. Lock order: intake
// lock, then the timer queue's and the receivers' own mutexes.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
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
  using LevelHandler = std::function<void(uint16_t universe, ByteView levels)>;

  static constexpr int64_t kBeaconIntervalMicros = 5'000'000;
  static constexpr int64_t kRevertAfterMicros = 60'000'000;
  static constexpr int64_t kRevertRetryMicros = 1'000'000;
  static constexpr int64_t kReplySpacingMicros = 1'000;
  static constexpr uint32_t kMaxReplyDelayMillis = 1000;
  static constexpr int64_t kSilenceBeforeBeaconMicros = 9'000'000;
  static constexpr int64_t kOnboardedBeaconIntervalMicros = 3'000'000;
  static constexpr int64_t kEndpointReportIntervalMicros = 1'000'000;
  static constexpr size_t kFailsafeSlots = 512;
  // Endpoint status: receiving levels, from more than one source.
  static constexpr uint32_t kStatusReceiving = 0x09;
  static constexpr uint32_t kStatusMerging = 0x19;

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

  // The device's own node: the one node added so far serves `endpoint` (1 to 65534) and the
  // service starts (joins, subscribes, level reception refreshed). False without exactly one
  // node, for endpoint 0 or 65535, or when already bound.
  bool bind(uint16_t endpoint);
  // The bound node's reception of its endpoint's universe. False without a handler, or for a
  // secured node (mode 0) without keys; an open node needs none.
  bool configureLevelReception(std::vector<SecretKey> keys, std::vector<std::string> scopes,
                               LevelHandler handler);
  // Joins or leaves the sync group and the universe's group as the endpoint now asks; false
  // when a wanted universe cannot be received.
  bool refreshLevelReception();
  // The bound node's announce, sent after a random delay of 0 to 1000 ms; false when it
  // cannot be built.
  bool scheduleAnnounce(NodeReceiver::AnnounceRequest request);
  // Reports changed values of the endpoint (0 for the root). A status report (0x0608 or
  // 0x0907) less than a second after the last one waits and goes out merged.
  bool reportEndpointChange(const std::vector<uint16_t>& types, uint16_t endpoint);
  // The bound node's unauthenticated beacon while it is offboarded, at most every 5 s; true
  // when one was sent now.
  bool sendOffboardedBeacon();
  // An RDM answer of the bound node's endpoint; an empty one sends the RDM notice.
  bool sendRdmReply(ByteView response);
  // Called (under the intake lock) after a wipe took effect on the bound node.
  void setWipeCallback(std::function<void()> callback);
  // Null until bound.
  NodeReceiver* boundNode();
  uint16_t boundEndpoint() const { return boundEndpoint_; }

  // Triggers and table requests of handled requests; called under the intake lock.
  void setRequestCallback(RequestCallback callback);
  // Levels and syncs of the socket go to it; its expiry runs in tick(). Not owned.
  void setLevelReceiver(LevelReceiver* receiver);

  std::shared_ptr<IntakeLock> intakeLock() const;
  size_t nodeCount() const;
  // Runs `fn` on the node under the intake lock; false when there is no such node.
  bool withNode(const Tuid& tuid, const std::function<void(NodeReceiver&)>& fn);

 private:
  // One datagram of a reply train: a poll reply, or one message of a query answer.
  struct QueuedReply {
    int64_t notBefore = 0;
    std::function<bool()> send;
  };
  struct QueryTrain;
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
  std::optional<BuiltPacket> stampForSending(Node& node, const BuiltPacket& packet);
  void scheduleRevert(uint64_t nodeId, uint64_t generation, int64_t delay);
  void revertIfUnconfirmed(uint64_t nodeId, uint64_t generation);
  void sendBeacons();
  void sendLostNotice(Node& node);
  void queueQueryReplies(Node& node, const NodeQueryHandlingResult& result);
  void finishQueryReplies(uint64_t nodeId, const NodeQueryHandlingResult& result, bool allSent);
  void afterWipe(Node& node);
  void sendOnboardedBeacon(Node& node, int64_t now);
  bool sendEndpointReport(Node& node, const std::vector<uint16_t>& types, uint16_t endpoint);
  void sendWaitingReports(Node& node, int64_t now);
  void onLevels(uint16_t universe, ByteView levels);
  void onUniverseLost(uint16_t universe);
  // Replaces the endpoint's status bits of `mask` with `bits`, and reports a change.
  void setEndpointStatus(uint32_t mask, uint32_t bits);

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

  // The bound node.
  uint64_t boundId_ = 0;
  uint16_t boundEndpoint_ = 0;
  std::optional<int64_t> lastPoll_;
  std::optional<int64_t> lastOnboardedBeacon_;
  std::map<uint16_t, int64_t> lastStatusReport_;
  std::map<uint16_t, std::vector<uint16_t>> waitingReports_;
  std::function<void()> wipeCallback_;
  std::unique_ptr<LevelReceiver> ownLevels_;
  LevelHandler levelHandler_;
  bool levelsConfigured_ = false;
  bool syncGroupJoined_ = false;
  struct ReceivedUniverse {
    uint16_t universe = 0;
    IPv4 group;
  };
  std::optional<ReceivedUniverse> receivedUniverse_;
};

}  // namespace signet
