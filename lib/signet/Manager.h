#pragma once

// The Sig-Net manager role's core: its own configuration and message numbering, the intake
// of node messages (security checks, observed senders, node table, RDM over Sig-Net) and the
// building of its polls, queries, SETs and RDM commands.
//
// Every entry point that touches the tables runs under the port's intake lock (the socket's,
// or an own one without a socket), and so do the callbacks it calls. Lock order: controller
// mutex, intake lock, the protocol manager's table lock, the unified device manager's mutex.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ConnectionInfo.h"
#include "IPv4.h"
#include "MessageSenders.h"
#include "MonotonicClock.h"
#include "NodeTable.h"
#include "ParsedPacket.h"
#include "ReplayTracker.h"
#include "SignetSettings.h"
#include "Topic.h"

class IntakeLock;
class OVNetworkLinkInterface;
class OVUdpSocket;

namespace signet {

inline constexpr std::string_view kProtocolName = "SigNet";
// Observed senders and devices silent this long go; discovered nodes after the longer limit.
inline constexpr int64_t kDeviceTimeoutMicros = 5'000'000;
inline constexpr int64_t kNodeTimeoutMicros = 30'000'000;
inline constexpr int64_t kTuidConflictWindowMicros = 30'000'000;

struct ManagerConfig {
  Tuid tuid{};
  uint16_t manufacturerCode = 0;
  uint16_t productVariant = 1;
  std::string defaultScope{kDefaultScope};
  uint32_t sessionId = 1;
  uint32_t sequenceNumber = 1;
  uint8_t securityMode = kSecurityModeSecure;
  // What the manager's local roles say of themselves; role code 0 runs no local roles.
  uint32_t roleCode = 0;
  uint32_t firmwareVersion = 0;
  std::string firmwareText;
  std::string deviceLabel;       // TLV 0x0605
  std::string modelDescription;  // TLV 0x060B
};

enum class ObservedDeviceStatus : uint8_t {
  Accepted = 0,
  TuidConflict = 1,
  SecurityModeMismatch = 2,
  AuthenticationFailed = 3,
  ReplayRejected = 4,
  ScopeRejected = 5,
  VersionRejected = 6,
  NonCanonicalTuid = 7,
  Malformed = 8,
};

struct ObservedDevice {
  Tuid tuid{};
  uint16_t endpoint = 0;
  ObservedDeviceStatus status = ObservedDeviceStatus::Accepted;
  uint8_t detail = 0;
  std::string name;
  std::string uri;
  std::string scope;
  IPv4 sourceAddress;
  uint16_t sourcePort = 0;
  int64_t firstSeen = 0;
  int64_t lastSeen = 0;
};

struct RdmTodUpdate {
  Tuid tuid{};
  uint16_t endpoint = 0;
  std::vector<RdmUidBytes> uids;
  IPv4 sourceAddress;
};

struct RdmResponseUpdate {
  Tuid tuid{};
  uint16_t endpoint = 0;
  uint16_t messageId = 0;
  std::vector<std::vector<uint8_t>> frames;
  std::optional<uint8_t> queueSize;    // TLV 0x0306, first byte
  std::optional<uint8_t> freeEntries;  // TLV 0x0306, second byte
  IPv4 sourceAddress;
};

struct TodAssembly {
  uint8_t pageCount = 0;
  uint8_t nextPage = 1;
  std::vector<RdmUidBytes> uids;
};

using OVSignetSetTlv = TlvValue;

// Security event codes reported for rejected messages.
inline constexpr uint16_t kSecurityEventBadMac = 1;
uint16_t securityEventForReplay(ReplayVerdict verdict);

// The token of a SET transmission: its message id, so that a node answering with a message
// id of its own still names the transmission (RFC 7252 5.3.2).
std::vector<uint8_t> setToken(uint16_t messageId);

// The first key set whose citizen key verifies the message.
const KeySet* matchKeySet(const ParsedPacket& packet, std::span<const KeySet> keySets);

class Manager {
 public:
  static constexpr size_t kMaxObservedDevices = 256;
  static constexpr size_t kMaxTodAssemblies = 256;
  using Clock = std::function<int64_t()>;  // microseconds of the process clock

  using ObservedDeviceCallback = std::function<void(const ObservedDevice&)>;
  using RdmTodCallback = std::function<void(const RdmTodUpdate&)>;
  using RdmResponseCallback = std::function<void(const RdmResponseUpdate&)>;
  // With the answer's message id and CoAP token (empty when it carries none).
  using DiscoveredNodeCallback =
      std::function<void(const DiscoveredNode&, uint16_t messageId, ByteView token)>;
  using SecurityEventCallback =
      std::function<void(uint16_t code, IPv4 source, const std::string& uri)>;

