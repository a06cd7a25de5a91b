/*
 * Turns operations on a device into commands over whichever protocol reaches it, and carries on
 * the work that follows a finished command. An operation gets a ResolvedDevice, built by
 * resolveDevice, and either builds a Sig-Net SET here or goes to the Art-Net, RDM or Tolvex
 * runner; results return through the coordinator. Callbacks that arrive under another component's
 * lock post a step when the work needs the tick lock, and tick() runs these steps later. Fallback
 * between identify transports, reset handling and upload confirmation therefore advance as tick()
 * is called. Device records are looked up under the tick lock.
 */
#include "DeviceController.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <utility>

#include "ArtIpProgReplyMembers.h"
#include "ArtNetDeviceInfo.h"
#include "ArtNetRemoteDeviceManager.h"
#include "ArtNetTodManager.h"
#include "Command.h"
#include "CommandCompletionPolicy.h"
#include "CommandMatcher.h"
#include "IArtNetCommandRunner.h"
#include "ICommandCoordinator.h"
#include "IDeviceProfileRegistry.h"
#include "INetworkController.h"
#include "INetworkManagers.h"
#include "IRdmCommandRunner.h"
#include "ITolvexCommandRunner.h"
#include "IdentifyStateUpdate.h"
#include "LlrpDeviceManager.h"
#include "LlrpUnifiedDeviceBridge.h"
#include "OVControllerRdmDeviceInfoManager.h"
#include "OVLogging.h"
#include "PropertyUpdateTracker.h"
#include "RdmDeviceInfoManager.h"
#include "RdmDispatchResult.h"
#include "SignetControllerSupport.h"
#include "SignetDeviceInfo.h"
#include "StringFunctions.h"
#include "TolvexDeviceInfo.h"
#include "TolvexManager.h"
#include "UIDevice.h"
#include "UnifiedDevice.h"
#include "UnifiedDeviceManager.h"

using ovcontroller::signet_support::SignetSetRequest;
using ovcontroller::signet_support::SignetSetTlv;

namespace {

constexpr int32_t kInfo = 2;
constexpr int32_t kWarning = 3;
// What a completed request may stay unanswered for, and stay listed for, in seconds.
constexpr int64_t kDefaultAllowanceS = 10;
constexpr int64_t kCompletedListedS = 5;

// A SET carries one of these TLV types when the node lists it as supported. Otherwise
// setPortUniverse turns to Art-Net, while setDeviceName and, for a Sig-Net port, setArtNetPort
// answer unsupported.
constexpr uint16_t kTlvPortUniverse = 0x0901;
constexpr uint16_t kTlvPortName = 0x0902;
constexpr uint16_t kTlvNodeLabel = 0x0605;
constexpr uint16_t kTlvNodeIdentify = 0x0607;
constexpr uint16_t kTlvEndpointIdentify = 0x090C;
// Compared with std::string::size, so it limits bytes, not characters, and leaves out the leading
// zero byte: a 64-byte text makes a 65-byte value.
constexpr size_t kMaxSignetText = 64;

// A zero byte, then the text's bytes unchanged.
std::vector<uint8_t> signetTextValue(const std::string& text) {
  // "Hi" becomes 00 48 69, and an empty text still gives one zero byte.
  std::vector<uint8_t> value(text.size() + 1, 0);
  std::copy(text.begin(), text.end(), value.begin() + 1);
  return value;
}

// 0x1234 gives 12 34, and universe 1 gives 00 01.
std::vector<uint8_t> bigEndian16(uint16_t value) { return {uint8_t(value >> 8), uint8_t(value)}; }

CommandResult unsupported() { return Unexpected<CommandError>(DeviceError::Unsupported); }

// Nanoseconds divided by 100 give ticks of 100 ns, so one second is 10,000,000 ticks.
int64_t systemWallTicks() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count() /
         100;
}

// A steady clock is not moved by changes of the system time, so the differences tick() takes from
// it are true durations in nanoseconds, the unit of watchdogNs_.
int64_t systemSteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A device without an Art-Net record yields the zero address, which resolveDevice treats as no
// address. The caller holds the tick lock.
IPv4 artNetRecordAddress(const UnifiedDevice& device) {
  const auto* info =
      dynamic_cast<const ArtNetDeviceInfo*>(device.getDeviceInfo(UnifiedDevice::Protocol::ARTNET));
  return info != nullptr ? info->network.ip : IPv4();
}

// Reads the references and the route flag of the device, so resolveDevice has to fill those before
// it asks. unifiedDevice must not be null for the Sig-Net case.
bool usable(RdmTransport transport, const ResolvedDevice& device) {
  switch (transport) {
    case RdmTransport::ART_RDM:
      return device.hasArtRdmRoute;
    case RdmTransport::LLRP:
      return device.llrpRef.has_value();
    case RdmTransport::SIGNET:
      return device.rdmRef.has_value() &&
             device.unifiedDevice->hasProtocol(UnifiedDevice::Protocol::SIGNET);
  }
  return true;  // a value this build does not know is the profile's business
}

// The profile's order without what cannot be used now, then every usable transport it
// leaves out.
std::vector<RdmTransport> transportOrder(std::vector<RdmTransport> order,
                                         const ResolvedDevice& device) {
  // With a profile of SIGNET, LLRP and a device that has LLRP and an Art-RDM route but no Sig-Net,
  // SIGNET is erased and ART_RDM appended: LLRP, ART_RDM. An empty profile gives the usable ones
  // in the order of the loop below.
  std::erase_if(order, [&](RdmTransport transport) { return !usable(transport, device); });
  for (RdmTransport transport : {RdmTransport::ART_RDM, RdmTransport::LLRP, RdmTransport::SIGNET}) {
    if (usable(transport, device) &&
        std::find(order.begin(), order.end(), transport) == order.end())
      order.push_back(transport);
  }
  return order;
}

}  // namespace

// An empty clock argument selects the steady system clock; a given one has to count nanoseconds as
// well. Callbacks are installed last, in the body, when the members they use have been built.
DeviceController::DeviceController(
    INetworkManagers& networkManagers, INetworkController& networkController,
    IDeviceProfileRegistry& profileRegistry, ICommandCoordinator& coordinator,
    IPropertyUpdateTracker& tracker, ICommandObserver& trackerObserver,
    IArtNetCommandRunner& artNetRunner, IRdmCommandRunner& rdmRunner,
    ITolvexCommandRunner& tolvexRunner, int64_t watchdogNs, Clock clock)
    : networkManagers_(networkManagers),
      networkController_(networkController),
      profileRegistry_(profileRegistry),
      coordinator_(coordinator),
      tracker_(tracker),
      artNetRunner_(artNetRunner),
      rdmRunner_(rdmRunner),
      tolvexRunner_(tolvexRunner),
      uploadRunner_(coordinator),
      watchdogNs_(watchdogNs),
      clock_(clock ? std::move(clock) : Clock(systemSteadyNs)),
      wallClock_(systemWallTicks) {
  installCallbacks(trackerObserver);
}

