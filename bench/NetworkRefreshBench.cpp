// One full view refresh (the update cycle, the controller's ports, every device's ports) of
// the largest graph the device model holds: 40 Art-Net nodes under the root with four output
// ports each and one RDM fixture behind every port (200 unified devices), then up to the RDM
// table's 300 records, with their labels and device info, built by a real controller over the
// socket layer's fakes from synthetic datagrams. Nothing changes between refreshes; the activity
// store is in memory. Goal: below 5 ms per refresh on one core.
//
// Chained: the same graph with the four fixtures of a node on its first port, so that port
// resolves a chain of four.

#include <benchmark/benchmark.h>
// The network tests' controller world asserts with GoogleTest in its feeding helpers.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "ArtNetTestPackets.h"
#include "ControllerTestPlatform.h"
#include "ControllerWorld.h"
#include "DeviceActivityLogger.h"
#include "DevicePortResolver.h"
#include "FakeActivityLogRepository.h"
#include "OVController.h"
#include "RdmChainResolver.h"
#include "RdmTestSupport.h"
#include "SocketLayerFakes.h"
#include "UIDeviceFactory.h"
#include "UIDeviceRegistry.h"
#include "UINetworkUpdater.h"

namespace {

constexpr int kNodes = 40;
constexpr int kPortsPerNode = 4;

class StandingTime : public OVSystemTimeInterface {
 public:
  int64_t nowMicros() const override { return 1'700'000'000'000'000; }
};

IPv4 nodeIp(int n) { return IPv4::fromOctets(10, 1, 0, uint8_t(1 + n)); }

std::vector<uint8_t> labelAnswer(const RdmUid& controller, const RdmUid& uid, uint16_t pid,
                                 const std::string& text) {
  const RdmFrame frame = rdm_test::makeFrame(controller, uid, rdm::GET_COMMAND_RESPONSE, pid,
                                             rdm_test::labelBytes(text));
  return {frame.bytes.begin() + 1, frame.bytes.begin() + frame.validLength()};
}

std::vector<uint8_t> deviceInfoAnswer(const RdmUid& controller, const RdmUid& uid) {
  // E1.20 DEVICE_INFO: protocol 1.0, model, category, software id, footprint, personality,
  // start address, sub-devices, sensors.
  const uint16_t start = uint16_t(1 + (uid.deviceId % 400));
  const std::vector<uint8_t> data = {0x01,           0x00, 0x12, 0x34, 0x01,
                                     0x01,           0x00, 0x00, 0x01, 0x00,
                                     0x00,           0x10, 0x01, 0x03, uint8_t(start >> 8),
                                     uint8_t(start), 0x00, 0x00, 0x00};
  const RdmFrame frame =
      rdm_test::makeFrame(controller, uid, rdm::GET_COMMAND_RESPONSE, 0x0060, data);
  return {frame.bytes.begin() + 1, frame.bytes.begin() + frame.validLength()};
}

struct Network {
  StandingTime time;
  fakes::FakeUdpSocketFactory factory;
  std::unique_ptr<OVController> controller;
  std::unique_ptr<OvNetworkManagers> managers;
  UIDeviceRegistry registry;
  FakeActivityLogRepository store;
  std::unique_ptr<DeviceActivityLogger> logger;
  std::unique_ptr<RdmChainResolver> chains;
  std::unique_ptr<DevicePortResolver> ports;
  std::unique_ptr<UINetworkUpdater> updater;
  std::shared_ptr<UIDevice> controllerRow;

