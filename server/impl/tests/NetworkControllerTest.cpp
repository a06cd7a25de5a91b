#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "ArtNetTestPackets.h"
#include "CapturedLogLines.h"
#include "NetworkControllerWorld.h"
#include "StructuredLogRecords.h"
#include "UIDeviceJson.h"
#include "UINetworkUpdater.h"

namespace {

using controller_test::ControllerWorld;
using Deps = NetworkController::Dependencies;

std::shared_ptr<UIDevice> rowWithKey(const std::string& id, const std::string& key) {
  auto row = std::make_shared<UIDevice>(id);
  row->stableKey = key;
  return row;
}

StoredDevice stored(const UIDevice& row) { return {row.getId(), uiDeviceToJson(row).dump()}; }

size_t recordsWith(const mx::test::CapturedLogLines& log, const std::string& text) {
  return mx::test::structuredRecords(log, text).size();
}

TEST(NetworkControllerTest, ConstructionRefusesEveryMissingComponent) {
  const std::vector<std::pair<const char*, std::function<void(Deps&)>>> cases = {
      {"registry", [](Deps& d) { d.deviceRegistry.reset(); }},
      {"activity repository", [](Deps& d) { d.activityLogRepository.reset(); }},
      {"activity logger", [](Deps& d) { d.activityLogger.reset(); }},
      {"updater", [](Deps& d) { d.networkUpdater.reset(); }},
      {"port resolver", [](Deps& d) { d.portResolver.reset(); }},
      {"chain resolver", [](Deps& d) { d.chainResolver.reset(); }},
      {"state repository", [](Deps& d) { d.serverStateRepository.reset(); }},
      {"stable-id map", [](Deps& d) { d.stableIdMap.reset(); }},
  };
  for (const auto& [name, drop] : cases) {
    ControllerWorld w;
    Deps d = w.dependencies();
    // The logger writes through the repository: keep the repository alive past the throw.
    std::unique_ptr<IActivityLogRepository> repository;
    std::unique_ptr<IDeviceActivityLogger> logger = std::move(d.activityLogger);
    repository = std::move(d.activityLogRepository);
    drop(d);
    if (std::string(name) != "activity repository") d.activityLogRepository = std::move(repository);
    if (std::string(name) != "activity logger") d.activityLogger = std::move(logger);
    try {
      NetworkController controller(w.managers, std::nullopt, std::move(d));
      ADD_FAILURE() << name << " missing was accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), "NetworkController requires fully injected dependencies") << name;
    }
  }
}

TEST(NetworkControllerTest, SeedingKeepsFirstKeyLowerCasedAndSkipsControllerEmptyAndUnreadable) {
  ControllerWorld w;
  ServerState snapshot;
  snapshot.universeMap["10.0.0.5:1"] = {"7a70:2", "7a70:1"};
  w.make(snapshot, [&](Deps& d) {
    auto& registry = static_cast<UIDeviceRegistry&>(*d.deviceRegistry);
    NetworkController::seedStoredDevices(registry, *w.stableIds,
                                         {stored(*rowWithKey("first", "MAC:0A1B2C3D4E5F")),
                                          stored(*rowWithKey("second", "mac:0a1b2c3d4e5f")),
                                          stored(*rowWithKey("controller", "mac:ffffffffffff")),
                                          stored(*rowWithKey("", "x:y")),
                                          {"broken", "{\"id\": 5"},
                                          stored(*rowWithKey("plain", ""))});
    // A remembered row the store did not bring: mapped by the constructor.
    registry.seedKnownDevice(rowWithKey("late", "RDM:7A70:3"));
  });

  EXPECT_EQ(*w.stableIds, (NetworkController::StableIdMap{{"mac:0a1b2c3d4e5f", "first"},
                                                          {"rdm:7a70:3", "late"}}));
  std::vector<std::string> missing;
  for (const UIDevice& row : w.controller->snapshot()) missing.push_back(row.getId());
  std::sort(missing.begin(), missing.end());
  EXPECT_EQ(missing, (std::vector<std::string>{"first", "late", "plain", "second"}));
  EXPECT_EQ(w.chains->stored, snapshot.universeMap);
  EXPECT_EQ(w.updater->updates, 0);

  const auto controllerRow = w.controller->device("controller");
  ASSERT_NE(controllerRow, nullptr);
  EXPECT_EQ(controllerRow->getLastSeen(), "1970-01-01T00:00:00Z");
  EXPECT_EQ(controllerRow->getLastPolled(), "1970-01-01T00:00:00Z");
  EXPECT_EQ(w.controller->state(), 1);
}

TEST(NetworkControllerTest, NewDeviceSnapshotsKeepTheirGapAndWriteThePendingOneLater) {
  ControllerWorld w;
  mx::test::CapturedLogLines log;
  w.make();
  w.updater->end = network_test::kCycleStart;

  w.findOnNextUpdate("a");
  w.controller->refreshNetwork();
  EXPECT_EQ(w.states->reasons(), (std::vector<std::string>{"NEW_DEVICES"}));
  EXPECT_EQ(recordsWith(log, "Refresh complete: 2 devices (1 new), 0 disconnected"), 1u);

  w.advanceMs(3000);
  w.findOnNextUpdate("b");
  w.controller->refreshNetwork();
  w.advanceMs(1999);
  w.controller->refreshNetwork();
  EXPECT_EQ(w.states->reasons().size(), 1u);

  w.advanceMs(1);  // 5 s after the first snapshot, nothing new in this refresh
  w.controller->refreshNetwork();
  ASSERT_EQ(w.states->reasons(), (std::vector<std::string>{"NEW_DEVICES", "NEW_DEVICES"}));
  const auto& pending = w.states->saves[1];
  EXPECT_EQ(pending.rigId, "rig-1");
  EXPECT_EQ(pending.state.devices.size(), 3u);
  EXPECT_EQ(pending.state.lastUpdateTimestamp, network_test::kCycleStart);

  w.advanceMs(10000);
  w.controller->refreshNetwork();
  EXPECT_EQ(w.states->reasons().size(), 2u);
  // Only the refreshes that found something wrote the summary line.
  size_t summaries = 0;
  for (const auto& record : mx::test::structuredRecords(log)) {
    summaries += record.value("message", "").starts_with("Refresh complete") ? 1 : 0;
  }
  EXPECT_EQ(summaries, 2u);
  EXPECT_EQ(mx::test::structuredRecords(log, "Refresh complete: 3 devices (1 new), 0 disconnected")
                .size(),
            1u);
}

// Rows that only forged datagrams could have made are shown, never stored, and their arrival
// writes no snapshot; a row confirmed later is stored by the next refresh, as a new device.
TEST(NetworkControllerTest, OnlyConfirmedRowsAreStoredAndAConfirmationWritesASnapshot) {
  ControllerWorld w;
  w.make();
  w.findOnNextUpdate("real");
  w.controller->refreshNetwork();
  ASSERT_EQ(w.states->reasons(), (std::vector<std::string>{"NEW_DEVICES"}));

  w.advanceMs(6000);
  std::shared_ptr<UIDevice> forged = std::make_shared<UIDevice>("forged");
  forged->confirmed = false;
  w.updater->onUpdate = [&] {
    w.registry->addDevice(forged);
    w.updater->onUpdate = nullptr;
  };
  w.controller->refreshNetwork();
  EXPECT_EQ(w.states->reasons().size(), 1u) << "nothing new to store";
  EXPECT_TRUE(w.registry->hasDevice("forged"));

  w.advanceMs(6000);
  forged->confirmed = true;
  w.controller->refreshNetwork();
  ASSERT_EQ(w.states->reasons().size(), 2u);
  std::vector<std::string> stored;
  for (const auto& row : w.states->saves[1].state.devices) stored.push_back(row.id);
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, (std::vector<std::string>{"controller", "forged", "real"}));