// Nothing installed is removed: the runtime joins the tick thread and drops the engines
// before the controller.
DeviceController::~DeviceController() = default;

// The lambdas hold this, so the controller has to outlive the last call made through them. Work
// that has to wait for the tick lock is posted as a step; the other callbacks act at once.
void DeviceController::installCallbacks(ICommandObserver& trackerObserver) {
  coordinator_.addObserver(&trackerObserver);
  coordinator_.addObserver(this);

  // An accepted ArtIpProg. The pending check is made here, before the chain's result callback
  // can register a DHCP change of its own; the deletion takes the tick lock, so it waits.
  artNetRunner_.setCallback([this](const std::string& deviceId) {
    if (hasPendingNetworkChange(deviceId)) {
      OVLOG(kInfo).deviceId(deviceId).message(
          "Skipping device deletion: network change confirmation in progress");
      return;
    }
    post([this, deviceId] { deleteDeviceOnIpChange(deviceId); });
  });

  // Device-family discovery found a known MAC at another address. It calls this under its own
  // re-entrant lock, inside the core's tick, and has moved the device already.
  networkManagers_.tolvexManager().setDeviceIpChangedCallback(
      [this](const Uuid& uuid, const std::string& oldIp, const std::string& newIp) {
        onDeviceIpMatchedByMac(StringFunctions::uuidToString(uuid), oldIp, newIp);
      });
  networkManagers_.llrpUnifiedDeviceBridge().setIpChangedCallback(
      [this](const Uuid& uuid, const std::string& oldIp, const std::string& newIp) {
        // The id is turned into text and the addresses are copied, as the step runs after the
        // references of this call are gone.
        post([this, id = StringFunctions::uuidToString(uuid), oldIp, newIp] {
          onLlrpProbeIpChange(id, oldIp, newIp);
        });
      });

  TolvexRunnerCallbacks callbacks;
  callbacks.onIpChangeApplied = [this](const std::string& deviceId, const std::string& oldIp,
                                       const std::string& newIp, UnifiedDevice*) {
    // The device pointer is left out of the step: by the next tick it may no longer be valid,
    // whereas the id can be looked up again.
    post([this, deviceId, oldIp, newIp] { onTolvexIpChangeApplied(deviceId, oldIp, newIp); });
  };
  callbacks.onIpChangeFailed = [this](const std::string& deviceId,
                                      const TolvexRunnerCallbacks::IpConfigUpdate& update,
                                      tolvex::HttpResult result, const std::string& requestId) {
    // The runner gets a return value from this callback, so it cannot be posted and runs inside
    // the runner's call.
    return onTolvexIpChangeFailed(deviceId, update, result, requestId);
  };
  // Arrives inside the controller core's tick: the reset handling takes the tick lock.
  callbacks.onDeviceResetting = [this](const std::string& deviceId) {
    OVLOG(kInfo).deviceId(deviceId).message(
        "Device reset/firmware updated, keeping registry entry until it responds again");
    post([this, deviceId] { handleDeviceReset(deviceId); });
  };
  callbacks.onPresetConnectionLost = [this](const std::string& deviceId, const std::string& nodeIp,
                                            UnifiedDevice*) {
    onPresetConnectionLost(deviceId, nodeIp);
  };
  tolvexRunner_.setCallbacks(std::move(callbacks));

  TolvexRunnerCallbacks uploadCallbacks;
  uploadCallbacks.onUploadProgress = [this](const std::string& requestId, uint64_t sent,
                                            uint64_t total) {
    onUploadProgress(requestId, sent, total);
  };
  // Arrives inside the controller core's tick: the snapshot reads the device records.
  uploadCallbacks.onUploadAwaitingConfirmation =
      [this](const std::string& deviceId, DevicePropertyType property,
             const std::string& requestId, const std::string& commandId,
             tolvex::HttpResult result, const std::string&) {
        post([this, deviceId, property, requestId, commandId, result] {
          onUploadAccepted(deviceId, property, requestId, commandId, result);
        });
      };
  uploadRunner_.setCallbacks(std::move(uploadCallbacks));

  // The RDM answers of every transport, on the receive thread; the coordinator takes its own
  // lock only.
  networkManagers_.addRdmResponseListener(
      [this](const RdmResponseDetails& response) { coordinator_.onRdmResponse(response); });
  ArtNetRemoteDeviceManager& artNet = networkManagers_.artNetRemoteDeviceManager();
  artNet.addArtPollReplyListener(
      [this](const ArtPollReplyMembers& reply) { coordinator_.onArtPollReply(reply); });
  artNet.addArtIpProgReplyListener([this](std::span<const uint8_t> bytes, IPv4 sender) {
    coordinator_.onArtIpProgReply(ArtIpProgReplyMembers::fromBytes(bytes), sender);
  });
}

// Takes its own mutex and runs nothing, so it can be called from any thread, even while the
// coordinator's lock is held.
void DeviceController::post(Step step) {
  std::lock_guard lock(followUpMutex_);
  followUps_.push_back(std::move(step));
}

void DeviceController::runFollowUps() {
  std::vector<Step> due;
  {
    std::lock_guard lock(followUpMutex_);
    // The swap empties the queue under the lock, and the steps run after its release. Walking
    // followUps_ itself would let a step that posts grow the vector in the middle of the loop.
    due.swap(followUps_);
  }
  // What these steps post runs on the next tick.
  for (Step& step : due) step();
}

