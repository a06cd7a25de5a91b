#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "CapturedLogLines.h"
#include "OVConfig.h"

namespace {

using nlohmann::json;

enum class Kind { Bool, Int, Text };

// One setting: its key, its type, its default and how its accessor reads it.
struct Setting {
  std::string key;
  Kind kind;
  std::string defaultValue;
  bool positiveOnly;
  std::function<std::string(const OVConfig&)> read;
};

template <typename Get>
std::function<std::string(const OVConfig&)> text(Get get) {
  return [get](const OVConfig& config) {
    auto value = get(config);
    if constexpr (std::is_same_v<decltype(value), bool>)
      return std::string(value ? "true" : "false");
    else if constexpr (std::is_same_v<decltype(value), std::string>)
      return value;
    else
      return std::to_string(value);
  };
}

#define ACCESSOR(call) text([](const OVConfig& c) { return c.call; })

const std::vector<Setting>& settings() {
  static const std::vector<Setting> table = {
      {"protocols.artnet.enabled", Kind::Bool, "true", false, ACCESSOR(getArtnetEnabled())},
      {"protocols.artnet.artpoll.enabled", Kind::Bool, "true", false,
       ACCESSOR(getArtnetArtpollEnabled())},
      {"protocols.artnet.artpoll.interval_ms", Kind::Int, "2900", false,
       ACCESSOR(getArtnetArtpollIntervalMs())},
      {"protocols.artnet.min_packet_delay_per_ip_ms", Kind::Int, "15", false,
       ACCESSOR(getArtnetMinPacketDelayPerIpMs())},
      {"protocols.artnet.timeout_ms", Kind::Int, "16000", false, ACCESSOR(getArtnetTimeoutMs())},
      {"protocols.artnet.tod_timeout_ms", Kind::Int, "65000", false,
       ACCESSOR(getArtnetTodTimeoutMs())},
      {"protocols.artnet.todcontrol.atc_flush.enabled", Kind::Bool, "true", false,
       ACCESSOR(getArtnetTodcontrolAtcFlushEnabled())},
      {"protocols.artnet.todcontrol.atc_incon.enabled", Kind::Bool, "true", false,
       ACCESSOR(getArtnetTodcontrolAtcInconEnabled())},
      {"protocols.artnet.todrequest.enabled", Kind::Bool, "true", false,
       ACCESSOR(getArtnetTodrequestEnabled())},
      {"protocols.llrp.enabled", Kind::Bool, "true", false, ACCESSOR(getLlrpEnabled())},
      {"protocols.llrp.proberequest.enabled", Kind::Bool, "true", false,
       ACCESSOR(getLlrpProberequestEnabled())},
      {"protocols.llrp.proberequest.interval_ms", Kind::Int, "15000", false,
       ACCESSOR(getLlrpProberequestIntervalMs())},
      {"protocols.llrp.responder.enabled", Kind::Bool, "false", false,
       ACCESSOR(getLlrpResponderEnabled())},
      {"protocols.llrp.timeout_ms", Kind::Int, "20000", false, ACCESSOR(getLlrpTimeoutMs())},
      {"protocols.tolvex.active_refresh_interval_s", Kind::Int, "3", false,
       ACCESSOR(getTolvexActiveRefreshIntervalS())},
      {"protocols.tolvex.refresh_interval_s.outputPorts", Kind::Int, "30", false,
       ACCESSOR(getTolvexRefreshIntervalSResource(21))},
      {"protocols.tolvex.refresh_interval_s.", Kind::Int, "30", false,
       ACCESSOR(getTolvexRefreshIntervalSResource(40))},
      {"protocols.tolvex.timeout_ms", Kind::Int, "32000", false, ACCESSOR(getTolvexTimeoutMs())},
      {"protocols.sacn.color", Kind::Text, "#008800", false, ACCESSOR(getProtocolColor("sacn"))},
      {"protocols.sacn.order", Kind::Int, "7", false, ACCESSOR(getProtocolOrder("sacn", 7))},
      {"protocols.rdm.polling.pids.SENSOR_VALUE.enabled", Kind::Bool, "false", false,
       ACCESSOR(getRdmPollingPidsPidEnabled("SENSOR_VALUE", false))},
      {"protocols.rdm.polling.pids.SENSOR_VALUE.interval_s", Kind::Int, "60", true,
       ACCESSOR(getRdmPollingPidsPidIntervalS("SENSOR_VALUE", 60))},
      {"protocols.rdm.polling.pids.SENSOR_VALUE.type", Kind::Text, "status", false,
       ACCESSOR(getRdmPollingPidsPidType("SENSOR_VALUE", "status"))},
      {"protocols.rdm.polling.request_timeout_ms", Kind::Int, "2000", true,
       ACCESSOR(getRdmPollingRequestTimeoutMs())},
      {"protocols.rdm.queries_enabled", Kind::Bool, "true", false,
       ACCESSOR(getRdmQueriesEnabled())},
      {"protocols.rdm.timeout_ms", Kind::Int, "32000", false, ACCESSOR(getRdmTimeoutMs())},
      {"server.device_profiles.path", Kind::Text, "data/profiles/device_profiles.json", false,
       ACCESSOR(getDeviceProfilesPath())},
      {"server.logging.level", Kind::Text, "debug", false, ACCESSOR(getLoggingLevel())},
      {"server.running_delay_ms", Kind::Int, "200", true, ACCESSOR(getRunningDelayMs())},
      {"server.tick_interval_ms", Kind::Int, "10", true, ACCESSOR(getTickIntervalMs())},
      {"server.logging.ws_payload.enabled", Kind::Bool, "true", false,
       ACCESSOR(getLoggingWsPayloadEnabled())},
      {"server.logging.ws_payload.max_payload_bytes", Kind::Int, "65536", true,
       ACCESSOR(getLoggingWsPayloadMaxPayloadBytes())},
      {"server.logging.ws_payload.network_live_interval_ms", Kind::Int, "30000", true,
       ACCESSOR(getLoggingWsPayloadNetworkLiveIntervalMs())},
      {"server.protocol_tick_max_duration_ms", Kind::Int, "4", true,
       ACCESSOR(getProtocolTickMaxDurationMs())},
  };
  return table;
}

#undef ACCESSOR

// Sets the member a dotted key names, creating the objects on the way.
void put(json& document, const std::string& key, json value) {
  json* current = &document;
  size_t start = 0;
  while (true) {
    size_t dot = key.find('.', start);
    std::string segment = key.substr(start, dot == std::string::npos ? dot : dot - start);
    if (!current->is_object()) *current = json::object();
    current = &(*current)[segment];
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  *current = std::move(value);
}

// A valid document of `depth` nested arrays.
std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    directory = std::filesystem::temp_directory_path() /
                ("marlix-config-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(directory);
  }
  void TearDown() override { std::filesystem::remove_all(directory); }

  std::string write(const std::string& name, const std::string& contents) {
    std::string path = (directory / name).string();
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }
  // Loads and returns the one line written, checking that exactly one line was written.
  std::string load(const std::string& path, bool expectLoaded) {
    std::ostringstream out;
    EXPECT_EQ(config.loadFromFile(path, out), expectLoaded) << path;
    std::string line = out.str();
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    EXPECT_TRUE(!line.empty() && line.back() == '\n') << line;
    return line;
  }
  std::string loadDocument(const json& document) {
    return load(write("config.json", document.dump()), true);
  }
  void expectDefaults(const std::string& context) {
    for (const Setting& setting : settings())
      EXPECT_EQ(setting.read(config), setting.defaultValue) << setting.key << " " << context;
  }

  std::filesystem::path directory;
  OVConfig config;
};

TEST_F(ConfigFile, EveryAccessorGivesItsDefaultWithoutAFile) { expectDefaults("no file"); }

TEST_F(ConfigFile, EveryAccessorReadsItsOwnKey) {
  json document = json::object();
  std::map<std::string, std::string> expected;
  int next = 101;
  for (const Setting& setting : settings()) {
    switch (setting.kind) {
      case Kind::Bool:
        put(document, setting.key, setting.defaultValue != "true");
        expected[setting.key] = setting.defaultValue == "true" ? "false" : "true";
        break;
      case Kind::Int:
        put(document, setting.key, next);
        expected[setting.key] = std::to_string(next++);
        break;
      case Kind::Text:
        put(document, setting.key, "value of " + setting.key);
        expected[setting.key] = "value of " + setting.key;
        break;
    }
  }
  std::string path = write("config.json", document.dump(2));
  EXPECT_EQ(load(path, true), "Configuration loaded successfully from: " + path + "\n");
  for (const Setting& setting : settings())
    EXPECT_EQ(setting.read(config), expected[setting.key]) << setting.key;
  EXPECT_EQ(config.toJson(), document);
}

TEST_F(ConfigFile, NonPositiveIntegersFallBackOnlyWhereTheSettingSaysSo) {
  for (int value : {0, -5}) {
    json document = json::object();
    for (const Setting& setting : settings())
      if (setting.kind == Kind::Int) put(document, setting.key, value);
    loadDocument(document);
    for (const Setting& setting : settings()) {
      if (setting.kind != Kind::Int) continue;
      EXPECT_EQ(setting.read(config),
                setting.positiveOnly ? setting.defaultValue : std::to_string(value))
          << setting.key << " = " << value;
    }
  }
}

TEST_F(ConfigFile, ValuesOfAnotherJsonTypeGiveTheDefault) {
  const std::vector<json> values = {
      true, 0, 25.0, 25.5, "25", json::array({25}), json::object({{"v", 25}}), nullptr};
  for (const json& value : values) {
    json document = json::object();
    for (const Setting& setting : settings()) put(document, setting.key, value);
    loadDocument(document);
    for (const Setting& setting : settings()) {
      bool accepted = (setting.kind == Kind::Bool && value.is_boolean()) ||
                      (setting.kind == Kind::Int && value.is_number_integer()) ||
                      (setting.kind == Kind::Text && value.is_string());
      if (accepted) continue;
      EXPECT_EQ(setting.read(config), setting.defaultValue) << setting.key << " = " << value;
    }
  }
}

TEST_F(ConfigFile, IntegersKeepTheirLow32Bits) {
  const std::vector<std::pair<std::string, int32_t>> cases = {
      {"4294967297", 1},  {"18446744073709551615", -1},
      {"-4294967295", 1}, {"2147483648", -2147483647 - 1},
      {"-1", -1},
  };
  for (const auto& [literal, expected] : cases) {
    load(write("config.json", R"({"protocols":{"artnet":{"timeout_ms":)" + literal + "}}}"), true);
    EXPECT_EQ(config.getArtnetTimeoutMs(), expected) << literal;
    EXPECT_EQ(config.getInt("protocols.artnet.timeout_ms", 7), expected) << literal;
  }
  load(write("config.json", R"({"server":{"tick_interval_ms":4294967297}})"), true);
  EXPECT_EQ(config.getTickIntervalMs(), 1);
}

TEST_F(ConfigFile, NonObjectsOnThePathGiveTheDefault) {
  // A document that is not an object, or a middle segment that is not one.
  const std::vector<std::string> documents = {
      "[1, 2, 3]",
      "42",
      "\"protocols\"",
      "null",
      "true",
      R"({"protocols": [1, 2], "server": "fast"})",
      R"({"protocols": {"artnet": 5, "llrp": null, "tolvex": [], "rdm": "x", "sacn": true},
          "server": {"logging": 1, "device_profiles": [], "tick_interval_ms": {}}})"};
  for (const std::string& contents : documents) {
    std::string path = write("config.json", contents);
    EXPECT_EQ(load(path, true), "Configuration loaded successfully from: " + path + "\n");
    expectDefaults(contents);
    EXPECT_TRUE(config.lookup("protocols.artnet.timeout_ms").is_null()) << contents;
  }
}

