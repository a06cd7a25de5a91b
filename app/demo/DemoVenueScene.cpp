#include "DemoVenueScene.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "SacnPacket.h"
#include "StrictParse.h"

namespace mx::demo {

namespace {

using Json = nlohmann::json;
using DemoVenueScene::findMember;

constexpr const char* kSubnetPrefix = "10.42.0.";

// Validation messages, one per rule.
constexpr const char* kTopLevel = "Demo venue scene must define exactly 15 devices";
constexpr const char* kInvalidDevice = "Demo venue scene contains an invalid device";
constexpr const char* kIdentities = "Demo venue scene identities must be present and unique";
constexpr const char* kUnsafeDeviceId = "Demo venue device ids must be safe file names";
constexpr const char* kTolvexIds = "Demo venue scene TOLVEX identities must be unique";
constexpr const char* kRole = "Demo venue devices must have a supported role";
constexpr const char* kRootRdm =
    "Demo venue root RDM identity must match its responder configuration";
constexpr const char* kChainType = "Demo venue RDM chains must be arrays";
constexpr const char* kFixtureChain =
    "Demo venue native fixtures cannot own downstream RDM devices";
constexpr const char* kChainLength = "Demo venue non-empty RDM chains must contain 2 to 20 devices";
constexpr const char* kRdmUnique =
    "Demo venue root and child RDM identities must be globally unique";
constexpr const char* kCounts =
    "Demo venue must define 10 gateways, 5 native fixtures, and 200 downstream devices";
constexpr const char* kServerIp = "Demo server and responder IPs must be unique";
constexpr const char* kGroupsAndGenerators =
    "Demo venue scene must define four groups and five DMX generators";
constexpr const char* kGroupIdentities = "Demo venue group identities must be present and unique";
constexpr const char* kUnknownDevice = "Demo venue group references an unknown device";
constexpr const char* kGeneratorProtocol =
    "Demo venue DMX generator protocol must be artnet or sacn";
constexpr const char* kGeneratorSources =
    "Demo venue DMX sources must be unique and inside the venue subnet";

constexpr size_t kDeviceCount = 15;
constexpr size_t kGroupCount = 4;
constexpr int kGateways = 10;
constexpr int kNativeFixtures = 5;
constexpr int kDownstreamDevices = 200;
constexpr size_t kMinChain = 2;
constexpr size_t kMaxChain = 20;
constexpr size_t kMaxDeviceIdLength = 64;

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

// A member read as text, empty when absent; the library's type error for a holder that is no
// object or a member that is no text.
std::string textOf(const Json& holder, const char* key) { return holder.value(key, std::string()); }

// The id names the device's folder under the demo's writable root.
bool isSafeFileName(const std::string& id) {
  if (id.empty() || id.size() > kMaxDeviceIdLength || id == "." || id == "..") return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

// Iterative: a deep document must not exhaust the stack of the check meant to stop it.
void checkNestingDepth(const Json& root) {
  std::vector<std::pair<const Json*, int>> pending{{&root, 1}};
  while (!pending.empty()) {
    auto [value, depth] = pending.back();
    pending.pop_back();
    if (!value->is_structured()) continue;
    if (depth > DemoVenueScene::kMaxNestingDepth) {
      throw std::runtime_error("Invalid demo venue scene: nesting deeper than " +
                               std::to_string(DemoVenueScene::kMaxNestingDepth) + " levels");
    }
    for (const Json& child : *value) pending.emplace_back(&child, depth + 1);
  }
}

void validateTopLevel(const Json& scene) {
  if (!scene.is_object()) fail(kTopLevel);
  const Json* version = findMember(scene, "version");
  if ((version ? DemoVenueScene::integerOf(*version) : 0) != 2) fail(kTopLevel);
  if (textOf(scene, "id") != "venue") fail(kTopLevel);
  const Json* network = findMember(scene, "network");
  if (network == nullptr) fail(kTopLevel);
  if (textOf(*network, "cidr") != "10.42.0.0/24") fail(kTopLevel);
  if (textOf(*network, "mask") != "255.255.255.0") fail(kTopLevel);
  const Json* devices = findMember(scene, "devices");
  if (devices == nullptr || !devices->is_array() || devices->size() != kDeviceCount)
    fail(kTopLevel);
}

struct DeviceTally {
  std::set<std::string> ids, uiUuids, ips, macs, rdmUids;
  std::set<int64_t> tolvexIds;
  int gateways = 0;
  int nativeFixtures = 0;
  int downstreamDevices = 0;
};

void validateDevice(const Json& device, DeviceTally& tally) {
  if (!device.is_object()) fail(kInvalidDevice);
  const Json* config = findMember(device, "responderConfig");
  if (config == nullptr || !config->is_object()) fail(kInvalidDevice);

  const std::string id = textOf(device, "id");
  const std::string ip = textOf(device, "ip");
  const std::string mac = textOf(device, "mac");
  const std::string rdmUid = textOf(device, "rdmUid");
  const std::string uiUuid = textOf(device, "uiUuid");
  if (id.empty() || uiUuid.empty() || !ip.starts_with(kSubnetPrefix) || mac.empty() ||
      rdmUid.empty())
    fail(kIdentities);
  if (!tally.ids.insert(id).second || !tally.uiUuids.insert(uiUuid).second ||
      !tally.ips.insert(ip).second || !tally.macs.insert(mac).second ||
      !tally.rdmUids.insert(rdmUid).second)
    fail(kIdentities);
  if (!isSafeFileName(id)) fail(kUnsafeDeviceId);

  if (const Json* tolvexId = findMember(device, "tolvexId")) {
    if (!tally.tolvexIds.insert(DemoVenueScene::integerOf(*tolvexId)).second) fail(kTolvexIds);
  }

  const std::string role = textOf(device, "role");
  const bool gateway = role == "gateway";
  if (!gateway && role != "ethernet_fixture") fail(kRole);

  const Json* deviceConfig = findMember(*config, "device");
  const Json* artnet = nullptr;
  bool rootMatches = false;
  if (deviceConfig != nullptr && deviceConfig->is_object()) {
    const Json* rdm = findMember(*deviceConfig, "rdm");
    artnet = findMember(*deviceConfig, "artnet");
    rootMatches = rdm != nullptr && artnet != nullptr && artnet->is_object() &&
                  artnet->contains("ports") && DemoVenueScene::formatRdmUid(*rdm) == rdmUid;
  }
  if (!rootMatches) fail(kRootRdm);

  for (const Json& port : artnet->at("ports")) {
    const Json* chain = findMember(port, "rdm_devices");
    if (chain == nullptr) continue;
    if (!chain->is_array()) fail(kChainType);
    if (chain->empty()) continue;
    if (!gateway) fail(kFixtureChain);
    if (chain->size() < kMinChain || chain->size() > kMaxChain) fail(kChainLength);
    for (const Json& downstream : *chain) {
      if (!tally.rdmUids.insert(DemoVenueScene::formatRdmUid(downstream)).second) fail(kRdmUnique);
      ++tally.downstreamDevices;
    }
  }

  if (gateway) {
    ++tally.gateways;
  } else {
    ++tally.nativeFixtures;
  }
}

}  // namespace

namespace DemoVenueScene {

const Json* findMember(const Json& holder, const char* key) {
  if (!holder.is_object()) (void)holder.at(key);
  auto member = holder.find(key);
  return member == holder.end() ? nullptr : &*member;
}

Json load(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file.is_open())
    throw std::runtime_error("Unable to open demo venue scene: " + path.string());
  return read(file);
}

Json read(std::istream& in) {
  Json scene;
  in >> scene;  // one value; whatever follows it is not read
  checkNestingDepth(scene);
  validate(scene);
  return scene;
}

void validate(const Json& scene) {
  validateTopLevel(scene);
  DeviceTally tally;
  for (const Json& device : scene.at("devices")) validateDevice(device, tally);
  if (tally.gateways != kGateways || tally.nativeFixtures != kNativeFixtures ||
      tally.downstreamDevices != kDownstreamDevices)
    fail(kCounts);

  const Json& network = scene.at("network");
  const Json* serverIpMember = findMember(network, "serverIp");
  if (serverIpMember == nullptr) fail(kServerIp);
  const std::string serverIp = serverIpMember->get<std::string>();
  if (tally.ips.contains(serverIp)) fail(kServerIp);

  const Json* groups = findMember(scene, "groups");
  const Json* generators = findMember(scene, "dmxGenerators");
  if (groups == nullptr || !groups->is_array() || groups->size() != kGroupCount ||
      generators == nullptr || !generators->is_array() ||
      generators->size() != size_t(tally.nativeFixtures))
    fail(kGroupsAndGenerators);

  std::set<std::string> groupIds;
  for (const Json& group : *groups) {
    const std::string id = textOf(group, "id");
    const std::string name = textOf(group, "name");
    if (!groupIds.insert(id).second || name.empty()) fail(kGroupIdentities);
    const Json* members = findMember(group, "devices");
    if (members == nullptr || !members->is_array()) fail(kUnknownDevice);
    for (const Json& member : *members) {
      if (!tally.ids.contains(member.get<std::string>())) fail(kUnknownDevice);
    }
  }

  std::set<std::string> sources;
  std::set<std::pair<std::string, int64_t>> streams;
  for (const Json& generator : *generators) {
    const std::string protocol = generator.value("protocol", std::string("artnet"));
    if (protocol != "artnet" && protocol != "sacn") fail(kGeneratorProtocol);
    const std::string sourceIp = textOf(generator, "sourceIp");
    const Json* universeMember = findMember(generator, "universe");
    const int64_t universe = universeMember ? integerOf(*universeMember) : 0;
    // An sACN universe outside the standard's range has no multicast group to send to.
    const bool sacnUniverseValid =
        protocol != "sacn" || (universe >= sacn::MIN_UNIVERSE && universe <= sacn::MAX_UNIVERSE);
    if (!sourceIp.starts_with(kSubnetPrefix) || tally.ips.contains(sourceIp) ||
        sourceIp == serverIp || !sources.insert(sourceIp).second ||
        !streams.insert({protocol, universe}).second || !sacnUniverseValid)
      fail(kGeneratorSources);
  }
}

IPv4 parseIpv4(std::string_view text) {
  auto invalid = [&] {
    return std::runtime_error("Invalid demo IPv4 address: " + std::string(text));
  };
  uint32_t address = 0;
  size_t position = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (position >= text.size() || text[position] != '.') throw invalid();
      ++position;
    }
    size_t consumed = 0;
    uint32_t value = 0;
    try {
      value = parseUnsigned32Prefix(text.substr(position), 10, &consumed);
    } catch (const std::exception&) {
      throw invalid();
    }
    if (value > 255) throw invalid();
    address = address << 8 | value;
    position += consumed;
  }
  return IPv4(address);
}

