#pragma once

// The one object through which the API acts on a single device: it resolves the device,
// picks the way to reach it and hands the operation to the runner of that way. It owns
// nothing of the network: the protocol engines' replies reach the coordinator through the
// feeds its constructor installs, and its tick drives the coordinator's time-outs, the
// tracker's housekeeping and its own follow-ups.
//
// Threads: API threads call the operations, the tick thread calls `tick` after the
// controller core's tick, the feeds run on the receive threads. Work that resolves a device,
// builds frames or needs the tick lock never runs where a callback arrives (inside the core's
// tick, or under the coordinator's lock): it is queued and runs at the start of the next
// `tick`, with no lock held.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "DevicePropertyType.h"
#include "FirmwareUpdateSession.h"
#include "ICommandObserver.h"
#include "IDeviceController.h"
#include "IHttpClient.h"
#include "INetworkManagers.h"
#include "JsonValue.h"
#include "TolvexIpConfigUpdate.h"
#include "TolvexUploadRunner.h"
#include "TransportFallbackChain.h"

class ArtNetRemoteDeviceManager;
class ICommandCoordinator;
class IDeviceProfileRegistry;
class INetworkController;
class INetworkManagers;
class IPropertyUpdateTracker;
class IArtNetCommandRunner;
class IRdmCommandRunner;
class ITolvexCommandRunner;
namespace ovcontroller::signet_support {
struct SignetSetTlv;
}

// The ways of identifying a device, by their names in logs and in the route memory.
enum class IdentifyTransport : int32_t {
  SIGNET = 0,
  TOLVEX_HTTP = 1,
  RDM_LLRP = 2,
  ARTNET = 3,
  RDM_ART_RDM = 4,
};
const char* identifyTransportName(IdentifyTransport transport);

class DeviceController : public IDeviceController, public ICommandObserver {
 public:
  // Steady clock, nanoseconds.
  using Clock = std::function<int64_t()>;
  using Step = std::function<void()>;

  // Every reference must outlive the controller. `trackerObserver` is registered with the
  // coordinator before the controller, so a request's record is closed before the
  // controller hears of it. An empty clock reads the system's steady clock.
  DeviceController(INetworkManagers& networkManagers, INetworkController& networkController,
                   IDeviceProfileRegistry& profileRegistry, ICommandCoordinator& coordinator,
                   IPropertyUpdateTracker& tracker, ICommandObserver& trackerObserver,
                   IArtNetCommandRunner& artNetRunner, IRdmCommandRunner& rdmRunner,
                   ITolvexCommandRunner& tolvexRunner, int64_t watchdogNs, Clock clock);
  ~DeviceController() override;
  DeviceController(const DeviceController&) = delete;
  DeviceController& operator=(const DeviceController&) = delete;

  void tick() override;
  ResolvedDevice resolveDevice(const std::string& deviceId) override;
  ResolvedDevice ensureTolvexTransport(const std::string& deviceId) override;
  mx::impl::FirmwareUpdateSessionSnapshot getFirmwareUpdateSession(
      const std::string& deviceId) override;
  mx::impl::QuietUpdateSessionStatus getQuietUpdateSession() override;
  std::vector<PropertyUpdateRecord> listPropertyUpdates() override;
  bool abortFirmwareUpdateSession(const std::string& sessionKey) override;
  void setFirmwareUpdateSessionChangedCallback(
      std::function<void(const std::string&)> callback) override;
  void clearFirmwareUpdateSessionChangedCallback() override;
  bool isTolvexEnabled() override;
  bool isCommunicationPaused() override;
  IDeviceActivityLogger* activityLogger() override;

