#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "CapturedLogLines.h"
#include "DemoDatabaseSeeder.h"
#include "DemoRuntime.h"
#include "DemoSceneFixtures.h"
#include "DemoSignetKeys.h"
#include "DeviceRepository.h"
#include "Keldra.h"
#include "NetworkController.h"
#include "OVLogSession.h"
#include "StoreTestSupport.h"
#include "StringFunctions.h"
#include "UIDeviceRegistry.h"

namespace mx::demo {
namespace {

using Json = nlohmann::json;
namespace Seeder = DemoDatabaseSeeder;

class DemoSeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_unique<Keldra>(store_test::optionsIn(folder_.path()));
  }

  SQLite::Database& db() { return store_->database(); }

  bool seed(const Json& scene, bool force = false) {
    auto guard = store_->lock();
    return Seeder::seed(db(), scene, force);
  }

  int64_t integer(const std::string& sql) {
    SQLite::Statement query(db(), sql);
    if (!query.executeStep()) throw std::runtime_error("no row for " + sql);
    return query.getColumn(0).getInt64();
  }
  double real(const std::string& sql) {
    SQLite::Statement query(db(), sql);
    if (!query.executeStep()) throw std::runtime_error("no row for " + sql);
    return query.getColumn(0).getDouble();
  }
  std::string text(const std::string& sql) {
    SQLite::Statement query(db(), sql);
    if (!query.executeStep()) throw std::runtime_error("no row for " + sql);
    return query.getColumn(0).getString();
  }
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> values;
    SQLite::Statement query(db(), sql);
    while (query.executeStep()) values.push_back(query.getColumn(0).getString());
    return values;
  }
  int64_t metadataInteger(const char* key) {
    return std::stoll(text(std::string("SELECT value FROM metadata WHERE key='") + key + "'"));
  }

  // Every row of every table, in a fixed order: what "unchanged" is compared on.
  std::string snapshot() {
    std::string all;
    for (const std::string& table :
         column("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name")) {
      SQLite::Statement rows(db(), "SELECT * FROM \"" + table + "\" ORDER BY 1");
      all += "[" + table + "]";
      while (rows.executeStep()) {
        for (int i = 0; i < rows.getColumnCount(); ++i) all += rows.getColumn(i).getString() + "|";
        all += "\n";
      }
    }
    return all;
  }

  std::string uuid(size_t index) {
    return demotest::shippedScene()["devices"][index]["uiUuid"].get<std::string>();
  }

  store_test::TempFolder folder_;
  std::unique_ptr<Keldra> store_;
};

