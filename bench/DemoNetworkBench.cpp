// How many 530-byte datagrams per second the demo's simulated network hands to receive
// handlers: one broadcast on port 6454 to 16 sockets, each on its own link, then every socket
// polled (no latency, jitter or loss). Items are datagrams handed to a handler.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "DemoNetworkHub.h"
#include "DemoNetworkLink.h"
#include "DemoUdpSocketFactory.h"

namespace {

using mx::demo::demoMacAddress;
using mx::demo::DemoNetworkHub;
using mx::demo::DemoNetworkLink;
using mx::demo::DemoUdpSocketFactory;

constexpr int kReceivers = 16;
constexpr uint16_t kArtNetPort = 6454;
constexpr size_t kDatagramSize = 530;

void BroadcastToSixteenPolled(benchmark::State& state) {
  DemoNetworkHub hub;
  std::vector<std::unique_ptr<DemoNetworkLink>> links;
  std::vector<std::unique_ptr<DemoUdpSocketFactory>> factories;
  uint64_t handled = 0;
  auto makeFactory = [&](int i) -> DemoUdpSocketFactory& {
    links.push_back(std::make_unique<DemoNetworkLink>("dev-" + std::to_string(i),
                                                      IPv4::fromOctets(10, 0, 0, uint8_t(i + 1)),
                                                      IPv4(0xffffff00u), demoMacAddress(i), i + 1));
    return *factories.emplace_back(std::make_unique<DemoUdpSocketFactory>(hub, links.back().get()));
  };
  DemoUdpSocketFactory& sender = makeFactory(0);
  auto& senderSocket = sender.createSocket();
  senderSocket.open(kArtNetPort);
  for (int i = 1; i <= kReceivers; ++i) {
    auto& socket = makeFactory(i).createSocket();
    socket.setReceiveHandler([&](ConnectionInfo& info, std::span<const uint8_t> bytes) {
      benchmark::DoNotOptimize(info.sourcePort);
      benchmark::DoNotOptimize(bytes.data());
      ++handled;
    });
    socket.open(kArtNetPort);
  }
  const std::vector<uint8_t> payload(kDatagramSize, 0x5A);

  for (auto _ : state) {
    senderSocket.sendPacket(IPv4(0xffffffffu), kArtNetPort, payload);
    for (int i = 1; i <= kReceivers; ++i) factories[i]->pollSockets();
  }
  if (handled != uint64_t(state.iterations()) * kReceivers) state.SkipWithError("datagrams lost");
  state.SetItemsProcessed(int64_t(handled));
  state.SetBytesProcessed(int64_t(handled * kDatagramSize));
}
BENCHMARK(BroadcastToSixteenPolled);

}  // namespace

BENCHMARK_MAIN();
