// The store's speed targets: a 200-device snapshot (4 KB documents, half changed), 10,000
// sensor rows inserted and flushed, the caller's cost of insertMany with 512 samples, and the
// longest store-lock hold while purging 1,000,000 rows.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "ExecutableDirectory.h"
#include "HistoryPurgeJob.h"
#include "HistoryWriter.h"
#include "Keldra.h"
#include "repositories/SensorHistoryRepository.h"
#include "repositories/ServerStateRepository.h"
#include "repositories/UniverseHistoryRepository.h"

namespace fs = std::filesystem;

namespace {

// Owns a store in a new temporary directory. The library may call a benchmark function several
// times while it settles the iteration count, and each call then starts from an empty store.
class BenchStore {
 public:
  BenchStore() {
    std::string pattern = (fs::temp_directory_path() / "keldra-bench-XXXXXX").string();
    // mkdtemp fills in the X characters of the string itself and returns a pointer to it, which is
    // copied into the path.
    root_ = ::mkdtemp(pattern.data());
    Keldra::Options options;
    options.storePath = root_ / "data" / "keldra.db";
    options.backupDirectory = root_ / "backup";
    options.logDirectory = root_ / "logs";
    options.schemaDirectory = executableDirectory() / "data" / "db";
    store_ = std::make_unique<Keldra>(options);
  }
  ~BenchStore() {
    // Closes the database before its files are removed.
    store_.reset();
    fs::remove_all(root_);
  }
  Keldra& store() { return *store_; }

 private:
  fs::path root_;
  std::unique_ptr<Keldra> store_;
};

// Returns a document whose text depends on both arguments, so a new generation counts as a change.
// Slots are added until it reaches 4096 characters, which overshoots by less than one slot entry.
// Each step serialises the whole document again, which is slow, so callers build documents outside
// the timed part.
std::string deviceDocument(int index, int generation) {
  nlohmann::json document = {{"id", "dev-" + std::to_string(index)},
                             {"deviceName", "Fixture " + std::to_string(index)},
                             {"position", index},
                             {"generation", generation},
                             {"protocols", nlohmann::json::array({{{"protocol", "artnet"}}})}};
  document["slots"] = nlohmann::json::array();
  while (document.dump().size() < 4096)
    document["slots"].push_back({{"slotOffset", document["slots"].size()}, {"slotLabelId", 1}});
  return document.dump();
}

void Snapshot200Devices(benchmark::State& state) {
  BenchStore bench;
  ServerStateRepository states(bench.store());
  ServerState snapshot;
  for (int i = 0; i < 200; ++i) snapshot.devices.push_back({"dev-" + std::to_string(i), ""});
  int generation = 0;
  // Generation 1 fills all 200 documents. Later ones rewrite only the even indexes, so at
  // generation 2 devices 0, 2, ... 198 are new and the 100 odd ones keep their first text.
  auto fill = [&] {
    ++generation;
    for (int i = 0; i < 200; ++i)  // half of the devices change between snapshots
      if (i % 2 == 0 || generation == 1) snapshot.devices[i].json = deviceDocument(i, generation);
  };
  fill();
  // This untimed save gives the first timed one an earlier snapshot to differ from; without it
  // that save would find all 200 devices new.
  states.saveServerState("rig", snapshot, "NEW_DEVICES");
  for (auto _ : state) {
    state.PauseTiming();
    fill();
    state.ResumeTiming();
    if (!states.saveServerState("rig", snapshot, "NEW_DEVICES")) state.SkipWithError("save");
  }
}
BENCHMARK(Snapshot200Devices)->Unit(benchmark::kMillisecond);

void SensorRows10000Flushed(benchmark::State& state) {
  BenchStore bench;
  SensorHistoryRepository sensors(bench.store());
  int64_t ts = 0;
  for (auto _ : state) {
    // The timestamp keeps rising across iterations, so no two rows share one. The modulo gives
    // each of the 16 sensors 625 rows per iteration.
    for (int i = 0; i < 10000; ++i) sensors.insert("rig", {"dev-1", i % 16, ++ts, 1.5, 15});
    // The flush belongs to the timed part, so the result covers the writing and not just the
    // handing over of rows. A flush that fails within its ten seconds makes the run an error.
    if (!bench.store().historyWriter().flush(std::chrono::seconds(10)))
      state.SkipWithError("flush");
  }
}
BENCHMARK(SensorRows10000Flushed)->Unit(benchmark::kMillisecond);

void InsertMany512ForTheCaller(benchmark::State& state) {
  BenchStore bench;
  UniverseHistoryRepository universes(bench.store());
  std::vector<UniverseHistorySample> samples;
  for (int channel = 0; channel < 512; ++channel) samples.push_back({"artnet", 1, channel, 0, 0});
  int calls = 0;
  for (auto _ : state) {
    universes.insertMany("rig", samples);
    // Keep the queue from filling: the target is the caller's cost, not a full queue's.
    if (++calls % 64 == 0) {
      // 64 calls of 512 samples make 32,768 between flushes. The clock stops here so that the
      // writing is not charged to the caller.
      state.PauseTiming();
      bench.store().historyWriter().flush(std::chrono::seconds(10));
      state.ResumeTiming();
    }
  }
  // Anything above zero means that the queue did fill and some calls were timed while rows were
  // being discarded.
  state.counters["dropped"] = double(bench.store().historyWriter().droppedRows());
}
BENCHMARK(InsertMany512ForTheCaller)->Unit(benchmark::kMicrosecond);

void Purge1000000Rows(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    // A new store for each iteration, because a purge leaves too little behind for a second one to
    // measure.
    BenchStore bench;
    {
      // The inner block gives the lock back before the job starts, so the setup's hold cannot get
      // in the way of the holds being measured.
      auto guard = bench.store().lock();
      SQLite::Database& database = bench.store().database();
      // Integer division and modulo give every row its own universe and channel pair: n = 1000
      // becomes universe 1, channel 488, value 232.
      database.exec(
          "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 1000000) "
          "INSERT INTO universe_history (rigId, protocol, universeId, channel, ts, value) "
          "SELECT 'rig', 'artnet', n / 512, n % 512, n, n % 256 FROM c");
    }
    HistoryPurgeJob job(bench.store(), 1);
    state.ResumeTiming();
    HistoryPurgeJob::Result result = job.run();
    state.PauseTiming();
    // The counters are assigned, not added up, so the report shows the last iteration's values.
    // The floating-point duration keeps fractions: 2500 microseconds read as 2.5.
    state.counters["longestLockHoldMs"] =
        std::chrono::duration<double, std::milli>(result.longestLockHold).count();
    state.counters["deleteMs"] =
        std::chrono::duration<double, std::milli>(result.longestDeleteHold).count();
    state.counters["vacuumMs"] =
        std::chrono::duration<double, std::milli>(result.longestVacuumHold).count();
    state.counters["checkpointMs"] =
        std::chrono::duration<double, std::milli>(result.checkpointHold).count();
    state.counters["deleted"] = double(result.deleted[1]);
    state.counters["pagesFreed"] = double(result.pagesFreed);
    state.ResumeTiming();
  }
}
// Two fixed iterations bound the untimed work, as each fills a store with a million rows.
BENCHMARK(Purge1000000Rows)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
