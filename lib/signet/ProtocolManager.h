#pragma once

// The server's Sig-Net engine in the manager role: keeps the manager's identity, scopes and
// key sets, starts the discovery service on UDP 5683 when the settings allow and tears it down
// on every settings change, runs one step per controller tick, turns discovery into the
// device graph (SignetUnifiedDeviceBridge) and follow-up queries, and expires silent nodes.
//
// Threads: received datagrams reach the service's callbacks on socket threads under the
// Sig-Net intake lock, not under the controller mutex. So every tick-side entry point (tick,
// the settings setters, setMode, clearDevices, removeTimeoutedDevices, ensureService) takes
// that lock too, and the service is destroyed only under it, after its subscriptions are
// reset: no callback can be inside a service that goes. Lock order: controller mutex, intake
// lock, table lock, unified device manager. The table lock guards the RDM routing tables.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "IProtocolManager.h"
#include "Manager.h"
#include "ManagerService.h"
#include "RdmUid.h"
#include "SignetSettings.h"
#include "SignetUnifiedDeviceBridge.h"
#include "Tuid.h"

class IntakeLock;
class OVSocketManager;
class OVSystemTimeInterface;
class OVUdpSocket;
class UnifiedDeviceManager;

namespace signet {

class Dispatcher;

using SetCompletion = std::function<void(bool success, const std::string& text)>;

// One configuration write in flight, in the order of its first transmission.
struct PendingSet {
  Tuid tuid{};
  uint16_t endpoint = 0;
  std::vector<OVSignetSetTlv> tlvs;
  uint8_t confirm = 0;
  uint16_t messageId = 0;
  uint8_t sendCount = 0;
  int64_t lastSendMicros = 0;
  SetCompletion completion;
};

// Where RDM for one endpoint goes and how many requests it takes now.
struct EndpointRoute {
  Tuid tuid{};
  uint16_t endpoint = 0;
  std::string scope;
  std::string keySetName;
  uint8_t rdmLimit = 0;
  uint8_t rdmCredits = 0;
  int64_t creditsExhaustedAt = 0;  // microseconds: credits reached 0 or a credit query went out
  bool limitsKnown = false;
  bool rdmCapable = false;
  std::set<RdmUidBytes> uids;  // the endpoint's last table of devices
};

class ProtocolManager : public IProtocolManager {
 public:
  using EndpointKey = std::pair<Tuid, uint16_t>;
  using RdmTodCallback = std::function<void(const RdmTodUpdate&)>;
  using RdmResponseCallback = std::function<void(const RdmResponseUpdate&)>;

  static constexpr int64_t kNodeExpiryMicros = 5'000'000;
  static constexpr int64_t kObservedExpiryMicros = 30'000'000;
  static constexpr uint16_t kSetMessageIdStart = 0x4000;
  static constexpr uint16_t kRdmCreditMessageIdStart = 0x5000;
  // Follow-up queries after discovery.
  static constexpr uint16_t kNodeQueryMessageId = 100;
  static constexpr uint16_t kEndpointQueryMessageId = 101;
  static constexpr uint16_t kIpv4VerifyMessageId = 102;
  static constexpr uint16_t kTodQueryMessageId = 103;
  static constexpr uint8_t kFullPollKind = 2;
  static constexpr uint16_t kPollFlag = 1;
  // A write is resent after 9 s and given up on after its sixth transmission.
  static constexpr int64_t kSetRetransmitMicros = 9'000'000;
  static constexpr uint8_t kSetMaxTransmissions = 6;

  // A non-null dispatcher is adopted with its socket (never closed here); without one the
  // manager finds or opens port 5683 when the service first starts.
  ProtocolManager(OVSystemTimeInterface& clock, OVSocketManager& sockets,
                  std::shared_ptr<Dispatcher> dispatcher, ManagerServiceOptions options = {});
  ~ProtocolManager() override;
  ProtocolManager(const ProtocolManager&) = delete;
  ProtocolManager& operator=(const ProtocolManager&) = delete;

  int protocolIndex() const override { return IProtocolManager::SignetIndex; }
  std::string name() const override { return std::string(kProtocolName); }
  void removeTimeoutedDevices(int64_t now) override;
  void setMode(ProtocolMode mode) override;
  ProtocolMode getMode() const override;
  void clearDevices() override;

  // Settings; each ends the running service, which the next tick starts afresh.
  void setConfiguration(ManagerConfig config);
  void setScopes(const std::vector<std::string>& scopes);
  void setKeySets(std::vector<KeySet> keySets);
  void setLogDroppedPackets(bool enabled);
  void setUnifiedDeviceManager(UnifiedDeviceManager* manager);
  void setRdmTodCallback(RdmTodCallback callback);
  void setRdmResponseCallback(RdmResponseCallback callback);

  void tick();
  bool ensureService();