  CommandResult setLongName(const ResolvedDevice& device, const std::string& name,
                            const RequestId& requestId) override;
  CommandResult setPortName(const ResolvedDevice& device, uint16_t port,
                            const std::string& name) override;
  CommandResult setPortUniverse(const ResolvedDevice& device, uint16_t port,
                                uint16_t universe) override;
  CommandResult setPortProtocol(const ResolvedDevice& device, uint16_t port, bool useSacn) override;
  CommandResult setArtNetPort(const ResolvedDevice& device, uint16_t port,
                              const std::optional<std::string>& name,
                              std::optional<uint16_t> universe,
                              std::optional<bool> useSacn) override;
  CommandResult setIpAndSubnet(const ResolvedDevice& device, IPv4 address, IPv4 mask,
                               std::optional<IPv4> gateway) override;
  CommandResult enableDhcp(const ResolvedDevice& device) override;
  CommandResult setIpAndSubnetArtNet(const ResolvedDevice& device, IPv4 address, IPv4 mask,
                                     std::optional<IPv4> gateway) override;
  CommandResult enableDhcpArtNet(const ResolvedDevice& device) override;
  CommandResult setIpAndSubnetLlrp(const ResolvedDevice& device, IPv4 address, IPv4 mask,
                                   std::optional<IPv4> gateway) override;
  CommandResult enableDhcpLlrp(const ResolvedDevice& device) override;
  CommandResult identify(const ResolvedDevice& device, uint8_t state,
                         const RequestId& requestId) override;
  CommandResult setDeviceName(const ResolvedDevice& device, const std::string& name,
                              const RequestId& requestId) override;
  CommandResult setDeviceLabel(const ResolvedDevice& device, const std::string& label,
                               const RequestId& requestId) override;
  CommandResult setDmxStartAddress(const ResolvedDevice& device, uint16_t address) override;
  CommandResult setDmxPersonality(const ResolvedDevice& device, uint8_t personality) override;
  CommandResult resetDevice(const ResolvedDevice& device, uint8_t kind,
                            const RequestId& requestId) override;

  CommandResult setSettings(
      const ResolvedDevice& device,
      const org::openapitools::server::model::TolvexDeviceSettingsUpdate& settings,
      const RequestId& requestId) override;
  CommandResult setDmxPorts(
      const ResolvedDevice& device,
      const std::vector<org::openapitools::server::model::TolvexDmxPortUpdate>& ports) override;
  CommandResult setDmxInputs(
      const ResolvedDevice& device,
      const std::vector<org::openapitools::server::model::TolvexDmxInputUpdate>& inputs) override;
  CommandResult setDmxMerge(
      const ResolvedDevice& device,
      const org::openapitools::server::model::TolvexDmxMergeUpdate& merge) override;
  CommandResult setIpConfig(
      const ResolvedDevice& device,
      const org::openapitools::server::model::TolvexIpConfigUpdate& config) override;
  CommandResult setNetworkPorts(
      const ResolvedDevice& device,
      const std::vector<org::openapitools::server::model::TolvexNetworkPort>& ports) override;
  CommandResult setNetworkQoS(
      const ResolvedDevice& device,
      const org::openapitools::server::model::TolvexNetworkQoS& qos) override;
  CommandResult setNetworkVlan(
      const ResolvedDevice& device,
      const org::openapitools::server::model::TolvexNetworkVlan& vlan) override;
  CommandResult setNetworkIgmp(
      const ResolvedDevice& device,
      const org::openapitools::server::model::TolvexNetworkIgmp& igmp) override;
  CommandResult setCueOption(
      const ResolvedDevice& device,
      const org::openapitools::server::model::TolvexCueOption& option) override;
  CommandResult rebootDevice(const ResolvedDevice& device, const RequestId& requestId) override;
  CommandResult factoryResetDevice(const ResolvedDevice& device,
                                   const RequestId& requestId) override;
  CommandResult saveCueSettings(
      const ResolvedDevice& device,
      const org::openapitools::server::model::TolvexCueSettings& settings) override;
  CommandResult runCue(const ResolvedDevice& device,
                       const org::openapitools::server::model::TolvexRunCue& cue) override;
  CommandResult saveCue(const ResolvedDevice& device,
                        const org::openapitools::server::model::TolvexSaveCue& cue) override;
  CommandResult loadUserPreset(
      const ResolvedDevice& device,
      const org::openapitools::server::model::TolvexLoadUserPreset& preset) override;
  CommandResult loadFactoryPreset(
      const ResolvedDevice& device,
      const org::openapitools::server::model::TolvexLoadFactoryPreset& preset) override;
  CommandResult saveUserPreset(
      const ResolvedDevice& device,
      const org::openapitools::server::model::TolvexSaveUserPreset& preset) override;
  CommandResult setRemoteInputs(
      const ResolvedDevice& device,
      const std::vector<org::openapitools::server::model::TolvexRemoteInputUpdate>& inputs)
      override;
  CommandResult setRemoteInputSettings(
      const ResolvedDevice& device,
      const org::openapitools::server::model::TolvexRemoteInputSettingsUpdate& settings) override;
  CommandResult setOutputPorts(
      const ResolvedDevice& device,
      const std::vector<org::openapitools::server::model::TolvexOutputPortUpdate>& ports) override;
  CommandResult setEmergencyCue(
      const ResolvedDevice& device,
      const org::openapitools::server::model::TolvexEmergencyCueUpdate& cue) override;
  CommandResult testEmergencyCue(const ResolvedDevice& device) override;