TEST_F(ConfigFile, BadFilesAreReportedAndKeepTheEarlierDocument) {
  loadDocument({{"server", {{"tick_interval_ms", 25}}}});
  ASSERT_EQ(config.getTickIntervalMs(), 25);

  std::string missing = (directory / "absent.json").string();
  EXPECT_EQ(load(missing, false), "Configuration file not found: " + missing + "\n");
  EXPECT_EQ(config.getTickIntervalMs(), 25);
  // A directory opens but cannot be read.
  EXPECT_EQ(load(directory.string(), false),
            "Configuration file not found: " + directory.string() + "\n");
  EXPECT_EQ(config.getTickIntervalMs(), 25);

  const std::vector<std::string> invalid = {
      "{\"server\": {\"tick_interval_ms\": 30} // comment\n}",
      "/* comment */ {\"server\": {\"tick_interval_ms\": 30}}",
      "{\"server\": {\"tick_interval_ms\": 30,}}",
      "{\"server\": [30,]}",
      "{\"server\": {\"tick_interval_ms\": 30}} trailing",
      "{\"server\": {}} {}",
      "",
      "{\"server\": {\"tick_interval_ms\": ",
      "{'server': 1}",
      "{\"server\": \"\xff\xfe\"}",
      std::string("{\"a\"\0: 1}", 9),
      std::string(100000, '['),
      nested(257),
      "{\"server\": " + nested(200000) + "}",
  };
  for (const std::string& contents : invalid) {
    std::string line = load(write("bad.json", contents), false);
    const std::string prefix = "Failed to parse configuration file: ";
    EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
    EXPECT_GT(line.size(), prefix.size() + 1) << "the parser's message is missing";
    EXPECT_EQ(config.getTickIntervalMs(), 25) << contents.substr(0, 60);
  }
}

