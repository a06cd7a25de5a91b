// The web UI routes that change the running device: the raw configuration, the runtime
// switches and wire, the device and sensor routes, and the disabled-PID write-back.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ResponderConfigWriteBack.h"
#include "ResponderTestDevice.h"
#include "ResponderWebUi.h"

using nimbrel::webui::AuthResponse;
using json = nlohmann::json;

namespace {

using namespace responder_test;

const WebHeaderList kRoutePageHeaders = {{"Host", "localhost:8080"}};

struct Case {
  const char* method;
  const char* path;
  std::string body;
  int status;
  const char* error;  // the "error" text; null when the reply is no error
};

std::string readRouteText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Two fixtures on port 1 (universe 1), one on port 3 of two configured ports; the second
// carries its own disabled_pids. Sensor 0 of the root ranges -100..200.
json baseConfig(const std::filesystem::path& folder) {
  json config = json::parse(R"({
    "device": {
      "names": {"short": "Rack", "long": "Rack long"},
      "rdm": {"uid": {"manufacturer": 32752, "device_id": 268435457},
              "sensors": [{"number": 0, "range_min": -100, "range_max": 200}]},
      "rdm_defaults": {"disabled_pids": ["DEVICE_LABEL"]},
      "artnet": {"ports": [
        {"universe": 1, "rdm_devices": [
          {"uid": {"manufacturer": 32752, "device_id": 536870913}, "device_label": "Fixture A",
           "personality_count": 2, "sensors": [{"number": 1}]},
          {"uid": {"manufacturer": 32752, "device_id": 536870914},
           "disabled_pids": ["IDENTIFY_DEVICE"]}]},
        {"universe": 2}
      ]}
    },
    "web": {"enabled": true}
  })");
  config["integration"]["ip_request_file_path"] = (folder / "ip").string();
  return config;
}

class ResponderWebUiRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override { configPath = device.folder / "device.json"; }

  bool start(const json& config) {
    std::ofstream(configPath) << config.dump(4);
    std::ostringstream errors;
    auto loaded = ResponderConfig::loadJson(config, configPath.string(), errors);
    if (!loaded) {
      ADD_FAILURE() << errors.str();
      return false;
    }
    return device.start(std::move(*loaded));
  }
  std::optional<AuthResponse> call(const std::string& method, const std::string& path,
                                   const std::string& body = "") {
    return device.app->handleWebUiApi(method, path, "", body, kRoutePageHeaders);
  }
  json callJson(const std::string& method, const std::string& path, const std::string& body = "",
                int status = 200) {
    auto reply = call(method, path, body);
    if (!reply) {
      ADD_FAILURE() << "no reply";
      return json();
    }
    EXPECT_EQ(reply->status, status) << reply->body;
    return json::parse(reply->body);
  }
  void runCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
      auto reply = call(c.method, c.path, c.body);
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(reply->status, c.status) << reply->body;
      EXPECT_EQ(reply->contentType, "application/json; charset=utf-8");
      const json body = json::parse(reply->body);
      if (c.error != nullptr) {
        EXPECT_EQ(body, json({{"error", c.error}}));
      } else {
        EXPECT_FALSE(body.contains("error")) << reply->body;
      }
    }
  }
  json deviceEntry(const json& document, uint32_t deviceId) {
    for (const json& entry : document["devices"]) {
      if (entry["uid"]["device_id"] == deviceId) return entry;
    }
    ADD_FAILURE() << "no device " << deviceId;
    return json();
  }

  TestDevice device;
  std::filesystem::path configPath;
};

