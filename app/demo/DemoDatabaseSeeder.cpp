#include "DemoDatabaseSeeder.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <utility>

#include "DemoRuntime.h"
#include "DemoSignetKeys.h"
#include "DemoVenueScene.h"
#include "DemoWaveforms.h"
#include "OVLogSession.h"
#include "TimeText.h"

namespace mx::demo::DemoDatabaseSeeder {

namespace {

using Json = nlohmann::json;
using DemoVenueScene::findMember;

constexpr const char* kSeedVersion = "3";
constexpr const char* kMetadataDescription = "Marlix demo seed metadata";
constexpr const char* kSettingDescription = "Marlix demo setting";
constexpr int64_t kActivityOffsetMillis = 2569500000;
constexpr int64_t kActivityStepMillis = 21600000;
constexpr int kActivityPerDevice = 5;

constexpr const char* kWipe =
    "DELETE FROM sensor_history; DELETE FROM universe_history; DELETE FROM "
    "device_activity_log;DELETE FROM groups; DELETE FROM devices; DELETE FROM "
    "server_state;DELETE FROM dashboard_workspaces";
constexpr const char* kProtocolsJson = R"([{"protocol":"artnet","connectionState":"disconnected"},)"
                                       R"({"protocol":"rdm","connectionState":"disconnected"},)"
                                       R"({"protocol":"llrp","connectionState":"disconnected"}])";
constexpr std::array<const char*, 8> kGroupColours = {"#E57373", "#FFB74D", "#FFF176", "#81C784",
                                                      "#4FC3F7", "#7986CB", "#CE93D8", "#A1887F"};

struct ActivityEntry {
  const char* type;
  const char* priority;
  const char* summary;
};
constexpr std::array<ActivityEntry, kActivityPerDevice> kActivity = {{
    {"DEVICE_DISCOVERY", "INFO", "Venue device discovered"},
    {"DEVICE_DISCOVERY", "INFO", "Venue device discovered"},
    {"LABEL_UPDATE", "INFO", "Device label updated during venue setup"},
    {"FIRMWARE_UPDATE", "INFO", "Firmware maintenance completed"},
    {"DEVICE_DISCOVERY", "WARNING", "Brief network interruption"},
}};

std::string text(const Json& holder, const char* key) { return holder.at(key).get<std::string>(); }

// A member of a nested object, or null when any step is missing.
const Json* path(const Json& holder, std::initializer_list<const char*> keys) {
  const Json* at = &holder;
  for (const char* key : keys) {
    at = findMember(*at, key);
    if (at == nullptr) return nullptr;
  }
  return at;
}

std::optional<std::string> metadataValue(SQLite::Database& store, const char* key) {
  SQLite::Statement query(store, "SELECT value FROM metadata WHERE key=?");
  query.bind(1, key);
  if (!query.executeStep()) return std::nullopt;
  return query.getColumn(0).getString();
}

bool tableHasRows(SQLite::Database& store, const char* table) {
  SQLite::Statement query(store, std::string("SELECT 1 FROM ") + table + " LIMIT 1");
  return query.executeStep();
}

std::string utcText(int64_t millis) {
  return formatIso8601Utc(std::chrono::system_clock::time_point(std::chrono::milliseconds(millis)));
}

void run(SQLite::Statement& statement) {
  statement.exec();
  statement.reset();
}

struct SeedTimes {
  int64_t start;
  int64_t end;
};

void writeRig(SQLite::Database& store) {
  SQLite::Statement rig(store,
                        "INSERT OR REPLACE INTO "
                        "rigs(id,name,scope_mode,selected_universes_json,created_at,updated_at) "
                        "VALUES(:id,'Demo Venue','all','[]',:now,:now)");
  rig.bind(":id", kRigId);
  rig.bind(":now", formatIso8601Utc(std::chrono::system_clock::now()));
  run(rig);
}

void writeDevices(SQLite::Database& store, const Json& devices, SeedTimes times) {
  SQLite::Statement device(
      store,
      "INSERT INTO "
      "devices(id,rigId,json,stableId,rdmUid,deviceName,rdmDeviceLabel,ipAddress,subnetMask,"
      "macAddress,position,modelDescription,manufacturerLabel,sensorCount,softwareLabel,nodeType,"
      "connectionStatus,isTolvex,portsJson,networkInterfacesJson,sensorsJson,protocolsJson,"
      "productDetailsJson,availableLanguagesJson) "
      "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
  SQLite::Statement sample(store,
                           "INSERT INTO sensor_history(rigId,deviceId,sensorId,ts,value,rawValue) "
                           "VALUES(?,?,?,?,?,?)");
  for (size_t i = 0; i < devices.size(); ++i) {
    const Json& entry = devices.at(i);
    const Json& rdm = entry.at("responderConfig").at("device").at("rdm");
    const Json* sensorList = findMember(rdm, "sensors");
    const int64_t sensors = sensorList != nullptr ? static_cast<int64_t>(sensorList->size()) : 0;
    const std::string uuid = text(entry, "uiUuid");
    const Json* role = findMember(entry, "role");
    const bool gateway = role == nullptr || role->get<std::string>() == "gateway";
    const Json* tolvexEnabled =
        path(entry.at("responderConfig"), {"protocols", "tolvex", "enabled"});
    const bool tolvex = tolvexEnabled != nullptr && tolvexEnabled->get<bool>();

    // The whole device record, as the server stores a row it has seen, so the server reads the
    // seeded devices back as known devices: what the scene does not say is left empty until the
    // device answers.
    Json document = {{"id", entry.at("uiUuid")},
                     {"stableId", DemoVenueScene::stableDeviceKey(entry)},
                     {"rdmUid", entry.at("rdmUid")},
                     {"deviceName", entry.at("label")},
                     {"rdmDeviceLabel", entry.at("label")},
                     {"artnetLongName", ""},
                     {"ipConfig", ""},
                     {"dhcpCapable", false},
                     {"ipAddress", entry.at("ip")},
                     {"subnetMask", "255.255.255.0"},
                     {"dmxUniverse", 0},
                     {"macAddress", entry.at("mac")},
                     {"identifying", false},
                     {"readOnly", false},
                     {"position", static_cast<int64_t>(i)},
                     {"modelDescription", rdm.at("model_description")},
                     {"modelId", ""},
                     {"manufacturerLabel", rdm.at("manufacturer_label")},
                     {"dmxPersonalityLabel", ""},
                     {"dmxPersonalityIndex", 0},
                     {"softwareLabel", rdm.at("software_version_label")},
                     {"sensorCount", sensors},
                     {"nodeType", gateway ? "Node" : "Fixture"},
                     {"ports", Json::array()},
                     {"networkInterfaces", Json::array()},
                     {"connectionStatus", "disconnected"},
                     {"protocols", Json::parse(kProtocolsJson)},
                     {"lastSeen", ""},
                     {"lastPolled", ""},
                     {"updates", Json::array()},
                     {"isTolvex", tolvex},
                     {"wrongSubnet", false}};
    int column = 1;
    auto bindText = [&](const std::string& value) { device.bind(column++, value); };
    bindText(uuid);
    bindText(kRigId);
    bindText(document.dump());
    bindText(DemoVenueScene::stableDeviceKey(entry));
    bindText(text(entry, "rdmUid"));
    bindText(text(entry, "label"));
    bindText(text(entry, "label"));
    bindText(text(entry, "ip"));
    bindText("255.255.255.0");
    bindText(text(entry, "mac"));
    device.bind(column++, static_cast<int64_t>(i));
    bindText(text(rdm, "model_description"));
    bindText(text(rdm, "manufacturer_label"));
    device.bind(column++, sensors);
    bindText(text(rdm, "software_version_label"));
    bindText(gateway ? "Node" : "Fixture");
    bindText("disconnected");
    device.bind(column++, tolvex ? 1 : 0);
    bindText("[]");  // ports
    bindText("[]");  // network interfaces
    bindText("[]");  // sensors
    bindText(kProtocolsJson);
    bindText("[]");  // product details
    bindText("[]");  // available languages
    run(device);

    const Json profile = demoSensorProfile(i);
    for (int64_t ts = times.start; ts <= times.end; ts += kHistoryStepMillis) {
      const double value = waveformValue(profile, static_cast<double>(ts - times.start));
      sample.bind(1, kRigId);
      sample.bind(2, uuid);
      sample.bind(3, 0);
      sample.bind(4, ts);
      sample.bind(5, value);
      sample.bind(6, static_cast<int64_t>(std::llround(value * 10)));
      run(sample);
    }
  }
}

void writeUniverseHistory(SQLite::Database& store, const Json& generators, SeedTimes times) {
  SQLite::Statement level(
      store,
      "INSERT INTO universe_history(rigId,protocol,universeId,channel,ts,value) "
      "VALUES(?,?,?,?,?,?)");
  for (const Json& generator : generators) {
    const std::string protocol = generator.value("protocol", std::string("artnet"));
    const int64_t universe = generator.at("universe").get<int64_t>();
    const Json& waveform = generator.at("waveform");
    for (int64_t ts = times.start; ts <= times.end; ts += kHistoryStepMillis) {
      level.bind(1, kRigId);
      level.bind(2, protocol);
      level.bind(3, universe);
      level.bind(4, 0);
      level.bind(5, ts);
      level.bind(6,
                 static_cast<int>(waveformLevel(waveform, static_cast<double>(ts - times.start))));
      run(level);
    }
  }
}

void writeGroups(SQLite::Database& store, const Json& scene) {
  SQLite::Statement group(store,
                          "INSERT INTO groups(id,rigId,name,deviceIds,color) VALUES(?,?,?,?,?)");
  const Json& devices = scene.at("devices");
  size_t counter = 0;
  for (const Json& entry : scene.at("groups")) {
    Json members = Json::array();
    for (const Json& member : entry.at("devices")) {
      const std::string wanted = member.get<std::string>();
      for (const Json& device : devices) {
        if (text(device, "id") == wanted) members.push_back(device.at("uiUuid"));
      }
    }
    group.bind(1, text(entry, "id"));
    group.bind(2, kRigId);
    group.bind(3, text(entry, "name"));
    group.bind(4, members.dump());
    group.bind(5, kGroupColours[counter % kGroupColours.size()]);
    run(group);
    ++counter;
  }
}

void writeActivity(SQLite::Database& store, const Json& devices, SeedTimes times) {
  SQLite::Statement activity(
      store,
      "INSERT INTO device_activity_log(id,rigId,deviceId,ts,type,priority,summary,source,metadata) "
      "VALUES(?,?,?,?,?,?,?,?,?)");
  const int64_t first = times.end - kActivityOffsetMillis;
  for (size_t i = 0; i < devices.size(); ++i) {
    const std::string uuid = text(devices.at(i), "uiUuid");
    for (int j = 0; j < kActivityPerDevice; ++j) {
      const ActivityEntry& kind = kActivity[j];
      activity.bind(1, "demo-" + std::to_string(i) + "-" + std::to_string(j));
      activity.bind(2, kRigId);
      activity.bind(3, uuid);
      activity.bind(
          4, first + (kActivityPerDevice * static_cast<int64_t>(i) + j) * kActivityStepMillis);
      activity.bind(5, kind.type);
      activity.bind(6, kind.priority);
      activity.bind(7, kind.summary);
      activity.bind(8, "demo-seeder");
      activity.bind(9, R"({"demo":true})");
      run(activity);
    }
  }
}

void writeServerState(SQLite::Database& store, const Json& devices, SeedTimes times) {
  Json universeMap = Json::object();
  for (const Json& device : devices) {
    const Json* ports = path(device.at("responderConfig"), {"device", "artnet", "ports"});
    if (ports == nullptr) continue;
    for (const Json& port : *ports) {
      const std::string key = std::to_string(port.at("universe").get<int64_t>() + 1);
      Json& listed = universeMap[key];
      if (!listed.is_array()) listed = Json::array();
      listed.push_back(device.at("uiUuid"));
    }
  }
  const std::string savedAt = utcText(times.end);
  SQLite::Statement state(store,
                          "INSERT INTO "
                          "server_state(rigId,savedAt,reason,universeMap,lastUpdateTimestamp) "
                          "VALUES(?,?,?,?,?)");
  state.bind(1, kRigId);
  state.bind(2, savedAt);
  state.bind(3, "demo_seed");
  state.bind(4, universeMap.dump());
  state.bind(5, savedAt);
  run(state);
}

void writeSettings(SQLite::Database& store, const Json& generators) {
  Json universes = Json::array();
  for (const Json& generator : generators) universes.push_back(generator.at("universe"));
  const Json serverSettings = {
      {"server",
       {{"discovery", {{"startupDurationSeconds", 60}}},
        {"sensorPolling",
         {{"allowPassiveTransport", false}, {"intervalSeconds", 900}, {"mode", "interval"}}},
        {"protocols", {{"signet", demoSignetSettings()}}}}}};
  const std::array<std::pair<const char*, Json>, 3> rows = {{
      {"marlix_settings", serverSettings},
      {"universe_selection", universes},
      {"client_settings", Json{{"selectedUniverses", universes}}},
  }};
  SQLite::Statement setting(store,
                            "INSERT OR REPLACE INTO settings(key,description,value) VALUES(?,?,?)");
  for (const auto& [key, value] : rows) {
    setting.bind(1, key);
    setting.bind(2, kSettingDescription);
    setting.bind(3, value.dump());
    run(setting);
  }
}

void writeDashboard(SQLite::Database& store, const Json& scene) {
  auto dmxConfig = [&scene](const char* protocol) {
    return Json{{"protocol", protocol},
                {"universeId", DemoVenueScene::generatorUniverse(scene, protocol)},
                {"rangeStart", 1},
                {"rangeEnd", 64},
                {"sizeFactor", 0.72}};
  };
  Json widgets = Json::array();
  widgets.push_back(makeDashboardWidget("dmx-artnet-5", "dmx-viewer", "Art-Net Universe 5",
                                        dmxConfig("artnet"), 0, 0, 4, 4, 0));
  widgets.push_back(makeDashboardWidget("dmx-sacn-17", "dmx-viewer", "sACN Universe 17",
                                        dmxConfig("sacn"), 4, 0, 4, 4, 1));
  Json source = Json::object();
  source["deviceId"] = DemoVenueScene::deviceUuidById(scene, "main-rack-node-a");
  source["sensorId"] = 0;
  Json sources = Json::array();
  sources.push_back(std::move(source));
  widgets.push_back(
      makeDashboardWidget("sensor-main-rack", "sensor-timeline", "Main Rack Temperature",
                          Json{{"sources", std::move(sources)}, {"window", "all"}}, 8, 0, 4, 4, 2));
  widgets.push_back(makeDashboardWidget(
      "groups-status", "device-group-status", "Infrastructure Status",
      Json{{"groupIds",
            Json::array({DemoVenueScene::groupIdByName(scene, "Network Gateways"),
                         DemoVenueScene::groupIdByName(scene, "Stage Infrastructure")})}},
      0, 4, 4, 2, 3));
  const Json document = {
      {"id", "venue-overview"},
      {"name", "Venue Overview"},
      {"description",
       "Live look at the Demo Venue rig: DMX output, rack temperature, and gateway status."},
      {"widgets", widgets}};
  // The workspace's document is the array of its dashboards: a bare dashboard object would be
  // refused by every load of the workspace.
  Json dashboards = Json::array();
  dashboards.push_back(document);
  SQLite::Statement dashboard(store,
                              "INSERT INTO dashboard_workspaces(scope,schema_version,revision,"
                              "document) VALUES('site',1,1,?)");
  dashboard.bind(1, dashboards.dump());
  run(dashboard);
}

void writeMetadata(SQLite::Database& store, const std::string& fingerprintText, SeedTimes times) {
  SQLite::Statement row(store,
                        "INSERT OR REPLACE INTO metadata(key,description,value) VALUES(?,?,?)");
  const std::array<std::pair<const char*, std::string>, 3> rows = {{
      {kFingerprintKey, fingerprintText},
      {kSeededAtKey, std::to_string(times.end)},
      {kEpochKey, std::to_string(times.start)},
  }};
  for (const auto& [key, value] : rows) {
    row.bind(1, key);
    row.bind(2, kMetadataDescription);
    row.bind(3, value);
    run(row);
  }
}

int64_t storedEpochMillis(SQLite::Database& store, const char* missingMessage) {
  std::optional<std::string> epoch = metadataValue(store, kEpochKey);
  if (!epoch) throw std::runtime_error(missingMessage);
  return std::stoll(*epoch);
}

void adoptSeed(DemoRuntime& runtime, SQLite::Database& store, const char* missingMessage) {
  OVLogging::LogSession::instance().setActiveRigId(kRigId);
  const int64_t epochMillis = storedEpochMillis(store, missingMessage);
  runtime.setSimulationEpochMicros(epochMillis * 1000);
  runtime.setSeeded(true);
}

std::string sha256Hex(const std::string& input) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  if (!context) throw std::runtime_error("Unable to allocate demo fingerprint context");
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), input.data(), input.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1)
    throw std::runtime_error("Unable to compute demo fingerprint");
  std::string hex;
  hex.reserve(length * 2);
  char pair[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof(pair), "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

}  // namespace

std::string fingerprint(SQLite::Database& store, const nlohmann::json& scene) {
  std::string input = scene.dump();
  input += ":seeder=";
  input += kSeedVersion;
  SQLite::Statement migrations(store,
                               "SELECT version,checksum FROM schema_migrations ORDER BY version");
  while (migrations.executeStep()) {
    input += ":" + std::to_string(migrations.getColumn(0).getInt64()) + ":" +
             migrations.getColumn(1).getString();
  }
  return sha256Hex(input);
}

int64_t nowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

bool seed(SQLite::Database& store, const nlohmann::json& scene, bool force) {
  const std::string fingerprintText = fingerprint(store, scene);
  const std::optional<std::string> stored = metadataValue(store, kFingerprintKey);
  if (!stored && (tableHasRows(store, "rigs") || tableHasRows(store, "devices")))
    throw std::runtime_error("Demo seed refuses a store it did not create: " + store.getFilename());
  if (!force && stored == fingerprintText) return false;
  const std::optional<std::string> seededAt = metadataValue(store, kSeededAtKey);
  const int64_t previous = seededAt ? std::stoll(*seededAt) : 0;

  SQLite::Transaction transaction(store);
  SeedTimes times{};
  times.end = std::max(nowMillis(), previous + 1);
  times.start = times.end - kHistorySpanMillis;
  const Json& devices = scene.at("devices");
  const Json& generators = scene.at("dmxGenerators");
  store.exec(kWipe);
  writeRig(store);
  writeDevices(store, devices, times);
  writeUniverseHistory(store, generators, times);
  writeGroups(store, scene);
  writeActivity(store, devices, times);
  writeServerState(store, devices, times);
  writeSettings(store, generators);
  writeDashboard(store, scene);
  writeMetadata(store, fingerprintText, times);
  transaction.commit();
  return true;
}

void seedOnStart(DemoRuntime& runtime, const nlohmann::json& scene, SQLite::Database& store,
                 StoreLock lock) {
  seed(store, scene, false);
  adoptSeed(runtime, store, "Demo seed did not create a simulation epoch");
  // The runtime owns its reset step, so the step refers to the runtime instead of owning it.
  runtime.setResetCallback(
      [&runtime, scene, &store, lock = std::move(lock)] { reseed(runtime, scene, store, lock); });
}

void reseed(DemoRuntime& runtime, const nlohmann::json& scene, SQLite::Database& store,
            const StoreLock& lock) {
  std::unique_lock<std::mutex> guard;
  if (lock) guard = lock();
  seed(store, scene, true);
  adoptSeed(runtime, store, "Demo reset did not create a simulation epoch");
}

}  // namespace mx::demo::DemoDatabaseSeeder
