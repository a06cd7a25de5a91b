#pragma once

// Turns what the Art-Net engine knows into unified devices: one device per node (merged with
// a device another protocol found when it is the same physical device), its ports, and the
// RDM devices behind its output ports as its children, or as its own RDM information when
// one is the node's default responder. The node table's callbacks drive it (deviceSeen,
// ipChanged, routeChanged); the controller hands it RDM DEVICE_LABEL answers.
//
// It keeps no device state of its own: every call decides again from the node table, the
// routes and the unified devices, so repeated replies converge on the same devices. A
// node's device is never removed here; a silent node keeps its device.
//
// Locks, in this order: the node table's mutex (its callbacks run with it held; the other
// entry points take it), the RDM device table's record lock (when an RDM engine is
// registered with the unified manager), the unified manager's mutex. All are recursive, so
// the steps may call one another. The rdmDeviceFound callback is copied under the bridge's
// own mutex and called after it is released.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "ArtNetRemoteDeviceInfo.h"
#include "ArtNetTodManager.h"
#include "IPv4.h"
#include "LogRateLimiter.h"
#include "RdmDeviceInfoManager.h"
#include "RdmUid.h"
#include "UnifiedDevice.h"

class ArtNetRemoteDeviceManager;
class UnifiedDeviceManager;

class ArtNetUnifiedDeviceHelper {
 public:
  using RdmDeviceFound = std::function<void(const RdmUid&)>;

  static constexpr uint16_t PID_DEVICE_LABEL = 0x0082;
  // The most ports of one node's port list the bridge reads.
  static constexpr size_t MAX_NODE_PORTS = 16;

  ArtNetUnifiedDeviceHelper(UnifiedDeviceManager& unified, ArtNetRemoteDeviceManager& nodes);
  ArtNetUnifiedDeviceHelper(const ArtNetUnifiedDeviceHelper&) = delete;
  ArtNetUnifiedDeviceHelper& operator=(const ArtNetUnifiedDeviceHelper&) = delete;

  void setRdmDeviceFoundCallback(RdmDeviceFound callback);

  // deviceSeen: every accepted ArtPollReply and source-only observation.
  bool createOrUpdateUnifiedDevicePortsForDevice(const ArtNetDeviceIdentifier& id,
                                                 ArtNetRemoteDeviceInfo& record);
  // ipChanged: the node table moved a record to a new address.
  void handleIpChange(IPv4 oldIp, IPv4 newIp);
  // routeChanged: the advertisers of a UID's Art-RDM route changed.
  void createUnifiedDeviceForRdmDevice(const RdmUid& uid, const ArtNetTodEntry& route,
                                       const RdmUid& gatewayUid);
  // An RDM field answer; only DEVICE_LABEL is used: an RDM child whose label equals its
  // Art-Net parent's long name is the parent's own responder and is merged into it.
  void handleRdmFieldResponse(const RdmUid& uid, uint16_t pid, const void* data, size_t size);

  // The steps, for the entry points above (call them with the locks held).
  bool initUnifiedDeviceForArtNetDevice(IPv4 ip, ArtNetRemoteDeviceInfo& record,
                                        UnifiedDevice* device);
  UnifiedDevice* createAndStoreUnifiedDevice(const UnifiedDeviceId& id);
  void createAsChildRdmDevice(const RdmUid& uid, const ArtNetTodEntry& route);
  bool addRdmInfoToDevice(UnifiedDevice* device, const RdmUid& uid, IPv4 gateway, int64_t time);
  void populateArtNetPorts(UnifiedDevice* device, ArtNetRemoteDeviceInfo& record, IPv4 ip);
  UnifiedDevice* findArtNetDeviceByIp(IPv4 ip);
  uint8_t findPortNumberForBindIndex(UnifiedDevice* device, uint8_t bindIndex, uint8_t port);

 private:
  // The record lock of the RDM device table, then the unified manager's mutex.
  class Hold {
   public:
    explicit Hold(ArtNetUnifiedDeviceHelper& bridge);

   private:
    std::optional<RdmDeviceInfoManager::RecordLock> rdm_;
    std::unique_lock<std::recursive_mutex> unified_;
  };

  // The RDM device table of the engine registered for protocol RDM, or null.
  RdmDeviceInfoManager* rdmTable();
  RdmDevice* findOrCreateRdmRecord(const RdmUid& uid);
  // A route reached the RDM device at `time`: its first-seen time, and its state when it was
  // never heard before.
  static void noteRoute(RdmDevice& record, int64_t time);
  // Whether a device may take the node's Art-Net information: it is a network device, or it
  // hangs under nothing but the root.
  bool mayTakeArtNet(const UnifiedDevice& device);
  // A device that only RDM over Art-Net knows, with nothing hanging under it.
  static bool isRdmOnlyChild(UnifiedDevice& device);
  void reportRdmDeviceFound(const RdmUid& uid);

  UnifiedDeviceManager& unified_;
  ArtNetRemoteDeviceManager& nodes_;
  std::mutex callbackMutex_;  // guards the function, not its calls
  RdmDeviceFound rdmDeviceFound_;
  // Every ArtPollReply passes here: a node that lies about its ports, or a full device
  // table, would otherwise log once per reply.
  LogRateLimiter portWarnings_;
  LogRateLimiter storeWarnings_;
  // Checked once per UID a table lists.
  LogRateLimiter todPortWarnings_{LogRateLimiter::kDefaultIntervalNanos, 20};
  // New devices are noted one by one while a few arrive; a crowd of them is noted in part.
  LogRateLimiter discoveryNotes_{LogRateLimiter::kDefaultIntervalNanos, 40};
};