  // Configuration writes. True: the first transmission went out and `completion` is called
  // once later, synchronously from this manager's operations, so it must not call back in.
  // False: nothing was sent and `completion` is dropped uncalled.
  bool submitSet(const Tuid& tuid, uint16_t endpoint, std::vector<OVSignetSetTlv> tlvs,
                 uint8_t confirm, SetCompletion completion);
  void tickPendingSets();
  // Ends every pending write with failure and `text`, in sending order.
  void failPendingSets(const std::string& text);
  size_t pendingSetCount() const;
  std::vector<PendingSet> pendingSetsView() const;

  // RDM over Sig-Net, addressed by RDM UID through the endpoint that reported it. `sendRdm`
  // queues within `timeoutMillis`; `sendRdmNow` sends at once when the endpoint has credit.
  bool sendRdm(const RdmUidBytes& uid, std::span<const uint8_t> message, uint16_t requestValue,
               uint32_t timeoutMillis);
  bool sendRdmNow(const RdmUidBytes& uid, std::span<const uint8_t> message, uint16_t requestValue);
  void flushRdmQueue();
  void refreshRdmCredits();
  void refreshTodRequests();
  std::optional<EndpointRoute> endpointRoute(const Tuid& tuid, uint16_t endpoint) const;
  std::optional<EndpointKey> endpointOfUid(const RdmUidBytes& uid) const;
  size_t rdmQueueSize() const;

  // 16-bit message ids that never take the value 0.
  uint16_t takeSetMessageId();
  uint16_t takeRdmCreditMessageId();

  // The lock the service's callbacks run under; hold it to read the views below.
  std::shared_ptr<IntakeLock> intakeLock() const { return intake_; }
  ManagerService* service() const { return service_.get(); }
  const ManagerConfig& configuration() const { return config_; }
  const std::vector<std::string>& scopes() const { return scopes_; }
  const std::vector<KeySet>& keySets() const { return keySets_; }
  const SecretKey& activeManagerGlobalKey() const { return activeManagerGlobalKey_; }
  const SecretKey& activeCitizenKey() const { return activeCitizenKey_; }
  bool socketOwned() const { return socketOwned_; }
  const std::shared_ptr<Dispatcher>& dispatcher() const { return dispatcher_; }
  SignetUnifiedDeviceBridge& bridge() { return bridge_; }
  size_t todRequestCount() const;
  size_t endpointRouteCount() const;

 private:
  struct RdmRequest {
    RdmUidBytes uid{};
    std::vector<uint8_t> message;
    uint16_t requestValue = 0;
    int64_t deadlineNanos = 0;  // steady clock
  };

  void handleDiscoveryUpdate(const DiscoveryUpdate& update);
  // Table lock held.
  void updateEndpointRoutes(const DiscoveryUpdate& update);
  void forgetRouteUids(const EndpointRoute& route);
  void handleRdmTod(const RdmTodUpdate& update);
  void handleRdmResponse(const RdmResponseUpdate& update);
  void handleSetConfirmation(const DiscoveredNode& node, uint16_t messageId, ByteView token = {});
  void sendFollowUpQueries(const DiscoveryUpdate& update);
  // Runs the running service's counters into the stored configuration.
  void copyRunningCounters();
  void clearRoutingTables();
  // Unsubscribes and destroys the service; call with the intake lock held.
  void destroyService();
  void endService();
  bool settingsComplete() const;
  // Finds or opens port 5683 when the manager has neither dispatcher nor socket. Called before
  // the intake lock is taken: a close in the socket manager holds its lock and then waits for
  // the port's intake lock.
  void acquireSocket();
  bool ensureServiceLocked();

  OVSystemTimeInterface& clock_;
  OVSocketManager& sockets_;
  ManagerServiceOptions serviceOptions_;
  std::shared_ptr<IntakeLock> intake_;

  ManagerConfig config_;
  std::vector<std::string> scopes_;
  SecretKey activeManagerGlobalKey_;
  SecretKey activeCitizenKey_;
  std::vector<KeySet> keySets_;

  OVUdpSocket* socket_ = nullptr;
  std::shared_ptr<Dispatcher> dispatcher_;
  bool socketOwned_ = false;

  ProtocolMode mode_ = ProtocolMode::Active;
  bool missingSettingsReported_ = false;
  bool logDroppedPackets_ = false;
  bool fullPoll_ = true;

  SignetUnifiedDeviceBridge bridge_;
  std::unique_ptr<ManagerService> service_;

  RdmTodCallback rdmTodCallback_;
  RdmResponseCallback rdmResponseCallback_;

  mutable std::mutex tableMutex_;
  std::map<EndpointKey, int64_t> todRequestTimes_;
  std::map<EndpointKey, EndpointRoute> endpointRoutes_;
  std::map<RdmUidBytes, EndpointKey> uidEndpoints_;

  mutable std::mutex queueMutex_;  // never held with the table lock
  std::vector<RdmRequest> rdmQueue_;

  std::vector<PendingSet> pendingSets_;
  uint16_t setMessageId_ = kSetMessageIdStart;
  uint16_t rdmCreditMessageId_ = kRdmCreditMessageIdStart;
};

}  // namespace signet
