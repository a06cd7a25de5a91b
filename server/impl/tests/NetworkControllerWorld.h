#pragma once

// A network controller over fakes of its components and the network managers, on a monotonic
// clock the test moves.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "DeviceActivityLogger.h"
#include "FakeActivityLogRepository.h"
#include "IDevicePortResolver.h"
#include "IRdmChainResolver.h"
#include "IServerStateRepository.h"
#include "IUINetworkUpdater.h"
#include "NetworkController.h"
#include "UIDeviceRegistry.h"
#include "UpdaterWorld.h"

namespace controller_test {

class ScriptedUpdater : public IUINetworkUpdater {
 public:
  void update() override {
    updates++;
    if (onUpdate) onUpdate();
  }
  std::chrono::system_clock::time_point lastUpdateStartTime() const override { return start; }
  std::chrono::system_clock::time_point lastUpdateEndTime() const override { return end; }
  void setArtNetPacketSender(IArtNetPacketSender*) override {}

  std::function<void()> onUpdate;
  int updates = 0;
  std::chrono::system_clock::time_point start{};
  std::chrono::system_clock::time_point end{};
};

class ScriptedPortResolver : public IDevicePortResolver {
 public:
  void updateControllerPorts(std::shared_ptr<UIDevice> row) override {
    controllerRows.push_back(std::move(row));
    if (onControllerPorts) onControllerPorts();
  }
  void updateDevicesPorts() override {
    if (onDevicesPorts) onDevicesPorts();
  }
  std::vector<std::shared_ptr<UIDevice>> controllerRows;
  std::function<void()> onControllerPorts;
  std::function<void()> onDevicesPorts;
};

class FakeChainResolver : public IRdmChainResolver {
 public:
  std::optional<std::string> buildChain(const std::vector<RdmUid>&, IPv4, uint16_t,
                                        int32_t) override {
    return std::nullopt;
  }
  bool reorderDevices(const std::vector<org::openapitools::server::model::RdmDeviceChain>&,
                      const std::string& requestId) override {
    reorderRequests.push_back(requestId);
    return reorderChanges;
  }
  void restoreFromState(const ChainMap& chains) override { stored = chains; }
  ChainMap universeMap() const override { return stored; }
  void clear() override {
    clears++;
    if (onClear) onClear();
    if (throwOnClear) throw std::runtime_error("chain store broke");
    stored.clear();
  }
  ChainMap stored;
  bool reorderChanges = false;
  bool throwOnClear = false;
  std::function<void()> onClear;
  int clears = 0;
  std::vector<std::string> reorderRequests;
};

class FakeServerStateRepository : public IServerStateRepository {
 public:
  struct Save {
    std::string rigId;
    ServerState state;
    std::string reason;
  };
  bool saveServerState(const std::string& rigId, const ServerState& state,
                       const std::string& reason) override {
    std::lock_guard lock(mutex);
    saves.push_back({rigId, state, reason});
    return accept;
  }
  bool loadServerState(const std::string&, std::optional<ServerState>&) override { return true; }
  std::vector<std::string> reasons() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& save : saves) out.push_back(save.reason);
    return out;
  }
  std::mutex mutex;
  std::vector<Save> saves;
  bool accept = true;
};

// The components stay reachable through raw pointers after the controller took them.
struct ControllerWorld {
  network_test::FakeNetworkManagers managers;
  std::atomic<int64_t> nowNs{1'000'000'000'000};
  UIDeviceRegistry* registry = nullptr;
  ScriptedUpdater* updater = nullptr;
  ScriptedPortResolver* ports = nullptr;
  FakeChainResolver* chains = nullptr;
  FakeServerStateRepository* states = nullptr;
  FakeActivityLogRepository* activity = nullptr;
  std::shared_ptr<NetworkController::StableIdMap> stableIds =
      std::make_shared<NetworkController::StableIdMap>();
  std::unique_ptr<NetworkController> controller;

  NetworkController::Dependencies dependencies() {
    NetworkController::Dependencies d;
    auto reg = std::make_unique<UIDeviceRegistry>();
    registry = reg.get();
    d.deviceRegistry = std::move(reg);
    auto repo = std::make_unique<FakeActivityLogRepository>();
    activity = repo.get();
    d.activityLogger = std::make_unique<DeviceActivityLogger>(
        *repo, [] { return network_test::kCycleStart; }, [] { return std::string("rig-1"); });
    d.activityLogRepository = std::move(repo);
    auto up = std::make_unique<ScriptedUpdater>();
    updater = up.get();
    d.networkUpdater = std::move(up);
    auto pr = std::make_unique<ScriptedPortResolver>();
    ports = pr.get();
    d.portResolver = std::move(pr);
    auto cr = std::make_unique<FakeChainResolver>();
    chains = cr.get();
    d.chainResolver = std::move(cr);
    auto st = std::make_unique<FakeServerStateRepository>();
    states = st.get();
    d.serverStateRepository = std::move(st);
    d.stableIdMap = stableIds;
    d.monotonic = [this] { return nowNs.load(); };
    d.activeRigId = [] { return std::string("rig-1"); };
    return d;
  }

  NetworkController& make(
      const std::optional<ServerState>& snapshot = std::nullopt,
      const std::function<void(NetworkController::Dependencies&)>& prepare = {}) {
    NetworkController::Dependencies d = dependencies();
    if (prepare) prepare(d);
    controller = std::make_unique<NetworkController>(managers, snapshot, std::move(d));
    return *controller;
  }

  void advanceMs(int64_t ms) { nowNs += ms * 1'000'000; }

  // A row the next refresh adds as if the update cycle had found it.
  void findOnNextUpdate(const std::string& id) {
    updater->onUpdate = [this, id] {
      registry->addDevice(std::make_shared<UIDevice>(id));
      updater->onUpdate = nullptr;
    };
  }
};

}  // namespace controller_test
