#pragma once

// The controller engine: one object that owns every protocol engine (Art-Net, RDM, LLRP,
// Sig-Net, Tolvex), the socket manager they talk through, the universe inputs, the unified
// device graph they feed, the discovery coordinator, the RDM poll manager and the protocol
// statistics, and runs them all on one timed tick.
//
// Instances: several controllers may live in one process (the demo runs one beside many
// simulated devices). The process-wide references some engines keep are set while this
// controller is built and given back when it goes, but no path of the controller reads them:
// it uses its own RDM engine, LLRP table and sACN registry.
//
// Locks: the controller mutex (plain) is held for every whole tick and is the tick lock of
// the server layer; nothing the tick calls and no receive handler takes it. After it come a
// port's intake lock, the engines' own locks and the unified device manager's mutex.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "ArtAddressMembers.h"
#include "ArtNetControllerManager.h"
#include "ArtNetDeviceInfo.h"
#include "ArtNetInput.h"
#include "ArtNetPacketImages.h"
#include "IntakeLock.h"
#include "LlrpManager.h"
#include "LlrpUnifiedDeviceBridge.h"
#include "OVCommonDevice.h"
#include "OVControllerArtNetDeviceInfoManager.h"
#include "OVControllerPlatform.h"
#include "OVControllerRdmDeviceInfoManager.h"
#include "OVDiscoveryCoordinator.h"
#include "OVPollManager.h"
#include "ObservedUniverseRegistry.h"
#include "ProtocolStatisticsCollector.h"
#include "RdmControllerManager.h"
#include "RdmStatisticsAdapter.h"
#include "RdmUnifiedDeviceBridge.h"
#include "SacnDispatcher.h"
#include "SacnMulticastRegistry.h"
#include "SignetControllerSupport.h"
#include "TolvexManager.h"
#include "TolvexStatisticsAdapter.h"
#include "TolvexUnifiedDeviceBridge.h"
#include "UnifiedDeviceManager.h"
#include "UniverseInput.h"
#include "UniverseInputTable.h"
#include "UniverseManager.h"

class TickWatchdog;
struct SignetSettings;

class OVController : public OVCommonDevice, public IUniverseTapHost {
 public:
  static constexpr int64_t kDefaultMaxStepUs = 4000;
  static constexpr uint16_t kSacnPort = 5568;
  static constexpr uint16_t kSignetPort = 5683;
  static constexpr size_t kArtNetInputCount = 7;
  static constexpr size_t kSacnInputCount = 16;
  static constexpr size_t kUniverseInputCount = 16;
  // The controller's LLRP component identifier.
  static constexpr AcnCid kLlrpCid = {0x7a, 0x70, 0xc0, 0xde, 0x12, 0x34, 0x45, 0x67,
                                      0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67};

  // Throws std::invalid_argument on a missing clock, socket factory or HTTP client factory.
  explicit OVController(const OVControllerPlatform& platform);
  // The server program's controller, which owns its clock and socket factory; with a
  // factory, its Sig-Net support too.
  OVController(std::unique_ptr<OVSystemTimeInterface> ownedTime,
               std::unique_ptr<UdpSocketFactory> ownedFactory, int32_t socketMode,
               tolvex::HttpClientFactory tolvexHttpClientFactory,
               ovcontroller::signet_support::ControllerSupportFactory signetSupport = {});
  ~OVController() override;
  OVController(const OVController&) = delete;
  OVController& operator=(const OVController&) = delete;

  // One tick of every engine, on the tick thread only.
  void tick();

  void startTickWatchdog();
  // Pauses the protocol work and returns once a tick under way has ended.
  void suspendTickMonitoring();
  void resumeTickMonitoring();
  bool communicationPaused() const { return communicationPaused_.load(); }

  // The tick lock as the server layer holds it: the controller mutex, then the intake locks
  // of the controller's ports in ascending order (5568, 5569, 5683, 6454), so that neither a
  // tick nor a receive handler runs while it lives. Released in the reverse order.
  class TickGuard {
   public:
    TickGuard() = default;
    TickGuard(TickGuard&&) noexcept = default;
    TickGuard& operator=(TickGuard&& other) noexcept;
    ~TickGuard() { release(); }
    bool ownsLock() const { return tick_.owns_lock(); }