  w.controller->saveServerState(ServerStateSaveReason::User);
  forged->confirmed = false;  // what a save writes is what is confirmed at that moment
  w.controller->saveServerState(ServerStateSaveReason::User);
  EXPECT_EQ(w.states->saves[3].state.devices.size(), 2u);
}

TEST(NetworkControllerTest, RefreshSummaryCountsAbsentRememberedRows) {
  ControllerWorld w;
  mx::test::CapturedLogLines log;
  w.make(std::nullopt, [](Deps& d) {
    static_cast<UIDeviceRegistry&>(*d.deviceRegistry).seedKnownDevice(rowWithKey("away", ""));
  });
  w.controller->refreshNetwork();
  EXPECT_EQ(recordsWith(log, "Refresh complete: 1 devices (0 new), 1 disconnected"), 1u);
  EXPECT_TRUE(w.states->saves.empty());
}

TEST(NetworkControllerTest, SlowStageWarningStartsAtTwoHundredFiftyMilliseconds) {
  struct Case {
    const char* stage;
    int64_t ms;
    bool warned;
  };
  for (const Case& c :
       {Case{"processUnifiedDevices", 250, true}, Case{"processUnifiedDevices", 249, false},
        Case{"updateControllerPorts", 250, true}, Case{"updateDevicesPorts", 251, true},
        Case{"updateDevicesPorts", 249, false}}) {
    ControllerWorld w;
    w.make();
    auto slow = [&w, ms = c.ms] { w.advanceMs(ms); };
    const std::string stage = c.stage;
    if (stage == "processUnifiedDevices") w.updater->onUpdate = slow;
    if (stage == "updateControllerPorts") w.ports->onControllerPorts = slow;
    if (stage == "updateDevicesPorts") w.ports->onDevicesPorts = slow;
    mx::test::CapturedLogLines log;
    w.controller->refreshNetwork();
    const auto warnings = mx::test::structuredRecords(log, "network-refresh: stage was slow");
    ASSERT_EQ(warnings.size(), c.warned ? 1u : 0u) << c.stage << " " << c.ms;
    if (!c.warned) continue;
    EXPECT_EQ(warnings[0]["metadata"]["stage"], c.stage);
    EXPECT_EQ(warnings[0]["metadata"]["durationMs"], std::to_string(c.ms));
  }
}

