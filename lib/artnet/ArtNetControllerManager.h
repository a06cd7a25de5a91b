#pragma once

// The controller's Art-Net engine as the controller core sees it: the socket of UDP 6454, the
// scheduler, the dispatcher with its ten handlers, the node table with its Art-RDM routes,
// and the bridge into the unified device model; the engine face "ArtNet" of the unified
// device manager. The core builds it once, attaches the unified device manager, statistics
// and callbacks, opens it with `init`, ticks it and switches its mode.
//
// Modes: active polls (recurring ArtPoll) and expires silent nodes on every tick; passive
// only listens; disabled closes the socket (the tick still runs the scheduler and expiry).
//
// Threads: `init`, `tick`, `setMode`, `setUnifiedDeviceManager`, `removeTimeoutedDevices` and
// `clearDevices` run on the controller's tick thread; datagrams arrive on the socket layer's
// delivery thread. The bridge is replaced and used only under the node table's mutex.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ArtNetControllerDeviceTree.h"
#include "ArtNetControllerHandlers.h"
#include "ArtNetManager.h"
#include "ArtNetRemoteDeviceManager.h"
#include "ArtNetUnifiedDeviceHelper.h"
#include "ArtPollHandler.h"
#include "IUnifiedDeviceProtocolManager.h"

class ExternalControllerTracker;
class IObservedUniverseRegistry;
class IStatisticsReporter;
class OVConfig;
class OVNetworkLinkManagerInterface;
class UnifiedDeviceManager;

// Collaborators a test replaces; each null means the process's own.
struct ArtNetControllerOptions {
  const OVConfig* config = nullptr;
  OVNetworkLinkManagerInterface* links = nullptr;
  ExternalControllerTracker* tracker = nullptr;
  IObservedUniverseRegistry* observed = nullptr;
};

// What the engine owns besides the base's parts, built before them: the node table, the
// handlers and their table.
struct ArtNetControllerManagerStorage {
  ArtNetControllerManagerStorage(const OVConfig& config, const ArtNetControllerOptions& options);

  const OVConfig& config;
  ArtNetRemoteDeviceManager nodes;
  ArtPollHandler poll;
  ArtPollReplyHandler pollReply;
  ArtDiagDataHandler diagData;
  ArtDmxHandler dmx;
  ArtSyncHandler sync;
  ArtTodRequestHandler todRequest;
  ArtTodDataHandler todData;
  ArtTodControlHandler todControl;
  ArtRdmHandler rdm;
  ArtIpProgReplyHandler ipProgReply;
  std::array<ArtNetHandler*, 10> handlerTable;
  ArtNetControllerDeviceTree tree;
  // The bridge holder: under the node table's mutex.
  UnifiedDeviceManager* unified = nullptr;
  std::unique_ptr<ArtNetUnifiedDeviceHelper> bridge;
  ArtNetUnifiedDeviceHelper::RdmDeviceFound rdmDeviceFound;
  // Tick thread only.
  ProtocolMode mode = ProtocolMode::Active;
  int32_t artPollId = -1;
};

class ArtNetControllerManager : private ArtNetControllerManagerStorage,
                                public ArtNetManager<0, 10>,
                                public IUnifiedDeviceProtocolManager {
 public:
  static constexpr const char* OWN_NAME = "Marlix Controller";

  ArtNetControllerManager(ArtNetDeviceInfoManager& devices, OVSystemTimeInterface& clock,
                          OVSocketManager& sockets, const ArtNetControllerOptions& options = {});
  ~ArtNetControllerManager() override;

  // Expiry of silent nodes unless passive, after the base's socket service and scheduler.
  void tick() override;

  // The engine face.
  int protocolIndex() const override { return IProtocolManager::ArtNetIndex; }
  std::string name() const override { return "ArtNet"; }
  void removeTimeoutedDevices(int64_t now) override;
  void setMode(ProtocolMode mode) override;
  ProtocolMode getMode() const override { return mode; }
  void clearDevices() override;
  std::vector<DeviceLink> getDeviceLinks() const override { return tree.links(); }

  // Null detaches: the bridge goes. The socket is closed while the bridge is replaced and
  // reopened afterwards when it was open.
  void setUnifiedDeviceManager(UnifiedDeviceManager* unified);
  // Called with every RDM UID that gets its first Art-RDM route.
  void setRdmDeviceFoundCallback(ArtNetUnifiedDeviceHelper::RdmDeviceFound callback);
  // RDM field answers the controller forwards to the bridge; nothing without one.
  void handleRdmFieldResponse(const RdmUid& uid, uint16_t pid, const void* data, size_t size);
  // The ArtPoll, ArtPollReply, ArtIpProgReply, ArtRdm, ArtTodRequest and ArtTodData handlers
  // and the scheduler count through it (null: nobody counts).
  void setStatisticsReporter(IStatisticsReporter* statistics);

  // Registers the recurring ArtPoll anew: only when ArtPoll is enabled and the mode active.
  void configureArtPollScheduling();
  // The controller's own reply image in the node table, so that its own replies coming back
  // from the broadcast domain are ignored.
  void initializeLocalDevice();

  ArtNetRemoteDeviceManager& nodeTable() { return nodes; }
  const ArtNetControllerDeviceTree& deviceTree() const { return tree; }
  int32_t recurringArtPollId() const { return artPollId; }
  bool hasUnifiedDeviceHelper();
};