   private:
    friend class OVController;
    void release();
    std::vector<std::shared_ptr<IntakeLock>> keep_;  // outlive the locks on them
    std::unique_lock<std::mutex> tick_;
    std::vector<std::unique_lock<IntakeLock>> intakes_;
  };
  static constexpr std::array<uint16_t, 4> kIntakePorts = {5568, 5569, 5683, 6454};
  // Blocks while a tick runs. Not re-entrant: a holder calls no operation below that takes the
  // controller mutex.
  TickGuard lockTick();

  // Under the controller mutex; a window that ends here has its callback run after release.
  void startDiscoveryWindow(int64_t durationNanos, bool promotePassive);
  void stopDiscoveryWindow();
  void setDiscoveryWindowFinishedCallback(OVDiscoveryCoordinator::WindowFinished callback);
  // Under the controller mutex: the configured mode of one protocol (UnifiedDevice::Protocol).
  void setProtocolMode(uint8_t protocol, ProtocolMode mode);
  // The mode the registry reports: the registered engine's own, active when none. No lock.
  ProtocolMode protocolMode(uint8_t protocol) const;
  // Configured Tolvex mode active or disabled under the controller mutex; disabling then
  // empties the Tolvex device table, after the mutex is released.
  void setTolvexEnabled(bool enabled);
  bool isTolvexEnabled() const;
  // Refreshes the Tolvex devices' due pages now, tagged with `ip`; nothing while disabled.
  void refreshTolvexDevice(const std::string& ip);
  // Nothing without Sig-Net support; the support serialises with its own intake.
  void applySignetSettings(const SignetSettings& settings);

  // Poll-manager forwarders: they take its mutex, never the controller mutex.
  void enterRdmBurstMode();
  void requestSensorRefresh(const RdmUid& uid, bool allowPassive);
  std::vector<OVPollManager::SensorSample> sensorHistory(const RdmUid& uid, uint8_t sensor) const;
  void clearRdmPolling();
  void setSensorPollingInterval(OVPollManager::SensorPollingSetting setting);

  // The per-step budget of the tick.
  void setProtocolTickMaxDurationUs(uint64_t micros) { maxStepUs_.store(int64_t(micros)); }
  int64_t protocolTickMaxDurationUs() const { return maxStepUs_.load(); }

  bool artRdmPollingAllowed() const;
  bool llrpPollingAllowed() const;
  bool signetPollingAllowed() const;
  bool isKnownLlrpTarget(const RdmUid& uid);

  // Monitor taps on the universe inputs (7 Art-Net, 16 sACN ports, 16 Sig-Net). The caller
  // holds the tick lock: the inputs, the universe graph and the controller's own Art-Net
  // record (whose ports 2 to 8 publish the tapped Art-Net universes) change here.
  bool addUniverseTap(UniverseAddress address, UniverseGraphNode* node) override;
  void removeUniverseTap(UniverseAddress address, UniverseGraphNode* node) override;
  UniverseOwner* findOrCreateUniverseInput(UniverseAddress address);
  bool releaseUniverseInput(UniverseAddress address);
  // The same taps, each call under the tick lock: what the DMX universe monitor is given.
  IUniverseTapHost& tickLockedTaps() { return tickLockedTaps_; }
  UniverseInputTable& universeInputs() { return universeInputs_; }

  // The tick's RDM poll steps, under the controller mutex: the GET a due poll asks for
  // (empty when refused; the RDM engine's transaction counter advances per request built),
  // and the sends of the due polls over Art-RDM and LLRP.
  std::span<uint8_t> buildRdmGetRequest(const OVPollManager::DuePoll& poll,
                                        std::span<uint8_t> buffer);
  void sendDueArtRdmPolls(const std::vector<OVPollManager::DuePoll>& due);
  void sendDueLlrpPolls(const std::vector<OVPollManager::DuePoll>& due);