  CommandResult uploadFirmwareData(const ResolvedDevice& device, const Bytes& image,
                                   const std::string& fileName) override;
  CommandResult uploadWebInterfaceData(const ResolvedDevice& device, const Bytes& image,
                                       const std::string& fileName) override;
  CommandResult uploadFirmwareFile(const ResolvedDevice& device, UploadFile file) override;
  CommandResult uploadFirmwareDataQuiet(const ResolvedDevice& device, const Bytes& image,
                                        const std::string& fileName) override;
  CommandResult uploadWebInterfaceFile(const ResolvedDevice& device, UploadFile file) override;
  CommandResult uploadWebInterfaceDataQuiet(const ResolvedDevice& device, const Bytes& image,
                                            const std::string& fileName,
                                            const std::optional<std::string>& sessionKey) override;
  CommandResult uploadFirmwareAndWebInterface(
      const ResolvedDevice& device, const Bytes& firmware, const std::string& firmwareFileName,
      const Bytes& webInterface, const std::string& webFileName,
      const std::optional<std::string>& sessionKey) override;

  bool requestTolvexEndpoints(const std::string& deviceId,
                              const std::vector<tolvex::TolvexEndpoint>& endpoints,
                              tolvex::EndpointDemandPriority priority) override;
  void releaseTolvexEndpoints(const std::string& deviceId,
                              const std::vector<tolvex::TolvexEndpoint>& endpoints,
                              tolvex::EndpointDemandPriority priority) override;

  void onCommandStarted(const Command&) override {}
  void onCommandCompleted(const Command&, const CommandCheckResult&) override {}
  void onRequestCompleted(const RequestOutcome& outcome) override;

  // Runs `step` at the start of the next tick, on the tick thread, with no lock held. Safe
  // from any thread, also from inside a step.
  void post(Step step);
  // Marks the device disconnected and drops its cached Tolvex pages. Takes the tick lock:
  // call it only from a queued step or an API thread.
  void handleDeviceReset(const std::string& deviceId);
  bool isDeviceUpdating(const std::string& deviceId);
  int64_t clock() const { return clock_(); }
  // One confirmed Sig-Net SET as a coordinator command under the request id (else the
  // thread's log context's, else a new one); Unsupported when the device takes no Sig-Net
  // write or `tlvs` is empty.
  CommandResult submitSignetSet(const ResolvedDevice& device, uint16_t endpoint,
                                std::vector<ovcontroller::signet_support::SignetSetTlv> tlvs,
                                DevicePropertyType property, JsonValue previous, JsonValue expected,
                                const RequestId& requestId,
                                std::function<void(const CommandCheckResult&)> completion);
  static constexpr int64_t kSignetSetTimeoutMs = 60000;
  // Every way identify can reach the device, in the order to try them (before the route
  // memory moves the last good way to the front). Takes the tick lock.
  std::vector<IdentifyTransport> identifyCandidates(const ResolvedDevice& device);
  static constexpr size_t kMaxIdentifyRoutes = 256;
  // Calls the session-changed callback, if any, with no lock held.
  void notifyFirmwareUpdateSessionChanged(const std::string& deviceId);

