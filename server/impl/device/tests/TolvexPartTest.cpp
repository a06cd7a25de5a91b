// The Tolvex part of an extracted device, over node records filled from the client's fixture
// pages by its own page parser.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "TolvexInfo.h"
#include "TolvexPageNode.h"
#include "TolvexPart.h"

namespace {

namespace model = org::openapitools::server::model;
using device_test::tolvexNodeFromPages;
using tolvex::TolvexDeviceInfo;
using UIDeviceFactory::fillTolvexDevice;
using UIDeviceFactory::tolvexPartOf;
using Protocol = UnifiedDevice::Protocol;
using nlohmann::json;

const json& member(const ExtractedJson& value, const char* what) {
  static const json kNull;
  EXPECT_TRUE(value.has_value()) << what;
  return value ? *value : kNull;
}

TEST(TolvexPart, OnlyDevicesWithATolvexRecordHaveOne) {
  UnifiedDevice plain;
  EXPECT_EQ(fillTolvexDevice(plain), std::nullopt);
  util::DeviceInfoBase notANode;
  UnifiedDevice mislabelled;
  mislabelled.addDevice(Protocol::TOLVEX, &notANode);
  EXPECT_EQ(fillTolvexDevice(mislabelled), std::nullopt);

  TolvexDeviceInfo info = tolvexNodeFromPages();
  UnifiedDevice node;
  node.addDevice(Protocol::TOLVEX, &info);
  EXPECT_EQ(fillTolvexDevice(node), tolvexPartOf(info));
}

TEST(TolvexPart, SummaryValues) {
  const ExtractedTolvexPart part = tolvexPartOf(tolvexNodeFromPages());
  EXPECT_EQ(part.macAddress, "00:1A:2B:3C:4D:5E");
  EXPECT_EQ(part.firmwareVersion, "1.4.2");
  EXPECT_EQ(part.webVersion, "3.0");
  EXPECT_EQ(part.onTime, "12d 04:33:10");
  EXPECT_EQ(part.httpPort, 8080);
  EXPECT_EQ(part.apiBasePath, "/web-api");
  EXPECT_EQ(part.status, "connected");
  EXPECT_EQ(part.identifying, true);
}

TEST(TolvexPart, StatusFromTheRecordsState) {
  const struct {
    uint8_t state;
    const char* status;
  } rows[] = {{0, "unknown"}, {1, "connected"}, {2, "disconnected"}, {3, "unknown"}};
  for (const auto& row : rows) {
    TolvexDeviceInfo info;
    info.connectionState = static_cast<tolvex::TolvexConnectionState>(row.state);
    EXPECT_EQ(tolvexPartOf(info).status, row.status) << int(row.state);
  }
}

TEST(TolvexPart, MacTexts) {
  const struct {
    const char* text;
    std::optional<std::string> mac;
  } rows[] = {
      {"00:00:00:00:00:00", std::nullopt},        {"00:1A:2B:3C:4D", std::nullopt},
      {"00-1A-2B-3C-4D-5E", std::nullopt},        {"00:1A:2B:3C:4D:5", std::nullopt},
      {"00:1A:2B:3C:4D:5G", std::nullopt},        {"", std::nullopt},
      {"a1:b2:c3:d4:e5:f6", "A1:B2:C3:D4:E5:F6"}, {"00:1A:2B:3C:4D:5E", "00:1A:2B:3C:4D:5E"},
  };
  for (const auto& row : rows) {
    TolvexDeviceInfo info;
    info.macAddress = row.text;
    EXPECT_EQ(tolvexPartOf(info).macAddress, row.mac) << row.text;
  }
}

TEST(TolvexPart, UniverseOffsets) {
  const struct {
    const char* what;
    std::string settingsPage;
    int offset;
  } rows[] = {
      {"settings page missing", "", 0},
      {"universe mode 0 counts from zero", "Setting.envelope.json", 1},
      {"universe mode 1", "Setting.empty.json", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const ExtractedTolvexPart part = tolvexPartOf(tolvexNodeFromPages(row.settingsPage));
    EXPECT_EQ(part.settings.has_value(), !row.settingsPage.empty());
    const int offset = row.offset;

    // Port A is sACN (never shifted) with an Art-Net resend; port B is Art-Net.
    const json& ports = member(part.dmxPorts, "dmxPorts");
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[0]["universe"], 1);
    EXPECT_EQ(ports[0]["mergeUniverse"], 5);
    EXPECT_EQ(ports[0]["resendUniverse"], 6 + offset);
    EXPECT_EQ(ports[1]["universe"], 2 + offset);

    // Input 1 is sACN with an sACN merge source; input 2 holds the page defaults.
    const json& inputs = member(part.dmxInputs, "dmxInputs");
    ASSERT_EQ(inputs.size(), 2u);
    EXPECT_EQ(inputs[0]["universe"], 9);
    EXPECT_EQ(inputs[0]["mergeUniverse"], 10);
    EXPECT_EQ(inputs[1]["universe"], 0 + offset);

    // Each remote input universe falls back on the other one before the shift; the sACN
    // universe is never shifted.
    const json& remotes = member(part.remoteInputs, "remoteInputs");
    ASSERT_EQ(remotes.size(), 3u);
    EXPECT_EQ(remotes[0]["sourceArtNetUniverse"], 7 + offset);
    EXPECT_EQ(remotes[0]["sourceUniverse"], 7 + offset);
    EXPECT_EQ(remotes[1]["sourceArtNetUniverse"], 9 + offset);
    EXPECT_EQ(remotes[1]["sourceUniverse"], 9 + offset);
    EXPECT_EQ(remotes[2]["sourceSacnUniverse"], 0);

    // The output source (protocol 1 there is shifted) feeds every output port.
    const json& outputs = member(part.outputPorts, "outputPorts");
    ASSERT_EQ(outputs.size(), 2u);
    for (const json& port : outputs) {
      EXPECT_EQ(port["protocol"], 1);
      EXPECT_EQ(port["universe"], 4464 + offset);
    }
    EXPECT_EQ(outputs[0]["sendValue"], 44);
    EXPECT_EQ(outputs[1]["dmxAddress"], 1);
  }
}

TEST(TolvexPart, UniverseOffsetRulesOnSingleRecords) {
  TolvexDeviceInfo info;
  info.settings = tolvex::DeviceSettings{};
  info.settings->universeMode = 0;
  tolvex::DmxPort artNet;
  artNet.protocol = 0;
  artNet.universe = 0;
  tolvex::DmxPort sacn;
  sacn.protocol = 1;
  sacn.universe = 5;
  info.dmxPorts = std::vector<tolvex::DmxPort>{artNet, sacn};
  tolvex::DmxInput withoutSource;
  withoutSource.source = 0;
  withoutSource.mode = 3;
  withoutSource.mergeProtocol = 0;
  withoutSource.mergeUniverse = 4;
  info.dmxInputs = std::vector<tolvex::DmxInput>{withoutSource};
  info.outputPorts = std::vector<tolvex::OutputPort>{tolvex::OutputPort{}};

  ExtractedTolvexPart part = tolvexPartOf(info);
  EXPECT_EQ((*part.dmxPorts)[0]["universe"], 1);
  EXPECT_EQ((*part.dmxPorts)[1]["universe"], 5);
  EXPECT_EQ((*part.dmxInputs)[0]["source"], 3);
  EXPECT_EQ((*part.dmxInputs)[0]["mergeUniverse"], 5);
  // Without the output-source page, whatever the universe mode.
  EXPECT_EQ((*part.outputPorts)[0]["protocol"], 0);
  EXPECT_EQ((*part.outputPorts)[0]["universe"], 0);

  // Protocol 2 is the one the output-source page never shifts.
  info.outputSource = tolvex::OutputSource{2, 5};
  part = tolvexPartOf(info);
  EXPECT_EQ((*part.outputPorts)[0]["protocol"], 2);
  EXPECT_EQ((*part.outputPorts)[0]["universe"], 5);
}

TEST(TolvexPart, SettingsCarryTheSwitchPagesByKey) {
  const ExtractedTolvexPart part = tolvexPartOf(tolvexNodeFromPages());
  const json& settings = member(part.settings, "settings");
  EXPECT_EQ(settings["deviceName"], "Stage Left");
  EXPECT_EQ(settings["deviceType"], "TOLVEX Pellow");
  EXPECT_EQ(settings["deviceId"], 12);
  // The PIN stays in the server; the row says only that one is set.
  EXPECT_FALSE(settings.contains("pinNumber"));
  EXPECT_EQ(settings["pinSet"], true);
  EXPECT_EQ(settings.dump().find("4711"), std::string::npos) << settings.dump();
  EXPECT_EQ(settings["universeMode"], 0);
  EXPECT_EQ(settings["startupCueNumber"], 3);
  const json& zr9 = settings["zr9"];
  EXPECT_EQ(zr9["qosConfig"]["ptNetQosMode"], 2);
  ASSERT_EQ(zr9["vlanConfigs"].size(), 3u);
  EXPECT_EQ(zr9["vlanConfigs"][2]["idx"], 3);
  EXPECT_EQ(zr9["vlanConfigs"][0]["ptNetVlanName"], "Lighting");
  ASSERT_EQ(zr9["ports"].size(), 2u);
  EXPECT_EQ(zr9["ports"][0]["ptNetPortName"], "Uplink");
  ASSERT_EQ(zr9["portStatus"].size(), 2u);
  EXPECT_EQ(zr9["igmpConfig"]["ptNetIgmpAutoConfig"], 0);
  EXPECT_FALSE(zr9["igmpDefaultConfig"].contains("ptNetIgmpAutoConfig"));
  ASSERT_EQ(zr9["igmpGroups"].size(), 3u);
  EXPECT_EQ(zr9["igmpGroups"][0]["gtGroupPorts"], json::array({1, 3}));
  EXPECT_EQ(zr9["igmpGroups"][2]["gtGroupPorts"], json::array());

  // Without switch pages the switch block is there and empty.
  TolvexDeviceInfo plain;
  plain.settings = tolvex::DeviceSettings{};
  const ExtractedTolvexPart without = tolvexPartOf(plain);
  EXPECT_EQ((*without.settings)["zr9"], json::object());
}

TEST(TolvexPart, PageValues) {
  const ExtractedTolvexPart part = tolvexPartOf(tolvexNodeFromPages());
  const json& ports = member(part.dmxPorts, "dmxPorts");
  EXPECT_EQ(ports[0]["label"], "Port A");
  EXPECT_EQ(ports[0]["priority"], 150);
  EXPECT_EQ(ports[0]["emergencyLevel"], 50);
  EXPECT_EQ(ports[0]["status"], -1);
  const json& inputs = member(part.dmxInputs, "dmxInputs");
  EXPECT_EQ(inputs[0]["label"], "Input 1");
  EXPECT_EQ(inputs[0]["source"], 1);
  EXPECT_EQ(inputs[0]["merge"], 2);
  EXPECT_FALSE(inputs[0].contains("priority"));
  const json& merge = member(part.dmxMerge, "dmxMerge");
  EXPECT_EQ(merge["mergeMode"], 5);
  EXPECT_EQ(merge["rangeTo"], 400);
  EXPECT_EQ(member(part.ipConfig, "ipConfig"), (json{{"ipAddress", "192.168.1.10"},
                                                     {"subnetMask", "255.255.255.0"},
                                                     {"gateway", ""},
                                                     {"isDhcp", false}}));
  const json& cues = member(part.cues, "cues");
  ASSERT_EQ(cues.size(), 2u);
  EXPECT_EQ(cues[0]["idx"], 1);
  EXPECT_EQ(cues[0]["name"], "Intro");
  EXPECT_EQ(cues[1]["name"], "B");
  for (const json& cue : cues) EXPECT_EQ(cue["dmxData"].size(), 512u);
  EXPECT_EQ(cues[0]["dmxData"][0], 0);
  EXPECT_EQ(cues[1]["dmxData"][511], 255);
  const json& presets = member(part.presets, "presets");
  ASSERT_EQ(presets.size(), 3u);
  EXPECT_EQ(presets[0]["addressMode"], "2.0.0.10");
  EXPECT_FALSE(presets[1].contains("addressMode"));
  EXPECT_EQ(presets[2]["hidden"], 1);
  const json& users = member(part.userPresets, "userPresets");
  ASSERT_EQ(users.size(), 4u);
  EXPECT_EQ(users[1]["owner"], 3);
  EXPECT_EQ(member(part.cueSettings, "cueSettings"),
            (json{{"resendEthernet", true}, {"fadeOffTime", 15}, {"resendPriority", 120}}));
  EXPECT_EQ(member(part.cueStatus, "cueStatus"), (json{{"runningCueName", "Intro"}}));
  EXPECT_EQ(member(part.remoteInputSettings, "remoteInputSettings"), (json{{"inputPriority", 3}}));
  EXPECT_EQ(member(part.emergencyCue, "emergencyCue"), (json{{"cueNumber", -1},
                                                             {"action", 2},
                                                             {"sendValue", 255},
                                                             {"fadeOffTime", 5},
                                                             {"holdTime", 10}}));
}

TEST(TolvexPart, EachPageOnlyWhenRead) {
  TolvexDeviceInfo bare;
  bare.firmwareVersion = "";
  ExtractedTolvexPart part = tolvexPartOf(bare);
  EXPECT_EQ(part.firmwareVersion, "");
  EXPECT_EQ(part.webVersion, "");
  EXPECT_EQ(part.onTime, "");
  EXPECT_EQ(part.httpPort, 80);
  EXPECT_EQ(part.apiBasePath, std::nullopt);
  EXPECT_EQ(part.identifying, std::nullopt);
  for (const ExtractedJson* page :
       {&part.settings, &part.dmxPorts, &part.dmxInputs, &part.dmxMerge, &part.ipConfig, &part.cues,
        &part.cueSettings, &part.cueStatus, &part.presets, &part.userPresets, &part.remoteInputs,
        &part.remoteInputSettings, &part.emergencyCue, &part.outputPorts}) {
    EXPECT_FALSE(page->has_value());
  }

  // A list page that listed nothing is still written.
  bare.dmxPorts.emplace();
  bare.dmxInputs.emplace();
  bare.cues.emplace();
  bare.presets.emplace();
  bare.userPresets.emplace();
  bare.remoteInputs.emplace();
  bare.outputPorts.emplace();
  bare.identify = tolvex::IdentifyState{0};
  part = tolvexPartOf(bare);
  for (const ExtractedJson* page : {&part.dmxPorts, &part.dmxInputs, &part.cues, &part.presets,
                                    &part.userPresets, &part.remoteInputs, &part.outputPorts}) {
    ASSERT_TRUE(page->has_value());
    EXPECT_EQ(**page, json::array());
  }
  EXPECT_EQ(part.identifying, false);
  EXPECT_FALSE(part.settings.has_value());
}

template <class Model>
void expectRoundTrip(const ExtractedJson& value, const char* what) {
  ASSERT_TRUE(value.has_value()) << what;
  Model read;
  from_json(*value, read);
  json written;
  to_json(written, read);
  EXPECT_EQ(written, *value) << what;
}

template <class Model>
void expectListRoundTrip(const ExtractedJson& value, const char* what) {
  ASSERT_TRUE(value.has_value()) << what;
  ASSERT_TRUE(value->is_array()) << what;
  ASSERT_FALSE(value->empty()) << what;
  for (const json& element : *value) {
    Model read;
    from_json(element, read);
    json written;
    to_json(written, read);
    EXPECT_EQ(written, element) << what;
  }
}

TEST(TolvexPart, EveryPageReadsBackIntoAModelThatWritesItAgain) {
  const ExtractedTolvexPart part = tolvexPartOf(tolvexNodeFromPages());
  expectRoundTrip<model::TolvexDeviceSettings>(part.settings, "settings");
  expectListRoundTrip<model::TolvexDmxPort>(part.dmxPorts, "dmxPorts");
  expectListRoundTrip<model::TolvexDmxInput>(part.dmxInputs, "dmxInputs");
  expectRoundTrip<model::TolvexDmxMerge>(part.dmxMerge, "dmxMerge");
  expectRoundTrip<model::TolvexIpConfig>(part.ipConfig, "ipConfig");
  expectListRoundTrip<model::TolvexCue>(part.cues, "cues");
  expectRoundTrip<model::TolvexCueSettings>(part.cueSettings, "cueSettings");
  expectRoundTrip<model::TolvexCueStatus>(part.cueStatus, "cueStatus");
  expectListRoundTrip<model::TolvexPreset>(part.presets, "presets");
  expectListRoundTrip<model::TolvexUserPreset>(part.userPresets, "userPresets");
  expectListRoundTrip<model::TolvexRemoteInput>(part.remoteInputs, "remoteInputs");
  expectRoundTrip<model::TolvexRemoteInputSettings>(part.remoteInputSettings,
                                                    "remoteInputSettings");
  expectRoundTrip<model::TolvexEmergencyCue>(part.emergencyCue, "emergencyCue");
  expectListRoundTrip<model::TolvexOutputPort>(part.outputPorts, "outputPorts");
}

}  // namespace
