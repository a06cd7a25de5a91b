#include <algorithm>
#include <nlohmann/json.hpp>

#include "CapturedLogLines.h"
#include "StoreTestSupport.h"
#include "repositories/ActivityLogRepository.h"
#include "repositories/DeviceRepository.h"
#include "repositories/MetadataRepository.h"
#include "repositories/ServerStateRepository.h"
#include "repositories/SettingsRepository.h"

using namespace store_test;
using nlohmann::json;

namespace {

class RepositoriesTest : public ::testing::Test {
 protected:
  RepositoriesTest() : store_(optionsIn(root_.path())) {}

  void exec(const std::string& sql) {
    auto guard = store_.lock();
    store_.database().exec(sql);
  }
  int64_t totalChanges() { return count(store_, "SELECT total_changes()"); }
  bool logged(const std::string& text) {
    auto lines = log_.linesWith(text);
    return !lines.empty();
  }

  TempFolder root_;
  Keldra store_;
  mx::test::CapturedLogLines log_;
};

StoredDevice device(const std::string& id, json extra = json::object()) {
  json document = {{"id", id},
                   {"deviceName", "Dimmer " + id},
                   {"position", 3},
                   {"isTolvex", false},
                   {"protocols", json::array({{{"protocol", "artnet"}}})},
                   {"networkInterfaces", json::array()}};
  document.update(extra);
  return {id, document.dump()};
}

ActivityLogEntry makeEntry(std::string id, std::string deviceId, std::string timestamp,
                           std::string type, std::string summary) {
  ActivityLogEntry entry;
  entry.id = std::move(id);
  entry.deviceId = std::move(deviceId);
  entry.timestamp = std::move(timestamp);
  entry.type = std::move(type);
  entry.summary = std::move(summary);
  return entry;
}

std::vector<std::string> ids(const std::vector<StoredDevice>& devices) {
  std::vector<std::string> result;
  for (const auto& stored : devices) result.push_back(stored.id);
  return result;
}

}  // namespace