void DeviceController::tick() {
  runFollowUps();
  // Read after the follow-ups, so a start time that one of them sets is not later than now, and
  // the checks below share one moment.
  const int64_t now = clock_();
  // Goes before processPendingNetworkChanges: a request that expires here reaches
  // onRequestCompleted, which can register the new address in time for the same tick.
  coordinator_.checkTimeouts();
  tracker_.sweepTimeouts(kDefaultAllowanceS);
  tracker_.pruneCompleted(kCompletedListedS);
  processPendingNetworkChanges();
  {
    std::unique_lock lock(quietSessionMutex_);
    // Without a start time the watchdog does not fire. The comparison is strict, so a session
    // exactly watchdogNs_ old goes on.
    if (quietSessionKey_ && quietStartedAt_ && now - *quietStartedAt_ > watchdogNs_) {
      // Copied, because ending the session may clear quietSessionKey_ while the key is still in
      // use. The held lock goes along, so the callee can decide when to release it.
      const std::string key = *quietSessionKey_;
      completeQuietUpdateSession(lock, key, true);
    }
  }
  completePendingUploadConfirmations(now);
  startDueWebInterfaceUploads(now);
  expireFirmwareUpdateSessions(now);
}

void DeviceController::onRequestCompleted(const RequestOutcome& outcome) {
  // The coordinator's lock is held here: the session's snapshot is built on the next tick.
  if (deviceOfUpdateRequest(outcome.requestId))
    post([this, outcome] { applyUpdateRequestOutcome(outcome); });
  // The entry is taken out of the map whatever the outcome, so one request leads to at most one
  // follow-up.
  std::optional<PendingIpChange> change;
  {
    std::lock_guard lock(ipFollowUpMutex_);
    auto found = ipFollowUps_.find(outcome.requestId);
    if (found != ipFollowUps_.end()) {
      change = std::move(found->second);
      ipFollowUps_.erase(found);
    }
  }
  if (!change || change->newIp.empty()) return;
  // Failed is the one status that drops the change. TimedOut and PartiallySucceeded go on, like
  // success, to wait for rediscovery.
  if (outcome.status == RequestStatus::Failed) {
    OVLOG(kWarning)
        .requestId(outcome.requestId)
        .message("Clearing pending IP change follow-up: request failed");
    return;
  }
  // A verification read that timed out may only mean the device has moved already.
  OVLOG(kInfo)
      .requestId(outcome.requestId)
      .metadata("status", int32_t(outcome.status))
      .metadata("awaitingIp", change->newIp)
      .message(
          "IP change request completed, deferring follow-up until rediscovery confirms new IP");
  trackPendingNetworkChangeConfirmation(*change);
}

void DeviceController::handleDeviceReset(const std::string& deviceId) {
  if (deviceId.empty()) return;
  // Set before the id is parsed and before the tick lock is taken, so it applies even when no
  // device record is found.
  networkController_.setConnectionStatus(deviceId, DisconnectMode::KeepPorts);
  const std::optional<Uuid> uuid = StringFunctions::parseUuid(deviceId);
  if (!uuid) return;
  // Held to the end, so nobody under the tick lock sees a half-filled record.
  TickLock tickLock = networkManagers_.lockTick();
  UnifiedDevice* device = networkManagers_.unifiedDeviceManager().findByUuid(*uuid);
  if (device == nullptr) return;
  auto* info = dynamic_cast<tolvex::TolvexDeviceInfo*>(
      device->getDeviceInfo(UnifiedDevice::Protocol::TOLVEX));
  if (info == nullptr) return;
  // Until it answers again the node shows no stale page or version and counts as not seen:
  // only what identifies it is kept.
  tolvex::TolvexDeviceInfo fresh;
  // Assigns the base part alone. Each further field is copied by name, and whatever is not listed
  // falls back to its default: a new field that identifies the device has to be added here to
  // survive a reset.
  static_cast<util::DeviceInfoBase&>(fresh) = *info;
  fresh.reserved = info->reserved;
  fresh.ipv4 = info->ipv4;
  fresh.rdmDeviceId = info->rdmDeviceId;
  fresh.rdmManufacturerId = info->rdmManufacturerId;
  fresh.modelName = info->modelName;
  fresh.reservedText = info->reservedText;
  fresh.macAddress = info->macAddress;
  fresh.httpPort = info->httpPort;
  fresh.basePath = info->basePath;
  fresh.lastSuccessUs = info->lastSuccessUs;
  fresh.connectionState = tolvex::TolvexConnectionState::Disconnected;
  // Zero stands for not seen, while lastSuccessUs above keeps its value.
  fresh.lastSeenUs = 0;
  *info = std::move(fresh);
}

// Builds a snapshot of the ways in which the device can be reached. For an unparsable or unknown
// id unifiedDevice stays null, which is what callers test. Under the tick lock the Art-Net, LLRP
// and RDM tables are locked in turn, each lock being released before the next is taken.
ResolvedDevice DeviceController::resolveDevice(const std::string& deviceId) {
  ResolvedDevice result;
  result.deviceId = deviceId;
  result.networkManagers = &networkManagers_;
  const std::optional<Uuid> uuid = StringFunctions::parseUuid(deviceId);
  if (!uuid) {
    OVLOG(kWarning).deviceId(deviceId).message("Could not parse device ID as UUID");
    return result;
  }
  // Fetched before the tick lock, so the network controller is not called while it is held.
  std::shared_ptr<UIDevice> uiDevice = networkController_.device(deviceId);
  ArtNetRemoteDeviceManager* artNet = &networkManagers_.artNetRemoteDeviceManager();
  RdmDeviceInfoManager* rdmTable = &networkManagers_.rdmDeviceInfoManager();
  OV::LLRP::LlrpDeviceManager* llrpTable = &networkManagers_.llrpDeviceManager();

  TickLock tickLock = networkManagers_.lockTick();
  UnifiedDevice* device = networkManagers_.unifiedDeviceManager().findByUuid(*uuid);
  if (device == nullptr) {
    OVLOG(kWarning).deviceId(deviceId).message("Could not find device in UnifiedDeviceManager");
    return result;
  }
  // A plain pointer that the result keeps after the tick lock is released; take that lock again
  // before reading records through it.
  result.unifiedDevice = device;
  result.uiDevice = std::move(uiDevice);

  const IPv4 address = device->getId().getIp();
  if (artNet != nullptr && device->hasProtocol(UnifiedDevice::Protocol::ARTNET)) {
    auto lock = artNet->lock();
    // The device's own address is tried first; the address of its Art-Net record is a second
    // chance, used when the first finds no node and the two differ.
    if (address.value() != 0) result.artNetNode = artNet->findDeviceByIp(address);
    const IPv4 recordAddress = artNetRecordAddress(*device);
    if (result.artNetNode == nullptr && recordAddress.value() != 0 && recordAddress != address)
      result.artNetNode = artNet->findDeviceByIp(recordAddress);
  }

  const RdmUid uid = device->getId().getRdmUid();
  if (!uid.isZero()) {
    // LLRP is looked up before RDM, because the answer decides whether an RDM record may be
    // created below.
    bool inLlrp = false;
    if (llrpTable != nullptr) {
      auto lock = llrpTable->lock();
      inLlrp = llrpTable->getRemoteDevice(uid) != nullptr;
      if (inLlrp) {
        result.llrpDevices = llrpTable;
        // The counter is read under the same lock as the lookup, so uid and counter describe one
        // state of the table. The reference holds no pointer to the record.
        result.llrpRef = ResolvedDevice::TableRef{uid, llrpTable->changeCounter()};
      }
    }
    if (rdmTable != nullptr) {
      rdmTable->withLock([&] {
        // An LLRP-only device gets a record, so RDM can address it.
        if (rdmTable->getRemoteDevice(uid) == nullptr && inLlrp)
          rdmTable->getOrCreateRemoteDevice(uid, false);
        if (rdmTable->getRemoteDevice(uid) != nullptr) {
          result.rdmDevices = rdmTable;
          result.rdmRef = ResolvedDevice::TableRef{uid, rdmTable->changeCounter()};
        }
      });
    }
  }

  if (device->hasProtocol(UnifiedDevice::Protocol::TOLVEX) && address.value() != 0)
    result.tolvexDevice =
        networkManagers_.tolvexManager().getSharedDevice(StringFunctions::ipv4ToString(address));

  if (result.rdmRef && artNet != nullptr) {
    ArtNetTodEntry route;
    // A route needs an entry with at least one advertiser; an entry nobody advertises does not
    // make Art-RDM usable.
    result.hasArtRdmRoute = artNet->findTodEntry(uid, route) && !route.advertisers.empty();
  }

  std::vector<RdmTransport> order;
  if (rdmTable != nullptr) {
    // No profile leaves the order empty, and transportOrder fills it with the usable transports.
    if (auto profile = profileRegistry_.lookup(*device, *rdmTable)) order = std::move(*profile);
  }
  // Comes last because it reads rdmRef, llrpRef and hasArtRdmRoute from result.
  result.rdmTransports = transportOrder(std::move(order), result);
  return result;
}

