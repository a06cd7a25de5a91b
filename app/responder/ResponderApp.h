#pragma once

// One simulated lighting device of the demo: it owns every protocol object of the device
// and drives all UDP work from one periodic step, `tick`, on its own thread (`run`).
//
// The demo runtime constructs it with a validated configuration and a platform, calls
// `init`, runs `run` on a thread of its own, pauses and resumes it with `setPaused`, and to
// stop it calls `requestStop`, joins the thread and destroys it.
//
// Members keep the device's declaration order (configuration, clocks, platform copies,
// sockets, RDM tables, downstream devices, run state); protocol objects of later parts take
// their places among them, and the destructor releases in reverse order.
//
// Locks: the Art-Net port's intake lock, then `downstreamMutex_`, then the RDM table of a
// device; never the other way round. Posted commands run under that intake lock. `runMutex_` is a
// leaf: held only around the run loop's waits and the flag changes, never while a tick runs.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <unordered_map>
#include <vector>

#include "ArtNetDeviceInfo.h"
#include "AuthTypes.h"
#include "E137_2Interface.h"
#include "FailureInjection.h"
#include "LlrpResponderManager.h"
#include "NodeService.h"
#include "OVConcreteSystemTime.h"
#include "OVSocketManager.h"
#include "QueuedMessageStore.h"
#include "RdmFollowUpPoller.h"
#include "RdmControllerManager.h"
#include "RdmDeviceInfoManager.h"
#include "ResponderArtNetNode.h"
#include "ResponderConfig.h"
#include "ResponderDownstreamDevice.h"
#include "ResponderPlatform.h"
#include "ResponderTolvexUpload.h"
#include "ResponderRuntimeApi.h"
#include "ResponderWebUi.h"
#include "ScriptExecutor.h"
#include "SimulatedDmxWire.h"
#include "TolvexDeviceEmulator.h"
#include "UnifiedDeviceManager.h"
#include "WebServer.h"

// The advertised PID list of the device loses the named PIDs, which it then refuses; names
// outside the toggleable set are skipped.
void applyDisabledPids(RdmDeviceInfoManager& devices, const std::vector<std::string>& names);

// A label field from a text of at most 32 bytes, kept whole (the field needs no zero).
void storeRdmLabel(RdmLabel& field, std::string_view text);

class ResponderApp {
 public:
  using DownstreamDevice = ResponderDownstreamDevice;

  // Throws std::invalid_argument for a null link manager, then for a null socket factory.
  // Starts nothing and opens no socket.
  ResponderApp(ResponderConfig config, const ResponderPlatform& platform,
               ResponderRunLoopTiming timing = {});
  // Stops the loop, shuts the device down and releases the rest. Only after the device
  // thread has been joined.
  ~ResponderApp();
  ResponderApp(const ResponderApp&) = delete;
  ResponderApp& operator=(const ResponderApp&) = delete;

  // Prepares the device to run; false, after one line on `errors`, when it cannot. Called
  // once, before the device thread exists.
  bool init(std::ostream& errors);
  // The device thread: ticks every `app.tick_interval_ms` (measured from the end of one tick
  // to the start of the next) until a stop is requested, waits while paused, then shuts the
  // device down. Returns 0.
  int run();
  // Any thread.
  void setPaused(bool paused);
  void requestStop();
  // Releases every listener and protocol object, once; later calls do nothing.
  void shutdown();

  // Runs `command` on the device thread at the start of its next tick: the one way a change
  // from another thread (web UI, device-family emulation) reaches the device's protocol
  // state. Any thread.
  void postCommand(std::function<void()> command);

  // The node's new address and mask, taken into every record that shows them: the Art-Net
  // node's record (what ArtPollReply carries), the main RDM device's interface 1 and, when
  // `integration.apply_ip_to_link` is set, the link. Device thread only; other threads post.
  void applyIpConfiguration(IPv4 address, IPv4 mask);

  // The network requesters. Each first writes the IP request file; a failed write stops the
  // change and reports failure.
  // The device-family "save_info" post, on the caller's thread: applied on the device thread.
  bool requestTolvexNetworkSave(IPv4 address, IPv4 mask);
  // A Sig-Net manager's network settings: the link takes them (and its gateway).
  bool requestSignetNetworkChange(IPv4 address, IPv4 mask, IPv4 gateway);
  // E1.37-2 INTERFACE_APPLY_CONFIGURATION of the main RDM device.
  bool applyRdmInterfaceConfiguration(uint32_t interfaceId, const E137_2::Interface& record);
  // SET IPV4_STATIC_ADDRESS or IPV4_DHCP_MODE stored new values in an interface.
  void applyRdmInterfaceNetworkConfig(uint32_t interfaceId, const E137_2::Interface& record);

