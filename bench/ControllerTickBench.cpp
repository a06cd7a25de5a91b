// One OVController::tick over the socket layer's fakes with full tables: 200 Art-Net nodes
// (unified devices) and 300 RDM devices behind them with Art-RDM routes and field pollers,
// all filled from synthetic datagrams through the Art-Net engine's receive path.
//
// Steady: every poller has its request in flight and the clock stands, so nothing is due;
// the goal is below 500 us per tick on one core (the step budget is 4000 us).
// AllDue: the pollers are made anew before each tick, so every one has a request due.
// TolvexActive: Steady with the Tolvex protocol and manager active, so every tick also probes
// the 200 nodes (none of the Tolvex family) for Tolvex nodes; TolvexProbe is that pass alone.

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <vector>

#include "ArtNetTestPackets.h"
#include "ControllerTestPlatform.h"
#include "OVController.h"
#include "SocketLayerFakes.h"

namespace {

constexpr int kNodes = 200;
constexpr int kRdmDevices = 300;

class StandingTime : public OVSystemTimeInterface {
 public:
  int64_t nowMicros() const override { return micros.load(); }
  std::atomic<int64_t> micros{1'700'000'000'000'000};
};

IPv4 nodeIp(int n) { return IPv4::fromOctets(10, 1, uint8_t(n / 250), uint8_t(1 + n % 250)); }

struct Network {
  StandingTime time;
  std::atomic<int64_t> monotonic{5'000'000'000};
  fakes::FakeUdpSocketFactory factory;
  fakes::FakeLinkManager links;
  std::unique_ptr<OVController> controller;
  std::vector<RdmUid> uids;

  Network() {
    links.addLink("eth-bench", IPv4::fromOctets(10, 1, 0, 254), IPv4::fromOctets(255, 255, 0, 0));
    controller = std::make_unique<OVController>(
        controller_test::fakePlatform(time, factory, [this] { return monotonic.load(); }));
    auto* socket = static_cast<fakes::FakeUdpSocket*>(controller->socketManager().findSocket(6454));
    for (int n = 0; n < kNodes; ++n) {
      const ArtPollReplyMembers reply = artnet_test::pollReply({.ip = nodeIp(n)});
      socket->receive(nodeIp(n), std::vector<uint8_t>(reply.data.begin(), reply.data.end()));
    }
    // Two devices behind each of the first 150 nodes.
    for (int n = 0; n < kRdmDevices / 2; ++n) {
      const std::vector<RdmUid> behind = {RdmUid(0x7A70, uint32_t(2 * n + 1)),
                                          RdmUid(0x7A70, uint32_t(2 * n + 2))};
      socket->receive(nodeIp(n), artnet_test::todData({.uidTotal = 2}, behind));
      uids.insert(uids.end(), behind.begin(), behind.end());
    }
    controller->tick();  // every poller's first request leaves
  }

  void renewPollers() {
    controller->pollManager().clear();
    for (const RdmUid& uid : uids) controller->pollManager().ensurePoller(uid, true, false, {});
  }
};

Network& network() {
  static Network net;
  return net;
}

void BM_ControllerTickSteady(benchmark::State& state) {
  Network& net = network();
  net.controller->tick();
  for (auto _ : state) net.controller->tick();
  state.counters["pollers"] = double(net.controller->pollManager().pollerCount());
  state.counters["nodes"] = double(net.controller->artNet().nodeTable().getRemoteDevices().size());
  state.counters["rdm"] = double(net.controller->rdmDevices().remoteDeviceCount());
}
BENCHMARK(BM_ControllerTickSteady)->Unit(benchmark::kMicrosecond);

void BM_ControllerTickAllDue(benchmark::State& state) {
  Network& net = network();
  for (auto _ : state) {
    state.PauseTiming();
    net.renewPollers();
    state.ResumeTiming();
    net.controller->tick();
  }
  state.counters["pollers"] = double(net.controller->pollManager().pollerCount());
}
BENCHMARK(BM_ControllerTickAllDue)->Unit(benchmark::kMicrosecond);

void makeTolvexActive(Network& net) {
  net.controller->setProtocolMode(uint8_t(UnifiedDevice::Protocol::TOLVEX), ProtocolMode::Active);
  net.controller->tolvex().setMode(ProtocolMode::Active);
}

void BM_ControllerTickTolvexActive(benchmark::State& state) {
  Network& net = network();
  makeTolvexActive(net);
  net.controller->tick();
  for (auto _ : state) net.controller->tick();
  state.counters["unified"] = double(net.controller->unifiedDevices().deviceCount());
  size_t registered = 0;
  net.controller->tolvex().forEachDeviceInfo([&](const std::string&, auto&) { ++registered; });
  state.counters["tolvexDevices"] = double(registered);
}
BENCHMARK(BM_ControllerTickTolvexActive)->Unit(benchmark::kMicrosecond);

void BM_TolvexProbe(benchmark::State& state) {
  Network& net = network();
  makeTolvexActive(net);
  for (auto _ : state) net.controller->probeTolvexForNewIpDevices();
  state.counters["unified"] = double(net.controller->unifiedDevices().deviceCount());
}
BENCHMARK(BM_TolvexProbe)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