TEST_F(DemoSeedTest, FirstSeedWritesTheVenueWithAMonthOfHistory) {
  ASSERT_TRUE(seed(demotest::shippedScene()));
  const int64_t end = metadataInteger(Seeder::kSeededAtKey);
  const int64_t start = metadataInteger(Seeder::kEpochKey);
  EXPECT_EQ(start, end - 2591100000);

  EXPECT_EQ(integer("SELECT COUNT(*) FROM sensor_history"), 43200);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM universe_history"), 14400);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM device_activity_log"), 75);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM devices WHERE rigId='demo'"), 15);
  EXPECT_EQ(text("SELECT name FROM rigs WHERE id='demo'"), "Demo Venue");

  // Device 0: a sine at phase 0 from the epoch.
  const std::string first =
      "SELECT %s FROM sensor_history WHERE deviceId='" + uuid(0) + "' ORDER BY ts LIMIT 1";
  auto firstOf = [&](const char* what) {
    std::string sql = first;
    sql.replace(sql.find("%s"), 2, what);
    return sql;
  };
  EXPECT_EQ(integer(firstOf("ts")), start);
  EXPECT_DOUBLE_EQ(real(firstOf("value")), 215.0);
  EXPECT_EQ(integer(firstOf("rawValue")), 2150);
  // Every series ends at the seed's end, 2880 samples 15 minutes apart.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM (SELECT deviceId FROM sensor_history GROUP BY deviceId "
                    "HAVING MAX(ts)=" +
                    std::to_string(end) + " AND COUNT(*)=2880)"),
            15);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM (SELECT 1 FROM universe_history GROUP BY protocol, "
                    "universeId HAVING MAX(ts)=" +
                    std::to_string(end) + " AND COUNT(*)=2880)"),
            5);
  // Device 3 runs warm around 720.
  const std::string device3 = " FROM sensor_history WHERE deviceId='" + uuid(3) + "'";
  EXPECT_NEAR(real("SELECT AVG(value)" + device3), 720.0, 5.0);
  EXPECT_GE(real("SELECT MIN(value)" + device3), 696.0);
  EXPECT_LE(real("SELECT MAX(value)" + device3), 744.0);
  EXPECT_THAT(
      column("SELECT id FROM device_activity_log WHERE deviceId='" + uuid(3) + "' ORDER BY ts"),
      ::testing::ElementsAre("demo-3-0", "demo-3-1", "demo-3-2", "demo-3-3", "demo-3-4"));
  EXPECT_EQ(integer("SELECT ts FROM device_activity_log WHERE id='demo-0-0'"), end - 2569500000);

  EXPECT_THAT(column("SELECT color FROM groups ORDER BY seq"),
              ::testing::ElementsAre("#E57373", "#FFB74D", "#FFF176", "#81C784"));
  EXPECT_EQ(text("SELECT nodeType FROM devices WHERE position=0"), "Node");
  EXPECT_EQ(text("SELECT nodeType FROM devices WHERE position=14"), "Fixture");
  EXPECT_EQ(text("SELECT stableId FROM devices WHERE position=0"), "rdm:7FF0:00000001");

  // Stored JSON is compact with sorted members: parsing and writing it again changes nothing.
  for (const std::string& sql :
       {std::string("SELECT json FROM devices"), std::string("SELECT deviceIds FROM groups"),
        std::string("SELECT universeMap FROM server_state"),
        std::string("SELECT value FROM settings WHERE description='Marlix demo setting'"),
        std::string("SELECT document FROM dashboard_workspaces")}) {
    for (const std::string& value : column(sql)) EXPECT_EQ(Json::parse(value).dump(), value) << sql;
  }
  // The workspace holds one dashboard, stored as the array the workspace's loader reads.
  const Json dashboards = Json::parse(text("SELECT document FROM dashboard_workspaces"));
  ASSERT_TRUE(dashboards.is_array());
  ASSERT_EQ(dashboards.size(), 1u);
  const Json& dashboard = dashboards[0];
  EXPECT_EQ(dashboard["id"], "venue-overview");
  ASSERT_EQ(dashboard["widgets"].size(), 4u);
  EXPECT_EQ(dashboard["widgets"][1]["config"]["universeId"], 17);
  EXPECT_EQ(dashboard["widgets"][2]["config"]["sources"][0]["deviceId"], uuid(0));
  EXPECT_EQ(text("SELECT value FROM settings WHERE key='universe_selection'"), "[5,17,6,18,1]");
  // The demo manager starts active and secured on the demo key set, named by reference only.
  const Json marlix = Json::parse(text("SELECT value FROM settings WHERE key='marlix_settings'"));
  const Json& signet = marlix["server"]["protocols"]["signet"];
  EXPECT_EQ(signet.value("mode", ""), "active");
  EXPECT_EQ(signet.value("securityMode", ""), "secure");
  ASSERT_EQ(signet["keySets"].size(), 1u);
  EXPECT_EQ(signet["keySets"][0].value("credentialReference", ""), kDemoSignetCredentialReference);
  EXPECT_EQ(marlix.dump().find("k0Hex"), std::string::npos);
  EXPECT_EQ(text("SELECT value FROM metadata WHERE key='demo_seed_fingerprint'"),
            Seeder::fingerprint(db(), demotest::shippedScene()));
}