TEST_F(RepositoriesTest, DevicesKeepFirstStoredOrderAndRoundTrip) {
  DeviceRepository devices(store_);
  std::vector<StoredDevice> loaded;
  EXPECT_TRUE(devices.loadDevices("", loaded));
  EXPECT_TRUE(loaded.empty());

  json tolvex = {{"settings", {{"deviceName", "ZR9"}}}};
  ASSERT_TRUE(devices.upsertDevices(
      "rig-a", {device("a"), device("b", {{"tolvexInfo", tolvex}}), device("c")}));
  ASSERT_TRUE(devices.upsertDevices("rig-b", {device("a")}));
  ASSERT_TRUE(devices.upsertDevices(
      "rig-a", {device("c", {{"deviceName", "Renamed"}}), device("a"), device("d")}));
  exec("VACUUM");
  ASSERT_TRUE(devices.loadDevices("rig-a", loaded));
  EXPECT_EQ(ids(loaded), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(json::parse(loaded[2].json)["deviceName"], "Renamed");
  EXPECT_EQ(json::parse(loaded[1].json), json::parse(device("b", {{"tolvexInfo", tolvex}}).json));

  // The large members live in their own columns, not twice.
  auto guard = store_.lock();
  SQLite::Statement row(store_.database(),
                        "SELECT json, tolvexInfoJson, slotsJson, protocolsJson, position, "
                        "isTolvex FROM devices WHERE rigId = 'rig-a' AND id = 'b'");
  ASSERT_TRUE(row.executeStep());
  EXPECT_FALSE(json::parse(row.getColumn(0).getString()).contains("tolvexInfo"));
  EXPECT_EQ(json::parse(row.getColumn(1).getString()), tolvex);
  EXPECT_TRUE(row.getColumn(2).isNull());
  EXPECT_EQ(row.getColumn(3).getString(), R"([{"protocol":"artnet"}])");
  EXPECT_EQ(row.getColumn(4).getInt(), 3);
  EXPECT_EQ(row.getColumn(5).getInt(), 0);
}

TEST_F(RepositoriesTest, UnchangedDevicesAreNotRewrittenAndDeletedOnesRevive) {
  DeviceRepository devices(store_);
  ASSERT_TRUE(devices.upsertDevices("rig-a", {device("a"), device("b")}));
  int64_t before = totalChanges();
  ASSERT_TRUE(devices.upsertDevices("rig-a", {device("a"), device("b")}));
  EXPECT_EQ(totalChanges(), before) << "unchanged documents were written again";

  EXPECT_FALSE(devices.markDevicesDeleted(""));
  EXPECT_TRUE(logged("DeviceRepository::markDevicesDeleted ignored without an active Rig"));
  ASSERT_TRUE(devices.markDevicesDeleted("rig-a"));
  std::vector<StoredDevice> loaded;
  ASSERT_TRUE(devices.loadDevices("rig-a", loaded));
  EXPECT_TRUE(loaded.empty());
  ASSERT_TRUE(devices.upsertDevices("rig-a", {device("b")}));  // same document as before
  ASSERT_TRUE(devices.loadDevices("rig-a", loaded));
  EXPECT_EQ(ids(loaded), std::vector<std::string>{"b"});
}

// Devices found over time (a forger can bring new ones wave after wave) cannot grow the store
// past what the view holds: the oldest rows the snapshot no longer lists go; listed rows and
// other rigs' rows stay.
TEST_F(RepositoriesTest, StoredDevicesStopAtTheViewsBoundDroppingTheOldestUnlisted) {
  DeviceRepository devices(store_);
  const size_t capacity = DeviceRepository::kStoredDeviceCapacity;
  std::vector<StoredDevice> first;
  for (size_t n = 0; n < capacity; ++n) first.push_back(device("a" + std::to_string(n)));
  ASSERT_TRUE(devices.upsertDevices("rig-a", first));
  ASSERT_TRUE(devices.upsertDevices("rig-b", {device("b")}));
  std::vector<StoredDevice> loaded;
  ASSERT_TRUE(devices.loadDevices("rig-a", loaded));
  ASSERT_EQ(loaded.size(), capacity) << "a full store loses nothing";

  std::vector<StoredDevice> wave = {device("a0")};
  for (size_t n = 0; n < 10; ++n) wave.push_back(device("new" + std::to_string(n)));
  ASSERT_TRUE(devices.upsertDevices("rig-a", wave));
  ASSERT_TRUE(devices.loadDevices("rig-a", loaded));
  EXPECT_EQ(loaded.size(), capacity);
  const std::vector<std::string> kept = ids(loaded);
  const auto has = [&](const std::string& id) {
    return std::find(kept.begin(), kept.end(), id) != kept.end();
  };
  EXPECT_TRUE(has("a0")) << "listed in the snapshot";
  for (size_t n = 1; n <= 10; ++n) EXPECT_FALSE(has("a" + std::to_string(n))) << n;
  EXPECT_TRUE(has("a11"));
  EXPECT_TRUE(has("new9"));
  ASSERT_TRUE(devices.loadDevices("rig-b", loaded));
  EXPECT_EQ(ids(loaded), std::vector<std::string>{"b"});
  EXPECT_EQ(count(store_, "SELECT count(*) FROM devices WHERE rigId = 'rig-a'"), int64_t(capacity))
      << "the rows are gone, not only hidden";
}

TEST_F(RepositoriesTest, SeedShapedRowReadsWithItsColumnsWinning) {
  exec(R"(INSERT INTO devices (id, rigId, json, stableId, rdmUid, deviceName, rdmDeviceLabel,
            ipAddress, subnetMask, macAddress, position, modelDescription, manufacturerLabel,
            sensorCount, softwareLabel, nodeType, connectionStatus, isTolvex, portsJson,
            networkInterfacesJson, sensorsJson, protocolsJson, productDetailsJson,
            availableLanguagesJson)
          VALUES ('dev-1', 'rig-a', '{"id":"dev-1","stableId":"scene-7","deviceName":"old"}',
            'rdm:7A70FFFFFF01', '7a70:ffffff01', 'Spot 1', 'Spot', '10.0.0.5', '255.0.0.0',
            '00:11:22:33:44:55', 4, 'Moving light', 'Maker', 2, '1.0', 'Fixture', 'connected', 1,
            '[]', '[]', '[]', '[]', '[]', '[]'))");
  exec(R"(INSERT INTO devices (id, rigId, json) VALUES ('bad-1', 'rig-a', 'not json'),
            ('bad-2', 'rig-a', '[1,2]'))");
  exec(R"(INSERT INTO devices (id, rigId, json, slotsJson)
          VALUES ('bad-3', 'rig-a', '{}', '{broken'))");
  DeviceRepository devices(store_);
  std::vector<StoredDevice> loaded;
  ASSERT_TRUE(devices.loadDevices("rig-a", loaded));
  ASSERT_EQ(ids(loaded), std::vector<std::string>{"dev-1"});
  json document = json::parse(loaded[0].json);
  EXPECT_EQ(document["stableId"], "rdm:7A70FFFFFF01");
  EXPECT_EQ(document["deviceName"], "Spot 1");
  EXPECT_EQ(document["position"], 4);
  EXPECT_EQ(document["isTolvex"], true);
  EXPECT_EQ(document["sensors"], json::array());
  EXPECT_FALSE(document.contains("tolvexInfo"));
  EXPECT_EQ(log_.linesWith("Skipping a stored device that cannot be read").size(), 3u);
}