// Repairs one case: the device has a Tolvex record and an address, but no entry in the manager.
// Where it cannot help, the first result goes back as it is, so callers still have to check
// tolvexDevice.
ResolvedDevice DeviceController::ensureTolvexTransport(const std::string& deviceId) {
  ResolvedDevice first = resolveDevice(deviceId);
  if (first.unifiedDevice == nullptr || first.tolvexDevice) return first;
  IPv4 address;
  {
    TickLock tickLock = networkManagers_.lockTick();
    if (first.unifiedDevice->getDeviceInfo(UnifiedDevice::Protocol::TOLVEX) == nullptr)
      return first;
    address = first.unifiedDevice->getId().getIp();
  }
  if (address.value() == 0) return first;
  const std::string ip = StringFunctions::ipv4ToString(address);
  tolvex::TolvexManager& tolvex = networkManagers_.tolvexManager();
  // The entry may have appeared since the first lookup, so resolving again is enough.
  if (tolvex.hasDevice(ip)) return resolveDevice(deviceId);
  OVLOG(kWarning).deviceId(deviceId).deviceIp(ip).message(
      "Tolvex transport missing for Tolvex device, recreating manager entry");
  // Adds the entry with port 80 and an empty base path. first was resolved without the entry, so
  // the device is resolved a second time.
  if (tolvex.addDevice(ip, 80, "") != nullptr) return resolveDevice(deviceId);
  OVLOG(kWarning).deviceId(deviceId).deviceIp(ip).message(
      "Failed to recreate Tolvex transport for device");
  return first;
}

bool DeviceController::requestTolvexEndpoints(const std::string& deviceId,
                                              const std::vector<tolvex::TolvexEndpoint>& endpoints,
                                              tolvex::EndpointDemandPriority priority) {
  // A pause or an update blocks new demand. true means that the demand was handed to the manager,
  // not that data has arrived.
  if (isCommunicationPaused() || isDeviceUpdating(deviceId)) return false;
  const ResolvedDevice device = resolveDevice(deviceId);
  if (device.unifiedDevice == nullptr || !device.tolvexDevice) return false;
  networkManagers_.tolvexManager().requestEndpoints(
      StringFunctions::ipv4ToString(device.unifiedDevice->getId().getIp()), endpoints, priority);
  return true;
}

// Neither the pause nor an update stops a withdrawal.
void DeviceController::releaseTolvexEndpoints(const std::string& deviceId,
                                              const std::vector<tolvex::TolvexEndpoint>& endpoints,
                                              tolvex::EndpointDemandPriority priority) {
  const ResolvedDevice device = resolveDevice(deviceId);
  if (device.unifiedDevice == nullptr || !device.tolvexDevice) return;
  networkManagers_.tolvexManager().releaseEndpoints(
      StringFunctions::ipv4ToString(device.unifiedDevice->getId().getIp()), endpoints, priority);
}

std::vector<PropertyUpdateRecord> DeviceController::listPropertyUpdates() {
  // tick() prunes this list with kCompletedListedS, so a completed request can be seen for about 5
  // s.
  return tracker_.completedRequests();
}

void DeviceController::setFirmwareUpdateSessionChangedCallback(
    std::function<void(const std::string&)> callback) {
  std::lock_guard lock(sessionCallbackMutex_);
  sessionChangedCallback_ = std::move(callback);
}

void DeviceController::clearFirmwareUpdateSessionChangedCallback() {
  std::lock_guard lock(sessionCallbackMutex_);
  sessionChangedCallback_ = nullptr;
}

void DeviceController::notifyFirmwareUpdateSessionChanged(const std::string& deviceId) {
  std::function<void(const std::string&)> callback;
  {
    std::lock_guard lock(sessionCallbackMutex_);
    // The copy keeps the function alive even if another thread clears it during the call.
    callback = sessionChangedCallback_;
  }
  // Called unlocked: the callback may set or clear itself.
  if (callback) callback(deviceId);
}

bool DeviceController::isTolvexEnabled() { return networkManagers_.isTolvexEnabled(); }

bool DeviceController::isCommunicationPaused() {
  std::lock_guard lock(quietSessionMutex_);
  return quietSessionKey_.has_value();
}

IDeviceActivityLogger* DeviceController::activityLogger() {
  return &networkController_.activityLogger();
}

