#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "DemoSceneFixtures.h"
#include "DemoVenueScene.h"

namespace {

using demotest::patchedScene;
using demotest::shippedScene;
using Json = nlohmann::json;
namespace Scene = mx::demo::DemoVenueScene;

// What a call raised: "" when nothing, "json: " and the library's text, or the message.
template <class Call>
std::string outcomeOf(Call&& call) {
  try {
    call();
    return "";
  } catch (const nlohmann::json::exception& e) {
    return std::string("json: ") + e.what();
  } catch (const std::exception& e) {
    return e.what();
  }
}

class ScratchFile {
 public:
  explicit ScratchFile(const std::string& text)
      : path_(std::filesystem::temp_directory_path() / ("mx-venue-" + std::to_string(::getpid()) +
                                                        "-" + std::to_string(next_++) + ".json")) {
    std::ofstream(path_, std::ios::binary) << text;
  }
  ~ScratchFile() { std::filesystem::remove(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  static inline int next_ = 0;
  std::filesystem::path path_;
};

std::string shippedText() {
  std::ifstream file(demotest::shippedScenePath(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// ---------------------------------------------------------------------------------------------
// The shipped scene.

TEST(ShippedVenueScene, LoadsAndHoldsTheRigTheDemoIsBuiltAround) {
  const Json scene = Scene::load(demotest::shippedScenePath());
  const Json& devices = scene.at("devices");
  ASSERT_EQ(devices.size(), 15u);
  for (size_t i = 0; i < devices.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(devices[i].at("ip"), "10.42.0." + std::to_string(10 + i));
    EXPECT_EQ(devices[i].at("role"), i < 10 ? "gateway" : "ethernet_fixture");
  }
  EXPECT_EQ(devices[0].at("id"), "main-rack-node-a");
  EXPECT_NO_THROW(Scene::groupIdByName(scene, "Network Gateways"));
  EXPECT_NO_THROW(Scene::groupIdByName(scene, "Stage Infrastructure"));
  EXPECT_EQ(Scene::generatorUniverse(scene, "artnet"), 5);
  EXPECT_EQ(Scene::generatorUniverse(scene, "sacn"), 17);

  const Json& network = scene.at("network");
  EXPECT_TRUE(network.at("serverMac").is_string());
  EXPECT_EQ(network.at("conditions"),
            Json::parse(R"({"latencyMs": 2, "jitterMs": 1, "lossRatio": 0.001})"));
  const std::string offline = network.at("offlineDeviceId");
  auto offlineDevice = std::find_if(devices.begin(), devices.end(),
                                    [&](const Json& device) { return device.at("id") == offline; });
  ASSERT_NE(offlineDevice, devices.end());
  EXPECT_EQ(offlineDevice->at("role"), "ethernet_fixture");

  const Json& generators = scene.at("dmxGenerators");
  ASSERT_EQ(generators.size(), 5u);
  for (size_t n = 0; n < generators.size(); ++n)
    EXPECT_EQ(generators[n].at("sourceIp"), "10.42.0." + std::to_string(200 + n));
}

TEST(ShippedVenueScene, EveryResponderConfigurationCarriesWhatTheDemoReadsOfIt) {
  for (const Json& device : shippedScene().at("devices")) {
    SCOPED_TRACE(device.at("id").get<std::string>());
    const Json& config = device.at("responderConfig");
    const Json& rdm = config.at("device").at("rdm");
    EXPECT_EQ(rdm.at("uid").at("manufacturer"), 0x7FF0);
    EXPECT_LT(rdm.at("uid").at("device_id").get<int64_t>(), 0x7FF0);
    for (const char* key : {"model_description", "manufacturer_label", "software_version_label"})
      EXPECT_TRUE(rdm.at(key).is_string()) << key;
    EXPECT_EQ(rdm.at("sensors").size(), 1u);
    EXPECT_TRUE(config.at("protocols").at("tolvex").at("enabled").is_boolean());
    for (const Json& port : config.at("device").at("artnet").at("ports")) {
      EXPECT_TRUE(port.at("universe").is_number_integer());
      for (const Json& downstream : port.value("rdm_devices", Json::array()))
        EXPECT_EQ(downstream.at("uid").at("manufacturer"), 0x7FF0);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Broken scenes: each a patch of the shipped scene and what validation says of it.

struct BrokenScene {
  std::string name;
  std::string patch;
  std::string outcome;  // "" passes; "json: ..." the start of the library's error
};

const char* kTopLevel = "Demo venue scene must define exactly 15 devices";
const char* kInvalidDevice = "Demo venue scene contains an invalid device";
const char* kIdentities = "Demo venue scene identities must be present and unique";
const char* kUnsafeId = "Demo venue device ids must be safe file names";
const char* kTolvex = "Demo venue scene TOLVEX identities must be unique";
const char* kRole = "Demo venue devices must have a supported role";
const char* kRoot = "Demo venue root RDM identity must match its responder configuration";
const char* kChainArray = "Demo venue RDM chains must be arrays";
const char* kFixtureChain = "Demo venue native fixtures cannot own downstream RDM devices";
const char* kChainLength = "Demo venue non-empty RDM chains must contain 2 to 20 devices";
const char* kGlobalRdm = "Demo venue root and child RDM identities must be globally unique";
const char* kCounts =
    "Demo venue must define 10 gateways, 5 native fixtures, and 200 downstream devices";
const char* kServerIp = "Demo server and responder IPs must be unique";
const char* kGroupsGenerators = "Demo venue scene must define four groups and five DMX generators";
const char* kGroupIds = "Demo venue group identities must be present and unique";
const char* kUnknownDevice = "Demo venue group references an unknown device";
const char* kProtocol = "Demo venue DMX generator protocol must be artnet or sacn";
const char* kSources = "Demo venue DMX sources must be unique and inside the venue subnet";

const std::string kChain0 = "/devices/0/responderConfig/device/artnet/ports/0/rdm_devices";
const std::string kChain1 = "/devices/1/responderConfig/device/artnet/ports/0/rdm_devices";
const std::string kFixturePort = "/devices/10/responderConfig/device/artnet/ports/0";

std::string op(const std::string& kind, const std::string& path, const std::string& value = "") {
  std::string text = R"({"op": ")" + kind + R"(", "path": ")" + path + "\"";
  if (!value.empty()) text += R"(, "value": )" + value;
  return text + "}";
}
std::string patch(std::initializer_list<std::string> ops) {
  std::string text = "[";
  for (const std::string& one : ops) text += (text.size() > 1 ? ", " : "") + one;
  return text + "]";
}
std::string uid(int deviceId) {
  return R"({"uid": {"manufacturer": 32752, "device_id": )" + std::to_string(deviceId) + "}}";
}

class BrokenScenes : public ::testing::TestWithParam<BrokenScene> {};

TEST_P(BrokenScenes, FailWithTheMessageOfTheFirstRuleTheyBreak) {
  const BrokenScene& c = GetParam();
  const Json scene = patchedScene(c.patch);
  const std::string outcome = outcomeOf([&] { Scene::validate(scene); });
  if (c.outcome.starts_with("json: ")) {
    EXPECT_TRUE(outcome.starts_with(c.outcome)) << outcome;
  } else {
    EXPECT_EQ(outcome, c.outcome);
  }
}

const std::string kLongId(64, 'n');

INSTANTIATE_TEST_SUITE_P(
    Rules, BrokenScenes,
    ::testing::Values(
        BrokenScene{"Shipped", "[]", ""},
        BrokenScene{"NoObject", patch({op("add", "", "[]")}), kTopLevel},
        BrokenScene{"Version1", patch({op("replace", "/version", "1")}), kTopLevel},
        BrokenScene{"NoVersion", patch({op("remove", "/version")}), kTopLevel},
        BrokenScene{"OtherId", patch({op("replace", "/id", R"("hall")")}), kTopLevel},
        BrokenScene{"NoNetwork", patch({op("remove", "/network")}), kTopLevel},
        BrokenScene{"OtherCidr", patch({op("replace", "/network/cidr", R"("10.42.1.0/24")")}),
                    kTopLevel},
        BrokenScene{"OtherMask", patch({op("replace", "/network/mask", R"("255.255.0.0")")}),
                    kTopLevel},
        BrokenScene{"FourteenDevices", patch({op("remove", "/devices/14")}), kTopLevel},
        BrokenScene{"DevicesNoArray", patch({op("replace", "/devices", "{}")}), kTopLevel},
        BrokenScene{"DeviceNoObject", patch({op("replace", "/devices/0", "5")}), kInvalidDevice},
        BrokenScene{"NoResponderConfig", patch({op("remove", "/devices/0/responderConfig")}),
                    kInvalidDevice},
        BrokenScene{"ResponderConfigNoObject",
                    patch({op("replace", "/devices/0/responderConfig", "[]")}), kInvalidDevice},
        BrokenScene{"IpOutsideSubnet", patch({op("replace", "/devices/5/ip", R"("10.42.1.5")")}),
                    kIdentities},
        BrokenScene{"EmptyId", patch({op("replace", "/devices/3/id", R"("")")}), kIdentities},
        BrokenScene{"NoUiUuid", patch({op("remove", "/devices/3/uiUuid")}), kIdentities},
        BrokenScene{"SameIdTwice", patch({op("replace", "/devices/1/id", R"("main-rack-node-a")")}),
                    kIdentities},
        BrokenScene{"SameMacTwice",
                    patch({op("replace", "/devices/7/mac", R"("02:42:0A:2A:00:0A")")}),
                    kIdentities},
        BrokenScene{"SameIpTwice", patch({op("replace", "/devices/7/ip", R"("10.42.0.10")")}),
                    kIdentities},
        BrokenScene{"IdClimbsOutOfTheRoot", patch({op("replace", "/devices/2/id", R"("../x")")}),
                    kUnsafeId},
        BrokenScene{"IdIsDot", patch({op("replace", "/devices/2/id", R"(".")")}), kUnsafeId},
        BrokenScene{"IdIsDotDot", patch({op("replace", "/devices/2/id", R"("..")")}), kUnsafeId},
        BrokenScene{"IdWithSlash", patch({op("replace", "/devices/2/id", R"("a/b")")}), kUnsafeId},
        BrokenScene{"IdWithSpace", patch({op("replace", "/devices/2/id", R"("a b")")}), kUnsafeId},
        BrokenScene{"IdOf65", patch({op("replace", "/devices/2/id", "\"" + kLongId + "x\"")}),
                    kUnsafeId},
        BrokenScene{"IdOf64AndEveryAllowedCharacter",
                    patch({op("replace", "/devices/14/id", "\"" + kLongId + "\""),
                           op("replace", "/groups/3/devices/4", "\"" + kLongId + "\""),
                           op("replace", "/devices/13/id", R"("Az09._-")"),
                           op("replace", "/groups/3/devices/3", R"("Az09._-")")}),
                    ""},
        BrokenScene{"SameTolvexIdTwice", patch({op("replace", "/devices/4/tolvexId", "1001")}),
                    kTolvex},
        BrokenScene{"TolvexIdNoNumber", patch({op("replace", "/devices/4/tolvexId", R"("7")")}),
                    "json: [json.exception.type_error.302]"},
        BrokenScene{"OtherRole", patch({op("replace", "/devices/11/role", R"("fixture")")}), kRole},
        BrokenScene{"NoRole", patch({op("remove", "/devices/11/role")}), kRole},
        BrokenScene{"UpperCaseRdmUid",
                    patch({op("replace", "/devices/9/rdmUid", R"("7FF0:0000000A")")}), kRoot},
        BrokenScene{"RdmUidOfAnotherIdentity",
                    patch({op("replace", "/devices/9/rdmUid", R"("7ff0:0000001a")")}), kRoot},
        BrokenScene{"NoDeviceObject", patch({op("remove", "/devices/0/responderConfig/device")}),
                    kRoot},
        BrokenScene{"NoPorts",
                    patch({op("remove", "/devices/0/responderConfig/device/artnet/ports")}), kRoot},
        BrokenScene{"ChainNoArray", patch({op("replace", kChain0, "{}")}), kChainArray},
        BrokenScene{"FixtureWithChain",
                    patch({op("add", kFixturePort + "/rdm_devices",
                              "[" + uid(900001) + ", " + uid(900002) + "]")}),
                    kFixtureChain},
        BrokenScene{"FixtureWithEmptyChain",
                    patch({op("add", kFixturePort + "/rdm_devices", "[]")}), ""},
        BrokenScene{"ChainOfOne", patch({op("replace", kChain0, "[" + uid(900001) + "]")}),
                    kChainLength},
        BrokenScene{
            "ChainOf21",
            patch({op("add", kChain0 + "/-", uid(900001)), op("add", kChain0 + "/-", uid(900002)),
                   op("add", kChain0 + "/-", uid(900003)), op("add", kChain0 + "/-", uid(900004)),
                   op("add", kChain0 + "/-", uid(900005)), op("add", kChain0 + "/-", uid(900006)),
                   op("add", kChain0 + "/-", uid(900007)), op("add", kChain0 + "/-", uid(900008)),
                   op("add", kChain0 + "/-", uid(900009)), op("add", kChain0 + "/-", uid(900010)),
                   op("add", kChain0 + "/-", uid(900011))}),
            kChainLength},
        BrokenScene{"DownstreamRepeatsAnEarlierRoot",
                    patch({op("replace", kChain1 + "/3", uid(1))}), kGlobalRdm},
        BrokenScene{"DownstreamRepeatsADownstream",
                    patch({op("replace", kChain1 + "/0", uid(0x101101))}), kGlobalRdm},
        BrokenScene{"NineInOneChain", patch({op("remove", kChain0 + "/9")}), kCounts},
        BrokenScene{"ElevenGateways", patch({op("replace", "/devices/10/role", R"("gateway")")}),
                    kCounts},
        BrokenScene{"ServerOnADeviceAddress",
                    patch({op("replace", "/network/serverIp", R"("10.42.0.12")")}), kServerIp},
        BrokenScene{"NoServerIp", patch({op("remove", "/network/serverIp")}), kServerIp},
        BrokenScene{"ThreeGroups", patch({op("remove", "/groups/3")}), kGroupsGenerators},
        BrokenScene{"FourGenerators", patch({op("remove", "/dmxGenerators/4")}), kGroupsGenerators},
        BrokenScene{"NoGroups", patch({op("remove", "/groups")}), kGroupsGenerators},
        BrokenScene{"NoGenerators", patch({op("remove", "/dmxGenerators")}), kGroupsGenerators},
        BrokenScene{"SameGroupIdTwice",
                    patch({op("replace", "/groups/2/id", R"("network-gateways")")}), kGroupIds},
        BrokenScene{"GroupWithoutName", patch({op("replace", "/groups/1/name", R"("")")}),
                    kGroupIds},
        BrokenScene{"OneGroupWithEmptyId", patch({op("replace", "/groups/1/id", R"("")")}), ""},
        BrokenScene{
            "TwoGroupsWithEmptyIds",
            patch({op("replace", "/groups/1/id", R"("")"), op("replace", "/groups/2/id", R"("")")}),
            kGroupIds},
        BrokenScene{"GroupOfAStranger", patch({op("add", "/groups/0/devices/-", R"("nobody")")}),
                    kUnknownDevice},
        BrokenScene{"GroupWithoutDevices", patch({op("remove", "/groups/2/devices")}),
                    kUnknownDevice},
        BrokenScene{"GroupMemberNoText", patch({op("add", "/groups/0/devices/-", "7")}),
                    "json: [json.exception.type_error.302]"},
        BrokenScene{"ProtocolDmx", patch({op("replace", "/dmxGenerators/2/protocol", R"("dmx")")}),
                    kProtocol},
        BrokenScene{"SameSourceTwice",
                    patch({op("replace", "/dmxGenerators/3/sourceIp", R"("10.42.0.200")")}),
                    kSources},
        BrokenScene{"SourceOutsideSubnet",
                    patch({op("replace", "/dmxGenerators/3/sourceIp", R"("10.43.0.203")")}),
                    kSources},
        BrokenScene{"SourceOnADevice",
                    patch({op("replace", "/dmxGenerators/3/sourceIp", R"("10.42.0.20")")}),
                    kSources},
        BrokenScene{"SourceOnTheServer",
                    patch({op("replace", "/dmxGenerators/3/sourceIp", R"("10.42.0.1")")}),
                    kSources},
        BrokenScene{"TwoArtNetOnOneUniverse",
                    patch({op("replace", "/dmxGenerators/2/universe", "5")}), kSources},
        BrokenScene{"ArtNetAndSacnOnOneUniverse",
                    patch({op("replace", "/dmxGenerators/1/universe", "5")}), ""},
        BrokenScene{"ArtNetWithoutProtocolOnAnArtNetUniverse",
                    patch({op("remove", "/dmxGenerators/2/protocol"),
                           op("replace", "/dmxGenerators/2/universe", "5")}),
                    kSources},
        BrokenScene{"SacnUniverse0", patch({op("replace", "/dmxGenerators/1/universe", "0")}),
                    kSources},
        BrokenScene{"SacnWithoutUniverse", patch({op("remove", "/dmxGenerators/1/universe")}),
                    kSources},
        BrokenScene{"SacnUniverse64000",
                    patch({op("replace", "/dmxGenerators/1/universe", "64000")}), kSources},
        BrokenScene{"SacnUniverse63999",
                    patch({op("replace", "/dmxGenerators/1/universe", "63999")}), ""},
        BrokenScene{"ArtNetWithoutUniverse", patch({op("remove", "/dmxGenerators/2/universe")}),
                    ""},
        BrokenScene{"VersionAsText", patch({op("replace", "/version", R"("2")")}),
                    "json: [json.exception.type_error.302] type must be number, but is string"},
        BrokenScene{"UniverseBeyond64Bits",
                    patch({op("replace", "/dmxGenerators/2/universe", "1e30")}),
                    "Invalid demo venue number: 1e+30"}),
    [](const auto& info) { return info.param.name; });

TEST(VenueSceneReading, AcceptsTextAfterTheDocumentButNoCommentsOrTrailingCommas) {
  const std::string text = shippedText();
  struct Case {
    std::string name;
    std::string text;
    std::string outcome;
  } cases[] = {
      {"shipped", text, ""},
      {"words after the closing brace", text + " and then some words\n", ""},
      {"a second document after it", text + text, ""},
      {"line comment", "// venue\n" + text, "json: [json.exception.parse_error.101]"},
      {"block comment", "/* venue */" + text, "json: [json.exception.parse_error.101]"},
      {"comma before a bracket", R"({"version": 2, "devices": [1, 2,]})",
       "json: [json.exception.parse_error.101]"},
      {"empty file", "", "json: [json.exception.parse_error.101]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFile file(c.text);
    const std::string outcome = outcomeOf([&] { Scene::load(file.path()); });
    if (c.outcome.empty()) {
      EXPECT_EQ(outcome, "");
    } else {
      EXPECT_TRUE(outcome.starts_with(c.outcome)) << outcome;
    }
  }
}

TEST(VenueSceneReading, NamesAFileItCannotOpen) {
  EXPECT_EQ(outcomeOf([] { Scene::load("/no/such/folder/venue.json"); }),
            "Unable to open demo venue scene: /no/such/folder/venue.json");
}

TEST(VenueSceneReading, RefusesADocumentNestedTooDeepWithoutRecursing) {
  // Deep enough that a recursive copy, print or check would run out of stack.
  const int depth = 200000;
  std::istringstream deep(std::string(depth, '[') + std::string(depth, ']'));
  EXPECT_EQ(outcomeOf([&] { Scene::read(deep); }),
            "Invalid demo venue scene: nesting deeper than 256 levels");

  // The same inside a valid scene, where validation itself would not look.
  Json scene = shippedScene();
  Json nested = Json::array();
  for (int level = 0; level < 300; ++level) nested = Json::array({std::move(nested)});
  scene["devices"][0]["responderConfig"]["extra"] = std::move(nested);
  std::istringstream text(scene.dump());
  EXPECT_EQ(outcomeOf([&] { Scene::read(text); }),
            "Invalid demo venue scene: nesting deeper than 256 levels");
}

// ---------------------------------------------------------------------------------------------
// Text forms and lookups.

TEST(VenueSceneText, Ipv4ReadsFourNumbersAndIgnoresWhatFollows) {
  struct Case {
    std::string text;
    uint32_t value;  // 0: refused
  } cases[] = {
      {"10.42.0.1", 0x0A2A0001},
      {"10.42.0.1 and more", 0x0A2A0001},
      {"10.42.0.1abc", 0x0A2A0001},
      {"  10.42.0.255", 0x0A2A00FF},
      {"255.255.255.0/24", 0xFFFFFF00},
      {"10.42.0", 0},
      {"10.42.0.", 0},
      {"10.42.0.256", 0},
      {"256.0.0.1", 0},
      {"10..0.1", 0},
      {"a.b.c.d", 0},
      {"", 0},
      {"-1.0.0.0", 0},
      {"4294967306.0.0.1", 0},
      {"99999999999999999999.0.0.1", 0},
      {"10 .42.0.1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.value != 0) {
      EXPECT_EQ(Scene::parseIpv4(c.text).value(), c.value);
    } else {
      EXPECT_EQ(outcomeOf([&] { Scene::parseIpv4(c.text); }),
                "Invalid demo IPv4 address: " + c.text);
    }
  }
}

TEST(VenueSceneText, RdmIdentitiesAndStableKeys) {
  struct Case {
    std::string name;
    std::string outcome;
    std::function<std::string()> call;
  } cases[] = {
      {"identity", "7ff0:00000001", [] { return Scene::formatRdmUid(Json::parse(uid(1))); }},
      {"widest identity", "ffff:ffffffff",
       [] {
         return Scene::formatRdmUid(
             Json::parse(R"({"uid": {"manufacturer": 65535, "device_id": 4294967295}})"));
       }},
      {"fraction and boolean", "0001:0000002a",
       [] {
         return Scene::formatRdmUid(
             Json::parse(R"({"uid": {"manufacturer": true, "device_id": 42.9}})"));
       }},
      {"no device id", "json: [json.exception.out_of_range.403]",
       [] { return Scene::formatRdmUid(Json::parse(R"({"uid": {"manufacturer": 1}})")); }},
      {"text manufacturer", "json: [json.exception.type_error.302]",
       [] {
         return Scene::formatRdmUid(
             Json::parse(R"({"uid": {"manufacturer": "7ff0", "device_id": 1}})"));
       }},
      {"stable key", "rdm:7FF0:0000000A",
       [] { return Scene::stableDeviceKey(shippedScene().at("devices").at(9)); }},
      {"stable key of no identity", "Invalid demo RDM UID",
       [] { return Scene::stableDeviceKey(Json::parse(R"({"rdmUid": "7ff0"})")); }},
      {"stable key of an empty identity", "Invalid demo RDM UID",
       [] { return Scene::stableDeviceKey(Json::parse(R"({"rdmUid": ""})")); }},
      {"stable key without identity", "json: [json.exception.out_of_range.403]",
       [] { return Scene::stableDeviceKey(Json::object()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string result;
    const std::string error = outcomeOf([&] { result = c.call(); });
    if (c.outcome.starts_with("json: ")) {
      EXPECT_TRUE(error.starts_with(c.outcome)) << error;
    } else {
      EXPECT_EQ(error.empty() ? result : error, c.outcome);
    }
  }
}

TEST(VenueSceneLookups, FindTheFirstMatchOrSayWhatIsMissing) {
  const Json& scene = shippedScene();
  const Json& devices = scene.at("devices");
  const std::string firstUuid = devices[0].at("uiUuid");
  Json unnamedArtNet = patchedScene(patch({op("remove", "/dmxGenerators/0/protocol"),
                                           op("replace", "/dmxGenerators/0/universe", "9")}));
  struct Case {
    std::string name;
    std::string outcome;
    std::function<std::string()> call;
  } cases[] = {
      {"MAC of a device", "02:42:0A:2A:00:0A",
       [&] { return Scene::macForIp(scene, "10.42.0.10").value_or("none"); }},
      {"MAC of no device", "none",
       [&] { return Scene::macForIp(scene, "10.42.0.99").value_or("none"); }},
      {"MAC of the server", "none",
       [&] { return Scene::macForIp(scene, "10.42.0.1").value_or("none"); }},
      {"MAC needs the exact text", "none",
       [&] { return Scene::macForIp(scene, "10.42.0.010").value_or("none"); }},
      {"upper-case key", firstUuid,
       [&] { return Scene::uiUuidForStableKey(scene, "rdm:7FF0:00000001").value_or("none"); }},
      {"lower-case key", "none",
       [&] { return Scene::uiUuidForStableKey(scene, "rdm:7ff0:00000001").value_or("none"); }},
      {"key with hex letters", devices[9].at("uiUuid").get<std::string>(),
       [&] { return Scene::uiUuidForStableKey(scene, "rdm:7FF0:0000000A").value_or("none"); }},
      {"device by id", firstUuid, [&] { return Scene::deviceUuidById(scene, "main-rack-node-a"); }},
      {"no such device", "Demo venue scene is missing device nobody",
       [&] { return Scene::deviceUuidById(scene, "nobody"); }},
      {"group by name", "network-gateways",
       [&] { return Scene::groupIdByName(scene, "Network Gateways"); }},
      {"no such group", "Demo venue scene is missing group Lobby",
       [&] { return Scene::groupIdByName(scene, "Lobby"); }},
      {"generator without protocol", "9",
       [&] { return std::to_string(Scene::generatorUniverse(unnamedArtNet, "artnet")); }},
      {"no such generator", "Demo venue scene is missing a signet DMX generator",
       [&] { return std::to_string(Scene::generatorUniverse(scene, "signet")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string result;
    const std::string error = outcomeOf([&] { result = c.call(); });
    EXPECT_EQ(error.empty() ? result : error, c.outcome);
  }
}

TEST(VenueSceneNumbers, FractionsAreTruncatedAndValuesBeyond64BitsRefused) {
  EXPECT_EQ(Scene::integerOf(Json(17)), 17);
  EXPECT_EQ(Scene::integerOf(Json(-17.9)), -17);
  EXPECT_EQ(Scene::integerOf(Json(18446744073709551615ull)), -1);
  EXPECT_EQ(outcomeOf([] { Scene::integerOf(Json(9.3e18)); }),
            "Invalid demo venue number: 9.3e+18");
  EXPECT_TRUE(outcomeOf([] {
                Scene::integerOf(Json("5"));
              }).starts_with("json: [json.exception.type_error.302]"));
}

TEST(DashboardWidget, HoldsItsLayoutAsOneObject) {
  EXPECT_EQ(mx::demo::makeDashboardWidget("w", "dmx-viewer", "Universe", {{"universeId", 5}}, 1, 2,
                                          3, 4, 5),
            Json::parse(R"({"id": "w", "type": "dmx-viewer", "title": "Universe",
                            "config": {"universeId": 5},
                            "layout": {"column": 1, "row": 2, "width": 3, "height": 4},
                            "order": 5})"));
}

}  // namespace