TEST_F(RepositoriesTest, ServerStateSavesDevicesAndSnapshotTogether) {
  ServerStateRepository states(store_);
  ServerState state;
  state.devices = {device("a"), device("b")};
  state.universeMap = {{"10.0.0.5:1", {"7a70:00000001", "7a70:00000002"}}};
  state.lastUpdateTimestamp =
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1767225600123));

  EXPECT_FALSE(states.saveServerState("", state, "USER"));
  EXPECT_TRUE(logged("ServerStateRepository::saveServerState ignored without an active Rig"));
  std::optional<ServerState> loaded;
  EXPECT_TRUE(states.loadServerState("rig-a", loaded));
  EXPECT_FALSE(loaded.has_value());

  ASSERT_TRUE(states.saveServerState("rig-a", state, "NEW_DEVICES"));
  ASSERT_TRUE(states.loadServerState("rig-a", loaded));
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(ids(loaded->devices), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(loaded->universeMap, state.universeMap);
  EXPECT_EQ(loaded->lastUpdateTimestamp,
            std::chrono::system_clock::time_point(std::chrono::seconds(1767225600)));
  EXPECT_EQ(count(store_, "SELECT count(*) FROM server_state WHERE reason = 'NEW_DEVICES'"), 1);
  EXPECT_TRUE(states.loadServerState("", loaded));
  EXPECT_FALSE(loaded.has_value());

  // A device that cannot be stored rolls the whole snapshot back.
  ServerState broken = state;
  broken.devices.push_back({"c", "[not an object]"});
  EXPECT_FALSE(states.saveServerState("rig-a", broken, "USER"));
  EXPECT_EQ(count(store_, "SELECT count(*) FROM server_state"), 1);
}

TEST_F(RepositoriesTest, ServerStateKeepsTheNewestHundredPerRig) {
  ServerStateRepository states(store_);
  ServerState state;
  ASSERT_TRUE(states.saveServerState("rig-b", state, "USER"));
  for (int i = 0; i < 105; ++i) {
    state.universeMap = {{"save", {std::to_string(i)}}};
    ASSERT_TRUE(states.saveServerState("rig-a", state, "NEW_DEVICES"));
  }
  EXPECT_EQ(count(store_, "SELECT count(*) FROM server_state WHERE rigId = 'rig-a'"), 100);
  EXPECT_EQ(count(store_, "SELECT count(*) FROM server_state WHERE rigId = 'rig-b'"), 1);
  std::optional<ServerState> loaded;
  ASSERT_TRUE(states.loadServerState("rig-a", loaded));
  EXPECT_EQ(loaded->universeMap.at("save"), std::vector<std::string>{"104"});
}

TEST_F(RepositoriesTest, ServerStateReadsDamagedSnapshotCellsAsFarAsPossible) {
  exec(R"(INSERT INTO server_state (rigId, savedAt, reason, universeMap, lastUpdateTimestamp)
          VALUES ('rig-a', 'x', 'demo_seed', '{"1":["d-1","d-2"],"2":[3],"3":"x"}', 'never'))");
  ServerStateRepository states(store_);
  std::optional<ServerState> loaded;
  ASSERT_TRUE(states.loadServerState("rig-a", loaded));
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->universeMap, (ServerState::UniverseMap{{"1", {"d-1", "d-2"}}}));
  EXPECT_EQ(loaded->lastUpdateTimestamp, std::chrono::system_clock::time_point{});
  EXPECT_TRUE(logged("members that are not lists of texts were dropped"));
}