std::string formatRdmUid(const Json& rdmIdentity) {
  // A boolean counts as 0 or 1 here, as the library converts it to an unsigned number.
  auto part = [](const Json& value) -> int64_t {
    return value.is_boolean() ? int64_t(value.get<bool>()) : integerOf(value);
  };
  const Json& uid = rdmIdentity.at("uid");
  const auto manufacturer = static_cast<uint16_t>(part(uid.at("manufacturer")));
  const auto deviceId = static_cast<uint32_t>(part(uid.at("device_id")));
  char text[16];
  std::snprintf(text, sizeof text, "%04x:%08x", unsigned(manufacturer), unsigned(deviceId));
  return text;
}

std::string stableDeviceKey(const Json& device) {
  std::string uid = device.at("rdmUid").get<std::string>();
  if (uid.empty() || uid.find(':') == std::string::npos)
    throw std::runtime_error("Invalid demo RDM UID");
  std::transform(uid.begin(), uid.end(), uid.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; });
  return "rdm:" + uid;
}

std::optional<std::string> uiUuidForStableKey(const Json& scene, std::string_view key) {
  for (const Json& device : scene.at("devices")) {
    if (stableDeviceKey(device) == key) return device.at("uiUuid").get<std::string>();
  }
  return std::nullopt;
}

