// The network API's live reply: one full build and one cached read. The rows are the largest
// graph the device view holds, as records: the controller, 40 Art-Net nodes with four output
// ports each and one RDM fixture behind every port (200 rows, every port target resolved),
// 10 stored groups of 16 members, 5 protocol errors, one port conflict and Art-Net traffic on
// 40 universes. Goals on one core: a build below 5 ms, a cached read below 50 us.

#include <benchmark/benchmark.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "NetworkApiFakes.h"
#include "NetworkApiOV.h"
#include "ObservedUniverseRegistry.h"
#include "PortConflictRegistry.h"
#include "ProtocolErrorRegistry.h"

namespace {

using nlohmann::json;
namespace model = org::openapitools::server::model;
using Type = model::NodeType::eNodeType;

// 40 nodes with 4 ports give 160 fixtures, which is also 10 groups of 16 members. Changing one of
// these counts alone breaks that match.
constexpr int kNodes = 40;
constexpr int kPortsPerNode = 4;
constexpr int kGroups = 10;
constexpr int kProtocolErrors = 5;

// Eight zero-padded lowercase hex digits, so 10 gives "0000000a". The buffer holds them and the
// terminator, which fits any 32-bit value.
std::string hex8(uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%08x", value);
  return text;
}

// The constructor fills the stores first and builds the API over them last. Members are destroyed
// in reverse order, so api, declared last, goes before the registries and fakes it was given.
struct LiveWorld {
  // The clock returns the same value on each call, so no time passes between builds.
  ObservedUniverseRegistry universes{[] { return int64_t(1'000'000'000); }};
  mx::test::FakeNetworkController controller;
  mx::test::FakeDiscoveryManagers managers;
  mx::test::FakeSettingsRepository settings;
  mx::test::FakeGroupRepository groups;
  mx::test::FakeControllerSource controllers;
  std::shared_ptr<ProtocolErrorRegistry> errors = std::make_shared<ProtocolErrorRegistry>();
  std::shared_ptr<PortConflictRegistry> conflicts = std::make_shared<PortConflictRegistry>();
  std::unique_ptr<mx::core::NetworkApiOV> api;

  LiveWorld() {
    UIDevice root("controller");
    root.setNodeType(Type::Controller);
    std::vector<model::Port> rootPorts;
    std::vector<UIDevice> rows;
    std::vector<std::string> memberKeys;
    // Runs on across nodes and is never reset, which keeps ids and UIDs unique: node 2, port 3
    // gets fixture 1 + 2 * 4 + 3 = 12.
    uint32_t fixture = 1;
    for (int n = 0; n < kNodes; ++n) {
      UIDevice node("node-" + std::to_string(n));
      node.setNodeType(Type::Node);
      node.setIpAddress("10.0." + std::to_string(n / 200) + "." + std::to_string(10 + n % 200));
      // Keeps the last two of the eight digits: node 39 is "00000027" and ends the address with
      // "27".
      node.setMacAddress("00:1a:2b:3c:4d:" + hex8(n).substr(6));
      node.setDeviceName("Node " + std::to_string(n));
      std::vector<model::Port> ports;
      for (int p = 0; p < kPortsPerNode; ++p, ++fixture) {
        UIDevice spot("fixture-" + std::to_string(fixture));
        spot.setNodeType(Type::Fixture);
        spot.setRdmUid("7a70:" + hex8(fixture));
        spot.setDeviceName("Fixture " + std::to_string(fixture));
        spot.setManufacturerLabel("Marlix Bench");
        spot.setModelDescription("Bench Spot");
        model::Port port;
        // The id and the UID must be read before spot is moved into rows.
        port.setTarget(spot.getId());
        ports.push_back(port);
        memberKeys.push_back("rdm:" + spot.getRdmUid());
        rows.push_back(std::move(spot));
        // Runs once per port, but with the node's number as universe: four records of the same
        // universe and sender, so 40 universes and not 160.
        universes.record(ObservedUniverseList::ArtNet, uint16_t(n), 512,
                         IPv4::fromOctets(10, 0, 0, uint8_t(10 + n)));
      }
      node.setPorts(ports);
      model::Port up;
      up.setTarget(node.getId());
      rootPorts.push_back(up);
      rows.push_back(std::move(node));
    }
    root.setPorts(rootPorts);
    // The root goes to the front only now, because its ports need every node's id.
    rows.insert(rows.begin(), std::move(root));
    controller.present = std::move(rows);

    json stored = json::array();
    for (int g = 0; g < kGroups; ++g) {
      json members = json::array();
      // Group 2 takes keys 32 to 47. The last index is 9 * 16 + 15 = 159, so the modulo wraps only
      // if the counts change.
      for (int m = 0; m < 16; ++m) members.push_back(memberKeys[(g * 16 + m) % memberKeys.size()]);
      stored.push_back({{"id", "group-" + std::to_string(g)},
                        {"name", "Group " + std::to_string(g)},
                        {"deviceIds", members}});
    }
    groups.groupsByRig["rig"] = stored;
    settings.stored[SettingsField::MarlixSettings] = {
        {"client", {{"edgeStyle", "smooth"}}},
        {"server", {{"sensorPolling", {{"mode", "interval"}, {"intervalSeconds", 900}}}}}};
    for (int e = 0; e < kProtocolErrors; ++e)
      errors->recordError({"error-" + std::to_string(e), "artnet", "Port in use", ""});
    conflicts->setConflict(5568, true);

    api = std::make_unique<mx::core::NetworkApiOV>(controller, managers, settings, groups,
                                                   &universes, &controllers);
    // The same "rig" keys the stored groups above.
    api->sessionInfo = [] { return mx::core::LiveSessionInfo{"bench", "rig"}; };
    api->setRegistries(errors, conflicts);
  }
};

void BM_LiveDataBuild(benchmark::State& state) {
  LiveWorld world;
  size_t rows = 0;
  for (auto _ : state) {
    // A fresh reply per pass, so its construction and destruction are timed too.
    model::LiveDataResponse reply;
    world.api->buildNetworkLiveData(reply);
    rows = reply.getData().getDevices().size();
    benchmark::DoNotOptimize(reply);
  }
  state.counters["rows"] = double(rows);
}
BENCHMARK(BM_LiveDataBuild)->Unit(benchmark::kMillisecond);

void BM_LiveDataCachedRead(benchmark::State& state) {
  LiveWorld world;
  // Called once before the loop, so that work done only on a first call stays out of the timing.
  world.api->getLiveData();
  for (auto _ : state) benchmark::DoNotOptimize(world.api->getLiveData());
}
BENCHMARK(BM_LiveDataCachedRead)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