  // The enabled protocols ("artnet", "llrp", "sig-net") whose port another program shares
  // right now, in that order.
  std::vector<PortConflictInfo> protocolPortConflicts();

  // The host scripts. Each checks the configured path (it must name a regular file, links
  // followed) and hands it to the script executor; false, after one error line that begins
  // with `label`, when any step refuses. Never throws. Any thread.
  bool executeConfiguredScript(const std::string& path, const char* keyName, const char* label,
                               const std::vector<std::string>& arguments, bool waitForCompletion);
  // The reset mode is logged only; the script gets no arguments.
  bool requestShutdownScript(const char* label, uint8_t resetMode, bool waitForCompletion);
  bool requestFactoryResetScript(const char* label);
  // The script gets the file path as its one argument.
  bool requestSoftwareUpdateScript(const char* label, const std::string& filePath);
  // The file store of the root device's file transfer, each looked up by file id (the first
  // configured entry with it; an unknown id gets the negative answer). Device thread.
  std::filesystem::path fileTransferPath(const ResponderConfig::FileTransferFile& file) const;
  // Writable, and an announced size of 1 to `upload_max_bytes`.
  bool acceptFileUpload(uint8_t fileId, uint32_t announcedSize) const;
  // Only a regular file (links followed) of at most `upload_max_bytes`, read completely.
  bool readFileForDownload(uint8_t fileId, std::vector<uint8_t>& out) const;
  // Replaces the file durably (a failed write leaves the previous one), runs the
  // software-update script when the entry asks for it, and records the new size.
  E137_4::CommitResult commitUpload(uint8_t fileId, std::span<const uint8_t> data, uint16_t flags);

  // Replaces the executor (tests); null leaves none.
  void setScriptExecutor(std::unique_ptr<ScriptExecutor> executor) {
    scriptExecutor_ = std::move(executor);
  }

  // The web UI's JSON API, on the web UI listener's thread: a reply, or none when the
  // listener's own routes answer. A request that does not come from the device's own page
  // (Host or Origin of another site) is refused 403.
  std::optional<nimbrel::webui::AuthResponse> handleWebUiApi(const std::string& method,
                                                             const std::string& path,
                                                             const std::string& query,
                                                             const std::string& body,
                                                             const WebHeaderList& headers);
  // Clears every failure rule and switches identify off. Any thread.
  void resetFailureInjectionState();

  // The Tolvex interface reached in process (the demo's Tolvex client): a POST to
  // "/upload.cgi" (any query) goes to the upload with `body` the path of the body file, the
  // rest to the emulation. A failure rule's hold comes back as `held`, for the caller to
  // complete with `completeHeldTolvexHttpRequest` once the time is up: no thread sleeps here.
  TolvexHttpResult handleTolvexHttpRequest(const std::string& method, const std::string& target,
                                           const std::string& contentType, const std::string& body,
                                           const std::string& sourceIp);
  std::optional<nimbrel::webui::AuthResponse> completeHeldTolvexHttpRequest(
      const std::string& method, const std::string& target, const std::string& body);
  // "/upload.cgi": checks the form, stores the image and its metadata under
  // `integration.software_extraction_path`/incoming and starts the update scripts. Uploads of
  // one device run one at a time. Any thread.
  nimbrel::webui::AuthResponse handleTolvexUploadCgi(const std::string& contentType,
                                                     const std::string& bodyPath,
                                                     const std::string& sourceIp);
  // The failure rule of "tolvex:" + target, one use taken: a reply, or a hold of the rule's
  // delay (30 s for 0).
  TolvexFailureOutcome checkTolvexFailureInjection(const std::string& target);
  std::string renderUploadInfoPage();
  TolvexUploadStatus tolvexUploadStatus();
  // Starts the Tolvex listener unless it runs already or the interface is disabled.
  void startTolvexHttpServer();
  // Stops and joins the Tolvex listener when one runs. Any thread but the listener's own.
  void stopTolvexHttpServer();
  // Made by `init`; null before.
  TolvexDeviceEmulator* tolvexEmulation() { return tolvexEmulation_.get(); }
  // The downstream devices as the web UI lists them (JSON text with its final line feed).
  std::string devicesDocument();
  // The sensors of the root and every downstream device, as the web UI shows them.
  nlohmann::json sensorsDocument();
  // Writes the switch (or, for none, its absence) into every configuration-file entry of
  // the UID; false, with the file untouched, when none carries it or the write fails.
  bool persistDisabledPids(const RdmUid& uid, const std::optional<std::vector<std::string>>& names);
  // Puts the protocol's manager into the state its runtime switch asks for; false for a
  // protocol the configuration leaves off.
  bool applyProtocolSwitch(ResponderRuntimeState::Protocol protocol);
  ResponderRuntimeState& runtimeState() { return runtimeState_; }