TEST_F(ResponderWebUiRoutesTest, RuntimeRoutesAnswerAndRefuse) {
  ASSERT_TRUE(start(baseConfig(device.folder)));
  runCases({
      {"PUT", "/api/runtime/protocols/sig-net", "{\"enabled\": true}", 404, "Unknown protocol"},
      {"PUT", "/api/runtime/protocols/sig-net", "not json", 404, "Unknown protocol"},
      {"PUT", "/api/runtime/protocols/tolvex", "{\"enabled\": true}", 409,
       "Protocol is disabled by configuration"},
      {"PUT", "/api/runtime/protocols/llrp", "{\"enabled\": 1}", 400,
       "Expected JSON object with boolean 'enabled'"},
      {"PUT", "/api/runtime/protocols/llrp", "[true]", 400,
       "Expected JSON object with boolean 'enabled'"},
      {"PUT", "/api/runtime/protocols/llrp", "{", 400, "Invalid JSON body"},
      {"PUT", "/api/runtime/wire", "{", 400, "Invalid JSON body"},
      {"PUT", "/api/runtime/wire", "[]", 400, "Expected JSON object"},
      {"PUT", "/api/runtime/wire", R"({"enabled": 1})", 400, "Field 'enabled' must be boolean"},
      {"PUT", "/api/runtime/wire", R"({"collision_policy": 1})", 400,
       "Field 'collision_policy' must be a string"},
      {"PUT", "/api/runtime/wire", R"({"collision_policy": "sideways"})", 400,
       "Invalid collision_policy"},
      {"PUT", "/api/runtime/wire", R"({"baud": 0})", 400, "Invalid wire simulation settings"},
      {"PUT", "/api/runtime/wire", R"({"bits_per_slot": 0})", 400,
       "Invalid wire simulation settings"},
      {"PUT", "/api/runtime/wire", R"({"collision_policy": "Queue-New", "queue_limit": 0})", 400,
       "Invalid wire simulation settings"},
      {"PUT", "/api/runtime/wire", R"({"baud": -1})", 400,
       "Timing fields must be unsigned integers"},
      {"PUT", "/api/runtime/wire", R"({"baud": 250000.5})", 400,
       "Timing fields must be unsigned integers"},
      {"PUT", "/api/runtime/wire", R"({"mab_us": "12"})", 400,
       "Timing fields must be unsigned integers"},
      {"PUT", "/api/runtime/wire", R"({"queue_limit": 4294967297})", 400,
       "Timing fields must be unsigned integers"},
      {"GET", "/api/runtime/wire", "", 405, "Method Not Allowed"},
      {"POST", "/api/runtime/protocols/llrp", "{\"enabled\": true}", 405, "Method Not Allowed"},
      {"PUT", "/api/runtime/wire", "{}", 200, nullptr},
      {"GET", "/api/runtime", "", 200, nullptr},
  });
  // Nothing refused above changed the line.
  const ResponderConfig::Wire wire = device.app->wire().config();
  EXPECT_EQ(wire.baud, 250000u);
  EXPECT_EQ(wire.collisionPolicy, ResponderConfig::WireCollisionPolicy::DiscardNew);

  const json status = callJson("PUT", "/api/runtime/wire",
                               R"({"collision_policy": "Queue-New", "baud": 125000,
                                   "enabled": true, "break_us": 88})");
  EXPECT_EQ(status["wire"], json::parse(R"({"enabled": true, "baud": 125000, "bits_per_slot": 11,
      "break_us": 88, "mab_us": 12, "responder_turnaround_us": 176, "queue_limit": 16,
      "collision_policy": "queue_new"})"));
  EXPECT_EQ(status["protocols"], json::parse(R"({"artnet": {"configured": true, "enabled": true},
      "llrp": {"configured": true, "enabled": true},
      "tolvex": {"configured": false, "enabled": false}})"));
  EXPECT_EQ(status["port_conflicts"], json::array());
  const ResponderConfig::Wire changed = device.app->wire().config();
  EXPECT_EQ(changed.baud, 125000u);
  EXPECT_EQ(changed.breakMicros, 88u);
  EXPECT_TRUE(changed.enabled);
  EXPECT_EQ(changed.collisionPolicy, ResponderConfig::WireCollisionPolicy::QueueNew);
}

