// Snapshots of the observation records at their fullest, as the live path takes two per
// build: every universe list with 64 universes of 8 sources, both controller tables with 8
// addresses. Goal on one core: a snapshot of the full tables below 10 us.
// And the record every received DMX frame makes, in the common case: its sender already
// listed (the last of 8), with the priority and name it sent before.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

#include "ExternalControllerTracker.h"
#include "ObservedUniverseRegistry.h"

namespace {

constexpr int64_t kNow = 1'000'000'000'000;
constexpr uint16_t kUniverses = 64;

struct FullRecords {
  ObservedUniverseRegistry universes{[] { return kNow; }};
  ExternalControllerTracker tracker{[] { return kNow; }};

  FullRecords() {
    for (auto list : {ObservedUniverseList::ArtNet, ObservedUniverseList::Sacn,
                      ObservedUniverseList::Signet, ObservedUniverseList::SignetPreview})
      for (uint16_t u = 0; u < kUniverses; ++u)
        for (uint8_t s = 1; s <= 8; ++s)
          universes.record(list, u, 512, IPv4::fromOctets(192, 168, uint8_t(u), s));
    std::lock_guard lock(tracker.mutex());
    for (uint8_t i = 1; i <= 8; ++i) {
      tracker.touchController(ControllerProtocol::ArtNet, IPv4::fromOctets(192, 168, 1, i), kNow,
                              i & 1);
      tracker.touchController(ControllerProtocol::Llrp, IPv4::fromOctets(192, 168, 2, i), kNow, 0);
    }
  }
};

void BM_UniverseSnapshotFullTables(benchmark::State& state) {
  FullRecords records;
  for (auto _ : state) benchmark::DoNotOptimize(records.universes.snapshot(20));
}
BENCHMARK(BM_UniverseSnapshotFullTables)->Unit(benchmark::kMicrosecond);

// The DMX overview's, once a second: with each sender's priority and name.
void BM_UniverseSnapshotWithSendersFullTables(benchmark::State& state) {
  FullRecords records;
  for (auto _ : state)
    benchmark::DoNotOptimize(records.universes.snapshot(20, ObservedSnapshotDetail::Senders));
}
BENCHMARK(BM_UniverseSnapshotWithSendersFullTables)->Unit(benchmark::kMicrosecond);

void BM_ControllerSnapshotFullTables(benchmark::State& state) {
  FullRecords records;
  for (auto _ : state) benchmark::DoNotOptimize(records.tracker.snapshot(20));
}
BENCHMARK(BM_ControllerSnapshotFullTables)->Unit(benchmark::kMicrosecond);

void BM_RecordArtDmxFrameOfAListedSender(benchmark::State& state) {
  FullRecords records;
  const IPv4 sender = IPv4::fromOctets(192, 168, 7, 8);
  for (auto _ : state) records.universes.record(ObservedUniverseList::ArtNet, 7, 512, sender);
}
BENCHMARK(BM_RecordArtDmxFrameOfAListedSender);

void BM_RecordSacnFrameOfAListedSender(benchmark::State& state) {
  FullRecords records;
  const IPv4 sender = IPv4::fromOctets(192, 168, 7, 8);
  std::array<uint8_t, 64> name{};
  const std::string_view text = "Front of house console, main";
  std::copy(text.begin(), text.end(), name.begin());
  const ObservedSenderReport report{100, std::span(name)};
  for (auto _ : state) records.universes.record(ObservedUniverseList::Sacn, 7, 512, sender, report);
}
BENCHMARK(BM_RecordSacnFrameOfAListedSender);

}  // namespace

BENCHMARK_MAIN();
