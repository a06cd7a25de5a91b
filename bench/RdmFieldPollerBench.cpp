// One tick's poll pass: 300 RDM field pollers, each with the 22 configured entries and the
// follow-ups of 4 personalities, 8 sensors, 2 interfaces and 16 slots (66 entries), each
// asked once for its next request. The worst case has nothing in flight and nothing due, so
// every poller walks all its entries. The goal is well under 1 ms per pass on one core.

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "OVConfig.h"
#include "OVRdmFieldPoller.h"
#include "RdmPollManagerPlay.h"

namespace {

constexpr int kPollers = 300;
constexpr int64_t kStart = 1'000'000'000'000;
constexpr int64_t kGap = 50'000'000;

enum class Fleet {
  // Every entry read once: statics finished, dynamics due one interval later.
  Answered,
  // Every entry due, but Art-RDM, the one transport available, passive: every entry goes
  // through the transport choice and is refused there.
  Unusable,
};

struct Pollers {
  OVConfig config;
  std::vector<std::unique_ptr<OVRdmFieldPoller>> pollers;
  int64_t now = kStart;
};

void loadEntries(OVRdmFieldPoller& poller, const OVConfig& config) {
  poll_play::initializePoller(poller, config);
  poller.setSensorPollingInterval({30, true});
  poller.onDeviceInfoReceived(4, 8, 0);
  poller.onListInterfacesReceived({1, 2});
  std::vector<uint16_t> slots(16);
  for (uint16_t i = 0; i < 16; ++i) slots[i] = i;
  poller.onSlotInfoReceived(slots);
}

std::unique_ptr<Pollers> makePollers(Fleet fleet) {
  auto out = std::make_unique<Pollers>();
  int64_t latest = kStart;
  for (int i = 0; i < kPollers; ++i) {
    auto poller =
        std::make_unique<OVRdmFieldPoller>(RdmUid(0x4D43, uint32_t(0x1000 + i)), out->config);
    loadEntries(*poller, out->config);
    if (fleet == Fleet::Answered) {
      poller->setTransportAvailable(RdmTransport::ART_RDM, true);
      int64_t t = kStart;
      while (auto request = poller->nextRequestWithSensors(t)) {
        poller->onRequestSent(request->transport, request->pid, t, request->index);
        poller->onResponseReceived(request->transport, request->pid, PollResponseType::Ack, t,
                                   std::nullopt, request->index);
        t += kGap;
      }
      latest = std::max(latest, t);
    } else {
      poller->setTransportAvailable(RdmTransport::ART_RDM, true);
      poller->setTransportFlag(RdmTransport::ART_RDM, false);
    }
    out->pollers.push_back(std::move(poller));
  }
  out->now = latest + kGap;
  return out;
}

void pollPass(benchmark::State& state, Fleet fleet) {
  const auto fleetOf = makePollers(fleet);
  size_t entries = 0;
  for (const auto& poller : fleetOf->pollers) entries += poller->entryCount();
  size_t answered = 0;
  for (auto _ : state) {
    for (const auto& poller : fleetOf->pollers) {
      auto request = poller->nextRequestWithSensors(fleetOf->now);
      answered += request.has_value();
      benchmark::DoNotOptimize(request);
    }
  }
  if (answered != 0) state.SkipWithError("a request was due");
  state.counters["pollers"] = kPollers;
  state.counters["entries"] = double(entries);
  state.SetItemsProcessed(int64_t(state.iterations()) * kPollers);
}

void BM_PollPassNothingDueAllAnswered(benchmark::State& state) { pollPass(state, Fleet::Answered); }
void BM_PollPassNothingDueTransportPassive(benchmark::State& state) {
  pollPass(state, Fleet::Unusable);
}

BENCHMARK(BM_PollPassNothingDueAllAnswered)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PollPassNothingDueTransportPassive)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
