// What one port-sharing question costs on this host once its 2 s are over: the read of our
// own descriptors (the path the controller tick takes) against the scan of every process.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>

#include "PortOwnerSnapshot.h"

namespace {

void Question(benchmark::State& state, bool ownPid) {
  int64_t now = 0;
  PortOwnerSnapshot snapshot("/proc", [&now] { return now; });
  const uint32_t self = uint32_t(getpid());
  const uint32_t asking = ownPid ? self : self + 1;
  for (auto _ : state) {
    now += PortOwnerSnapshot::kRefreshIntervalNanos;
    benchmark::DoNotOptimize(findForeignUdpPortOwner(snapshot, 0, htons(6454), asking));
  }
}

void OwnDescriptors(benchmark::State& state) { Question(state, true); }
void EveryProcess(benchmark::State& state) { Question(state, false); }

}  // namespace

BENCHMARK(OwnDescriptors)->Unit(benchmark::kMicrosecond);
BENCHMARK(EveryProcess)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