  // Which ways an IP or DHCP chain may take.
  enum class IpTransportScope : int32_t { Auto = 0, ArtNet = 1, Llrp = 2 };
  enum class IpTransport : int32_t { ArtNetIpProg = 0, RdmArtRdm = 1, RdmLlrp = 2 };
  static const char* ipTransportName(IpTransport transport);
  // The ways to try, in order, each once. Takes the tick lock (the LLRP record's check).
  std::vector<IpTransport> resolveIpTransports(const ResolvedDevice& device, IpTransportScope scope,
                                               bool artNetFirst);

  // An address change a command asked for, until the network shows the device at its new
  // address (or, for DHCP, at any other one).
  struct PendingIpChange {
    std::string deviceId;
    std::string oldIp;
    std::string newIp;  // empty for DHCP
    std::string subnetMask;
    bool isTolvex = false;
    bool isDhcp = false;
  };
  struct PendingNetworkChange : PendingIpChange {
    int64_t since = 0;  // steady clock, ns
  };
  static constexpr int64_t kPendingNetworkChangeNs = 60'000'000'000;
  static constexpr int64_t kFreshPollHoldMs = 5000;

  // Kept under the result's request id until the request completes; nothing for an error.
  void registerPendingIpChange(const std::string& deviceId, const std::string& oldIp,
                               const std::string& newIp, const std::string& mask, bool isTolvex,
                               bool isDhcp, const CommandResult& result);
  void registerPendingTolvexIpChange(
      const std::string& deviceId, const std::string& oldIp,
      const org::openapitools::server::model::TolvexIpConfigUpdate& update,
      const CommandResult& result);
  void trackPendingNetworkChangeConfirmation(const PendingIpChange& change);
  void trackPendingDhcpChange(const std::string& deviceId, const std::string& oldIp, bool isTolvex);
  void trackPendingDhcpChangeForDevice(const ResolvedDevice& device);
  bool hasPendingNetworkChange(const std::string& deviceId);
  // Resolves what discovery confirmed and drops what waited too long. Takes the tick lock.
  void processPendingNetworkChanges();
  std::optional<PendingNetworkChange> pendingNetworkChange(const std::string& deviceId);

  // Wall clock, 100-ns ticks since 1970: when a node accepted an upload.
  using WallClock = std::function<int64_t()>;
  void setWallClock(WallClock wallClock);

  // Update sessions, one per device. A request id with no session, or whose device's session
  // now belongs to another request, is ignored.
  void startFirmwareUpdateSession(const std::string& requestId, const std::string& deviceId,
                                  FirmwareUpdateKind kind, const std::string& message);
  void onUploadProgress(const std::string& requestId, uint64_t sent, uint64_t total);
  void markFirmwareUpdateAccepted(const std::string& requestId, FirmwareUpdateKind kind,
                                  const std::string& message);
  void completeFirmwareUpdateSession(const std::string& requestId, FirmwareUpdateResult result,
                                     const std::string& message, std::optional<int64_t> clearAt);
  void completeFirmwareUpdateSessionFromCheck(const std::string& requestId,
                                              const CommandCheckResult& check);
  void publishFirmwareUpdateSessionIfChanged(const std::string& deviceId);
  void expireFirmwareUpdateSessions(int64_t now);
  mx::impl::FirmwareUpdateSessionSnapshot firmwareUpdateSessionFor(const std::string& deviceId);
  static constexpr int64_t kSessionClearDelayNs = 15'000'000'000;
  static constexpr int64_t kSessionLongDoneNs = 90'000'000'000;

