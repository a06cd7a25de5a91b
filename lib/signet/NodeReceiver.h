#pragma once

// The node role of Sig-Net: the state of one node (identity, security state, node-wide data,
// one endpoint, security-event counters) and what turns it into node messages: poll
// handling, the node message and its fragments, announcements, beacons and lost notices,
// answers to queries, RDM notices, security-event reports, the pending network change, and
// the requests of a manager that read and write node data (handleNodeRequest).
//
// Not synchronised beyond the sequence state, which has a mutex of its own: the owner calls
// everything else from one thread at a time (the node service: under the port's intake lock).
// Every hook is optional. Refusals are silent: empty results, nothing sent.

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Dispatcher.h"
#include "IPv4.h"
#include "MessageSenders.h"
#include "MonotonicClock.h"
#include "NodeMessages.h"
#include "NodeRecords.h"
#include "ParsedPacket.h"
#include "ReplayTracker.h"

namespace signet {

struct NodePollHandlingResult {
  PollRequest poll;
  BuiltPacket packet;
};

struct NodeQueryHandlingResult {
  bool valid = false;
  std::vector<uint16_t> types;  // asked for or written: the root answer's, then the endpoint's
  std::optional<BuiltPacket> firstReply;
  std::vector<BuiltPacket> furtherReplies;
  // Present when the request changed the network block: the node service applies them with
  // acceptNetworkChange before the replies go out.
  std::optional<NodeConfig> newConfig;
  std::optional<NodeRootData> newRootData;
  std::optional<NodeEndpointData> newEndpointData;
  // What the node service acts on itself: the one-shot identify triggers and a table request
  // (true when the full table was asked for).
  std::optional<uint8_t> rootIdentifyTrigger;
  std::optional<uint8_t> endpointIdentifyTrigger;
  std::optional<bool> tableRequest;
  bool wiped = false;

  bool changesNetwork() const { return newConfig || newRootData || newEndpointData; }
};

// The state a network change replaced, kept until a poll aimed at the node confirms it.
struct PendingNetworkChange {
  NodeConfig config;
  NodeRootData root;
  NodeEndpointData endpoint;
  std::vector<uint16_t> types;
  // The new static address a confirming poll must be sent to; none: any unicast poll.
  std::optional<uint32_t> confirmAddress;
};

class NodeReceiver {
 public:
  static constexpr int64_t kWipeWindowMicros = 300'000'000;
  static constexpr int64_t kReportIntervalNanos = 1'000'000'000;
  static constexpr size_t kTodPageSize = 200;
  static constexpr size_t kMaxTodUids = 255 * kTodPageSize;

  struct SequencePair {
    uint32_t sessionId = 0;
    uint32_t sequenceNumber = 0;
  };
  using SequenceProvider = std::function<std::optional<SequencePair>()>;
  using SessionAdvanceHook = std::function<bool(uint32_t nextSessionId)>;
  using TimeSource = std::function<int64_t()>;  // microseconds

  struct Hooks {
    std::function<bool(const NodeConfig&, const NodeRootData&, const NodeEndpointData&)>
        configuration;
    std::function<bool(const NodeNetworkBlock&)> network;
    // The new values, the bits written (only the IPv6 ones when IPv6 was written) and
    // whether any value differs from the current one.
    std::function<bool(const NodeNetworkBlock&, uint16_t mask, bool changed)> networkValidation;
    std::function<std::vector<uint8_t>(ByteView command, uint16_t endpoint)> rdmHandler;
    std::function<std::vector<RdmUidBytes>(uint16_t endpoint, bool full)> tableProvider;
    std::function<bool()> wipe;
    std::function<void(uint16_t code, IPv4 source)> securityEventSink;
    std::function<void(const BuiltPacket&, const SecurityEventInfo&)> securityEventSender;
  };

  struct AnnounceRequest {
    std::string scope;
    uint32_t sessionId = 0;
    uint32_t sequenceNumber = 0;
    uint8_t securityMode = kSecurityModeSecure;
    uint16_t revision = 0;
    uint16_t messageId = 0;
  };

  struct PresenceRequest {
    bool lost = false;  // the authenticated lost notice; else the beacon
    std::string text;
    uint32_t flags = 0;
    std::optional<OtwPortValue> otwPort;
    uint16_t messageId = 0;
  };

  struct NetworkRevert {
    bool reverted = false;
    std::optional<BuiltPacket> answer;
  };

  // `steadyClock` paces the security-event reports, judges replays and, without a time
  // source, measures the node's time.
  explicit NodeReceiver(NodeConfig config = {}, NodeRootData root = {},
                        NodeEndpointData endpoint = {},
                        MonotonicNanos steadyClock = monotonicNanos);
  NodeReceiver(const NodeReceiver&) = delete;
  NodeReceiver& operator=(const NodeReceiver&) = delete;

  Hooks& hooks() { return hooks_; }
  void setSequenceProvider(SequenceProvider provider);
  void setSessionAdvanceHook(SessionAdvanceHook hook);
  // The node's time counts from this call (from construction while none is set).
  void setTimeSource(TimeSource source);
  int64_t nodeTimeMicros() const;