TEST_F(ConfigFile, NestingUpTo256LevelsLoads) {
  load(write("config.json", nested(256)), true);
  EXPECT_EQ(config.toJson().dump().size(), 512u);
}

TEST_F(ConfigFile, ALaterLoadReplacesTheWholeDocument) {
  loadDocument(
      {{"server", {{"tick_interval_ms", 25}}}, {"protocols", {{"rdm", {{"timeout_ms", 5}}}}}});
  loadDocument({{"server", {{"tick_interval_ms", 30}}}});
  EXPECT_EQ(config.getTickIntervalMs(), 30);
  EXPECT_EQ(config.getRdmTimeoutMs(), 32000);
}

TEST_F(ConfigFile, DottedLookupFollowsMembersExactly) {
  loadDocument({{"a", {{"", {{"b", 1}}}, {"B", 2}, {"c.d", 3}, {"list", {1, 2}}}}, {"", 4}});
  EXPECT_EQ(config.lookup("a..b"), 1);
  EXPECT_EQ(config.lookup(".").is_null(), true);
  EXPECT_EQ(config.lookup(""), 4);
  EXPECT_EQ(config.lookup("a.B"), 2);
  EXPECT_TRUE(config.lookup("a.b").is_null());
  EXPECT_TRUE(config.lookup("A.B").is_null());
  EXPECT_TRUE(config.lookup("a.c.d").is_null());  // no escaping of full stops
  EXPECT_TRUE(config.lookup("a.list.0").is_null());
  EXPECT_EQ(config.lookup("a.list"), json::array({1, 2}));
  EXPECT_EQ(config.lookup("a")["B"], 2);
}

