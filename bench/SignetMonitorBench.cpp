// Sig-Net level intake: secure 512-slot level datagrams from the socket's delivery through
// the dispatcher (parse), the monitor (HMAC, replay guard, merge) into the universe inputs,
// on one thread. Arguments: subscribed universes, senders per universe.

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "Dispatcher.h"
#include "ObservedUniverseRegistry.h"
#include "SignetMonitorService.h"
#include "SignetTestMessages.h"
#include "SocketLayerFakes.h"
#include "UniverseInput.h"
#include "UniverseManager.h"

namespace {

class BenchSocket : public fakes::FakeUdpSocket {
 public:
  void arrive(const std::vector<uint8_t>& datagram) {
    ConnectionInfo info;
    info.sourceIp = IPv4::fromOctets(10, 0, 0, 2);
    info.sourcePort = signet::kSignetPort;
    deliver(info, datagram);
  }
};

std::vector<signet::SecretKey> senderKeys() {
  std::vector<signet::SecretKey> keys;
  keys.emplace_back(signet::Bytes32View(signet::test::testKey(1)));
  return keys;
}

void BM_SecureLevelsIntoUniverseInputs(benchmark::State& state) {
  const auto universes = uint16_t(state.range(0));
  const auto senders = uint8_t(state.range(1));
  // Enough sealed datagrams that the loop rarely has to start over; each sender's sequence
  // rises, so the replay guard accepts every one until the monitor is configured afresh.
  constexpr size_t kBatch = 32768;

  UniverseManager graph([] { return int64_t(0); });
  BenchSocket socket;
  auto dispatcher = std::make_shared<signet::Dispatcher>(socket);
  ObservedUniverseRegistry registry;
  signet_monitor::Service monitor(dispatcher, {&registry, {}});
  const std::vector<std::string> scopes{"local"};
  auto configure = [&] { monitor.configure(senderKeys(), {}, scopes, false); };
  configure();
  std::vector<std::unique_ptr<UniverseInput>> inputs;
  for (uint16_t u = 1; u <= universes; ++u) {
    inputs.push_back(std::make_unique<UniverseInput>());
    monitor.subscribeLevels(u, *inputs.back());
  }

  std::vector<std::vector<uint8_t>> datagrams;
  datagrams.reserve(kBatch);
  std::vector<uint32_t> sequences(size_t(universes) * senders, 0);
  const std::vector<uint8_t> payload =
      signet::test::tlvBytes(0x0101, std::vector<uint8_t>(512, 0x80));
  for (size_t i = 0; i < kBatch; ++i) {
    const auto universe = uint16_t(1 + (i / senders) % universes);
    const auto sender = uint8_t(i % senders);
    signet::test::MessageSpec spec;
    spec.uri = "/sig-net/v1/local/level/" + std::to_string(universe);
    spec.mode = signet::kSecurityModeSecure;
    spec.sender = {0x7A, 0x70, uint8_t(universe >> 8), uint8_t(universe), sender, 0, 0, 1};
    spec.session = 1;
    spec.sequence = ++sequences[size_t(universe - 1) * senders + sender];
    spec.payload = payload;
    spec.payload[4] = uint8_t(i);  // the first level changes
    spec.key = signet::test::testKey(1);
    datagrams.push_back(signet::test::buildDatagram(spec));
  }

  size_t next = 0;
  for (auto _ : state) {
    if (next == datagrams.size()) {
      state.PauseTiming();
      configure();
      next = 0;
      state.ResumeTiming();
    }
    socket.arrive(datagrams[next++]);
  }
  // Every datagram must have reached its input.
  const SlotBuffer last = inputs[0]->frameSnapshot();
  if (last.length != 512) state.SkipWithError("levels did not reach the input");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SecureLevelsIntoUniverseInputs)->Args({1, 1})->Args({450, 1})->Args({450, 2});

}  // namespace

BENCHMARK_MAIN();
