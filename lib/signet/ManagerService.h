#pragma once

// The running discovery service of the Sig-Net manager: the packet intake with its node
// table, the decision when to poll (listen first, back off, stand back while another manager
// polls), the polls, queries, SETs and IPv4 verifications the protocol manager asks for,
// security events, and the manager's own local roles, which announce themselves and answer
// other managers' polls. The protocol manager makes one per start and drives it from its tick.
//
// Threads: the tick side (pollTick, the senders) runs under the Sig-Net intake lock, and so do
// the subscriptions, which the dispatcher calls under it. The owner destroys the service only
// under that lock, after `unsubscribe`; see ProtocolManager.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Dispatcher.h"
#include "IPv4.h"
#include "Manager.h"
#include "ManagerReceiver.h"
#include "MonotonicClock.h"
#include "NodeReceiver.h"
#include "NodeRecords.h"
#include "ReplayTracker.h"
#include "SecretKey.h"
#include "SignetSettings.h"
#include "SignetTimerQueue.h"

class OVNetworkLinkInterface;

namespace signet {

// Copies of key sets: the keys are move-only.
KeySet copyKeySet(const KeySet& keySet);
std::vector<KeySet> copyKeySets(std::span<const KeySet> keySets);

struct LocalRoleIdentity {
  std::unique_ptr<NodeResponder> responder;
  SecretKey managerGlobalKey;
  SecretKey citizenKey;
  std::string scope;
};

enum class PollState : uint8_t {
  NoSnooping = 0,
  Listening = 1,
  Suppressed = 2,
  BackingOff = 3,
  Polling = 4,
};

struct ManagerServiceOptions {
  // 32-bit words of the generator behind the random delays; none: a Mersenne Twister seeded
  // from the system's random device.
  std::function<uint32_t()> randomWord;
  MonotonicNanos replayClock = monotonicNanos;  // the intake's and the snooping window's
  // False: no poll snooping, as when its subscription fails; the service then polls on its
  // own schedule from the first tick.
  bool snoopPolls = true;
};

class ManagerService {
 public:
  using Clock = std::function<int64_t()>;  // microseconds of the process clock
  using Options = ManagerServiceOptions;

  static constexpr int64_t kPollIntervalMicros = 3'000'000;
  static constexpr int64_t kNodeExpiryMicros = 5'000'000;
  // Another manager counts as polling while its polls are this recent (three intervals).
  static constexpr int64_t kSuppressionMicros = 3 * kPollIntervalMicros;
  static constexpr int64_t kListeningMicros = kSuppressionMicros + 1'500'000;
  static constexpr uint32_t kMaxBackOffMillis = 500;
  static constexpr uint32_t kMaxReplyDelayMillis = 1000;
  static constexpr uint32_t kMaxAnnounceDelayMillis = 1000;
  static constexpr int64_t kSecurityEventIntervalMicros = 1'000'000;
  static constexpr uint16_t kSecurityEventCodes = 8;

  // `dispatcher` must not be null; its socket sends everything.
  ManagerService(ManagerConfig config, Clock clock, std::shared_ptr<Dispatcher> dispatcher,
                 std::vector<KeySet> keySets, Options options = {});
  ~ManagerService();
  ManagerService(const ManagerService&) = delete;
  ManagerService& operator=(const ManagerService&) = delete;

  void setScopes(const std::vector<std::string>& scopes);
  void setLogDroppedPackets(bool enabled);
  // Joins the discovery groups, binds the receiver, poll snooping and the local roles.
  void start();
  // Drops every subscription; waits for deliveries in progress on other threads, so call it
  // without holding a lock the callbacks take (the intake lock excepted).
  void unsubscribe();