TEST_F(ConfigFile, TolvexResourcesHaveTheirNamesAndTheDefaultIntervalAsFallback) {
  std::vector<std::string> names;
  std::istringstream list(
      "index ipConfig settings dmxPorts dmxInputs dmxMerge networkPorts networkPortStatus "
      "networkQoS networkVlans networkIgmp networkIgmpGroups networkDefaultIgmp cues "
      "cueSettings cueStatus presets userPresets remoteInputs remoteInputSettings emergencyCue "
      "outputPorts");
  for (std::string name; list >> name;) names.push_back(name);
  ASSERT_EQ(names.size(), 22u);
  json document = {{"protocols", {{"tolvex", {{"default_refresh_interval_s", 45}}}}}};
  for (size_t i = 0; i < names.size(); ++i)
    put(document, "protocols.tolvex.refresh_interval_s." + names[i], 1000 + int(i));
  loadDocument(document);
  for (size_t i = 0; i < names.size(); ++i)
    EXPECT_EQ(config.getTolvexRefreshIntervalSResource(int(i)), 1000 + int(i)) << names[i];
  EXPECT_EQ(config.getTolvexRefreshIntervalSResource(22), 45);
  EXPECT_EQ(config.getTolvexRefreshIntervalSResource(-1), 45);

  loadDocument({{"protocols", {{"tolvex", {{"default_refresh_interval_s", 45}}}}}});
  EXPECT_EQ(config.getTolvexRefreshIntervalSResource(3), 45);
}

TEST_F(ConfigFile, PacketCaptureSettingsAreStoredCutAndLogged) {
  mx::test::CapturedLogLines log;

  EXPECT_FALSE(config.isPacketCaptureEnabled());
  EXPECT_EQ(config.getPacketCaptureDirectory(), "");
  config.configurePacketCapture(true, "/var/capture", "session-1");
  EXPECT_TRUE(config.isPacketCaptureEnabled());
  EXPECT_EQ(config.getPacketCaptureDirectory(), "/var/capture");
  EXPECT_EQ(config.getPacketCaptureSession(), "session-1");

  std::string longDirectory(600, 'd');
  config.configurePacketCapture(false, longDirectory.c_str(), nullptr);
  EXPECT_FALSE(config.isPacketCaptureEnabled());
  EXPECT_EQ(config.getPacketCaptureDirectory(), longDirectory.substr(0, 511));
  EXPECT_EQ(config.getPacketCaptureSession(), "session-1");
  config.configurePacketCapture(true, nullptr, "");
  EXPECT_EQ(config.getPacketCaptureDirectory(), longDirectory.substr(0, 511));
  EXPECT_EQ(config.getPacketCaptureSession(), "");

  const std::vector<OVLogging::Record> records = log.records();
  ASSERT_EQ(records.size(), 3u);
  const OVLogging::Record& first = records[0];
  EXPECT_EQ(first.severity, OVLogging::Severity::info);
  EXPECT_EQ(first.function, "OVConfig::configurePacketCapture");
  EXPECT_EQ(first.message,
            "Packet capture configured: enabled, path: /var/capture, session: session-1");
  EXPECT_EQ(records[1].message, "Packet capture configured: disabled, path: " +
                                    longDirectory.substr(0, 511) + ", session: session-1");
}

}  // namespace