  // The tick lock.
  std::mutex& tickMutex() { return mutex_; }

  // On the tick: registers with the Tolvex manager, on HTTP port 80, every device another
  // protocol found whose maker is the Tolvex family's and whose address is on a local subnet.
  void probeTolvexForNewIpDevices();

  // Command send paths. None throws; each writes one record with `requestId`. Departures
  // are readings of the monotonic clock in nanoseconds, 0 when nothing was sent.
  int64_t scheduleArtRdm(IPv4 node, OVNetworkLinkInterface* link, uint8_t net, uint8_t address,
                         std::span<const uint8_t> rdmWithoutStartCode,
                         const std::string& requestId);
  bool sendArtAddressPacket(IPv4 node, const ArtAddressMembers::Image& packet,
                            OVNetworkLinkInterface* link, const std::string& requestId);
  bool sendArtIpProgPacket(IPv4 node, const artnet::ArtIpProgImage& packet,
                           OVNetworkLinkInterface* link, const std::string& requestId);
  // The frame with its start code; LLRP addresses the target by its CID, not `target`.
  int64_t sendLlrpRdm(IPv4 target, const AcnCid& cid, uint32_t transaction,
                      std::span<const uint8_t> frame, const std::string& requestId);
  bool sendSignetRdm(const RdmUid& uid, std::span<const uint8_t> frame, uint16_t sequence,
                     uint32_t timeoutMs);
  bool sendSignetRequest(const ovcontroller::signet_support::SignetSetRequest& request,
                         ovcontroller::signet_support::ControllerSupport::SetCompletion completion);
  // One number series per protocol towards every peer, whoever sends.
  uint16_t nextSignetSequence() { return signetSequence_.fetch_add(1); }
  // LLRP's is the LLRP manager's, which its probe requests count in too.
  uint32_t nextLlrpTransaction() { return llrp_.nextTransactionNumber(); }

  ArtNetControllerManager& artNet() { return artNet_; }
  // The controller's own Art-Net record lives here (the runtime writes its RDM UID into it).
  OVControllerArtNetDeviceInfoManager& artNetDeviceInfoManager() { return artNetDevices_; }
  RdmControllerManager& rdm() { return rdm_; }
  OVControllerRdmDeviceInfoManager& rdmDevices() { return rdmDevices_; }
  OV::LLRP::LlrpManager& llrp() { return llrp_; }
  OV::LLRP::LlrpUnifiedDeviceBridge& llrpBridge() { return llrpBridge_; }
  OVDiscoveryCoordinator& discoveryCoordinator() { return coordinator_; }
  UnifiedDeviceManager& unifiedDevices() { return unified_; }
  ProtocolStatisticsCollector* statistics() { return statistics_.get(); }
  OVPollManager& pollManager() { return pollManager_; }
  SacnMulticastRegistry& sacnRegistry() { return sacnRegistry_; }
  UniverseManager& universeManager() { return universes_; }
  tolvex::TolvexManager& tolvex() { return *tolvex_; }
  ovcontroller::signet_support::ControllerSupport* signetSupport() { return signet_.get(); }
  TickWatchdog* watchdog() { return watchdog_; }
  bool allowPassiveTransport() const { return allowPassiveTransport_.load(); }
  // Stores the flag (the tick reads it without the mutex) and recomputes the Art-RDM and LLRP
  // passive allowances at once; the tick recomputes them on every run too.
  void setAllowPassiveTransport(bool allowed);

 private:
  OVController(Parts parts, const OVControllerPlatform& platform);
  void initializeController(
      const ovcontroller::signet_support::ControllerSupportFactory& signetFactory);
  void runTickLocked();
  void applyPassiveTransportAllowances();
  template <class Step>
  void timedStep(const char* protocol, Step&& step);
  void sendDueSignetPolls(const std::vector<OVPollManager::DuePoll>& due, int64_t now);
  bool isTolvexFamilyMaker(uint16_t makerId);