TEST_F(ResponderWebUiRoutesTest, ArtNetSwitchClosesAndReopensItsPort) {
  ASSERT_TRUE(start(baseConfig(device.folder)));
  ASSERT_NE(device.artNetSocket(), nullptr);
  json status = callJson("PUT", "/api/runtime/protocols/Art-Net", R"({"enabled": false})");
  EXPECT_EQ(status["protocols"]["artnet"], json({{"configured", true}, {"enabled", false}}));
  EXPECT_EQ(device.artNetSocket(), nullptr);
  EXPECT_EQ(device.app->artNetNode()->mode(), ProtocolMode::Disabled);
  // Off twice stays off; the status shows the switch.
  callJson("PUT", "/api/runtime/protocols/art_net", R"({"enabled": false})");
  EXPECT_EQ(callJson("GET", "/api/runtime")["protocols"]["artnet"]["enabled"], false);

  callJson("PUT", "/api/runtime/protocols/ARTNET", R"({"enabled": true})");
  EXPECT_NE(device.artNetSocket(), nullptr);
  EXPECT_EQ(device.app->artNetNode()->mode(), ProtocolMode::Active);
  // The reopened port answers again.
  device.takeSent();
  device.receive(artPoll());
  device.advance(600'000);
  EXPECT_FALSE(device.takeSent(artnet::OP_POLL_REPLY).empty());

  callJson("PUT", "/api/runtime/protocols/llrp", R"({"enabled": false})");
  EXPECT_EQ(device.app->llrp()->getMode(), ProtocolMode::Disabled);
}

// The LLRP target holds no socket unless its responder is configured on.
TEST(ResponderWebUiRuntime, PortConflictsListTheSharedPorts) {
  SharedPortFactory shared;
  TestDevice device(&shared);
  ASSERT_TRUE(device.start());
  auto reply = device.app->handleWebUiApi("GET", "/api/runtime", "", "", kRoutePageHeaders);
  ASSERT_TRUE(reply);
  EXPECT_EQ(json::parse(reply->body)["port_conflicts"],
            json::parse(R"([{"protocol": "artnet", "port": 6454}])"));
}

TEST_F(ResponderWebUiRoutesTest, DeviceRoutesAnswerAndRefuse) {
  ASSERT_TRUE(start(baseConfig(device.folder)));
  const std::string a = R"("device_id": "7FF0:20000001")";
  const std::string label32(32, 'L');
  runCases({
      {"PUT", "/api/devices/identify", "{", 400, "Invalid JSON body"},
      {"PUT", "/api/devices/identify", "{" + a + "}", 400, "Expected device_id and identify"},
      {"PUT", "/api/devices/identify", R"({"device_id": 1, "identify": true})", 400,
       "Expected device_id and identify"},
      {"PUT", "/api/devices/identify", R"({"device_id": "7ff0:20000001", "identify": true})", 404,
       "Unknown device"},
      {"PUT", "/api/devices/identify", R"({"device_id": "root", "identify": true})", 404,
       "Unknown device"},
      {"PUT", "/api/devices/label", "{" + a + R"(, "device_label": 5})", 400,
       "Expected device_id and device_label"},
      {"PUT", "/api/devices/label", "{" + a + R"(, "device_label": ")" + label32 + "L\"}", 400,
       "device_label must be 32 characters or fewer"},
      {"PUT", "/api/devices/label", R"({"device_id": "7FF0:2000000F", "device_label": "x"})", 404,
       "Unknown device"},
      {"PUT", "/api/devices/personality", "{" + a + R"(, "personality": -1})", 400,
       "Expected device_id and personality"},
      {"PUT", "/api/devices/personality", "{" + a + R"(, "personality": 2.0})", 400,
       "Expected device_id and personality"},
      {"PUT", "/api/devices/personality", "{" + a + R"(, "personality": 0})", 400,
       "Invalid personality"},
      {"PUT", "/api/devices/personality", "{" + a + R"(, "personality": 256})", 400,
       "Invalid personality"},
      {"PUT", "/api/devices/personality", "{" + a + R"(, "personality": 3})", 400,
       "Personality out of range for this device"},
      {"PUT", "/api/devices/rdm-pids", "{" + a + "}", 400, "Expected device_id and disabled_pids"},
      {"PUT", "/api/devices/rdm-pids", "{" + a + R"(, "disabled_pids": "DEVICE_LABEL"})", 400,
       "disabled_pids must be an array of PID names, or null"},
      {"PUT", "/api/devices/rdm-pids", "{" + a + R"(, "disabled_pids": [1]})", 400,
       "disabled_pids entries must be strings"},
      {"PUT", "/api/devices/rdm-pids", "{" + a + R"(, "disabled_pids": ["RESET_DEVICE", 1]})", 400,
       "Unknown or non-toggleable PID in disabled_pids: RESET_DEVICE"},
      {"PUT", "/api/devices/rdm-pids", R"({"device_id": "root", "disabled_pids": null})", 404,
       "Unknown device"},
      {"GET", "/api/devices/identify", "", 405, "Method Not Allowed"},
      {"PUT", "/api/devices/other", "{}", 405, "Method Not Allowed"},
  });
  EXPECT_FALSE(call("GET", "/api/devices").has_value());
  // Nothing refused above reached the file.
  EXPECT_EQ(json::parse(readRouteText(configPath)), baseConfig(device.folder));

  json document = callJson("PUT", "/api/devices/identify", "{" + a + R"(, "identify": true})");
  EXPECT_EQ(deviceEntry(document, 0x20000001)["identify"], true);
  document = callJson("PUT", "/api/devices/personality", "{" + a + R"(, "personality": 2})");
  EXPECT_EQ(deviceEntry(document, 0x20000001)["current_personality"], 2);
  // A label of 32 bytes is kept whole: the record has room for it.
  document =
      callJson("PUT", "/api/devices/label", "{" + a + R"(, "device_label": ")" + label32 + "\"}");
  EXPECT_EQ(deviceEntry(document, 0x20000001)["device_label"], label32);
  EXPECT_EQ(json::parse(device.app->devicesDocument()), document);
}