class CountingEngine : public IProtocolManager {
 public:
  int protocolIndex() const override { return ArtNetIndex; }
  std::string name() const override { return "counting"; }
  void removeTimeoutedDevices(int64_t) override {}
  void setMode(ProtocolMode) override {}
  ProtocolMode getMode() const override { return ProtocolMode::Active; }
  void clearDevices() override { clears++; }
  int clears = 0;
};

TEST(NetworkControllerTest, RediscoveryClearsGraphRowsAndChainsAndKeepsRootRecordsAndEngines) {
  ControllerWorld w;
  w.make();
  CountingEngine engine;
  w.managers.unified.addProtocolManager(&engine);
  util::DeviceInfoBase rootRecords[3];
  UnifiedDevice* root = w.managers.unified.getRootDevice();
  root->addDevice(UnifiedDevice::Protocol::ARTNET, &rootRecords[0]);
  root->addDevice(UnifiedDevice::Protocol::LLRP, &rootRecords[1]);
  root->addDevice(UnifiedDevice::Protocol::SIGNET, &rootRecords[2]);
  w.managers.unified.addDevice(
      UnifiedDevice(UnifiedDeviceId(network_test::uuidNumber(1), IPv4(), RdmUid(), AcnCid{})));
  root->addChild(2, w.managers.unified.findByUuid(network_test::uuidNumber(1)));
  w.findOnNextUpdate("a");
  w.controller->refreshNetwork();
  w.controller->setServerStatus(3);
  w.chains->stored["10.0.0.5:1"] = {"7a70:1"};

  int32_t stateDuring = -1;
  bool pausedDuring = false;
  w.chains->onClear = [&] {
    stateDuring = w.controller->state();
    pausedDuring = w.managers.paused.load();
  };
  for (int round = 1; round <= 2; ++round) {
    w.controller->rediscoverNetwork();
    EXPECT_EQ(engine.clears, round);
  }
  EXPECT_EQ(stateDuring, 2);
  EXPECT_TRUE(pausedDuring);
  EXPECT_EQ(w.controller->state(), 3);
  EXPECT_FALSE(w.managers.paused.load());
  EXPECT_EQ(w.managers.rdmPollingCleared.load(), 2);
  EXPECT_EQ(w.managers.unified.deviceCount(), 0u);
  EXPECT_EQ(root->getDeviceInfos().size(), 3u);
  EXPECT_EQ(root->getPortCount(), 0u);
  EXPECT_EQ(root->getChildren().size(), 0u);
  EXPECT_TRUE(w.chains->stored.empty());
  const auto rows = w.controller->devices();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].getId(), "controller");
  EXPECT_TRUE(w.controller->snapshot().empty());
  EXPECT_TRUE(w.states->saves.size() == 1u);  // the first refresh's only
}