  // The quiet session: outgoing traffic paused while its uploads run.
  bool beginQuietUpdateSession(const std::string& key);
  bool addQuietUpdateRequest(const std::string& key, const std::string& requestId);
  void releaseQuietUpdateRequest(const std::string& requestId);
  // Entered with the quiet-session lock held through `lock`; releases it.
  void completeQuietUpdateSession(std::unique_lock<std::mutex>& lock, const std::string& key,
                                  bool timedOut);
  static constexpr int64_t kQuietDiscoveryWindowNs = 40'000'000'000;

  // What an upload's confirmation needs, from its registration until its request completes.
  struct UploadRequest {
    std::string deviceId;
    FirmwareUpdateKind kind = FirmwareUpdateKind::Firmware;
    std::string firmwareVersionBefore;  // compacted; empty when unknown
    std::string webVersionBefore;
    std::string firmwareFilename;
    std::string webFilename;
    bool quiet = false;
  };
  void registerUpload(const std::string& requestId, const ResolvedDevice& device,
                      FirmwareUpdateKind kind, bool quiet, const std::string& firmwareFilename,
                      const std::string& webFilename);
  // Drops the request's upload, its confirmation and its pending web half.
  void forgetUpload(const std::string& requestId);
  std::optional<UploadRequest> uploadRequest(const std::string& requestId);

  // An accepted upload until the node confirms it, says it failed, or the window closes.
  struct PendingUploadConfirmation {
    std::string requestId;
    std::string commandId;
    std::string deviceId;
    FirmwareUpdateKind kind = FirmwareUpdateKind::Firmware;  // what this confirmation checks
    std::string firmwareVersionBefore;
    std::string webVersionBefore;
    int64_t uploadAcceptedAt = 0;  // steady clock, ns
    bool stoppedResponding = false;
    bool quiet = false;
    int64_t quietGraceUntil = 0;
    std::optional<int64_t> reappearedAt;  // found again at a new address
    UploadStatus uploadStatus = UploadStatus::Unknown;
    bool pollInFlight = false;
    int64_t nextPollAt = 0;
  };
  // The web half of a combined upload, waiting for the firmware half.
  struct PendingWebInterfaceUpload {
    Bytes webImage;
    std::string webFilename;
    bool webStarted = false;
    bool firmwareConfirmed = false;
    std::string deviceId;  // set once the firmware is confirmed
    std::optional<CommandCheckResult> firmwareResult;
    // The firmware half's command stays open until the web half starts or cannot.
    std::string firmwareCommandId;
    std::optional<int64_t> startAt;
    std::optional<int64_t> deadline;
  };
  static constexpr int64_t kUploadPollIntervalNs = 4'000'000'000;
  static constexpr int64_t kQuietGraceNs = 10'000'000'000;
  static constexpr int64_t kReappearedWindowNs = 10'000'000'000;
  static constexpr int64_t kConfirmationWindowNs = 180'000'000'000;
  static constexpr int64_t kWebSettleNs = 30'000'000'000;
  static constexpr int64_t kWebStartDeadlineNs = 210'000'000'000;
  static constexpr int64_t kQuietRefreshHoldMs = 180000;
  static constexpr size_t kPollLogBodyChars = 512;

  // The runner's hand-over of an upload the node took (or went quiet on once every byte was
  // sent). Runs on the tick thread, with no lock held.
  void onUploadAccepted(const std::string& deviceId, DevicePropertyType property,
                        const std::string& requestId, const std::string& commandId,
                        tolvex::HttpResult result);
  // Called by the tick, in this order.
  void completePendingUploadConfirmations(int64_t now);
  void startDueWebInterfaceUploads(int64_t now);
  std::optional<PendingUploadConfirmation> pendingUploadConfirmation(const std::string& requestId);
  std::optional<PendingWebInterfaceUpload> pendingWebInterfaceUpload(const std::string& requestId);

