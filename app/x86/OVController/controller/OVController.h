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

#include "ArtNetControllerManager.h"
#include "ArtNetDeviceInfo.h"
#include "ArtNetInput.h"
#include "LlrpManager.h"
#include "LlrpUnifiedDeviceBridge.h"
#include "OVCommonDevice.h"
#include "OVControllerArtNetDeviceInfoManager.h"
#include "OVControllerPlatform.h"
#include "OVControllerRdmDeviceInfoManager.h"
#include "OVDiscoveryCoordinator.h"
#include "OVPollManager.h"
#include "ProtocolStatisticsCollector.h"
#include "RdmControllerManager.h"
#include "RdmUnifiedDeviceBridge.h"
#include "SacnInputPort.h"
#include "SacnMulticastRegistry.h"
#include "SignetControllerSupport.h"
#include "TolvexManager.h"
#include "TolvexStatisticsAdapter.h"
#include "TolvexUnifiedDeviceBridge.h"
#include "UnifiedDeviceManager.h"
#include "UniverseInput.h"
#include "UniverseManager.h"

class TickWatchdog;

class OVController : public OVCommonDevice {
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
  // The server program's controller, which owns its clock and socket factory.
  OVController(std::unique_ptr<OVSystemTimeInterface> ownedTime,
               std::unique_ptr<UdpSocketFactory> ownedFactory, int32_t socketMode,
               tolvex::HttpClientFactory tolvexHttpClientFactory);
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

  // Under the controller mutex; a window that ends here has its callback run after release.
  void startDiscoveryWindow(int64_t durationNanos, bool promotePassive);
  void stopDiscoveryWindow();
  void setWindowFinishedCallback(OVDiscoveryCoordinator::WindowFinished callback);
  // Under the controller mutex: the configured mode of one protocol (UnifiedDevice::Protocol).
  void setProtocolMode(uint8_t protocol, ProtocolMode mode);

  // The per-step budget of the tick.
  void setProtocolTickMaxDurationUs(uint64_t micros) { maxStepUs_.store(int64_t(micros)); }
  int64_t protocolTickMaxDurationUs() const { return maxStepUs_.load(); }

  bool artRdmPollingAllowed() const;
  bool llrpPollingAllowed() const;
  bool signetPollingAllowed() const;
  bool isKnownLlrpTarget(const RdmUid& uid);

  // The tick's RDM poll steps, under the controller mutex: the GET a due poll asks for
  // (empty when refused; the RDM engine's transaction counter advances per request built),
  // and the sends of the due polls over Art-RDM and LLRP.
  std::span<uint8_t> buildRdmGetRequest(const OVPollManager::DuePoll& poll,
                                        std::span<uint8_t> buffer);
  void sendDueArtRdmPolls(const std::vector<OVPollManager::DuePoll>& due);
  void sendDueLlrpPolls(const std::vector<OVPollManager::DuePoll>& due);

  // The tick lock.
  std::mutex& tickMutex() { return mutex_; }

  // Whether the Tolvex protocol's mode is not disabled.
  bool isTolvexEnabled();
  // One immediate Tolvex refresh pass with the caller's text; nothing while Tolvex is off.
  void refreshTolvexDevice(const std::string& text);
  // On the tick: registers with the Tolvex manager, on HTTP port 80, every device another
  // protocol found whose maker is the Tolvex family's and whose address is on a local subnet.
  void probeTolvexForNewIpDevices();

  ArtNetControllerManager& artNet() { return artNet_; }
  RdmControllerManager& rdm() { return rdm_; }
  OVControllerRdmDeviceInfoManager& rdmDevices() { return rdmDevices_; }
  OV::LLRP::LlrpManager& llrp() { return llrp_; }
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
  void setAllowPassiveTransport(bool allowed) { allowPassiveTransport_.store(allowed); }

 private:
  OVController(Parts parts, const OVControllerPlatform& platform);
  void initializeController(
      const ovcontroller::signet_support::ControllerSupportFactory& signetFactory);
  void runTickLocked();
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
  OVPollManager pollManager_;
  std::atomic<bool> allowPassiveTransport_{false};
  std::array<ArtNetInput, kArtNetInputCount> artNetInputs_;
  std::array<SacnInputPort, kSacnInputCount> sacnInputs_;
  std::array<UniverseInput, kUniverseInputCount> universeInputs_;
  std::unique_ptr<ovcontroller::signet_support::ControllerSupport> signet_;
  std::unique_ptr<tolvex::TolvexManager> tolvex_;
  std::unique_ptr<tolvex::TolvexUnifiedDeviceBridge> tolvexBridge_;
  std::atomic<bool> communicationPaused_{false};
  std::mutex mutex_;
  TickWatchdog* watchdog_ = nullptr;
  std::atomic<int64_t> maxStepUs_{kDefaultMaxStepUs};
  tolvex::HttpClientFactory previousHttpClientFactory_ = nullptr;
  OVUdpSocket* sacnSocket_ = nullptr;
  uint32_t llrpPollTransaction_ = 0;                 // under the controller mutex
  std::unordered_map<uint16_t, bool> tolvexMakers_;  // under the controller mutex
};