TEST(NetworkControllerTest, FailingRediscoveryStepResumesMonitoringAndPutsBackTheStatus) {
  for (int32_t before : {1, 3}) {
    ControllerWorld w;
    w.make();
    w.controller->setServerStatus(before);
    w.chains->throwOnClear = true;
    EXPECT_THROW(w.controller->rediscoverNetwork(), std::runtime_error);
    EXPECT_EQ(w.controller->state(), before);
    EXPECT_FALSE(w.managers.paused.load());
    EXPECT_EQ(w.managers.resumed.load(), 1);
    // Both locks were let go: the tick lock and the view lock are free again.
    ASSERT_TRUE(w.managers.tickMutex.try_lock());
    w.managers.tickMutex.unlock();
    w.controller->refreshNetwork();
    EXPECT_EQ(w.updater->updates, 1);
  }
}

TEST(NetworkControllerTest, DeviceFoundAgainAfterRediscoveryGetsItsIdBackByKeyInAnyCase) {
  ControllerWorld w;
  w.make(std::nullopt, [&](Deps& d) {
    UIDeviceFactory::Services services;
    services.wallClock = [] { return network_test::kCycleStart; };
    d.networkUpdater = std::make_unique<UINetworkUpdater>(
        w.managers, *d.deviceRegistry, *d.activityLogger, "controller", d.stableIdMap,
        UINetworkUpdater::CanonicalIdResolver{}, services,
        [] { return network_test::kCycleStart; });
  });
  auto addResponder = [&](uint8_t n) {
    w.managers.unified.addDevice(UnifiedDevice(
        UnifiedDeviceId(network_test::uuidNumber(n), IPv4(), RdmUid(0x7ff0, 0x12c), AcnCid{})));
    w.managers.unified.getRootDevice()->addChild(
        3, w.managers.unified.findByUuid(network_test::uuidNumber(n)));
  };
  addResponder(2);
  w.controller->refreshNetwork();
  ASSERT_NE(w.controller->device(network_test::uuidText(2)), nullptr);
  ASSERT_EQ(w.stableIds->size(), 1u);
  const std::string key = w.stableIds->begin()->first;

  w.controller->rediscoverNetwork();
  EXPECT_EQ(w.controller->device(network_test::uuidText(2)), nullptr);
  EXPECT_EQ(w.controller->deviceByAlternateId(key), nullptr);
  addResponder(7);
  w.controller->refreshNetwork();
  EXPECT_NE(w.controller->device(network_test::uuidText(2)), nullptr);
  EXPECT_EQ(w.controller->device(network_test::uuidText(7)), nullptr);

  std::string upper = key;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  const auto found = w.controller->deviceByAlternateId(upper);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->getId(), network_test::uuidText(2));
}

TEST(NetworkControllerTest, LookupsReorderAndFailedSaves) {
  ControllerWorld w;
  w.make(std::nullopt, [](Deps& d) {
    static_cast<UIDeviceRegistry&>(*d.deviceRegistry).seedKnownDevice(rowWithKey("away", "mac:01"));
  });
  EXPECT_EQ(w.controller->deviceByAlternateId("MAC:01"), nullptr);  // remembered, absent
  EXPECT_EQ(w.controller->deviceByAlternateId("mac:02"), nullptr);

  w.controller->reorderDevices({}, "req-1");
  EXPECT_TRUE(w.states->saves.empty());
  w.chains->reorderChanges = true;
  w.controller->reorderDevices({}, "req-2");
  EXPECT_EQ(w.chains->reorderRequests, (std::vector<std::string>{"req-1", "req-2"}));
  EXPECT_EQ(w.states->reasons(), (std::vector<std::string>{"USER"}));

  mx::test::CapturedLogLines log;
  w.states->accept = false;
  w.controller->saveServerState(ServerStateSaveReason::Crash);
  EXPECT_EQ(w.states->reasons().back(), "CRASH");
  EXPECT_EQ(recordsWith(log, "Failed to save server state"), 1u);
  EXPECT_STREQ(serverStateSaveReasonText(ServerStateSaveReason(42)), "UNKNOWN");
}