  // Datagram and engine callbacks.
  void onArtNetRdmDeviceFound(const RdmUid& uid);
  void onLlrpDeviceFound(const RdmUid& uid);
  void onSignetRdmDeviceFound(const RdmUid& uid);
  void onSignetRdmFrame(std::span<const uint8_t> frame);
  void onLlrpProbeRequestSeen(const ConnectionInfo& connection, uint32_t transaction);
  void onLlrpProbeRequestSent(uint32_t transaction);
  // Routing of RDM answers and the sACN intake: hooks the later parts of the controller fill
  // in.
  void onRdmResponse(const RdmResponseDetails& details);
  void onSacnDatagram(const ConnectionInfo& connection, std::span<const uint8_t> bytes);

  // Checked before any other member is built, so that a refused platform leaves nothing.
  tolvex::HttpClientFactory tolvexHttpClientFactory_;
  MonotonicNanos monotonic_;
  ArtNetDeviceInfo localArtNet_;
  OVControllerArtNetDeviceInfoManager artNetDevices_;
  ArtNetControllerManager artNet_;
  SacnMulticastRegistry sacnRegistry_;
  UniverseManager universes_;
  OVControllerRdmDeviceInfoManager rdmDevices_;
  RdmControllerManager rdm_;
  RdmUnifiedDeviceBridge rdmBridge_;
  OV::LLRP::LlrpManager llrp_;
  OV::LLRP::LlrpUnifiedDeviceBridge llrpBridge_;
  OVDiscoveryCoordinator coordinator_;
  UnifiedDeviceManager unified_;
  std::unique_ptr<ProtocolStatisticsCollector> statistics_;
  std::unique_ptr<TolvexStatisticsAdapter> tolvexStatistics_;
  std::unique_ptr<RdmStatisticsAdapter> rdmStatistics_;
  OVPollManager pollManager_;
  std::atomic<bool> allowPassiveTransport_{false};
  // The Sig-Net support as the inputs ask it, once it exists.
  class SignetUniverses : public ISignetUniverseSupport {
   public:
    explicit SignetUniverses(OVController& controller) : controller_(controller) {}
    bool attachUniverse(uint16_t universe, UniverseInput& input) override;
    bool subscribeUniverse(uint16_t universe, UniverseInput& input) override;
    void detachUniverse(uint16_t universe) override;
    void unsubscribeUniverse(uint16_t universe) override;

   private:
    OVController& controller_;
  };
  class TickLockedTaps : public IUniverseTapHost {
   public:
    explicit TickLockedTaps(OVController& controller) : controller_(controller) {}
    bool addUniverseTap(UniverseAddress address, UniverseGraphNode* node) override;
    void removeUniverseTap(UniverseAddress address, UniverseGraphNode* node) override;

   private:
    OVController& controller_;
  };
  void publishArtNetInputPorts(const std::vector<uint16_t>& universes);

  SignetUniverses signetUniverses_{*this};
  UniverseInputTable universeInputs_{&sacnRegistry_, &signetUniverses_};
  TickLockedTaps tickLockedTaps_{*this};
  // sACN data records its universes like the Art-Net input does.
  SacnDispatcher sacnDispatcher_{SacnReceiveContext{&ObservedUniverseRegistry::instance()}};
  std::unique_ptr<ovcontroller::signet_support::ControllerSupport> signet_;
  std::unique_ptr<tolvex::TolvexManager> tolvex_;
  std::unique_ptr<tolvex::TolvexUnifiedDeviceBridge> tolvexBridge_;
  std::atomic<bool> communicationPaused_{false};
  std::mutex mutex_;
  TickWatchdog* watchdog_ = nullptr;
  std::atomic<int64_t> maxStepUs_{kDefaultMaxStepUs};
  tolvex::HttpClientFactory previousHttpClientFactory_ = nullptr;
  OVUdpSocket* sacnSocket_ = nullptr;
  std::unordered_map<uint16_t, bool> tolvexMakers_;  // under the controller mutex
  std::atomic<uint16_t> signetSequence_{1};
};