CommandResult DeviceController::setLongName(const ResolvedDevice& device, const std::string& name,
                                            const RequestId& requestId) {
  return artNetRunner_.setLongName(device, name, requestId);
}

CommandResult DeviceController::setPortName(const ResolvedDevice& device, uint16_t port,
                                            const std::string& name) {
  return artNetRunner_.setPortName(device, port, name);
}

CommandResult DeviceController::setPortUniverse(const ResolvedDevice& device, uint16_t port,
                                                uint16_t universe) {
  const std::optional<SignetTarget> target = signetTarget(device, port);
  // A Sig-Net node that cannot take the universe TLV is still tried over Art-Net.
  if (target && port != 0 && target->hasSignetPort && target->supports(kTlvPortUniverse)) {
    std::vector<SignetSetTlv> tlvs{{kTlvPortUniverse, bigEndian16(universe)}};
    return submitSignetSet(device, port, std::move(tlvs), DevicePropertyType::dmxUniverse,
                           nlohmann::json(target->portUniverse), nlohmann::json(universe),
                           std::nullopt, {});
  }
  return artNetRunner_.setPortUniverse(device, port, universe);
}

CommandResult DeviceController::setPortProtocol(const ResolvedDevice& device, uint16_t port,
                                                bool useSacn) {
  return artNetRunner_.setPortProtocol(device, port, useSacn);
}

CommandResult DeviceController::setArtNetPort(const ResolvedDevice& device, uint16_t port,
                                              const std::optional<std::string>& name,
                                              std::optional<uint16_t> universe,
                                              std::optional<bool> useSacn) {
  const std::optional<SignetTarget> target = signetTarget(device, port);
  // Without a Sig-Net port to write to, the whole change goes to Art-Net. Past this test there is
  // no way back: a part that the Sig-Net port cannot take refuses the change.
  if (!target || port == 0 || !target->hasSignetPort)
    return artNetRunner_.setPort(device, port, name, universe, useSacn);
  // A Sig-Net port has no protocol switch.
  if (useSacn) return unsupported();
  // The checks come before a TLV is built, so a change with one impossible part is refused as a
  // whole.
  if (name && (name->size() > kMaxSignetText || !target->supports(kTlvPortName)))
    return unsupported();
  if (universe && !target->supports(kTlvPortUniverse)) return unsupported();
  // Name and universe travel in one SET. If neither was given the list stays empty, and
  // submitSignetSet answers unsupported.
  std::vector<SignetSetTlv> tlvs;
  if (name) tlvs.push_back({kTlvPortName, signetTextValue(*name)});
  if (universe) tlvs.push_back({kTlvPortUniverse, bigEndian16(*universe)});
  const std::string currentName = StringFunctions::sanitizeText(target->portName);
  nlohmann::json previous = {{"portName", currentName}, {"universe", target->portUniverse}};
  // A part that was not given keeps its current value: with portName Stage and universe 3, a
  // request for universe 5 expects Stage and 5.
  nlohmann::json expected = {{"portName", name.value_or(currentName)},
                             {"universe", universe.value_or(target->portUniverse)}};
  return submitSignetSet(device, port, std::move(tlvs), DevicePropertyType::artNetPort,
                         std::move(previous), std::move(expected), std::nullopt, {});
}

// These names label the attempts, appear in the log and are stored in identifyRoutes_, where
// identify() compares them to find the remembered transport. Two transports must not share a name.
const char* identifyTransportName(IdentifyTransport transport) {
  switch (transport) {
    case IdentifyTransport::SIGNET:
      return "SIGNET";
    case IdentifyTransport::TOLVEX_HTTP:
      return "TOLVEX_HTTP";
    case IdentifyTransport::RDM_LLRP:
      return "RDM_LLRP";
    case IdentifyTransport::ARTNET:
      return "ARTNET";
    case IdentifyTransport::RDM_ART_RDM:
      return "RDM_ART_RDM";
  }
  return "UNKNOWN";
}

// Sig-Net comes first when the node takes its identify TLV. Behind it come the RDM transports and
// the direct ones, HTTP and Art-Net, in the order that rdmFirst picks. With all of them usable, a
// profile starting with LLRP and rdmFirst false, the list is SIGNET, TOLVEX_HTTP, ARTNET,
// RDM_LLRP, RDM_ART_RDM.
std::vector<IdentifyTransport> DeviceController::identifyCandidates(const ResolvedDevice& device) {
  using T = IdentifyTransport;
  const bool rdmCurrent = device.hasRdmInfo();
  // The lock is a temporary and is gone after this line; what stays is whether there was LLRP
  // info.
  const bool llrpCurrent = bool(device.lockLlrpInfo());
  bool fixture = false;
  if (device.uiDevice)
    fixture = device.uiDevice->getNodeType().getValue() ==
              org::openapitools::server::model::NodeType::eNodeType::Fixture;
  bool tolvexProtocol = false;
  {
    TickLock tickLock = networkManagers_.lockTick();
    tolvexProtocol = device.unifiedDevice->hasProtocol(UnifiedDevice::Protocol::TOLVEX);
  }
  // A fixture with RDM info goes by RDM first even if it speaks Tolvex. A device of another node
  // type that speaks Tolvex goes by HTTP and Art-Net first, RDM info or not.
  const bool rdmFirst = rdmCurrent && (fixture || !tolvexProtocol);

  std::vector<T> candidates;
  auto add = [&](T transport) {
    // Several sources can offer one transport, for example LLRP from the profile order and from
    // llrpCurrent; the first mention sets its place.
    if (std::find(candidates.begin(), candidates.end(), transport) == candidates.end())
      candidates.push_back(transport);
  };
  // Tests the TLV that startSignetIdentify will send: the endpoint's when the target has an
  // endpoint, else the node's.
  if (const std::optional<SignetTarget> signet = signetTarget(device, std::nullopt);
      signet && signet->supports(signet->endpoint != 0 ? kTlvEndpointIdentify : kTlvNodeIdentify))
    add(T::SIGNET);
  auto addRdm = [&] {
    for (RdmTransport transport : device.rdmTransports) {
      if (transport == RdmTransport::LLRP) add(T::RDM_LLRP);
      if (transport == RdmTransport::ART_RDM) add(T::RDM_ART_RDM);
    }
    if (llrpCurrent) add(T::RDM_LLRP);
    if (device.hasArtRdmRoute) add(T::RDM_ART_RDM);
  };
  auto addDirect = [&] {
    if (device.tolvexDevice) add(T::TOLVEX_HTTP);
    if (device.artNetNode != nullptr) add(T::ARTNET);
  };
  if (rdmFirst) {
    addRdm();
    addDirect();
  } else {
    addDirect();
    addRdm();
  }
  return candidates;
}

