// The engines of a real controller build the graph from datagrams written from the Art-Net
// standard and from olad's kept capture, and from a Tolvex node's pages; the cycle makes rows
// that go to a store. A second controller, fed the same datagrams, gives every device a new UUID:
// with the registry and the stable-id map seeded from the store, every device gets its first id
// back and is reported reconnected.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "CapturedLogLines.h"
#include "ControllerWorld.h"
#include "DeviceActivityLogger.h"
#include "FakeActivityLogRepository.h"
#include "IDeviceRepository.h"
#include "UIDeviceJson.h"
#include "UIDeviceRegistry.h"
#include "UINetworkUpdater.h"

namespace {

class FakeDeviceRepository : public IDeviceRepository {
 public:
  bool loadDevices(const std::string&, std::vector<StoredDevice>& devices) override {
    std::lock_guard lock(mutex_);
    devices.clear();
    for (const auto& [id, json] : rows_) devices.push_back({id, json});
    return true;
  }
  bool markDevicesDeleted(const std::string&) override { return true; }
  bool upsertDevices(const std::string&, const std::vector<StoredDevice>& devices) override {
    std::lock_guard lock(mutex_);
    for (const auto& device : devices) rows_[device.id] = device.json;
    return true;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> rows_;
};

struct View {
  UIDeviceRegistry registry;
  FakeActivityLogRepository activity;
  DeviceActivityLogger logger{activity, {}, [] { return std::string("rig"); }};
  std::shared_ptr<UINetworkUpdater::StableIdMap> stableIds =
      std::make_shared<UINetworkUpdater::StableIdMap>();
  std::unique_ptr<UINetworkUpdater> updater;

  // As the controller's production set-up: stored rows seeded as known, the map from them.
  void seedFrom(IDeviceRepository& store) {
    std::vector<StoredDevice> stored;
    ASSERT_TRUE(store.loadDevices("rig", stored));
    for (const auto& device : stored) {
      auto row = std::make_shared<UIDevice>(uiDeviceFromJson(nlohmann::json::parse(device.json)));
      if (auto key = stableDeviceKey(*row)) {
        stableIds->try_emplace(StringFunctions::toLower(*key), row->getId());
      }
      registry.seedKnownDevice(row);
    }
  }
  void start(INetworkManagers& managers) {
    registry.addDevice(UIDeviceFactory::createControllerDevice("controller"));
    UIDeviceFactory::Services services;
    services.linkManager = nullptr;
    updater = std::make_unique<UINetworkUpdater>(managers, registry, logger, "controller",
                                                 stableIds, nullptr, services);
  }
  // The node's row at the Tolvex address (its responders' rows share the address, not the
  // empty UID) carries what its pages said.
  bool tolvexRow() const {
    for (const auto& row : registry.allDevices()) {
      if (row->getIpAddress() == network_test::kTolvexAddress && row->getRdmUid().empty()) {
        return row->hasTolvexSummary;
      }
    }
    return false;
  }
  std::map<std::string, std::string> rows() const {
    std::map<std::string, std::string> byUid;  // rdmUid or address -> id
    for (const auto& row : registry.allDevices()) {
      if (row->getId() == "controller") continue;
      const std::string key = row->getRdmUid().empty() ? row->getIpAddress() : row->getRdmUid();
      byUid[key] = row->getId();
    }
    return byUid;
  }
};

TEST(ServerRestartTest, DevicesKeepTheirFirstIdsAcrossARestart) {
  FakeDeviceRepository store;
  std::map<std::string, std::string> firstIds;
  {
    network_test::Engines engines;
    ASSERT_GT(engines.feedCapture(), 0u);
    ASSERT_GT(engines.capturedResponders, 0u);
    engines.feed();
    engines.feedLlrpTarget();
    ASSERT_GT(engines.feedTolvexNode(), 0) << "the Tolvex node never reached the graph";
    engines.controller->tick();
    View view;
    view.start(*engines.managers);
    view.updater->update();
    firstIds = view.rows();
    EXPECT_TRUE(view.tolvexRow()) << "the Tolvex node's pages reached its row";
    std::vector<StoredDevice> rows;
    for (const auto& row : view.registry.allDevices()) {
      if (row->getId() == "controller") continue;
      rows.push_back({row->getId(), uiDeviceToJson(*row).dump()});
    }
    ASSERT_TRUE(store.upsertDevices("rig", rows));
    EXPECT_EQ(view.activity.entries().size(), firstIds.size());
    for (const auto& entry : view.activity.entries()) EXPECT_EQ(entry.summary, "Device discovered");
  }
  // Two written nodes with three responders, olad's node with the responders that answered in
  // the capture, and an LLRP target; the second written node is a Tolvex node as well.
  ASSERT_EQ(firstIds.size(), 6u + 6u + 1u);
  EXPECT_TRUE(firstIds.contains("7a70:ffffff00"));
  EXPECT_TRUE(firstIds.contains("10.96.0.2"));
  EXPECT_TRUE(firstIds.contains("10.0.0.30")) << "the LLRP target";
  EXPECT_TRUE(firstIds.contains(network_test::kLeadingZerosText));

  network_test::Engines engines;
  engines.feedCapture();
  engines.feed();
  engines.feedLlrpTarget();
  ASSERT_GT(engines.feedTolvexNode(), 0);
  engines.controller->tick();
  View view;
  view.seedFrom(store);
  view.start(*engines.managers);
  std::set<std::string> firstUuids;
  for (const auto& [key, id] : firstIds) firstUuids.insert(id);
  for (const auto& device : engines.controller->unifiedDevices().getAllDevices()) {
    EXPECT_FALSE(firstUuids.contains(device.getId().getUuidString())) << "a new session UUID";
  }
  view.updater->update();
  EXPECT_EQ(view.rows(), firstIds);
  EXPECT_TRUE(view.tolvexRow());
  for (const auto& [key, id] : firstIds) {
    SCOPED_TRACE(key);
    EXPECT_EQ(view.activity.summariesOf(id), std::vector<std::string>{"Device reconnected"});
  }
}

}  // namespace