  NodeConfig config() const;
  const NodeRootData& rootData() const { return root_; }
  const NodeEndpointData& endpointData() const { return endpoint_; }
  NodeRootData& mutableRootData() { return root_; }
  NodeEndpointData& mutableEndpointData() { return endpoint_; }
  const std::vector<SecurityEventInfo>& securityEvents() const { return securityEvents_; }
  const std::optional<PendingNetworkChange>& pendingNetworkChange() const { return pending_; }
  const ReplayTracker& replayWindow() const { return replay_; }
  bool isWiped() const { return wiped_; }
  uint16_t nextMessageId();

  // Polls: the root, and the endpoint when the node has one.
  std::vector<NodePollHandlingResult> handlePollPackets(ByteView datagram,
                                                        Bytes32View verificationKey,
                                                        Bytes32View signingKey, IPv4 source,
                                                        IPv4 destination, bool confirm);
  std::vector<NodePollHandlingResult> handlePollPacketsForEndpoints(
      ByteView datagram, std::span<const uint16_t> endpoints,
      const std::function<bool(const ParsedPacket&)>& verify, Bytes32View signingKey, IPv4 source,
      IPv4 destination, bool confirm);

  std::optional<uint32_t> nextSequenceNumber();
  // A message built earlier, sealed again with the next sequence number just before it goes
  // out, so that what leaves the node never counts backwards. An open message is returned
  // as it is; none when the node cannot seal it any more (out of numbers, or its security
  // mode changed since).
  std::optional<BuiltPacket> restampForSending(const BuiltPacket& packet, Bytes32View key);

  // What a node message of this endpoint and detail level is built from, now.
  NodeAnswer makeAnswer(uint16_t endpoint, uint8_t detailLevel, uint16_t messageId) const;
  std::vector<uint16_t> supportedTlvTypes() const;
  // The node message of `answer` in as many datagrams as it needs, each with its own
  // sequence number after the first.
  std::vector<BuiltPacket> buildNodeMessages(const NodeAnswer& answer, Bytes32View key);

  std::optional<BuiltPacket> buildAnnounce(const AnnounceRequest& request, Bytes32View key) const;
  std::optional<BuiltPacket> buildPresence(const PresenceRequest& request, Bytes32View key);
  std::optional<BuiltPacket> buildLostNotice(uint16_t messageId, Bytes32View key);

  bool validateQuery(uint16_t endpoint, std::span<const uint16_t> types) const;
  std::optional<BuiltPacket> answerQuery(uint16_t endpoint, std::span<const uint16_t> types,
                                         uint16_t messageId, Bytes32View key);

  std::optional<BuiltPacket> buildRdmNotice(uint16_t messageId, Bytes32View key);
  std::optional<BuiltPacket> buildRdmReply(ByteView reply, uint16_t messageId, Bytes32View key);

  // Counts the event (codes 1 to 8) and reports it: to the sink, else at most once per second
  // per code through the sender, signed with `signingKey`.
  void reportSecurityEvent(uint16_t code, IPv4 source, Bytes32View signingKey);
  void recordSecurityEvent(uint16_t code, IPv4 source);
  std::optional<BuiltPacket> buildSecurityEventReport(uint16_t code, uint16_t messageId,
                                                      Bytes32View key);

  bool acceptNetworkChange(const NodeQueryHandlingResult& change);
  // With a message id other than 0, also the answer for the change's types.
  NetworkRevert revertNetworkChange(uint16_t messageId, Bytes32View key);

  NodeQueryHandlingResult handleNodeRequest(const DispatchContext& context,
                                            Bytes32View verificationKey, Bytes32View signingKey,
                                            uint16_t endpoint, IPv4 source);

 private:
  struct RequestWork;

  bool hasEndpoint() const;
  // Replaces the configuration but never moves the session and sequence backwards.
  void replaceConfig(const NodeConfig& config);
  std::optional<NodeConfig> configWithNextSequence();
  bool judgeReplay(const SecurityHeader& header, IPv4 source, Bytes32View signingKey);
  void confirmOrRevert(const PollRequest& poll, IPv4 destination);
  bool handleWipe(const ParsedPacket& packet, bool rootAddressed, IPv4 source,
                  Bytes32View signingKey);
  bool readRequestTlvs(const ParsedPacket& packet, RequestWork& work) const;
  bool checkNetworkWrites(const RequestWork& work) const;
  NodeQueryHandlingResult finishRequest(const ParsedPacket& packet, RequestWork& work, IPv4 source,
                                        Bytes32View signingKey);
  std::optional<BuiltPacket> buildRequestAnswer(const RequestWork& work, uint16_t endpoint,
                                                std::vector<uint16_t> types, bool changed,
                                                std::vector<std::vector<uint8_t>> rdmReplies,
                                                uint16_t messageId, Bytes32View signingKey) const;

  mutable std::mutex sequenceMutex_;
  NodeConfig config_;
  SequenceProvider sequenceProvider_;
  SessionAdvanceHook sessionAdvanceHook_;
  NodeRootData root_;
  NodeEndpointData endpoint_;
  std::vector<SecurityEventInfo> securityEvents_;
  std::array<std::optional<int64_t>, kSecurityEventCodeCount> lastReportNanos_{};
  uint16_t messageId_ = 1;
  MonotonicNanos steadyClock_;
  ReplayTracker replay_;
  std::optional<PendingNetworkChange> pending_;
  Hooks hooks_;
  TimeSource timeSource_;
  int64_t startMicros_ = 0;
  bool wiped_ = false;
};

// The manager side's name of the node role it runs for its local roles.
using NodeResponder = NodeReceiver;

}  // namespace signet