 private:
  void installCallbacks(ICommandObserver& trackerObserver);
  void runFollowUps();
  CommandResult submitDhcpChain(const ResolvedDevice& device, IpTransportScope scope);
  // `gatewayGiven` without a gateway: the caller had one that this route cannot carry.
  CommandResult submitIpConfigChain(const ResolvedDevice& device, IpTransportScope scope,
                                    IPv4 address, IPv4 mask, std::optional<IPv4> gateway,
                                    bool gatewayGiven);
  CommandResult routeTolvexIpConfigViaGenericTransport(
      const ResolvedDevice& device,
      const org::openapitools::server::model::TolvexIpConfigUpdate& update,
      const std::optional<std::string>& requestId);
  CommandResult routeTolvexIpConfigViaLlrpTransport(
      const ResolvedDevice& device,
      const org::openapitools::server::model::TolvexIpConfigUpdate& update);
  bool onTolvexIpChangeFailed(const std::string& deviceId,
                              const org::openapitools::server::model::TolvexIpConfigUpdate& update,
                              tolvex::HttpResult result, const std::string& requestId);
  void onTolvexIpChangeApplied(const std::string& deviceId, const std::string& oldIp,
                               const std::string& newIp);
  void onPresetConnectionLost(const std::string& deviceId, const std::string& nodeIp);
  // What the IP follow-ups read of a device, copied under the tick lock.
  struct IpFacts {
    std::string deviceId;
    std::string address;
    bool isTolvex = false;
  };
  IpFacts ipFacts(const ResolvedDevice& device);

  // These change the device tables: the caller holds the tick lock, or runs inside the
  // controller core's tick.
  void preserveDeviceOnIpChange(const std::string& deviceId, const std::string& newIp);
  void preserveTolvexDeviceOnIpChange(const std::string& deviceId, const std::string& newIp,
                                      std::optional<bool> dhcp, std::optional<std::string> mask);
  void readdTolvexDeviceAtNewIp(const std::string& newIp);
  // Takes the tick lock itself: call it from a queued step.
  void deleteDeviceOnIpChange(const std::string& deviceId);
  void onDeviceIpMatchedByMac(const std::string& deviceId, const std::string& oldIp,
                              const std::string& newIp);
  void onLlrpProbeIpChange(const std::string& deviceId, const std::string& oldIp,
                           const std::string& newIp);
  CommandResult startIdentifyAttempt(const ResolvedDevice& device, uint8_t state,
                                     IdentifyTransport transport, const std::string& requestId,
                                     TransportAttempt::Completion completion);
  // The device's Sig-Net record as a write needs it; none when it takes no Sig-Net write.
  struct SignetTarget {
    std::string deviceId;  // the unified device's UUID text
    std::array<uint8_t, 6> tuid{};
    uint16_t endpoint = 0;
    std::vector<uint16_t> supportedTlvs;
    std::string label;
    std::optional<uint8_t> nodeIdentify;
    std::optional<uint8_t> endpointIdentify;
    bool hasSignetPort = false;  // the asked-for port exists and is a Sig-Net port
    std::string portName;
    uint16_t portUniverse = 0;
    // The IPv4 configuration the node last reported, when it did.
    bool hasIpv4Config = false;
    bool reportedDhcp = false;
    IPv4 reportedGateway;
    bool supports(uint16_t type) const;
  };
  std::optional<SignetTarget> signetTarget(const ResolvedDevice& device,
                                           std::optional<uint16_t> port);
  CommandResult startSignetIdentify(const ResolvedDevice& device, uint8_t state,
                                    const std::string& requestId,
                                    TransportAttempt::Completion completion);
  void rememberIdentifyRoute(const std::string& deviceId, const std::string& transport);