  // `socket` (may be null) sends the multicast joins and lends its intake lock; it outlives
  // the manager.
  Manager(ManagerConfig config, Clock clock, OVUdpSocket* socket = nullptr,
          MonotonicNanos replayClock = monotonicNanos);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  std::optional<DiscoveryUpdate> handleIncomingPacket(const ConnectionInfo& source,
                                                      ByteView datagram,
                                                      std::span<const KeySet> keySets);

  void setObservedDeviceCallback(ObservedDeviceCallback callback);
  void setRdmTodCallback(RdmTodCallback callback);
  void setRdmResponseCallback(RdmResponseCallback callback);
  void setDiscoveredNodeCallback(DiscoveredNodeCallback callback);
  void setSecurityEventCallback(SecurityEventCallback callback);
  void setNodeUpdateCallback(NodeTable::UpdateCallback callback);
  void setLogDroppedPacketsAsWarnings(bool enabled) { logDroppedAsWarnings_ = enabled; }

  // Removes and returns the records silent for at least `ageLimit`, rejection records too.
  std::vector<ObservedDevice> expireObservedDevices(int64_t now, int64_t ageLimit);
  void setScopes(const std::vector<std::string>& scopes);
  bool isScopeAccepted(std::string_view scope) const;
  std::optional<DiscoveredNode> findNode(const Tuid& tuid) const;
  std::vector<DiscoveryUpdate> expireNodes(int64_t ageLimit);
  void clearNodes();
  void clearObservedDevices();
  void joinDiscoveryGroups(OVNetworkLinkInterface* link);

  std::optional<DiscoveredNode> parseDiscoveryPayload(const ParsedPacket& packet, IPv4 source,
                                                      uint16_t sourcePort) const;

  // A poll of the TUID range; `value` is the target endpoint, `small` the query level.
  std::optional<BuiltPacket> buildMessage(Bytes32View key, std::string_view scope, const Tuid& low,
                                          const Tuid& high, uint16_t value, uint8_t small,
                                          uint16_t messageId);
  std::optional<BuiltPacket> buildMessage(Bytes32View key, std::string_view scope, uint16_t value,
                                          uint8_t small, uint16_t messageId);
  std::optional<BuiltPacket> buildQuery(Bytes32View key, std::string_view scope, const Tuid& target,
                                        uint16_t endpoint, std::span<const uint16_t> types,
                                        uint16_t messageId);
  std::optional<BuiltPacket> buildSet(Bytes32View key, std::string_view scope, const Tuid& target,
                                      uint16_t endpoint, std::span<const OVSignetSetTlv> tlvs,
                                      bool confirm, uint16_t messageId);
  std::optional<BuiltPacket> buildRdmCommand(Bytes32View key, std::string_view scope,
                                             const Tuid& target, uint16_t endpoint, ByteView frame,
                                             uint16_t messageId);
  uint32_t nextSequence();
  // The session id and sequence number the next message carries (0 and 0 in open mode).
  std::pair<uint32_t, uint32_t> nextSessionAndSequence();

  // Read-only views for the service and tests.
  ManagerConfig config() const;
  std::vector<std::string> scopes() const;
  std::vector<ObservedDevice> observedDevices() const;
  size_t todAssemblyCount() const;
  size_t nodeCount() const;
  std::shared_ptr<IntakeLock> intakeLock() const;

 private:
  struct Sequence {
    uint32_t session = 0;
    uint32_t sequence = 0;
  };
  Sequence takeSequence();

  void recordObservedStatus(const Topic& topic, const ConnectionInfo& source,
                            ObservedDeviceStatus status, const std::string& name,
                            uint8_t detail = 0);
  void recordAcceptedSender(const Topic& topic, const ConnectionInfo& source,
                            const std::string& name);
  ObservedDevice* findObserved(const Tuid& tuid, uint16_t endpoint, IPv4 source);
  void assembleTod(const ParsedPacket& packet, const Topic& topic, const ConnectionInfo& source,
                   const Tlv& page);
  void reportRdmResponse(const ParsedPacket& packet, const Topic& topic,
                         const ConnectionInfo& source);

  ManagerConfig config_;
  std::vector<std::string> scopes_;
  Clock clock_;
  OVUdpSocket* socket_;
  std::shared_ptr<IntakeLock> ownLock_;
  std::atomic<bool> logDroppedAsWarnings_{false};
  NodeTable nodes_;
  ReplayTracker replay_;
  std::vector<ObservedDevice> observed_;
  std::map<std::pair<Tuid, uint16_t>, TodAssembly> todAssemblies_;
  ObservedDeviceCallback observedDeviceCallback_;
  RdmTodCallback rdmTodCallback_;
  RdmResponseCallback rdmResponseCallback_;
  DiscoveredNodeCallback discoveredNodeCallback_;
  SecurityEventCallback securityEventCallback_;
};

}  // namespace signet