TEST_F(ResponderWebUiRoutesTest, DevicesDocumentListsEveryDownstreamDevice) {
  json config = baseConfig(device.folder);
  config["device"]["artnet"]["ports"][1]["rdm_devices"] =
      json::parse(R"([{"uid": {"manufacturer": 32752, "device_id": 3}}])");
  // A third device on port 3, which is not configured: no universe.
  ASSERT_TRUE(start(config));
  const json document = json::parse(device.app->devicesDocument());
  ASSERT_EQ(document["devices"].size(), 3u);
  const json a = document["devices"][0];
  EXPECT_EQ(a["uid"], json({{"manufacturer", 32752}, {"device_id", 0x20000001}}));
  EXPECT_EQ(a["port"], 1);
  EXPECT_EQ(a["universe"], 1);
  EXPECT_EQ(a["device_label"], "Fixture A");
  EXPECT_EQ(a["disabled_pids"], json({"DEVICE_LABEL"}));
  EXPECT_EQ(a["disabled_pids_overridden"], false);
  EXPECT_EQ(a["personality_count"], 2);
  ASSERT_EQ(a["personalities"].size(), 2u);
  EXPECT_EQ(a["personalities"][1]["index"], 2);
  EXPECT_TRUE(a.contains("software_version_label"));
  const json b = document["devices"][1];
  EXPECT_EQ(b["disabled_pids"], json({"IDENTIFY_DEVICE"}));
  EXPECT_EQ(b["disabled_pids_overridden"], true);
  EXPECT_EQ(document["devices"][2]["port"], 2);
  EXPECT_EQ(document["devices"][2]["universe"], 2);
}

TEST(ResponderWebUiDevices, NoDownstreamDevicesGiveAnEmptyList) {
  TestDevice device;
  ASSERT_TRUE(device.start());
  EXPECT_EQ(device.app->devicesDocument(), "{\n  \"devices\": []\n}\n");
}

