// 1000 commands across 100 dispatch keys (ten queued behind each key's first), completed one
// by one with completeCommand as device-family HTTP results arrive: each completion starts
// the key's next command. The goal is well under 50 us per command, submit and completion
// together, on one core.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "CommandCoordinator.h"

namespace {

constexpr int kCommands = 1000;
constexpr int kKeys = 100;

// Ids made once, outside the timed part.
struct Ids {
  std::vector<std::string> commands;
  std::vector<std::string> requests;
  std::vector<std::string> keys;
  Ids() {
    for (int i = 0; i < kCommands; ++i) {
      commands.push_back("command-" + std::to_string(i));
      requests.push_back("request-" + std::to_string(i));
    }
    for (int k = 0; k < kKeys; ++k) keys.push_back("node-" + std::to_string(k));
  }
};

class CountingObserver : public ICommandObserver {
 public:
  void onCommandStarted(const Command&) override { ++started; }
  void onCommandCompleted(const Command&, const CommandCheckResult&) override { ++completed; }
  void onRequestCompleted(const RequestOutcome&) override { ++requests; }
  int started = 0, completed = 0, requests = 0;
};

void BM_QueuedCommandsCompletedExternally(benchmark::State& state) {
  const Ids ids;
  CommandCheckResult success;
  success.kind = CommandCheckResult::Kind::Success;
  int64_t steady = 1;
  for (auto _ : state) {
    CommandCoordinator coordinator([] { return int64_t(1); }, [&] { return ++steady; });
    CountingObserver observer;
    coordinator.addObserver(&observer);
    for (int i = 0; i < kCommands; ++i) {
      Command command;
      command.commandId = ids.commands[i];
      command.requestId = ids.requests[i];
      command.deviceId = "device";
      command.kind = "api.device.property_change";
      command.timeoutMs = 10000;
      command.send = [] { return CommandSendResult(); };
      command.completion = std::make_unique<NoopCompletion>();
      command.dispatchKey = ids.keys[i % kKeys];
      benchmark::DoNotOptimize(coordinator.submit(std::move(command)));
    }
    // Command i runs as the (i / kKeys)-th of its key, so completing in id order always
    // finds it started.
    for (int i = 0; i < kCommands; ++i) {
      if (!coordinator.completeCommand(ids.commands[i], success)) state.SkipWithError("lost");
    }
    if (observer.requests != kCommands) state.SkipWithError("requests not all reported");
  }
  state.SetItemsProcessed(state.iterations() * kCommands);
  // Microseconds per command; the inverted rate prints with an "s" after the number.
  state.counters["us_per_command"] =
      benchmark::Counter(double(state.iterations()) * kCommands * 1e-6,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_QueuedCommandsCompletedExternally)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
