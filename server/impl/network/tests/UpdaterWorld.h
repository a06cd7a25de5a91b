#pragma once

// An update cycle over a real unified graph, registry, activity logger and Tolvex manager, with
// the controller's locks and flags faked.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ArtNetRemoteDeviceManager.h"
#include "DeviceActivityLogger.h"
#include "FakeActivityLogRepository.h"
#include "IArtNetPacketSender.h"
#include "NetworkManagersStub.h"
#include "OVBasicNetworkLink.h"
#include "OVNetworkLinkManagerInterface.h"
#include "StringFunctions.h"
#include "TolvexManager.h"
#include "UIDeviceRegistry.h"
#include "UINetworkUpdater.h"
#include "UnifiedDevice.h"
#include "UnifiedDeviceManager.h"

namespace network_test {

// Like the controller's tick lock: the mutex plus what the holder of the intake locks takes.
class FakeNetworkManagers : public mx::test::NetworkManagersStub {
 public:
  TickLock lockTick() override {
    ticksTaken++;
    return TickLock(std::unique_lock(tickMutex));
  }
  UnifiedDeviceManager& unifiedDeviceManager() override { return unified; }
  tolvex::TolvexManager& tolvexManager() override { return tolvex; }
  ArtNetRemoteDeviceManager& artNetRemoteDeviceManager() override { return artNet; }
  bool isTolvexEnabled() override { return tolvexEnabled.load(); }
  bool isCommunicationPaused() override { return paused.load(); }
  void clearRdmPolling() override { rdmPollingCleared++; }
  void suspendTickMonitoring() override {
    paused.store(true);
    suspended++;
  }
  void resumeTickMonitoring() override {
    paused.store(false);
    resumed++;
  }
  void setBindFailureCallback(BindFailureCallback callback) override {
    bindFailure = std::move(callback);
  }
  void setBindRecoveredCallback(BindRecoveredCallback callback) override {
    bindRecovered = std::move(callback);
  }
  void setPortSharedCallback(PortSharedCallback callback) override {
    portShared = std::move(callback);
  }

  std::mutex tickMutex;
  std::atomic<int> ticksTaken{0};
  UnifiedDeviceManager unified;
  tolvex::TolvexManager tolvex;
  ArtNetRemoteDeviceManager artNet{nullptr};
  std::atomic<bool> tolvexEnabled{false};
  std::atomic<bool> paused{false};
  std::atomic<int> rdmPollingCleared{0};
  std::atomic<int> suspended{0};
  std::atomic<int> resumed{0};
  BindFailureCallback bindFailure;
  BindRecoveredCallback bindRecovered;
  PortSharedCallback portShared;
};

class RecordingArtNetSender : public IArtNetPacketSender {
 public:
  struct Sent {
    IPv4 node;
    artnet::ArtIpProgImage image;
    std::string requestId;
  };
  ArtNetSendResult sendArtAddressPacket(IPv4, const ArtAddressMembers::Image&,
                                        const std::string&) override {
    return ArtNetSendResult::success();
  }
  ArtNetSendResult sendArtIpProgPacket(IPv4 node, const artnet::ArtIpProgImage& image,
                                       const std::string& requestId) override {
    sent.push_back({node, image, requestId});
    if (fail) return ArtNetSendResult::failure(CommandError{});
    return ArtNetSendResult::success();
  }
  std::vector<Sent> sent;
  bool fail = false;
};

// Links given by the test; none enabled, since the subnet check reads all of them.
class DisabledLinks : public OVNetworkLinkManagerInterface {
 public:
  void add(const char* address, const char* mask) {
    links_.push_back(std::make_unique<OVBasicNetworkLink>(StringFunctions::parseIpv4(address),
                                                          StringFunctions::parseIpv4(mask)));
  }
  LinkList getNetworkLinks() override { return getAllLinks(); }
  LinkList getAllLinks() override {
    LinkList all;
    for (auto& link : links_) all.push_back(link.get());
    return all;
  }
  LinkList getEnabledLinks() override { return {}; }
  bool setLinkEnabled(const OVNetworkLinkInterface*, bool) override { return false; }
  bool isLinkEnabled(const OVNetworkLinkInterface*) override { return false; }
  void updateNetworkLinks() override {}

 private:
  std::vector<std::unique_ptr<OVBasicNetworkLink>> links_;
};

inline Uuid uuidNumber(uint8_t n) {
  Uuid uuid{};
  uuid[0] = 0x10;
  uuid[6] = 0x40;
  uuid[8] = 0x80;
  uuid[15] = n;
  return uuid;
}
inline std::string uuidText(uint8_t n) { return StringFunctions::uuidToString(uuidNumber(n)); }

inline const auto kCycleStart =
    std::chrono::sys_days{std::chrono::year{2026} / 5 / 2} + std::chrono::hours{9};

struct UpdaterWorld {
  FakeNetworkManagers managers;
  UIDeviceRegistry registry;
  FakeActivityLogRepository store;
  DeviceActivityLogger logger{store, [] { return kCycleStart; }, [] { return std::string("rig"); }};
  std::shared_ptr<UINetworkUpdater::StableIdMap> stableIds =
      std::make_shared<UINetworkUpdater::StableIdMap>();
  UINetworkUpdater::CanonicalIdResolver resolver;
  OVNetworkLinkManagerInterface* links = nullptr;
  std::unique_ptr<UINetworkUpdater> updater;

  UpdaterWorld() { registry.addDevice(UIDeviceFactory::createControllerDevice("controller")); }

  UINetworkUpdater& make() {
    UIDeviceFactory::Services services;
    services.linkManager = links;
    services.wallClock = [] { return kCycleStart; };
    UINetworkUpdater::CanonicalIdResolver forward;
    if (resolver) forward = [this](const std::string& key) { return resolver(key); };
    updater =
        std::make_unique<UINetworkUpdater>(managers, registry, logger, "controller", stableIds,
                                           forward, services, [] { return kCycleStart; });
    return *updater;
  }
  void update() {
    if (!updater) make();
    updater->update();
  }

  // A stored device under `parent` (the root when null) at `port`.
  UnifiedDevice* add(uint8_t n, UnifiedDevice* parent, uint16_t port, RdmUid uid = RdmUid(),
                     IPv4 ip = IPv4()) {
    managers.unified.addDevice(UnifiedDevice(UnifiedDeviceId(uuidNumber(n), ip, uid, AcnCid{})));
    UnifiedDevice* stored = managers.unified.findByUuid(uuidNumber(n));
    if (stored != nullptr && port != 0) {
      (parent ? parent : managers.unified.getRootDevice())->addChild(port, stored);
    }
    return stored;
  }
  // A port record that leads to `child` without making `owner` its parent.
  static void link(UnifiedDevice* owner, uint16_t port, UnifiedDevice* child) {
    UnifiedDevice::PortInformation info("", true, UnifiedDevice::Protocol::UNKNOWN, 0, {}, nullptr,
                                        owner, nullptr);
    info.setTargetDevice(child);
    owner->addPort(port, info);
  }

  // Device ids of the stored entries with this summary, in order.
  std::vector<std::string> idsWith(const std::string& summary) const {
    std::vector<std::string> ids;
    for (const auto& entry : store.entries()) {
      if (entry.summary == summary) ids.push_back(entry.deviceId);
    }
    return ids;
  }
  std::vector<std::string> rowIds() const {
    std::vector<std::string> ids;
    for (const auto& row : registry.allDevices()) ids.push_back(row->getId());
    std::sort(ids.begin(), ids.end());
    return ids;
  }
};

}  // namespace network_test