CommandResult DeviceController::identify(const ResolvedDevice& device, uint8_t state,
                                         const RequestId& requestId) {
  if (device.unifiedDevice == nullptr) return unsupported();
  std::string deviceId;
  {
    TickLock tickLock = networkManagers_.lockTick();
    deviceId = device.unifiedDevice->getId().getUuidString();
  }
  std::vector<IdentifyTransport> candidates = identifyCandidates(device);
  // The chain needs an id to close the request under: an empty one counts as none.
  const std::string id =
      requestId && !requestId->empty() ? *requestId : StringFunctions::generateUuidString();
  {
    std::lock_guard lock(identifyRouteMutex_);
    auto remembered = identifyRoutes_.find(deviceId);
    if (remembered != identifyRoutes_.end()) {
      auto found = std::find_if(candidates.begin(), candidates.end(), [&](IdentifyTransport t) {
        return remembered->second == identifyTransportName(t);
      });
      // Moves the remembered transport to the front and keeps the others in order: from SIGNET,
      // TOLVEX_HTTP, ARTNET a remembered ARTNET gives ARTNET, SIGNET, TOLVEX_HTTP. One that is no
      // candidate now changes nothing.
      if (found != candidates.end()) std::rotate(candidates.begin(), found, found + 1);
    }
  }

  const bool rdmCurrent = device.hasRdmInfo();
  const bool llrpCurrent = bool(device.lockLlrpInfo());
  std::string line =
      "Identify routing for device " + deviceId + ": requestedState=" + std::to_string(state) +
      " tolvex=" + (device.tolvexDevice ? "1" : "0") +
      " artNet=" + (device.artNetNode != nullptr ? "1" : "0") + " rdm=" + (rdmCurrent ? "1" : "0") +
      " llrp=" + (llrpCurrent ? "1" : "0") + " rdmTransportOrder=[";
  for (size_t i = 0; i < device.rdmTransports.size(); ++i) {
    if (i > 0) line += ", ";
    // An entry of a value this build does not know writes only its separator.
    if (static_cast<unsigned>(device.rdmTransports[i]) <= 2)
      line += rdmTransportName(device.rdmTransports[i]);
  }
  line += "] candidates=[";
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (i > 0) line += ", ";
    line += identifyTransportName(candidates[i]);
  }
  line += "]";
  OVPLOG_INFO << line;

  std::vector<TransportAttempt> attempts;
  for (IdentifyTransport transport : candidates) {
    // device is captured by copy, because a later attempt can start on another tick, after the
    // caller's object is gone.
    attempts.push_back({identifyTransportName(transport),
                        [this, device, state, transport](const std::string& attemptId,
                                                         TransportAttempt::Completion completion) {
                          return startIdentifyAttempt(device, state, transport, attemptId,
                                                      std::move(completion));
                        }});
  }
  TransportChainOptions options;
  options.label = "Identify";
  // A partial success moves on to the next transport too, which the chain does not do by default.
  options.shouldFallback = [](const CommandCheckResult& result) {
    return result.kind == CommandCheckResult::Kind::PartialSuccess || result.isFailed();
  };
  options.onAttemptComplete = [this, deviceId](const std::string& transport,
                                               const CommandCheckResult& result) {
    // Only a full success is remembered, so succeeding in part does not earn a transport the first
    // place.
    if (result.kind == CommandCheckResult::Kind::Success)
      rememberIdentifyRoute(deviceId, transport);
  };
  // Later attempts resolve records and take the tick lock: never inside the coordinator.
  options.defer = [this](std::function<void()> step) { post(std::move(step)); };
  // With no candidate the chain answers Unsupported and opens no request.
  return runTransportFallbackChain(coordinator_, deviceId, id, std::move(attempts),
                                   std::move(options));
}

CommandResult DeviceController::startSignetIdentify(const ResolvedDevice& device, uint8_t state,
                                                    const std::string& requestId,
                                                    TransportAttempt::Completion completion) {
  // Read afresh, since this attempt may start ticks after the candidates were listed, when the
  // node may have become write-locked.
  const std::optional<SignetTarget> target = signetTarget(device, std::nullopt);
  // States 0 to 2 are sent; a higher one is refused, and the chain goes on to the next transport.
  if (!target || state > 2) return unsupported();
  const bool endpointLevel = target->endpoint != 0;
  const std::optional<uint8_t> current =
      endpointLevel ? target->endpointIdentify : target->nodeIdentify;
  std::vector<SignetSetTlv> tlvs{
      {endpointLevel ? kTlvEndpointIdentify : kTlvNodeIdentify, std::vector<uint8_t>{state}}};
  // The uuid is kept instead of the device pointer, since the confirmation arrives later.
  const Uuid uuid = device.unifiedDevice->getId().getUuid();
  IdentifyStateTables tables{
      &networkManagers_.unifiedDeviceManager(), &networkManagers_.artNetRemoteDeviceManager(),
      &networkManagers_.rdmDeviceInfoManager(), &networkManagers_.llrpDeviceManager(),
      &networkManagers_.tolvexManager()};
  auto onConfirmed = [tables, uuid, state,
                      completion = std::move(completion)](const CommandCheckResult& result) {
    // The stored identify state is updated ahead of the completion, so whoever reacts to the
    // result finds it in place. States 1 and 2 both count as on.
    if (result.kind == CommandCheckResult::Kind::Success)
      applyIdentifyStateToDevice(tables, uuid, state != 0);
    if (completion) completion(result);
  };
  return submitSignetSet(device, target->endpoint, std::move(tlvs), DevicePropertyType::identify,
                         current ? nlohmann::json(*current) : nlohmann::json(),
                         nlohmann::json(state), requestId, std::move(onConfirmed));
}

void DeviceController::rememberIdentifyRoute(const std::string& deviceId,
                                             const std::string& transport) {
  std::lock_guard lock(identifyRouteMutex_);
  auto known = identifyRoutes_.find(deviceId);
  // A full map still updates the devices it knows, but takes no new ones, which bounds its size to
  // kMaxIdentifyRoutes.
  if (known != identifyRoutes_.end())
    known->second = transport;
  else if (identifyRoutes_.size() < kMaxIdentifyRoutes)
    identifyRoutes_.emplace(deviceId, transport);
}