TEST(NetworkControllerTest, PrintStatusOnTheTickThreadDuringRefreshes) {
  ControllerWorld w;
  w.make();
  int n = 0;
  w.updater->onUpdate = [&] {
    // Rows come and go while the tick thread reports.
    const std::string id = "row-" + std::to_string(n++);
    w.registry->addDevice(std::make_shared<UIDevice>(id));
    if (n % 3 == 0) w.registry->removeDevice(id);
  };
  std::atomic<bool> done{false};
  std::thread tick([&] {
    while (!done.load()) w.controller->printStatus();
  });
  for (int i = 0; i < 300; ++i) w.controller->refreshNetwork();
  done = true;
  tick.join();
  mx::test::CapturedLogLines log;
  w.controller->printStatus();
  const auto status = mx::test::structuredRecords(log, "NetworkController status");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0]["metadata"]["deviceCount"], std::to_string(w.registry->allDevices().size()));
}

// Two nodes listing the same UID are two devices claiming one identity: the view shows a
// protocol error for each such UID until one of the nodes stops listing it.
TEST(NetworkControllerTest, AnRdmUidListedByTwoNodesIsAProtocolErrorUntilOneDropsIt) {
  using namespace artnet_test;
  ControllerWorld w;
  w.make();
  ManualClock clock;
  ArtNetRemoteDeviceManager& table = w.managers.artNet;
  table.setTimeInterface(&clock);
  const IPv4 a = IPv4::fromOctets(10, 0, 0, 21);
  const IPv4 b = IPv4::fromOctets(10, 0, 0, 22);
  for (const IPv4 ip : {a, b}) {
    const ArtPollReplyMembers reply = pollReply({.ip = ip, .rdm = false, .swOut = {1, 2}});
    ArtNetConnectionInfo connection;
    connection.sourceIp = ip;
    table.handleArtPollReply(&reply, connection);
    table.findDeviceByIp(ip)->unconfirmed = false;
  }
  const auto errors = [&] {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& record : w.controller->protocolErrorRegistry().listErrors())
      out.emplace_back(record.id, record.message);
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<RdmUid> shared = uidRange(1, 6);

  // One node listing the UIDs on two of its ports is one device seen twice, not a conflict.
  table.todDataReceived(a, nullptr, todData({.port = 1, .uidTotal = 6}, shared));
  table.todDataReceived(a, nullptr, todData({.port = 2, .address = 2, .uidTotal = 6}, shared));
  w.controller->refreshNetwork();
  EXPECT_TRUE(errors().empty());

  table.todDataReceived(b, nullptr, todData({.uidTotal = 6}, shared));
  w.controller->refreshNetwork();
  const auto listed = errors();
  ASSERT_EQ(listed.size(), 6u);
  EXPECT_EQ(listed[0], (std::pair<std::string, std::string>{
                           "rdm-uid:7a70:1",
                           "RDM UID 7a70:1 is reported by more than one Art-Net node: 10.0.0.21, "
                           "10.0.0.22"}));
  EXPECT_EQ(listed[5].first, "rdm-uid:7a70:6");
  for (const auto& record : w.controller->protocolErrorRegistry().listErrors())
    EXPECT_EQ(record.protocol, "rdm");

  // The second node now lists two of the six: the other four are no longer in conflict.
  clock.micros += 1'000'000;
  table.todDataReceived(b, nullptr, todData({.uidTotal = 2}, uidRange(5, 2)));
  w.controller->refreshNetwork();
  EXPECT_EQ(errors().size(), 2u);
  EXPECT_EQ(errors()[0].first, "rdm-uid:7a70:5");
  table.todDataReceived(b, nullptr, todData({.uidTotal = 0}, {}));
  w.controller->refreshNetwork();
  EXPECT_TRUE(errors().empty());
}

}  // namespace