  bool pollTick(uint8_t pollKind, uint16_t value, uint16_t flag);
  bool sendNodeQuery(const Tuid& tuid, uint16_t endpoint, std::span<const uint16_t> types,
                     uint16_t messageId);
  bool sendNodeQueryWithKeySet(const Tuid& tuid, uint16_t endpoint, std::span<const uint16_t> types,
                               const std::string& scope, const std::string& keySetName,
                               uint16_t messageId);
  bool sendSet(const DiscoveredNode& node, uint16_t endpoint, std::span<const TlvValue> tlvs,
               bool confirm, uint16_t messageId);
  bool verifyIpv4(const DiscoveredNode& node, uint16_t messageId);
  // One RDM request to an endpoint with the key set named (any when empty).
  bool sendRdm(const Tuid& tuid, uint16_t endpoint, const std::string& scope,
               const std::string& keySetName, ByteView frame, uint16_t messageId);
  void publishSecurityEvent(uint16_t code, IPv4 source, const std::string& scope,
                            const NodeResponder* origin);

  Manager& intake() { return intake_; }
  const Manager& intake() const { return intake_; }
  const ManagerConfig& config() const { return config_; }
  const std::vector<std::string>& scopes() const { return scopes_; }
  size_t keySetCount() const { return keySets_.size(); }
  const std::vector<LocalRoleIdentity>& localRoles() const { return localRoles_; }
  PollState pollState() const { return pollState_; }
  std::optional<int64_t> nextPollTime() const { return nextPollTime_; }
  bool otherManagerSeen() const { return otherManagerSeen_; }
  uint32_t securityEventCount(uint16_t code) const;
  size_t pendingTimers() const { return timers_.pendingCount(); }
  void runDueTimers() { timers_.runDueSignetTimers(); }

 private:
  struct SecurityEventState {
    uint32_t count = 0;
    int64_t lastPublished = 0;
    bool published = false;
  };
  struct KeyChoice {
    std::string scope;
    SecretKey key;
  };

  uint32_t uniformUpTo(uint32_t maximum);
  bool startBackOff(int64_t now);
  bool sendPolls();
  bool sendBuilt(const BuiltPacket& packet, TopicKind kind,
                 std::optional<IPv4> unicast = std::nullopt);
  std::string scopeOrFirst(const std::string& scope) const;
  // The key set and scope a message to `tuid` goes out with; none when no key fits.
  std::optional<KeyChoice> chooseKey(const Tuid& tuid, const std::string& scope,
                                     const std::string& keySetName) const;
  void bindPollSnooping();
  void handleSnoopedPoll(const DispatchContext& context);
  void bindLocalRoleDiscovery();
  void scheduleLocalRoleAnnounce(size_t index);
  void announce(size_t index);
  void handleLocalRolePoll(const DispatchContext& context);
  void answerPoll(size_t index, const std::vector<uint8_t>& datagram, const ConnectionInfo& source);
  uint16_t nextServiceMessageId();
  bool isOpen() const { return config_.securityMode == kSecurityModeOpen; }

  ManagerConfig config_;
  Clock clock_;
  Manager intake_;
  ManagerReceiver receiver_;
  OVNetworkLinkInterface* link_ = nullptr;
  std::shared_ptr<Dispatcher> dispatcher_;
  std::vector<KeySet> keySets_;
  std::vector<std::string> scopes_;
  SignetTimerQueue timers_;

  uint8_t pollKind_ = 0;
  uint16_t pollValue_ = 0;
  uint16_t pollFlag_ = 0;
  PollState pollState_ = PollState::NoSnooping;
  int64_t listeningStart_ = 0;
  bool otherManagerSeen_ = false;
  int64_t otherManagerLastPoll_ = 0;
  std::optional<int64_t> nextPollTime_;
  bool lastStepPolled_ = false;

  ReplayTracker snoopReplay_;
  std::vector<LocalRoleIdentity> localRoles_;
  std::function<uint32_t()> randomWord_;
  bool snoopPolls_ = true;
  uint16_t serviceMessageId_ = 1;
  std::array<SecurityEventState, kSecurityEventCodes> securityEvents_{};
  bool started_ = false;

  // Last, so that they go first.
  DispatcherSubscription snoopSubscription_;
  DispatcherSubscription localRoleSubscription_;
};

// Uniform in 0 to `maximum` from 32-bit words by multiply-and-shift with rejection.
uint32_t boundedRandom(const std::function<uint32_t()>& word, uint32_t maximum);

}  // namespace signet
