#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "CapturedLogLines.h"
#include "DeviceRepository.h"
#include "Keldra.h"
#include "NetworkController.h"
#include "OVLogSession.h"
#include "ServerStateRepository.h"
#include "StoreTestSupport.h"
#include "UIDeviceJson.h"
#include "UpdaterWorld.h"

namespace {

StoredDevice storedRow(const std::string& id, const std::string& key) {
  UIDevice row(id);
  row.stableKey = key;
  return {id, uiDeviceToJson(row).dump()};
}

class ProductionController : public ::testing::Test {
 protected:
  void SetUp() override {
    Keldra::configureInstance(store_test::optionsIn(folder.path()));
    OVLogging::LogSession::instance().setActiveRigId("rig-a");
  }
  void TearDown() override {
    OVLogging::LogSession::instance().setActiveRigId("");
    Keldra::shutdownInstance();
  }
  store_test::TempFolder folder;
  network_test::FakeNetworkManagers managers;
};

TEST_F(ProductionController, SeedsFromTheRigsStoredRowsAndSavesNewDevicesToTheStore) {
  DeviceRepository devices(Keldra::instance());
  ASSERT_TRUE(devices.upsertDevices(
      "rig-a", {storedRow("first", "MAC:0A1B2C3D4E5F"), storedRow("second", "mac:0a1b2c3d4e5f"),
                storedRow("controller", "mac:ffffffffffff")}));
  auto controller = NetworkController::createProduction(managers, std::nullopt, {});
  std::vector<std::string> missing;
  for (const UIDevice& row : controller->snapshot()) missing.push_back(row.getId());
  std::sort(missing.begin(), missing.end());
  EXPECT_EQ(missing, (std::vector<std::string>{"first", "second"}));

  managers.unified.addDevice(
      UnifiedDevice(UnifiedDeviceId(network_test::uuidNumber(5), IPv4(), RdmUid(), AcnCid{})));
  managers.unified.getRootDevice()->addChild(
      1, managers.unified.findByUuid(network_test::uuidNumber(5)));
  controller->refreshNetwork();
  ASSERT_NE(controller->device(network_test::uuidText(5)), nullptr);
  std::optional<ServerState> saved;
  ServerStateRepository states(Keldra::instance());
  ASSERT_TRUE(states.loadServerState("rig-a", saved));
  ASSERT_TRUE(saved.has_value());
  // The rig's table: the rows stored before and the two this snapshot wrote.
  std::vector<std::string> ids;
  for (const StoredDevice& row : saved->devices) ids.push_back(row.id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids,
            (std::vector<std::string>{network_test::uuidText(5), "controller", "first", "second"}));
}

// A store that holds more rows than the view can (filled before the bound) still opens: the
// view remembers the most recently stored rows and says that it left the rest out.
TEST_F(ProductionController, AStoreWithMoreRowsThanTheViewHoldsSeedsTheNewestOnes) {
  std::vector<StoredDevice> rows;
  for (int i = 0; i < 1000; ++i) rows.push_back(storedRow("row-" + std::to_string(i), ""));
  DeviceRepository devices(Keldra::instance());
  ASSERT_TRUE(devices.upsertDevices("rig-a", rows));
  mx::test::CapturedLogLines log;
  auto controller = NetworkController::createProduction(managers, std::nullopt, {});
  const std::vector<UIDevice> shown = controller->snapshot();
  // Every place but the controller's own row.
  EXPECT_EQ(shown.size(), UIDeviceRegistry::kKnownCapacity - 1);
  EXPECT_EQ(log.linesWith("More stored devices than the network view holds").size(), 1u);
  EXPECT_TRUE(std::any_of(shown.begin(), shown.end(),
                          [](const UIDevice& row) { return row.getId() == "row-999"; }));
  EXPECT_FALSE(std::any_of(shown.begin(), shown.end(),
                           [](const UIDevice& row) { return row.getId() == "row-0"; }));
}

TEST_F(ProductionController, SocketCallbacksFillTheRegistriesUntilTheControllerGoes) {
  auto controller = NetworkController::createProduction(managers, std::nullopt, {});
  ASSERT_TRUE(managers.bindFailure && managers.bindRecovered && managers.portShared);
  managers.bindFailure(5568, "Address already in use");
  managers.bindFailure(5568, "Permission denied");
  auto errors = controller->protocolErrorRegistry().listErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].id, "bind:5568");
  EXPECT_EQ(errors[0].protocol, "system");
  EXPECT_EQ(errors[0].message, "Permission denied");
  EXPECT_EQ(errors[0].timestamp.size(), 20u);
  managers.bindRecovered(5568);
  EXPECT_TRUE(controller->protocolErrorRegistry().listErrors().empty());

  managers.portShared(6454, true);
  ASSERT_EQ(controller->portConflictRegistry().listConflicts().size(), 1u);
  managers.portShared(6454, false);
  EXPECT_TRUE(controller->portConflictRegistry().listConflicts().empty());

  controller.reset();
  managers.bindFailure(6454, "gone");
  managers.bindRecovered(6454);
  managers.portShared(6454, true);
}

}  // namespace