CommandResult DeviceController::startIdentifyAttempt(const ResolvedDevice& device, uint8_t state,
                                                     IdentifyTransport transport,
                                                     const std::string& requestId,
                                                     TransportAttempt::Completion completion) {
  // One case runs per call, so the completion is moved once. An unsupported answer makes the chain
  // try the next candidate.
  switch (transport) {
    case IdentifyTransport::TOLVEX_HTTP:
      return tolvexRunner_.identify(device, state, requestId, std::move(completion));
    case IdentifyTransport::RDM_LLRP:
      return rdmRunner_.identify(device, state, requestId, std::move(completion),
                                 RdmTransport::LLRP);
    case IdentifyTransport::ARTNET:
      return artNetRunner_.identify(device, state, requestId, std::move(completion));
    case IdentifyTransport::RDM_ART_RDM:
      return rdmRunner_.identify(device, state, requestId, std::move(completion),
                                 RdmTransport::ART_RDM);
    case IdentifyTransport::SIGNET:
      return startSignetIdentify(device, state, requestId, std::move(completion));
  }
  return unsupported();
}

CommandResult DeviceController::setDeviceName(const ResolvedDevice& device, const std::string& name,
                                              const RequestId& requestId) {
  // There is no fallback here: a node that is locked, offboarded or lacks the label TLV gets
  // unsupported, as does a name over 64 bytes.
  const std::optional<SignetTarget> target = signetTarget(device, std::nullopt);
  if (!target || name.size() > kMaxSignetText || !target->supports(kTlvNodeLabel))
    return unsupported();
  std::vector<SignetSetTlv> tlvs{{kTlvNodeLabel, signetTextValue(name)}};
  return submitSignetSet(device, 0, std::move(tlvs), DevicePropertyType::rdmDeviceLabel,
                         nlohmann::json(target->label), nlohmann::json(name), requestId, {});
}

bool DeviceController::SignetTarget::supports(uint16_t type) const {
  return std::find(supportedTlvs.begin(), supportedTlvs.end(), type) != supportedTlvs.end();
}

// Copies what a SET needs out of the Sig-Net record while the tick lock is held, so callers can
// use the target without it. The port fields are filled when a port is asked for and belongs to
// Sig-Net; otherwise hasSignetPort is not set.
std::optional<DeviceController::SignetTarget> DeviceController::signetTarget(
    const ResolvedDevice& device, std::optional<uint16_t> port) {
  if (device.unifiedDevice == nullptr) return std::nullopt;
  TickLock tickLock = networkManagers_.lockTick();
  const auto* record = dynamic_cast<const signet::DeviceInfo*>(
      device.unifiedDevice->getDeviceInfo(UnifiedDevice::Protocol::SIGNET));
  // A write-locked node, or one that holds no keys, refuses every SET.
  if (record == nullptr || record->node.writeLocked || record->node.offboarded) return std::nullopt;
  SignetTarget target;
  target.deviceId = device.unifiedDevice->getId().getUuidString();
  std::copy(record->node.tuid.begin(), record->node.tuid.end(), target.tuid.begin());
  target.endpoint = record->node.endpoint;
  target.supportedTlvs = record->node.supportedTids;
  target.label = record->node.deviceLabel;
  if (record->node.rootIdentify) target.nodeIdentify = uint8_t(*record->node.rootIdentify);
  target.endpointIdentify = record->node.endpointIdentify;
  if (record->node.network) {
    target.hasIpv4Config = true;
    target.reportedDhcp = record->node.network->ipv4Mode == 1;
    target.reportedGateway = IPv4(record->node.network->ipv4Gateway);
  }
  if (port) {
    const UnifiedDevice::PortInformation* info = device.unifiedDevice->getPorts().findValue(*port);
    // A port number can belong to another protocol of the same device; that one must not be set
    // through Sig-Net.
    if (info != nullptr && info->getProtocol() == UnifiedDevice::Protocol::SIGNET) {
      target.hasSignetPort = true;
      target.portName = info->getName();
      target.portUniverse = info->getUniverse();
    }
  }
  return target;
}

// Wraps the TLVs in one coordinator command. Its send queues the SET, the network layer calls back
// with confirmed or not, and completeCommand then ends the command with Success or Failure and the
// node's message.
CommandResult DeviceController::submitSignetSet(
    const ResolvedDevice& device, uint16_t endpoint, std::vector<SignetSetTlv> tlvs,
    DevicePropertyType property, JsonValue previous, JsonValue expected, const RequestId& requestId,
    std::function<void(const CommandCheckResult&)> completion) {
  if (tlvs.empty()) return unsupported();
  // Checked again although callers have a target, because the node may have been locked in the
  // meantime.
  const std::optional<SignetTarget> target = signetTarget(device, std::nullopt);
  if (!target) return unsupported();

  Command command;
  // The id comes from the argument, else from the log context, else it is generated; an empty one
  // counts as missing.
  if (requestId && !requestId->empty()) {
    command.requestId = *requestId;
  } else {
    const OVLogging::LogContext context = OVLogging::LogContext::fromEffective();
    command.requestId = context.request_id && !context.request_id->empty()
                            ? *context.request_id
                            : StringFunctions::generateUuidString();
  }
  command.commandId = StringFunctions::generateUuidString();
  command.deviceId = target->deviceId;
  command.kind = "api.device.property_change";
  command.property = property;
  command.previousValue = std::move(previous);
  command.expectedValue = std::move(expected);
  command.timeoutMs = kSignetSetTimeoutMs;
  command.timeoutMessage = "Sig-Net SET was not confirmed";
  SignetSetRequest request{target->tuid, endpoint, std::move(tlvs), 0};
  // commandId is copied while command still holds it: the command is moved into the coordinator,
  // so the answer has to find it by id.
  command.send = [this, request, commandId = command.commandId]() -> CommandSendResult {
    const bool queued = networkManagers_.sendSignetRdm(
        request, [this, commandId](bool confirmed, const std::string& message) {
          CommandCheckResult result;
          result.kind =
              confirmed ? CommandCheckResult::Kind::Success : CommandCheckResult::Kind::Failure;
          result.message = message;
          coordinator_.completeCommand(commandId, result);
        });
    // ScheduleFailed is a start error on which a fallback chain stops, so an identify is not tried
    // on another transport after it.
    if (!queued) return Unexpected<CommandError>(DeviceError::ScheduleFailed);
    return {};
  };
  command.matcher = commandExactMatcher();
  command.completion = std::make_unique<NoopCompletion>();
  command.onComplete = std::move(completion);

  OVLOG(kInfo)
      .deviceId(command.deviceId)
      .requestId(command.requestId)
      .event("api.device.property_change")
      .metadata("status", "requested")
      .metadata("transport", "Sig-Net")
      .message("Sending confirmed Sig-Net SET");
  return coordinator_.submit(std::move(command));
}

