// Art-Net scheduler: the cost of queuing with the per-address spacing and of sending a
// full queue, against a socket that only counts.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "ArtNetPacketImages.h"
#include "ArtNetScheduler.h"
#include "OVSocketManager.h"
#include "UdpSocketFactory.h"

namespace {

// Measures ArtNetScheduler without a network or real waiting: the socket adds up bytes and the
// clock is a local variable that the benchmark moves. OVSocketManager gets its socket from
// CountingFactory, which keeps ownership and hands out references. Each round fills the queue to
// MAX_QUEUED_PACKETS and then ticks it empty, so the next round starts with no packets left over.
class CountingSocket : public OVUdpSocket {
 public:
  void open(uint16_t) override {}
  void close() override {}
  bool sendPacket(IPv4, uint16_t, std::span<const uint8_t> data, OVNetworkLinkInterface*) override {
    bytes += data.size();
    return true;
  }
  void subscribeMulticast(IPv4, OVNetworkLinkInterface*) override {}
  void unsubscribeMulticast(IPv4, OVNetworkLinkInterface*) override {}
  size_t bytes = 0;
};

class CountingFactory : public UdpSocketFactory {
 public:
  bool canCreateSocket() override { return true; }
  OVUdpSocket& createSocket() override {
    sockets.push_back(std::make_unique<CountingSocket>());
    return *sockets.back();
  }
  // Nothing is handed over: the socket stays in the factory's list until the factory is destroyed.
  std::unique_ptr<OVUdpSocket> releaseSocket(OVUdpSocket&) override { return nullptr; }
  std::vector<std::unique_ptr<CountingSocket>> sockets;
};

// One round: 100 ArtTodRequests to `addresses` nodes, spaced, then ticks until all are sent.
void BM_ScheduleSpacedAndSendFullQueue(benchmark::State& state) {
  const uint32_t addresses = uint32_t(state.range(0));
  CountingFactory factory;
  OVSocketManager sockets(factory, SocketBindingMode::Direct);
  sockets.openUdpSocket(6454);
  int64_t clock = 1'000'000;
  // The scheduler reads clock by reference, so adding to the variable is what makes its time pass.
  ArtNetScheduler scheduler([&clock] { return clock; }, sockets, 15);
  const uint8_t ports[] = {0x01, 0x02};
  const auto image = artnet::buildArtTodRequest(0, ports);
  for (auto _ : state) {
    for (uint32_t i = 0; i < ArtNetScheduler::MAX_QUEUED_PACKETS; ++i) {
      const IPv4 node(0x0A000000 + i % addresses);
      benchmark::DoNotOptimize(scheduler.schedule(uint64_t(clock), image, node, nullptr,
                                                  ArtNetScheduler::Spacing::PerDestination));
    }
    while (scheduler.queuedCount() > 0) {
      // Spaced packets fall due only as time passes, so ticking with a standing clock would never
      // empty the queue.
      clock += 15'000;
      scheduler.tick();
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) *
                          int64_t(ArtNetScheduler::MAX_QUEUED_PACKETS));
}
BENCHMARK(BM_ScheduleSpacedAndSendFullQueue)->Arg(1)->Arg(10)->Arg(100);

}  // namespace

BENCHMARK_MAIN();