std::optional<std::string> macForIp(const Json& scene, std::string_view ip) {
  for (const Json& device : scene.at("devices")) {
    if (textOf(device, "ip") == ip) return textOf(device, "mac");
  }
  return std::nullopt;
}

std::string deviceUuidById(const Json& scene, std::string_view deviceId) {
  for (const Json& device : scene.at("devices")) {
    if (textOf(device, "id") == deviceId) return device.at("uiUuid").get<std::string>();
  }
  throw std::runtime_error("Demo venue scene is missing device " + std::string(deviceId));
}

std::string groupIdByName(const Json& scene, std::string_view groupName) {
  for (const Json& group : scene.at("groups")) {
    if (textOf(group, "name") == groupName) return group.at("id").get<std::string>();
  }
  throw std::runtime_error("Demo venue scene is missing group " + std::string(groupName));
}

int64_t generatorUniverse(const Json& scene, std::string_view protocol) {
  for (const Json& generator : scene.at("dmxGenerators")) {
    if (generator.value("protocol", std::string("artnet")) == protocol)
      return integerOf(generator.at("universe"));
  }
  throw std::runtime_error("Demo venue scene is missing a " + std::string(protocol) +
                           " DMX generator");
}

int64_t integerOf(const Json& value) {
  if (value.is_number_float()) {
    // Converting a floating-point value outside the target's range is undefined behaviour.
    const double number = value.get<double>();
    if (!(number >= -0x1p63 && number < 0x1p63))
      throw std::runtime_error("Invalid demo venue number: " + value.dump());
    return static_cast<int64_t>(number);
  }
  return value.get<int64_t>();
}

}  // namespace DemoVenueScene

Json makeDashboardWidget(const std::string& id, const std::string& type, const std::string& title,
                         const Json& config, int column, int row, int width, int height,
                         int order) {
  return Json{{"id", id},
              {"type", type},
              {"title", title},
              {"config", config},
              {"layout", {{"column", column}, {"row", row}, {"width", width}, {"height", height}}},
              {"order", order}};
}

}  // namespace mx::demo