// The server reads the seeded devices back at start as its known devices, each under its scene
// identity and stable key, so a device not yet heard is listed as disconnected.
TEST_F(DemoSeedTest, TheServerReadsEverySeededDeviceBack) {
  ASSERT_TRUE(seed(demotest::shippedScene()));
  std::vector<StoredDevice> stored;
  ASSERT_TRUE(DeviceRepository(*store_).loadDevices("demo", stored));
  ASSERT_EQ(stored.size(), 15u);

  mx::test::CapturedLogLines log;
  UIDeviceRegistry registry;
  NetworkController::StableIdMap stableIds;
  NetworkController::seedStoredDevices(registry, stableIds, stored);
  EXPECT_TRUE(log.linesWith("not readable").empty()) << log.linesWith("not readable").front();

  const std::vector<UIDevice> known = registry.missingDevices();
  ASSERT_EQ(known.size(), 15u);
  const Json& devices = demotest::shippedScene().at("devices");
  for (size_t i = 0; i < devices.size(); ++i) {
    const Json& entry = devices.at(i);
    const auto row = std::find_if(known.begin(), known.end(),
                                  [&](const UIDevice& d) { return d.getId() == uuid(i); });
    ASSERT_NE(row, known.end()) << entry.at("id");
    EXPECT_EQ(row->getDeviceName(), entry.at("label").get<std::string>());
    // The address is the disconnect reset's to clear until the device is heard again.
    EXPECT_EQ(row->getMacAddress(), entry.at("mac").get<std::string>());
    EXPECT_EQ(row->getRdmUid(), entry.at("rdmUid").get<std::string>());
    EXPECT_EQ(row->getConnectionStatus(), "disconnected");
    EXPECT_EQ(row->getPosition(), static_cast<int32_t>(i));
    EXPECT_EQ(Json(row->getNodeType()),
              entry.value("role", "gateway") == "gateway" ? "Node" : "Fixture");
    const std::string key = text("SELECT stableId FROM devices WHERE id='" + uuid(i) + "'");
    EXPECT_EQ(stableIds.at(StringFunctions::toLower(key)), uuid(i));
  }
}

TEST_F(DemoSeedTest, NodeTypeFollowsTheRoleWithGatewayAsDefault) {
  const Json scene = demotest::patchedScene(
      R"([{"op":"remove","path":"/devices/0/role"},
          {"op":"replace","path":"/devices/1/role","value":"fixture"}])");
  ASSERT_TRUE(seed(scene));
  EXPECT_EQ(text("SELECT nodeType FROM devices WHERE position=0"), "Node");
  EXPECT_EQ(text("SELECT nodeType FROM devices WHERE position=1"), "Fixture");
}

TEST_F(DemoSeedTest, SameSceneSeedsOnceAndAnyChangeOrForceSeedsAgain) {
  ASSERT_TRUE(seed(demotest::shippedScene()));
  const std::string seeded = snapshot();
  const int64_t firstEnd = metadataInteger(Seeder::kSeededAtKey);
  EXPECT_FALSE(seed(demotest::shippedScene()));
  EXPECT_EQ(snapshot(), seeded);

  // A forced seed right after: the end time moves on by at least 1 ms.
  ASSERT_TRUE(seed(demotest::shippedScene(), true));
  const int64_t forcedEnd = metadataInteger(Seeder::kSeededAtKey);
  EXPECT_GE(forcedEnd, firstEnd + 1);
  EXPECT_EQ(metadataInteger(Seeder::kEpochKey), forcedEnd - 2591100000);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM sensor_history"), 43200);

  // One character of the scene: a new fingerprint, every demo row replaced.
  const Json renamed = demotest::patchedScene(
      R"([{"op":"replace","path":"/devices/0/label","value":"Main Rack Node Z"}])");
  ASSERT_TRUE(seed(renamed));
  EXPECT_EQ(text("SELECT deviceName FROM devices WHERE position=0"), "Main Rack Node Z");
  EXPECT_EQ(integer("SELECT COUNT(*) FROM devices"), 15);
  EXPECT_EQ(text("SELECT value FROM metadata WHERE key='demo_seed_fingerprint'"),
            Seeder::fingerprint(db(), renamed));
}

TEST_F(DemoSeedTest, WipeEmptiesOtherRigsHistoryButKeepsTheirRigsAndSettings) {
  ASSERT_TRUE(seed(demotest::shippedScene()));
  db().exec(
      "INSERT INTO rigs(id,name,scope_mode,created_at,updated_at) VALUES('other','Other','all',"
      "'2026-01-01T00:00:00Z','2026-01-01T00:00:00Z');"
      "INSERT INTO sensor_history(rigId,deviceId,sensorId,ts,value,rawValue) "
      "VALUES('other','d',0,1,1.0,10);"
      "INSERT INTO settings(key,description,value) VALUES('other_setting','x','1')");
  ASSERT_TRUE(seed(demotest::shippedScene(), true));
  EXPECT_EQ(integer("SELECT COUNT(*) FROM sensor_history WHERE rigId='other'"), 0);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM rigs WHERE id='other'"), 1);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM settings WHERE key='other_setting'"), 1);
}

