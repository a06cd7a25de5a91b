// The rig archive of a rig with 200 devices, 20 groups and 10,000 activity entries, and the
// reset of a rig with 1,000,000 history rows.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "DatabaseResetRepository.h"
#include "ExecutableDirectory.h"
#include "GroupRepository.h"
#include "Keldra.h"
#include "RigArchive.h"
#include "RigRepository.h"

namespace fs = std::filesystem;

namespace {

// Each benchmark run builds a store of its own in a fresh temporary directory, with one rig whose
// id the bulk inserts bind, and the destructor removes it all again.
struct RigBenchStore {
  fs::path root;
  std::unique_ptr<Keldra> store;
  std::string rig;

  RigBenchStore() {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable string
    // rather than a temporary or a literal.
    std::string pattern = (fs::temp_directory_path() / "keldra-rig-bench-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    Keldra::Options options;
    options.storePath = root / "data" / "keldra.db";
    options.backupDirectory = root / "backup";
    options.logDirectory = root / "logs";
    options.schemaDirectory = executableDirectory() / "data" / "db";
    store = std::make_unique<Keldra>(options);
    rig = RigRepository(*store).create({"Bench", "all", {1, 2, 3}}).id;
  }
  ~RigBenchStore() {
    // The store goes first so that its database is closed before the directory under it is
    // deleted.
    store.reset();
    fs::remove_all(root);
  }
  // The SQL must use ?1 for the rig id and ?2 for the row count, since both are bound every time.
  // The store lock is held until the whole insert has finished.
  void exec(const std::string& sql, int64_t count) {
    auto guard = store->lock();
    SQLite::Statement statement(store->database(), sql);
    statement.bind(1, rig);
    statement.bind(2, count);
    statement.exec();
  }
};

// Yields n = 1, 2, ... up to ?2, so one statement can insert many rows: a count of 3 gives 1, 2
// and 3. ?1 stays free for the rig id.
constexpr const char* kSeries =
    "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c "
    "WHERE n < ?2) ";

void BM_RigArchive(benchmark::State& state) {
  RigBenchStore bench;
  // Random bytes in hex keep deflate from shrinking the padding to almost nothing, as it would a
  // repeated character. 1500 bytes become 3000 hex digits, and randomblob runs anew for every row.
  bench.exec(std::string(kSeries) +
                 "INSERT INTO devices (id, rigId, json, deviceName) SELECT 'd' || n, ?1, "
                 "'{\"pad\":\"' || hex(randomblob(1500)) || '\"}', 'Device ' || n FROM c",
             200);
  GroupRepository groups(*bench.store);
  for (int i = 0; i < 20; ++i) groups.createGroup(bench.rig, "Group " + std::to_string(i), "#fff");
  // The modulo spreads the 10,000 entries evenly, 50 for each of 200 device ids.
  bench.exec(std::string(kSeries) +
                 "INSERT INTO device_activity_log (id, rigId, deviceId, ts, type, priority, "
                 "summary, metadata) SELECT 'a' || n, ?1, 'd' || (n % 200), n, 'LABEL_UPDATE', "
                 "'LOW', 'Label changed to something', '{\"old\":\"x\",\"new\":\"y\"}' FROM c",
             10000);
  size_t bytes = 0;
  if (state.range(0) == 0) {
    for (auto _ : state) bytes = compressRigArchive(*bench.store, bench.rig).size();
  } else {
    // The document alone, to tell the export's share from deflate's.
    for (auto _ : state) bytes = buildRigExport(*bench.store, bench.rig).dump().size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RigArchive)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_ResetRigWithAMillionHistoryRows(benchmark::State& state) {
  RigBenchStore bench;
  DatabaseResetRepository reset(*bench.store, [] { return std::string("user"); });
  // The rows are inserted again before each reset with the clock stopped, so a later iteration
  // does not time a rig that the previous one has already emptied.
  for (auto _ : state) {
    state.PauseTiming();
    bench.exec(std::string(kSeries) +
                   "INSERT INTO sensor_history (rigId, deviceId, sensorId, ts, value) SELECT ?1, "
                   "'d' || (n % 200), 0, n, n FROM c",
               1000000);
    state.ResumeTiming();
    if (!reset.resetRig(bench.rig)) state.SkipWithError("reset failed");
  }
}
// The iteration count is fixed because each one costs an untimed insert of a million rows, which
// the library would otherwise repeat as often as it needs to fill its minimum time.
BENCHMARK(BM_ResetRigWithAMillionHistoryRows)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