  INetworkManagers& networkManagers_;
  INetworkController& networkController_;
  IDeviceProfileRegistry& profileRegistry_;
  ICommandCoordinator& coordinator_;
  IPropertyUpdateTracker& tracker_;
  IArtNetCommandRunner& artNetRunner_;
  IRdmCommandRunner& rdmRunner_;
  ITolvexCommandRunner& tolvexRunner_;
  TolvexUploadRunner uploadRunner_;

  std::mutex quietSessionMutex_;
  const int64_t watchdogNs_;
  std::optional<std::string> quietSessionKey_;
  std::optional<int64_t> quietStartedAt_;

  std::mutex sessionCallbackMutex_;
  std::function<void(const std::string&)> sessionChangedCallback_;

  std::mutex uploadSessionMutex_;
  std::map<std::string, FirmwareUpdateSession> updateSessions_;      // by device id
  std::unordered_map<std::string, std::string> updateRequestIndex_;  // request id -> device id
  // The devices of the quiet session's released requests, refreshed when it ends.
  std::set<std::string> quietDeviceIds_;
  std::set<std::string> quietRequestIds_;
  std::map<std::string, std::string> quietRequestKeys_;  // request id -> session key
  bool deviceReportedSinceAcceptance(const FirmwareUpdateSession& session);
  void endQuietSession(const std::string& key, bool timedOut, std::set<std::string> requestIds,
                       std::set<std::string> deviceIds);
  std::optional<std::string> deviceOfUpdateRequest(const std::string& requestId);
  void applyUpdateRequestOutcome(const RequestOutcome& outcome);
  using UploadCall = std::function<CommandResult(const std::string& requestId)>;
  CommandResult plainUpload(const ResolvedDevice& device, FirmwareUpdateKind kind,
                            const UploadCall& call);
  CommandResult quietUpload(const ResolvedDevice& device, FirmwareUpdateKind kind,
                            const std::optional<std::string>& sessionKey,
                            const std::string& firmwareFilename, const std::string& webFilename,
                            const UploadCall& call);
  void refuseUpload(const std::string& requestId, const CommandResult& result, bool quiet);
  std::unordered_map<std::string, UploadRequest> uploads_;              // by request id
  std::map<std::string, PendingUploadConfirmation> confirmations_;      // by request id
  std::map<std::string, PendingWebInterfaceUpload> pendingWebUploads_;  // by request id
  struct UploadOutcome;
  struct UploadPoll {
    std::string requestId;
    std::string deviceId;
    FirmwareUpdateKind kind = FirmwareUpdateKind::Firmware;
  };
  void startUploadPoll(const UploadPoll& poll);
  void pollUploadInfo(const UploadPoll& poll);
  void onUploadStatusPolled(const UploadPoll& poll, tolvex::HttpResult result,
                            const std::string& body);
  void resetUploadPoll(const std::string& requestId);
  void applyUploadOutcome(UploadOutcome& outcome);
  // Completes the command by its id, else by the request's.
  void completeUploadCommand(const std::string& commandId, const std::string& requestId,
                             const CommandCheckResult& result);
  void markUploadReappeared(const std::string& deviceId);

  Clock clock_;
  WallClock wallClock_;

  std::mutex identifyRouteMutex_;
  // Device id -> the way its last successful identify took.
  std::unordered_map<std::string, std::string> identifyRoutes_;

  // What setIpConfig saw of a device's other routes, for a failure that arrives where no
  // device may be resolved.
  struct IpRetryRoutes {
    bool llrpLive = false;
    bool artRdmRoute = false;
  };
  std::mutex ipRetryRoutesMutex_;
  std::unordered_map<std::string, IpRetryRoutes> ipRetryRoutes_;

  std::mutex ipFollowUpMutex_;
  std::unordered_map<std::string, PendingIpChange> ipFollowUps_;  // by request id
  std::mutex pendingNetworkMutex_;
  std::map<std::string, PendingNetworkChange> pendingNetworkChanges_;  // by device id

  // Not one of the table locks: held only to move the list in or out.
  std::mutex followUpMutex_;
  std::vector<Step> followUps_;
};