TEST_F(RepositoriesTest, ActivityEntriesRoundTripNewestFirstWithDetails) {
  ActivityLogRepository activity(store_);
  ActivityLogEntry first =
      makeEntry("e1", "dev-1", "2026-01-01T10:00:00Z", "LABEL_UPDATE", "Label changed");
  first.priority = "INFO";
  first.source = "rdm";
  first.details = "from Spot to Wash";
  first.metadata = ActivityLogEntryMetadata{"deviceLabel", "Spot", "Wash", "success", {}};
  ActivityLogEntry tie =
      makeEntry("e2", "dev-1", "2026-01-01T10:00:00Z", "DEVICE_DISCOVERY", "Seen");
  tie.requestId = "req-9";
  ActivityLogEntry newest =
      makeEntry("e3", "dev-1", "2026-01-02T00:00:00Z", "FIRMWARE_UPDATE", "Updated");
  ActivityLogEntry other =
      makeEntry("e4", "dev-2", "2026-01-03T00:00:00Z", "DEVICE_DISCOVERY", "Other");
  for (const auto* entry : {&first, &tie, &newest, &other})
    ASSERT_TRUE(activity.insert("rig-a", *entry));
  EXPECT_FALSE(activity.insert("", first));

  auto entries = activity.getEntriesForDevice("rig-a", "dev-1");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].id, "e3");
  EXPECT_EQ(entries[1].id, "e2") << "of two entries at one time the later stored comes first";
  EXPECT_EQ(entries[2], first);
  EXPECT_EQ(entries[1].source, std::optional<std::string>(""));  // unset source reads as ""
  EXPECT_EQ(entries[1].requestId, std::optional<std::string>("req-9"));
  EXPECT_FALSE(entries[1].details.has_value());
  EXPECT_FALSE(entries[1].metadata.has_value());
  EXPECT_TRUE(activity.getEntriesForDevice("rig-b", "dev-1").empty());
  EXPECT_EQ(count(store_, "SELECT ts FROM device_activity_log WHERE id = 'e3'"), 1767312000000);
}

TEST_F(RepositoriesTest, ActivityInsertRefusesBadTimesAndDuplicates) {
  ActivityLogRepository activity(store_);
  for (const char* bad : {"2026-13-01T00:00:00Z", "2026-01-01 00:00:00", "", "2026-02-30T00:00:00Z",
                          "2026-01-01T00:00:00+01:00"}) {
    SCOPED_TRACE(bad);
    ActivityLogEntry entry = makeEntry("e", "dev-1", bad, "LABEL_UPDATE", "x");
    EXPECT_FALSE(activity.insert("rig-a", entry));
  }
  auto failures = log_.linesWith("ActivityLogRepository::insert failed");
  EXPECT_EQ(failures.size(), 5u);
  EXPECT_EQ(log_.linesWith("Failed to parse datetime string").size(), 5u);
  ActivityLogEntry entry = makeEntry("same", "dev-1", "2026-01-01T00:00:00Z", "LABEL_UPDATE", "x");
  EXPECT_TRUE(activity.insert("rig-a", entry));
  EXPECT_FALSE(activity.insert("rig-a", entry));
}

