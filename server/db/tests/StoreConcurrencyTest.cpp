// Snapshots, reads, the history writer and the purge at once: run under the sanitizers, this
// is where a statement used outside the store lock or a race in the queue shows.

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "CapturedLogLines.h"
#include "HistoryPurgeJob.h"
#include "HistoryWriter.h"
#include "StoreTestSupport.h"
#include "repositories/ActivityLogRepository.h"
#include "repositories/DeviceRepository.h"
#include "repositories/ServerStateRepository.h"
#include "repositories/UniverseHistoryRepository.h"

using namespace store_test;
using namespace std::chrono_literals;

TEST(StoreConcurrencyTest, SnapshotsReadsWriterAndPurgeTogether) {
  TempFolder root;
  Keldra store(optionsIn(root.path()));
  ServerStateRepository states(store);
  DeviceRepository devices(store);
  ActivityLogRepository activity(store);
  UniverseHistoryRepository universes(store);
  const auto now = std::chrono::system_clock::now();
  const int64_t nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::atomic<int> snapshots{0}, reads{0}, batches{0}, purges{0};
  std::atomic<bool> stop{false};

  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int generation = 0; !stop; ++generation) {
      ServerState state;
      for (int i = 0; i < 50; ++i)
        state.devices.push_back(
            {"d" + std::to_string(i), nlohmann::json{{"generation", generation}, {"i", i}}.dump()});
      ASSERT_TRUE(states.saveServerState("rig", state, "NEW_DEVICES"));
      ++snapshots;
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      std::vector<StoredDevice> loaded;
      ASSERT_TRUE(devices.loadDevices("rig", loaded));
      // A snapshot is one transaction: a reader never sees two generations at once.
      if (!loaded.empty()) {
        auto generation = nlohmann::json::parse(loaded.front().json)["generation"];
        for (const auto& device : loaded)
          ASSERT_EQ(nlohmann::json::parse(device.json)["generation"], generation);
      }
      activity.getEntriesForDevice("rig", "d1");
      ++reads;
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; !stop; ++i) {
      std::vector<UniverseHistorySample> samples;
      // Half of them old enough for the purge.
      for (int channel = 0; channel < 512; ++channel)
        samples.push_back({"artnet", 1, channel, nowMs - (i % 2) * 3 * 86'400'000, i % 256});
      universes.insertMany("rig", samples);
      ActivityLogEntry entry;
      entry.id = "e" + std::to_string(i);
      entry.deviceId = "d1";
      entry.timestamp = "2020-01-01T00:00:00Z";
      entry.type = "LABEL_UPDATE";
      activity.insert("rig", entry);
      ++batches;
      std::this_thread::sleep_for(1ms);
    }
  });
  threads.emplace_back([&] {
    HistoryPurgeJob::Options options;
    options.batchRows = 500;
    options.vacuumThresholdPages = 16;
    HistoryPurgeJob job(store, 1, {}, options);
    while (!stop) {
      EXPECT_TRUE(job.run().ok);
      ++purges;
      std::this_thread::sleep_for(5ms);
    }
  });
  while (snapshots < 20 || reads < 20 || batches < 20 || purges < 5)
    std::this_thread::sleep_for(5ms);
  stop = true;
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(store.historyWriter().flush(5s));
  HistoryPurgeJob(store, 1).run();
  EXPECT_EQ(count(store, "SELECT count(*) FROM universe_history WHERE ts < " +
                             std::to_string(nowMs - 86'400'000)),
            0);
  EXPECT_EQ(count(store, "SELECT count(*) FROM device_activity_log"), 0) << "all of 2020";
  auto guard = store.lock();
  EXPECT_EQ(store.database().execAndGet("PRAGMA integrity_check").getString(), "ok");
}