TEST_F(ResponderWebUiRoutesTest, DisabledPidSwitchIsSavedThenApplied) {
  ASSERT_TRUE(start(baseConfig(device.folder)));
  const std::string a = R"("device_id": "7FF0:20000001")";
  json document =
      callJson("PUT", "/api/devices/rdm-pids", "{" + a + R"(, "disabled_pids": ["SENSOR_VALUE"]})");
  EXPECT_EQ(deviceEntry(document, 0x20000001)["disabled_pids"], json({"SENSOR_VALUE"}));
  EXPECT_EQ(deviceEntry(document, 0x20000001)["disabled_pids_overridden"], true);
  json saved = json::parse(readRouteText(configPath));
  const json& ports = saved["device"]["artnet"]["ports"];
  EXPECT_EQ(ports[0]["rdm_devices"][0]["disabled_pids"], json({"SENSOR_VALUE"}));
  EXPECT_EQ(ports[0]["rdm_devices"][1]["disabled_pids"], json({"IDENTIFY_DEVICE"}));
  // Sorted keys, two spaces, a final line feed.
  EXPECT_EQ(readRouteText(configPath), saved.dump(2) + "\n");

  // The switch survives a rebuild from the file.
  device.app.reset();
  ASSERT_TRUE(start(saved));
  EXPECT_EQ(deviceEntry(json::parse(device.app->devicesDocument()), 0x20000001)["disabled_pids"],
            json({"SENSOR_VALUE"}));

  // null: the key goes from both entries and the device follows the defaults again.
  document = callJson("PUT", "/api/devices/rdm-pids", "{" + a + R"(, "disabled_pids": null})");
  EXPECT_EQ(deviceEntry(document, 0x20000001)["disabled_pids"], json({"DEVICE_LABEL"}));
  EXPECT_EQ(deviceEntry(document, 0x20000001)["disabled_pids_overridden"], false);
  saved = json::parse(readRouteText(configPath));
  EXPECT_FALSE(saved["device"]["artnet"]["ports"][0]["rdm_devices"][0].contains("disabled_pids"));
  EXPECT_EQ(saved["device"]["artnet"]["ports"][0]["rdm_devices"][1]["disabled_pids"],
            json({"IDENTIFY_DEVICE"}));
}

TEST_F(ResponderWebUiRoutesTest, UnsavableDisabledPidSwitchChangesNothing) {
  ASSERT_TRUE(start(baseConfig(device.folder)));
  std::filesystem::remove(configPath);
  runCases({{"PUT", "/api/devices/rdm-pids",
             R"({"device_id": "7FF0:20000001", "disabled_pids": ["SENSOR_VALUE"]})", 500,
             "Could not save config file"}});
  EXPECT_EQ(deviceEntry(json::parse(device.app->devicesDocument()), 0x20000001)["disabled_pids"],
            json({"DEVICE_LABEL"}));
  EXPECT_FALSE(std::filesystem::exists(configPath));
}