  // Another program started or stopped sharing one of the device's UDP ports.
  void onPortSharingChanged(uint16_t port, bool shared);

  const ResponderConfig& config() const { return config_; }
  FailureInjectionStore& failureInjection() { return failureInjection_; }
  SimulatedDmxWire& wire() { return wire_; }
  QueuedMessageStore& queuedMessages() { return queuedMessages_; }
  OVSocketManager& socketManager() { return socketManager_; }
  RdmDeviceInfoManager& rdmDevices() { return rdmDevices_; }
  RdmControllerManager& rdmController() { return rdmController_; }
  // Null unless Art-Net is enabled.
  ResponderArtNetDeviceInfoManager* artNetDevices() { return artNetDevices_.get(); }
  ArtNetNodeManager* artNetNode() { return artNetNode_.get(); }
  // Null unless LLRP is enabled.
  OV::LLRP::LlrpResponderManager* llrp() { return llrp_.get(); }
  // Null unless Sig-Net is enabled; the node belongs to the service.
  signet::NodeService* signetService() { return signetService_.get(); }
  signet::NodeReceiver* signetNode() { return signetNode_; }
  RdmFollowUpPoller* signetRdm() { return signetRdm_.get(); }
  // Levels the Sig-Net node received for its endpoint: kept while the endpoint receives.
  void onSignetLevels(uint16_t universe, std::span<const uint8_t> levels);
  // None until levels came, and after the endpoint stopped receiving. Any thread.
  std::optional<std::vector<uint8_t>> lastSignetLevels();
  // The UIDs of the downstream devices in configuration order, and those the UID map holds.
  std::vector<RdmUid> downstreamUids();
  std::vector<RdmUid> mappedDownstreamUids();
  // One step of protocol work, for tests that drive the device without its thread.
  void tickOnce() { tick(); }
  OVNetworkLinkInterface* networkLink() const { return networkLink_; }
  bool isShutDown() const { return shutDown_.load(); }

  // The link a device uses when the platform gives none: a configured name, else a
  // configured address (none when either is configured and matches nothing); else the first
  // usable link that is not loopback and not a container or bridge link, preferring the
  // first later one with a default gateway when that one has none; else such a link among
  // the container and bridge links; else the first link with an address and a mask at all.
  static OVNetworkLinkInterface* selectNetworkLink(OVNetworkLinkManagerInterface& manager,
                                                   const ResponderConfig::NetworkInterface& wanted);

 private:
  void tick();
  void drainCommands();
  // The node's current network settings: the Art-Net node's record when it exists.
  ArtNetNetworkIdentity& nodeNetwork();
  void buildArtNetIdentity();
  void prepareRootRdmDevice();
  void configureFileTransfer();
  const ResponderConfig::FileTransferFile* configuredFile(uint8_t fileId) const;
  void buildDownstreamDevices();
  void startArtNet();
  void startLlrp();
  // The Sig-Net node on UDP 5683: false after one line on `errors`.
  bool startSignet(std::ostream& errors);
  void tickSignet();
  void stopSignet();
  void clearSignetLevels();
  void startWebUiServer();
  void createTolvexEmulation();
  void setUploadStatus(TolvexUploadState state, std::string message, const std::string& sourceIp,
                       const std::string& fileName, const std::string& storedPath,
                       const std::string& sha256, uint64_t sizeBytes);
  // Runs `change` where the device's protocol state may be changed: posted to the running
  // device thread (false when it is not run within a few seconds or the device stops), or at
  // once, between ticks, when no device thread runs or it is paused.
  bool runOnDeviceThread(const std::function<void()>& change);
  std::optional<nimbrel::webui::AuthResponse> putConfigRaw(const std::string& body);
  void applyLiveConfig(ResponderConfig& loaded);
  std::optional<nimbrel::webui::AuthResponse> handleSensorsApi(const std::string& method,
                                                               const std::string& path,
                                                               const std::string& body);
  std::optional<nimbrel::webui::AuthResponse> handleDevicesApi(const std::string& method,
                                                               const std::string& path,
                                                               const std::string& body);
  // Under downstreamMutex_; null for an unknown UID text.
  DownstreamDevice* findDownstreamLocked(const std::string& uidText);
  // The LLRP path's failure rules: true when a rule has fully dealt with the request.
  bool applyLlrpFailureRule(const RdmFrame& request, size_t length, RdmDispatchResult& result);
  void reportPortConflicts();
  bool writeIpRequest(IPv4 address, IPv4 mask, std::string_view source);
  // Waits on runCondition_ with `lock` held, until `deadline` or a wake-up.
  void wait(std::unique_lock<std::mutex>& lock, std::optional<int64_t> deadline);