CommandResult DeviceController::setDeviceLabel(const ResolvedDevice& device,
                                               const std::string& label,
                                               const RequestId& requestId) {
  // RDM wins when the device has RDM info. Otherwise the long name of the Art-Net node takes the
  // label's place.
  if (device.hasRdmInfo()) return rdmRunner_.setDeviceLabel(device, label, requestId);
  if (device.artNetNode != nullptr) return artNetRunner_.setLongName(device, label, requestId);
  return unsupported();
}

// RDM is the one path here for the start address, the personality and resetDevice, so the device
// goes to that runner without a check.
CommandResult DeviceController::setDmxStartAddress(const ResolvedDevice& device, uint16_t address) {
  return rdmRunner_.setDmxStartAddress(device, address);
}

CommandResult DeviceController::setDmxPersonality(const ResolvedDevice& device,
                                                  uint8_t personality) {
  return rdmRunner_.setDmxPersonality(device, personality);
}

CommandResult DeviceController::resetDevice(const ResolvedDevice& device, uint8_t kind,
                                            const RequestId& requestId) {
  return rdmRunner_.resetDevice(device, kind, requestId);
}

// The Tolvex page operations go to the device-family runner as they are: it answers for a
// device it cannot reach, and its commands run through the coordinator.
using namespace org::openapitools::server::model;

// The page writes return the runner's result unchanged. The request id goes along where the
// signature has one; the port, network and cue writes have none to pass.
CommandResult DeviceController::setSettings(const ResolvedDevice& device,
                                            const TolvexDeviceSettingsUpdate& update,
                                            const RequestId& requestId) {
  return tolvexRunner_.setSettings(device, update, requestId);
}
CommandResult DeviceController::setDmxPorts(const ResolvedDevice& device,
                                            const std::vector<TolvexDmxPortUpdate>& update) {
  return tolvexRunner_.setDmxPorts(device, update);
}
CommandResult DeviceController::setDmxInputs(const ResolvedDevice& device,
                                             const std::vector<TolvexDmxInputUpdate>& update) {
  return tolvexRunner_.setDmxInputs(device, update);
}
CommandResult DeviceController::setDmxMerge(const ResolvedDevice& device,
                                            const TolvexDmxMergeUpdate& update) {
  return tolvexRunner_.setDmxMerge(device, update);
}
CommandResult DeviceController::setNetworkPorts(const ResolvedDevice& device,
                                                const std::vector<TolvexNetworkPort>& update) {
  return tolvexRunner_.setNetworkPorts(device, update);
}
CommandResult DeviceController::setNetworkQoS(const ResolvedDevice& device,
                                              const TolvexNetworkQoS& update) {
  return tolvexRunner_.setNetworkQoS(device, update);
}
CommandResult DeviceController::setNetworkVlan(const ResolvedDevice& device,
                                               const TolvexNetworkVlan& update) {
  return tolvexRunner_.setNetworkVlan(device, update);
}
CommandResult DeviceController::setNetworkIgmp(const ResolvedDevice& device,
                                               const TolvexNetworkIgmp& update) {
  return tolvexRunner_.setNetworkIgmp(device, update);
}
CommandResult DeviceController::setCueOption(const ResolvedDevice& device,
                                             const TolvexCueOption& update) {
  return tolvexRunner_.setCueOption(device, update);
}

CommandResult DeviceController::rebootDevice(const ResolvedDevice& device,
                                             const RequestId& requestId) {
  // Checked here, unlike the page writes: without a manager entry the answer is unsupported and
  // the runner is not called.
  if (!device.tolvexDevice) return unsupported();
  return tolvexRunner_.rebootDevice(device, requestId);
}

CommandResult DeviceController::factoryResetDevice(const ResolvedDevice& device,
                                                   const RequestId& requestId) {
  if (!device.tolvexDevice) return unsupported();
  return tolvexRunner_.factoryResetDevice(device, requestId);
}

// The cue, preset and remote input calls make no check of their own, so the runner sees devices
// without a Tolvex entry too.
CommandResult DeviceController::saveCueSettings(const ResolvedDevice& device,
                                                const TolvexCueSettings& update) {
  return tolvexRunner_.saveCueSettings(device, update);
}
CommandResult DeviceController::runCue(const ResolvedDevice& device, const TolvexRunCue& update) {
  return tolvexRunner_.runCue(device, update);
}
CommandResult DeviceController::saveCue(const ResolvedDevice& device, const TolvexSaveCue& update) {
  return tolvexRunner_.saveCue(device, update);
}
CommandResult DeviceController::loadUserPreset(const ResolvedDevice& device,
                                               const TolvexLoadUserPreset& update) {
  return tolvexRunner_.loadUserPreset(device, update);
}
CommandResult DeviceController::loadFactoryPreset(const ResolvedDevice& device,
                                                  const TolvexLoadFactoryPreset& update) {
  return tolvexRunner_.loadFactoryPreset(device, update);
}
CommandResult DeviceController::saveUserPreset(const ResolvedDevice& device,
                                               const TolvexSaveUserPreset& update) {
  return tolvexRunner_.saveUserPreset(device, update);
}
CommandResult DeviceController::setRemoteInputs(
    const ResolvedDevice& device, const std::vector<TolvexRemoteInputUpdate>& update) {
  return tolvexRunner_.setRemoteInputs(device, update);
}
CommandResult DeviceController::setRemoteInputSettings(
    const ResolvedDevice& device, const TolvexRemoteInputSettingsUpdate& update) {
  return tolvexRunner_.setRemoteInputSettings(device, update);
}
CommandResult DeviceController::setOutputPorts(const ResolvedDevice& device,
                                               const std::vector<TolvexOutputPortUpdate>& update) {
  return tolvexRunner_.setOutputPorts(device, update);
}
CommandResult DeviceController::setEmergencyCue(const ResolvedDevice& device,
                                                const TolvexEmergencyCueUpdate& update) {
  return tolvexRunner_.setEmergencyCue(device, update);
}
// The one cue call without an update: the device alone goes to the runner.
CommandResult DeviceController::testEmergencyCue(const ResolvedDevice& device) {
  return tolvexRunner_.testEmergencyCue(device);
}