TEST(ConfigWriteBack, EveryEntryOfTheUidChangesAndNothingElse) {
  const auto folder =
      std::filesystem::temp_directory_path() / ("write-back-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const auto path = folder / "c.json";
  const std::string text = R"({"device": {"artnet": {"ports": [{"rdm_devices": [
      {"uid": {"manufacturer": 1, "device_id": 2}}]}]}}})";
  std::ofstream(path) << text;
  EXPECT_FALSE(persistDisabledPidsInFile(path, RdmUid(1, 3), std::vector<std::string>{}));
  EXPECT_EQ(readRouteText(path), text);

  // Every entry with the UID changes, here two on different ports.
  const json twice = json::parse(R"({"device": {"artnet": {"ports": [
      {"rdm_devices": [{"uid": {"manufacturer": 1, "device_id": 2}, "label": "a"}]},
      {"rdm_devices": [{"uid": {"manufacturer": 1, "device_id": 2}, "disabled_pids": []}]}]}}})");
  std::ofstream(path) << twice.dump();
  ASSERT_TRUE(
      persistDisabledPidsInFile(path, RdmUid(1, 2), std::vector<std::string>{"DEVICE_INFO"}));
  json saved = json::parse(readRouteText(path));
  for (const json& port : saved["device"]["artnet"]["ports"])
    EXPECT_EQ(port["rdm_devices"][0]["disabled_pids"], json({"DEVICE_INFO"}));
  ASSERT_TRUE(persistDisabledPidsInFile(path, RdmUid(1, 2), std::nullopt));
  saved = json::parse(readRouteText(path));
  for (const json& port : saved["device"]["artnet"]["ports"])
    EXPECT_FALSE(port["rdm_devices"][0].contains("disabled_pids"));
  EXPECT_FALSE(std::filesystem::exists(folder / "c.json.tmp"));

  std::ofstream(path) << "{broken";
  EXPECT_FALSE(persistDisabledPidsInFile(path, RdmUid(1, 2), std::nullopt));
  EXPECT_EQ(readRouteText(path), "{broken");

  // A broken stored file carries nothing over.
  json upload = json::parse(R"({"device": {"artnet": {"ports": [{"rdm_devices": [
      {"uid": {"manufacturer": 1, "device_id": 2}, "disabled_pids": ["DEVICE_INFO"]}]}]}}})");
  const json before = upload;
  preserveStoredDisabledPids(path, upload);
  EXPECT_EQ(upload, before);
  std::filesystem::remove_all(folder);
}

TEST_F(ResponderWebUiRoutesTest, SensorRoutes) {
  ASSERT_TRUE(start(baseConfig(device.folder)));
  runCases({
      {"PUT", "/api/sensors/override", "{", 400, "Invalid JSON body"},
      {"PUT", "/api/sensors/override", R"({"device_id": "root", "sensor": 0})", 400,
       "Expected device_id, sensor and value"},
      {"PUT", "/api/sensors/override", R"({"device_id": "root", "sensor": -1, "value": 1})", 400,
       "Expected device_id, sensor and value"},
      {"PUT", "/api/sensors/override", R"({"device_id": "root", "sensor": 0, "value": 1.5})", 400,
       "Expected device_id, sensor and value"},
      {"PUT", "/api/sensors/override", R"({"device_id": "root", "sensor": 256, "value": 1})", 400,
       "Invalid sensor number or value"},
      {"PUT", "/api/sensors/override", R"({"device_id": "root", "sensor": 0, "value": 2147483648})",
       400, "Invalid sensor number or value"},
      {"PUT", "/api/sensors/override",
       R"({"device_id": "root", "sensor": 0, "value": -2147483649})", 400,
       "Invalid sensor number or value"},
      {"PUT", "/api/sensors/override", R"({"device_id": "7ff0:20000001", "sensor": 1, "value": 1})",
       404, "Unknown device"},
      {"PUT", "/api/sensors/override", R"({"device_id": "root", "sensor": 7, "value": 1})", 404,
       "Unknown sensor"},
      {"POST", "/api/sensors", "", 405, "Method Not Allowed"},
      {"GET", "/api/sensors/override", "", 405, "Method Not Allowed"},
  });

  json document = callJson("GET", "/api/sensors");
  EXPECT_EQ(document["enabled"], true);
  ASSERT_EQ(document["devices"].size(), 3u);
  EXPECT_EQ(document["devices"][0]["id"], "root");
  EXPECT_EQ(document["devices"][0]["role"], "responder");
  EXPECT_EQ(document["devices"][0]["port"], nullptr);
  EXPECT_EQ(document["devices"][1]["id"], "7FF0:20000001");
  EXPECT_EQ(document["devices"][1]["uid"]["key"], "7FF0:20000001");
  EXPECT_EQ(document["devices"][1]["role"], "simulated");
  EXPECT_EQ(document["devices"][1]["universe"], 1);

  // Above range_max: range_max is stored, and the sensor becomes a constant.
  document = callJson("PUT", "/api/sensors/override",
                      R"({"device_id": "7FF0:10000001", "sensor": 0, "value": 5000})");
  json sensor = document["devices"][0]["sensors"][0];
  EXPECT_EQ(sensor["present_value"], 200);
  EXPECT_EQ(sensor["highest_detected_value"], 200);
  EXPECT_EQ(sensor["simulation_type"], "constant");
  EXPECT_EQ(sensor["override"], true);
  // The device's own ticks keep the forced value.
  device.advance(5'000'000);
  sensor = callJson("GET", "/api/sensors")["devices"][0]["sensors"][0];
  EXPECT_EQ(sensor["present_value"], 200);

  document = callJson("PUT", "/api/sensors/override",
                      R"({"device_id": "7FF0:20000001", "sensor": 1, "value": -7})");
  EXPECT_EQ(document["devices"][1]["sensors"][0]["present_value"], -7);
  EXPECT_LE(document["devices"][1]["sensors"][0]["lowest_detected_value"], -7);
}

