#pragma once

// The controller's receiver of DMX data over Sig-Net on port 5683: level messages of every
// sender of a subscribed universe, merged slot by slot (highest priority, then highest
// level) into the universe's input; preview data passed through; node messages announcing
// which universes a node sends, whose multicast groups it joins. Every universe it hears is
// recorded, with its senders, in the observed-universe registry.
//
// Locks, in this order: the port's intake lock (the handlers run under it; every other entry
// point takes it first, so a join or leave that reconciles the socket's bindings never waits
// for a handler blocked on the monitor), the monitor's mutex, the registry's mutex, and the
// universe graph's lock, which the universe inputs take while the monitor's mutex is held.
// So a caller must not hold the graph lock when it subscribes or unsubscribes.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Dispatcher.h"
#include "IPv4.h"
#include "LevelSources.h"
#include "MonotonicClock.h"
#include "ReplayTracker.h"
#include "SecretKey.h"

class IObservedUniverseRegistry;
class IntakeLock;
class OVSocketManager;
class OVUdpSocket;
class UniverseInput;

namespace signet_monitor {

// Data of a sender or a preview older than this expires (3 s and more).
inline constexpr int64_t kDataAgeLimitNanos = signet::kLevelSourceTimeoutNanos;
// A subscribed input reports a time-out after as long.
inline constexpr int64_t kInputTimeoutMicros = 3'000'000;
inline constexpr uint8_t kMergedPriority = 255;
inline constexpr IPv4 kFixedGroup = IPv4::fromOctets(239, 254, 255, 249);

using LevelSource = signet::LevelSource;

struct LevelSubscription {
  UniverseInput* input = nullptr;
  signet::LevelSourceMap sources;
};

struct PreviewEntry {
  UniverseInput* input = nullptr;
  std::array<uint8_t, signet::kMaxSlots> data{};
  size_t length = 0;
  int64_t time = 0;
  bool present = false;
};

struct NodeUniverseEntry {
  IPv4 group;
  IPv4 source;
  uint16_t universe = 0;
  uint16_t endpoint = 0;
};

// Sender TUID and endpoint, then the announced endpoint (high half) and universe (low half).
using NodeUniverseKey = std::pair<signet::SenderId, uint32_t>;

struct ServiceOptions {
  IObservedUniverseRegistry* registry = nullptr;  // none: the process's registry
  MonotonicNanos clock;                           // none: the steady clock
};

class Service {
 public:
  // Opens port 5683 itself on first use, unless the socket manager already holds it.
  explicit Service(OVSocketManager& sockets, ServiceOptions options = {});
  // Reads through a dispatcher shared with the Sig-Net engine; never opens or closes the port.
  explicit Service(std::shared_ptr<signet::Dispatcher> dispatcher, ServiceOptions options = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Subscribes to the dispatcher and joins the preview group once; false without a socket.
  bool ensureSocketOpen();
  // Replaces keys, scopes and mode, and forgets every source, preview, announcement and the
  // replay state; the subscriptions and their inputs stay.
  void configure(std::span<const signet::SecretKey> senderKeys,
                 std::span<const signet::SecretKey> citizenKeys,
                 std::span<const std::string> scopes, bool openMode);

  // Universes 1 to 63999. A level subscription joins the universe's default group.
  bool subscribeLevels(uint16_t universe, UniverseInput& input);
  bool unsubscribeLevels(uint16_t universe);
  bool subscribePreview(uint16_t universe, UniverseInput& input);
  bool unsubscribePreview(uint16_t universe);
  // Drops senders and previews silent for 3 s; `now` in steady nanoseconds.
  void expire(int64_t now);

  void handleLevel(const signet::DispatchContext& context);
  void handlePreview(const signet::DispatchContext& context);
  void handleNode(const signet::DispatchContext& context);

  // Read side, for diagnostics and tests.
  size_t groupReferences(IPv4 group) const;
  size_t levelSourceCount(uint16_t universe) const;
  size_t nodeUniverseCount() const;
  bool hasPreviewEntry(uint16_t universe) const;
  size_t replaySenderCount() const;
  OVUdpSocket* socket() const;

 private:
  bool ensureSocketOpenLocked();
  void joinGroup(IPv4 group);
  void leaveGroup(IPv4 group);
  void changeMembership(IPv4 group, bool join);
  // The common checks of the three handlers, under the mutex.
  bool inModeAndScope(const signet::DispatchContext& context) const;
  bool authentic(const signet::DispatchContext& context,
                 const std::vector<signet::SecretKey>& keys) const;
  bool replayAccepts(const signet::DispatchContext& context);
  void publishMerged(LevelSubscription& subscription);
  // A node's announcement carries no priority: the one its level messages gave stays.
  void recordSource(uint16_t universe, size_t length, const ConnectionInfo& from,
                    std::optional<uint8_t> priority = std::nullopt);
  bool otherEntryHas(uint16_t universe, IPv4 source, const NodeUniverseKey* except) const;
  int64_t now() const { return clock_ ? clock_() : monotonicNanos(); }

  OVSocketManager* sockets_ = nullptr;
  std::shared_ptr<signet::Dispatcher> dispatcher_;
  std::shared_ptr<IntakeLock> intake_;
  IObservedUniverseRegistry& registry_;
  MonotonicNanos clock_;

  mutable std::mutex mutex_;
  OVUdpSocket* socket_ = nullptr;
  bool socketOwned_ = false;
  bool subscribed_ = false;
  signet::DispatcherSubscription subscription_;
  bool openMode_ = false;
  std::vector<signet::SecretKey> senderKeys_;
  std::vector<signet::SecretKey> citizenKeys_;
  std::vector<std::string> scopes_;
  std::unordered_map<uint16_t, LevelSubscription> levels_;
  std::unordered_map<uint16_t, PreviewEntry> previews_;
  std::map<NodeUniverseKey, NodeUniverseEntry> nodeUniverses_;
  std::map<IPv4, size_t> groupReferences_;
  signet::ReplayTracker replay_;
  bool fixedGroupJoined_ = false;
};

}  // namespace signet_monitor