TEST_F(RepositoriesTest, ActivityReadGoesOnPastDamagedCells) {
  exec(R"(INSERT INTO device_activity_log (id, rigId, deviceId, ts, type, summary, metadata)
          VALUES ('newest', 'rig-a', 'dev-1', 3000, 'LABEL_UPDATE', 's', '{not json'),
                 ('middle', 'rig-a', 'dev-1', 2000, 'LABEL_UPDATE', 's', '{"status":5}'),
                 ('textTs', 'rig-a', 'dev-1', 'soon', 'LABEL_UPDATE', 's', NULL),
                 ('oldest', 'rig-a', 'dev-1', 1000, 'LABEL_UPDATE', 's', '{"status":"error"}'))");
  ActivityLogRepository activity(store_);
  auto entries = activity.getEntriesForDevice("rig-a", "dev-1");
  std::vector<std::string> read;
  for (const auto& entry : entries) read.push_back(entry.id);
  EXPECT_EQ(read, (std::vector<std::string>{"newest", "middle", "oldest"}));
  EXPECT_FALSE(entries[0].metadata.has_value());
  EXPECT_FALSE(entries[1].metadata.has_value());
  EXPECT_EQ(entries[2].metadata->status, std::optional<std::string>("error"));
  EXPECT_EQ(entries[2].timestamp, "1970-01-01T00:00:01Z");
  EXPECT_EQ(log_.linesWith("entry metadata cannot be read").size(), 2u);
}

TEST_F(RepositoriesTest, SettingsSeparateAbsenceFromFailure) {
  SettingsRepository settings(store_);
  std::optional<json> value = json(1);
  EXPECT_TRUE(settings.load(SettingsField::MarlixSettings, value));
  EXPECT_FALSE(value.has_value());

  exec("INSERT INTO settings (key, description, value) VALUES ('client_settings', 'kept', '1')");
  ASSERT_TRUE(settings.save(SettingsField::ClientSettings, {{"theme", "dark"}}));
  ASSERT_TRUE(settings.save(SettingsField::MarlixSettings, {{"historyRetentionDays", 30}}));
  ASSERT_TRUE(settings.save("rig:r1", json::array({1, 2})));
  EXPECT_TRUE(settings.load(SettingsField::ClientSettings, value));
  EXPECT_EQ(value, json({{"theme", "dark"}}));
  EXPECT_TRUE(settings.load("rig:r1", value));
  EXPECT_EQ(value, json::array({1, 2}));
  EXPECT_EQ(count(store_, "SELECT count(*) FROM settings WHERE description = 'kept'"), 1);

  exec("UPDATE settings SET value = '{broken' WHERE key = 'marlix_settings'");
  EXPECT_TRUE(settings.load(SettingsField::MarlixSettings, value));
  EXPECT_FALSE(value.has_value());
  EXPECT_TRUE(logged("SettingsRepository::load found invalid JSON"));

  exec("DROP TABLE settings");
  EXPECT_FALSE(settings.load(SettingsField::ClientSettings, value));
  EXPECT_TRUE(logged("SettingsRepository::load failed"));
  EXPECT_FALSE(settings.save(SettingsField::ClientSettings, json::object()));
}

// A stored document deeper than any the server writes would overflow the stack of whoever
// copies it: read as unreadable, like text that is no JSON.
TEST_F(RepositoriesTest, SettingsNestedAHundredThousandLevelsReadAsInvalid) {
  SettingsRepository settings(store_);
  ASSERT_TRUE(settings.save(SettingsField::MarlixSettings, {{"historyRetentionDays", 30}}));
  exec("UPDATE settings SET value = '" + std::string(100000, '[') + std::string(100000, ']') +
       "' WHERE key = 'marlix_settings'");
  std::optional<json> value;
  EXPECT_TRUE(settings.load(SettingsField::MarlixSettings, value));
  EXPECT_FALSE(value.has_value());
  EXPECT_TRUE(logged("SettingsRepository::load found invalid JSON"));
}

TEST_F(RepositoriesTest, MetadataIsStoredAllOrNothing) {
  MetadataRepository metadata(store_);
  ASSERT_TRUE(metadata.storeMetadata({{"install_id", "x"}, {"consent_granted", "true"}}));
  exec(R"(CREATE TRIGGER refuse BEFORE INSERT ON metadata WHEN new.key = 'consent_version'
          BEGIN SELECT RAISE(ABORT, 'refused'); END)");
  EXPECT_FALSE(metadata.storeMetadata(
      {{"consent_granted", "false"}, {"consent_version", "2"}, {"zz", "1"}}));
  EXPECT_TRUE(logged("MetadataRepository::storeMetadata failed"));
  std::map<std::string, std::string> values{{"stale", "entry"}};
  ASSERT_TRUE(metadata.getAllMetadata(values));
  EXPECT_EQ(values,
            (std::map<std::string, std::string>{{"consent_granted", "true"}, {"install_id", "x"}}));
}