// Each case prepares a store, then a seed fails with the message and leaves the store as it
// was.
struct RefusedSeed {
  const char* name;
  const char* prepare;  // SQL run on the migrated store first
  bool seededBefore;
  const char* patch;  // for the scene of the failing seed
  const char* message;
};

void PrintTo(const RefusedSeed& c, std::ostream* out) { *out << c.name; }

class DemoSeedRefusalTest : public DemoSeedTest,
                            public ::testing::WithParamInterface<RefusedSeed> {};

TEST_P(DemoSeedRefusalTest, FailsAndChangesNothing) {
  const RefusedSeed& c = GetParam();
  if (c.seededBefore) {
    ASSERT_TRUE(seed(demotest::shippedScene()));
  }
  db().exec(c.prepare);
  std::string message = c.message;
  if (message.back() == ' ') message += db().getFilename();
  const std::string before = snapshot();
  try {
    seed(demotest::patchedScene(c.patch), true);
    ADD_FAILURE() << "the seed ran";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr(message));
  }
  EXPECT_EQ(snapshot(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DemoSeedRefusalTest,
    ::testing::Values(
        RefusedSeed{"NoMigrationTable", "DROP TABLE schema_migrations", false, "[]",
                    "no such table: schema_migrations"},
        RefusedSeed{"SceneWithoutSacnRollsBack", "SELECT 1", true,
                    R"([{"op":"replace","path":"/dmxGenerators/1/protocol","value":"artnet"},
                        {"op":"replace","path":"/dmxGenerators/3/protocol","value":"artnet"}])",
                    "Demo venue scene is missing a sacn DMX generator"},
        RefusedSeed{"DeviceWithoutUuidRollsBack", "SELECT 1", true,
                    R"([{"op":"remove","path":"/devices/7/uiUuid"}])", "uiUuid"},
        RefusedSeed{"ForeignRig",
                    "INSERT INTO rigs(id,name,scope_mode,created_at,updated_at) VALUES('r','Show',"
                    "'all','2026-01-01T00:00:00Z','2026-01-01T00:00:00Z')",
                    false, "[]", "Demo seed refuses a store it did not create: "},
        RefusedSeed{"ForeignDevice", "INSERT INTO devices(id,rigId,json) VALUES('d','r','{}')",
                    false, "[]", "Demo seed refuses a store it did not create: "}),
    [](const ::testing::TestParamInfo<RefusedSeed>& info) { return info.param.name; });

TEST_F(DemoSeedTest, StartAndResetHandTheStoredEpochToTheRuntime) {
  auto runtime = std::make_shared<DemoRuntime>(demotest::shippedScene(), folder_.path());
  {
    auto guard = store_->lock();
    int locks = 0;
    Seeder::seedOnStart(*runtime, demotest::shippedScene(), db(), [this, &locks] {
      ++locks;
      return store_->lock();
    });
    EXPECT_EQ(locks, 0);  // the caller holds the store at start-up
  }
  EXPECT_EQ(OVLogging::LogSession::instance().activeRigId(), "demo");
  EXPECT_EQ(runtime->statusJson()["seeded"], true);
  EXPECT_EQ(runtime->simulationEpoch(), metadataInteger(Seeder::kEpochKey) * 1000);

  const int64_t firstEnd = metadataInteger(Seeder::kSeededAtKey);
  int locks = 0;
  Seeder::reseed(*runtime, demotest::shippedScene(), db(), [this, &locks] {
    ++locks;
    return store_->lock();
  });
  EXPECT_EQ(locks, 1);
  EXPECT_GT(metadataInteger(Seeder::kSeededAtKey), firstEnd);
  EXPECT_EQ(runtime->simulationEpoch(), metadataInteger(Seeder::kEpochKey) * 1000);
  runtime->stop();
}

}  // namespace
}  // namespace mx::demo