  ResponderConfig config_;
  OVConcreteSystemTime ownClock_;
  OVSystemTimeInterface* clock_;
  bool startHttpListeners_;
  OVNetworkLinkManagerInterface* networkLinkManager_;
  OVNetworkLinkInterface* networkLink_;
  UdpSocketFactory* udpFactory_;
  uint32_t socketMode_;
  std::function<void()> tickHook_;
  std::unique_ptr<ScriptExecutor> scriptExecutor_;
  FailureInjectionStore failureInjection_;
  OVSocketManager socketManager_;
  UnifiedDeviceManager deviceManager_;
  RdmDeviceInfoManager rdmDevices_;
  RdmControllerManager rdmController_;
  QueuedMessageStore queuedMessages_;
  SimulatedDmxWire wire_;
  std::vector<std::unique_ptr<DownstreamDevice>> downstreamDevices_;  // under downstreamMutex_
  DownstreamDeviceMap downstreamByUid_;                               // the same
  std::mutex downstreamMutex_;
  ArtNetDeviceInfo artNetIdentity_;
  std::unique_ptr<ResponderArtNetDeviceInfoManager> artNetDevices_;
  std::unique_ptr<ArtNetNodeManager> artNetNode_;
  std::unique_ptr<OV::LLRP::LlrpResponderManager> llrp_;
  // The Sig-Net node: the service goes first, then the poller its node calls, then the
  // dispatcher the service subscribed to.
  std::unique_ptr<signet::Dispatcher> signetDispatcher_;
  std::unique_ptr<RdmFollowUpPoller> signetRdm_;
  std::unique_ptr<signet::NodeService> signetService_;
  signet::NodeReceiver* signetNode_ = nullptr;
  uint8_t signetEndpointFreeEntries_ = 0;
  std::mutex signetLevelsMutex_;  // a leaf
  std::vector<uint8_t> lastLevels_;
  bool hasLastLevels_ = false;
  // Ports whose sharing the start-up banner already reported; under portConflictMutex_.
  std::vector<uint16_t> reportedSharedPorts_;
  std::mutex portConflictMutex_;
  std::vector<std::function<void()>> commands_;  // under commandMutex_
  std::mutex commandMutex_;
  uint64_t simulationStart_ = 0;
  std::optional<uint64_t> platformSimulationStart_;
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> paused_{false};
  std::atomic<bool> shutDown_{false};
  std::mutex runMutex_;
  std::condition_variable runCondition_;
  ResponderRunLoopTiming timing_;
  std::unique_ptr<TolvexDeviceEmulator> tolvexEmulation_;
  std::mutex uploadStatusMutex_;  // a leaf: held only for copies in and out
  TolvexUploadStatus uploadStatus_;
  std::mutex uploadMutex_;  // one upload at a time, so two never share a file
  // Held for a whole tick, and by a change made between ticks.
  std::mutex tickMutex_;
  std::atomic<bool> deviceThreadRunning_{false};
  // Around every read-modify-write of the configuration file.
  std::mutex configFileMutex_;
  ResponderRuntimeState runtimeState_;
  ResponderRuntimeApi runtimeApi_;
  // Last, so that they stop before anything their handlers reach is released.
  std::unique_ptr<WebServer> webUiServer_;
  std::mutex tolvexServerMutex_;  // around starting and stopping the Tolvex listener
  std::unique_ptr<WebServer> tolvexHttpServer_;
};