TEST(ResponderWebUiSensors, RdmOffLeavesNoSensors) {
  TestDevice device;
  ASSERT_TRUE(device.start({{"protocols", {{"rdm", {{"enabled", false}}}}}}));
  auto reply = device.app->handleWebUiApi("GET", "/api/sensors", "", "", kRoutePageHeaders);
  ASSERT_TRUE(reply);
  EXPECT_EQ(json::parse(reply->body), json({{"devices", json::array()}, {"enabled", false}}));
  reply = device.app->handleWebUiApi("PUT", "/api/sensors/override", "", "{", kRoutePageHeaders);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 409);
  EXPECT_EQ(json::parse(reply->body)["error"], "RDM sensors are disabled by configuration");
}

TEST_F(ResponderWebUiRoutesTest, RawConfigurationRefusals) {
  json config = baseConfig(device.folder);
  config["device"]["signet"]["session_state_path"] = (device.folder / "session").string();
  ASSERT_TRUE(start(config));
  const std::string before = readRouteText(configPath);
  auto with = [&](const char* pointer, json value) {
    json changed = config;
    changed[json::json_pointer(pointer)] = std::move(value);
    return changed.dump();
  };
  json withoutIntegration = config;
  withoutIntegration.erase("integration");
  runCases({
      {"PUT", "/api/config/raw", "{", 400, "Invalid JSON body"},
      {"PUT", "/api/config/raw", "[1, 2]", 400, "Config must be a JSON object"},
      {"PUT", "/api/config/raw", with("/integration/ip_request_file_path", "/etc/x"), 400,
       "integration can be changed only in the configuration file"},
      {"PUT", "/api/config/raw", withoutIntegration.dump(), 400,
       "integration can be changed only in the configuration file"},
      {"PUT", "/api/config/raw", with("/device/signet/session_state_path", "/tmp/s"), 400,
       "device.signet.session_state_path can be changed only in the configuration file"},
      {"PUT", "/api/config/raw", with("/device/signet/credential_store_path", "/tmp/c"), 400,
       "device.signet.credential_store_path can be changed only in the configuration file"},
      {"PUT", "/api/config/raw", with("/web/failure_injection_enabled", true), 400,
       "web.failure_injection_enabled can be changed only in the configuration file"},
  });
  // The loader's own message, whole.
  auto reply = call("PUT", "/api/config/raw", with("/logging/level", "loud"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400);
  const std::string message = json::parse(reply->body)["error"];
  EXPECT_EQ(message,
            "Invalid logging.level: loud (expected verbose, debug, info, warning, error, fatal, "
            "or none)\n");
  EXPECT_EQ(readRouteText(configPath), before);
  EXPECT_EQ(device.app->artNetDevices()->localDevice().shortNameText(), "Rack");
}

TEST_F(ResponderWebUiRoutesTest, RawConfigurationIsSavedAndPartlyAppliedAtOnce) {
  json config = baseConfig(device.folder);
  config["logging"]["level"] = "info";
  ASSERT_TRUE(start(config));
  json upload = config;
  upload["device"]["names"] = {{"short", "New short name that is long"}, {"long", "New long"}};
  upload["device"]["rdm"]["device_label"] = "Root label";
  upload["device"]["rdm"]["identify_state"] = 1;
  upload["device"]["rdm"]["disabled_pids"] = {"SOFTWARE_VERSION_LABEL"};
  upload["device"]["rdm_defaults"]["disabled_pids"] = {"DMX_START_ADDRESS"};
  upload["protocols"]["artnet"]["rdm"]["filter_enabled"] = true;
  // Disabled PIDs of a device already in the file belong to the device route.
  upload["device"]["artnet"]["ports"][0]["rdm_devices"][1]["disabled_pids"] = {"DEVICE_INFO"};
  upload["device"]["artnet"]["ports"][0]["rdm_devices"][0]["disabled_pids"] = {"DEVICE_INFO"};
  // A new device keeps what the upload gives it.
  upload["device"]["artnet"]["ports"][1]["rdm_devices"] = json::parse(
      R"([{"uid": {"manufacturer": 1, "device_id": 9}, "disabled_pids": ["DEVICE_INFO"]}])");

  EXPECT_EQ(callJson("PUT", "/api/config/raw", upload.dump(8)),
            json({{"saved", true}, {"restartRequired", false}}));

  const std::string text = readRouteText(configPath);
  const json saved = json::parse(text);
  EXPECT_EQ(text, saved.dump(2) + "\n");
  const json& port1 = saved["device"]["artnet"]["ports"][0]["rdm_devices"];
  EXPECT_FALSE(port1[0].contains("disabled_pids"));
  EXPECT_EQ(port1[1]["disabled_pids"], json({"IDENTIFY_DEVICE"}));
  EXPECT_EQ(saved["device"]["artnet"]["ports"][1]["rdm_devices"][0]["disabled_pids"],
            json({"DEVICE_INFO"}));
  EXPECT_EQ(saved["device"]["rdm"]["device_label"], "Root label");
  EXPECT_FALSE(std::filesystem::exists(configPath.string() + ".tmp"));

  const ArtNetDeviceInfo& node = device.app->artNetDevices()->localDevice();
  EXPECT_EQ(node.shortNameText(), "New short name th");
  EXPECT_EQ(node.longNameText(), "New long");
  RdmDeviceInfoManager& root = device.app->rdmDevices();
  EXPECT_EQ(root.withLock([&] { return root.getLocalDevice()->identify; }), 1);
  EXPECT_EQ(root.getLocalDevice()->deviceLabelText(), "Root label");
  EXPECT_EQ(root.blockedPids(), std::vector<uint16_t>{0x00C0});
  // Downstream: the one that follows the defaults takes the new list, the other keeps its own.
  const json document = json::parse(device.app->devicesDocument());
  EXPECT_EQ(deviceEntry(document, 0x20000001)["disabled_pids"], json({"DMX_START_ADDRESS"}));
  EXPECT_EQ(deviceEntry(document, 0x20000002)["disabled_pids"], json({"IDENTIFY_DEVICE"}));
}

TEST_F(ResponderWebUiRoutesTest, RawConfigurationKeepsRedactedSecrets) {
  json config = baseConfig(device.folder);
  config["device"]["artnet"]["ports"][0]["rdm_devices"][0]["download_key"] = "dk-secret";
  ASSERT_TRUE(start(config));
  const json shown = json::parse(redactConfigText(readRouteText(configPath)));
  ASSERT_EQ(shown["device"]["artnet"]["ports"][0]["rdm_devices"][0]["download_key"],
            std::string(kRedactedSecret));
  EXPECT_EQ(call("PUT", "/api/config/raw", shown.dump())->status, 200);
  EXPECT_EQ(json::parse(readRouteText(
                configPath))["device"]["artnet"]["ports"][0]["rdm_devices"][0]["download_key"],
            "dk-secret");
}

}  // namespace