  Network(bool chained, int rdmRecords) {
    rdm_test::QuietLog quiet;
    controller = std::make_unique<OVController>(
        controller_test::fakePlatform(time, factory, [] { return int64_t(5'000'000'000); }));
    managers = std::make_unique<OvNetworkManagers>(*controller);
    auto* socket = static_cast<fakes::FakeUdpSocket*>(controller->socketManager().findSocket(6454));
    const RdmUid own = controller->rdmDevices().localUid();

    uint32_t next = 1;
    for (int n = 0; n < kNodes; ++n) {
      const ArtPollReplyMembers reply =
          artnet_test::pollReply({.ip = nodeIp(n),
                                  .shortName = "Node " + std::to_string(n),
                                  .numPorts = kPortsPerNode,
                                  .swOut = {1, 2, 3, 4}});
      socket->receive(nodeIp(n), std::vector<uint8_t>(reply.data.begin(), reply.data.end()));
    }
    // One fixture behind every port first, so that they are the ones the unified graph holds;
    // the RDM table's remaining records follow on the first nodes' first ports.
    std::vector<std::pair<int, RdmUid>> placed;
    for (int n = 0; n < kNodes; ++n) {
      for (int p = 0; p < kPortsPerNode; ++p) {
        const uint8_t address = chained ? 1 : uint8_t(1 + p);
        std::vector<RdmUid> uids = {RdmUid(0x7A70, next++)};
        socket->receive(nodeIp(n), artnet_test::todData({.address = address, .uidTotal = 1}, uids));
        placed.emplace_back(n, uids.front());
      }
    }
    for (int n = 0; next <= uint32_t(rdmRecords); n = (n + 1) % kNodes) {
      std::vector<RdmUid> uids = {RdmUid(0x7A70, next++)};
      socket->receive(nodeIp(n), artnet_test::todData({.address = 1, .uidTotal = 1}, uids));
      placed.emplace_back(n, uids.front());
    }
    for (auto [n, uid] : placed) {
      auto& intake = controller->artNet().deviceInfoManager();
      const ArtNetUniverseAddress address{1};
      intake.rdmCommandReceived(deviceInfoAnswer(own, uid), nodeIp(n), address, nullptr);
      intake.rdmCommandReceived(
          labelAnswer(own, uid, 0x0082, "Fixture " + std::to_string(uid.deviceId)), nodeIp(n),
          address, nullptr);
      intake.rdmCommandReceived(labelAnswer(own, uid, 0x0081, "Marlix Bench"), nodeIp(n), address,
                                nullptr);
      intake.rdmCommandReceived(labelAnswer(own, uid, 0x0080, "Bench Spot"), nodeIp(n), address,
                                nullptr);
      intake.rdmCommandReceived(labelAnswer(own, uid, 0x00C0, "1.0.0"), nodeIp(n), address,
                                nullptr);
    }
    controller->tick();

    controllerRow = UIDeviceFactory::createControllerDevice("controller");
    registry.addDevice(controllerRow);
    logger = std::make_unique<DeviceActivityLogger>(
        store, [] { return std::chrono::system_clock::time_point{}; },
        [] { return std::string("rig"); });
    chains = std::make_unique<RdmChainResolver>(registry, *logger);
    ports = std::make_unique<DevicePortResolver>(*managers, registry, *chains);
    updater = std::make_unique<UINetworkUpdater>(
        *managers, registry, *logger, "controller",
        std::make_shared<UINetworkUpdater::StableIdMap>(), UINetworkUpdater::CanonicalIdResolver{},
        UIDeviceFactory::Services{}, [] { return std::chrono::system_clock::time_point{}; });
    // The first refreshes add the rows and settle the chains.
    for (int i = 0; i < 3; ++i) refresh();
  }

  void refresh(bool withUpdateCycle = true) {
    registry.clearChangedIds();
    if (withUpdateCycle) updater->update();
    ports->updateControllerPorts(controllerRow);
    ports->updateDevicesPorts();
  }
};

// The link manager is one per process; one network at a time.
fakes::FakeLinkManager& links() {
  static fakes::FakeLinkManager manager;
  return manager;
}

void runRefresh(benchmark::State& state, bool chained, bool withUpdateCycle = true) {
  static std::unique_ptr<Network> built;
  static std::pair<bool, int64_t> builtFor;
  if (links().getAllLinks().empty()) {
    links().addLink("eth-bench", IPv4::fromOctets(10, 1, 0, 254), IPv4::fromOctets(255, 255, 0, 0));
  }
  if (!built || builtFor != std::pair{chained, state.range(0)}) {
    built.reset();
    built = std::make_unique<Network>(chained, int(state.range(0)));
    builtFor = {chained, state.range(0)};
  }
  Network& net = *built;
  rdm_test::QuietLog quiet;
  const size_t entries = net.store.rows().size();
  for (auto _ : state) net.refresh(withUpdateCycle);
  state.counters["unified"] = double(net.managers->unifiedDeviceManager().deviceCount());
  state.counters["rows"] = double(net.registry.deviceCount());
  state.counters["rdm"] = double(net.controller->rdmDevices().remoteDeviceCount());
  state.counters["controllerPorts"] = double(net.controllerRow->getPorts().size());
  state.counters["newEntries"] = double(net.store.rows().size() - entries);
}

void BM_NetworkRefresh(benchmark::State& state) { runRefresh(state, false); }
void BM_NetworkRefreshChained(benchmark::State& state) { runRefresh(state, true); }
// The two port stages alone: the controller's ports and every device's ports with their chains.
void BM_PortStages(benchmark::State& state) { runRefresh(state, false, false); }
void BM_PortStagesChained(benchmark::State& state) { runRefresh(state, true, false); }
// The argument is the number of RDM records: 160 fills the graph's 200 devices exactly, 300
// fills the RDM table (the unified manager stores the records beyond its indexes too).
BENCHMARK(BM_NetworkRefresh)->Arg(160)->Arg(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NetworkRefreshChained)->Arg(160)->Arg(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PortStages)->Arg(160)->Arg(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PortStagesChained)->Arg(160)->Arg(300)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
