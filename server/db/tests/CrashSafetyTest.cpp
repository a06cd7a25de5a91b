// kill -9 of a process that writes the store: every commit it reported is there, a snapshot is
// never half written, and a migration cut short leaves the old version with its rows.

#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "HistoryWriter.h"
#include "KilledChild.h"
#include "StoreTestSupport.h"
#include "repositories/ActivityLogRepository.h"
#include "repositories/DeviceRepository.h"
#include "repositories/ServerStateRepository.h"
#include "repositories/UniverseHistoryRepository.h"

using namespace store_test;
using namespace std::chrono_literals;

namespace {

// Body of the child process. Each round i writes one activity row, one device snapshot and one
// history batch, and reports "A", "S" or "H" with i after the call has answered true. The parent
// can thus work out from the last numbers what must be in the store.
[[noreturn]] void writeUntilKilled(const Keldra::Options& options, int fd) {
  try {
    Keldra store(options);
    ActivityLogRepository activity(store);
    ServerStateRepository states(store);
    UniverseHistoryRepository universes(store);
    for (int i = 0;; ++i) {
      ActivityLogEntry entry;
      entry.id = "a" + std::to_string(i);
      entry.deviceId = "d";
      entry.timestamp = "2026-01-01T00:00:00Z";
      entry.type = "LABEL_UPDATE";
      if (activity.insert("rig", entry)) report(fd, "A " + std::to_string(i));
      ServerState state;
      // All 200 devices carry the same generation i, so a snapshot mixed from two rounds would
      // show two generations when it is read back.
      for (int device = 0; device < 200; ++device)
        state.devices.push_back(
            {"dev" + std::to_string(device),
             nlohmann::json{{"generation", i}, {"pad", std::string(200, 'x')}}.dump()});
      if (states.saveServerState("rig", state, "NEW_DEVICES")) report(fd, "S " + std::to_string(i));
      std::vector<UniverseHistorySample> samples;
      // The round number is the universe id, so a round adds one new universe with 16 channel
      // rows.
      for (int channel = 0; channel < 16; ++channel)
        samples.push_back({"artnet", i, channel, i, 1});
      universes.insertMany("rig", samples);
      // insertMany only queues the rows. They count as written once flush has returned true, so
      // the report waits for that.
      if (store.historyWriter().flush(5s)) report(fd, "H " + std::to_string(i));
    }
  } catch (const std::exception& error) {
    report(fd, std::string("E ") + error.what());
  }
  ::_exit(1);
}

}  // namespace

TEST(CrashSafetyTest, EveryReportedCommitSurvivesKillNine) {
  TempFolder root;
  Keldra::Options options = optionsIn(root.path());
  Child child = forkChild([&](int fd) { writeUntilKilled(options, fd); });

  // Stops reading after 25 snapshot reports or 20 seconds, whichever comes first; the child is
  // then killed in the middle of its loop.
  std::string received = readReports(
      child,
      [](const std::string& text) { return std::count(text.begin(), text.end(), 'S') >= 25; }, 20s);
  killChild(child);
  // Only whole lines count as reported.
  received.resize(received.rfind('\n') + 1);
  ASSERT_EQ(received.find("E "), std::string::npos) << received;

  std::set<std::string> activities;
  // -1 stands for "nothing reported". With lastHistory at -1 the history checks below expect 0
  // universes and 16 * 0 rows, which still holds.
  int lastSnapshot = -1, lastHistory = -1;
  std::istringstream lines(received);
  for (std::string kind, value; lines >> kind >> value;) {
    if (kind == "A") activities.insert("a" + value);
    if (kind == "S") lastSnapshot = std::stoi(value);
    if (kind == "H") lastHistory = std::stoi(value);
  }
  // Without a reported snapshot the device checks below would have nothing to compare with.
  ASSERT_GE(lastSnapshot, 0);

  Keldra store(options);
  for (const std::string& id : activities)
    EXPECT_EQ(count(store, "SELECT count(*) FROM device_activity_log WHERE id = '" + id + "'"), 1)
        << id;
  // Rounds count from 0, so a lastHistory of 24 means 25 universes and 16 * 25 = 400 rows. Higher
  // universe ids are left out of both counts, because a round without a report may or may not have
  // been committed.
  EXPECT_EQ(count(store,
                  "SELECT count(DISTINCT universeId) FROM universe_history WHERE "
                  "universeId <= " +
                      std::to_string(lastHistory)),
            lastHistory + 1);
  EXPECT_EQ(count(store, "SELECT count(*) FROM universe_history WHERE universeId <= " +
                             std::to_string(lastHistory)),
            16 * (lastHistory + 1));

  std::vector<StoredDevice> devices;
  ASSERT_TRUE(DeviceRepository(store).loadDevices("rig", devices));
  ASSERT_EQ(devices.size(), 200u);
  std::set<int> generations;
  for (const auto& device : devices)
    generations.insert(nlohmann::json::parse(device.json)["generation"].get<int>());
  ASSERT_EQ(generations.size(), 1u) << "a snapshot was cut in half";
  // The stored snapshot may be newer than the last reported one: the kill can fall after a commit
  // and before its report.
  EXPECT_GE(*generations.begin(), lastSnapshot);
  auto guard = store.lock();
  EXPECT_EQ(store.database().execAndGet("PRAGMA integrity_check").getString(), "ok");
}

// Starts from a version 0 store, lets a child run a migration that takes long, kills it in the
// middle and opens the store again.
TEST(CrashSafetyTest, KillDuringAMigrationLeavesTheOldVersion) {
  TempFolder root;
  Keldra::Options before = optionsIn(root.path());
  fs::create_directories(before.storePath.parent_path());
  fs::copy_file(fixture("keldra-v0.db"), before.storePath);

  Keldra::Options migrating = before;
  migrating.schemaDirectory = schemaCopy(root.path());
  // Twenty million random rows with an index on them keep the migration busy far beyond the moment
  // of the kill. The two CREATE statements run before the insert, so there is already something to
  // undo.
  writeFile(migrating.schemaDirectory / "migrations" / "0001_slow.sql",
            "CREATE TABLE slow (n INTEGER PRIMARY KEY, t TEXT);\n"
            "CREATE INDEX slow_t ON slow (t);\n"
            "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 20000000)\n"
            "INSERT INTO slow SELECT n, hex(randomblob(8)) FROM c;\n");
  Child child = forkChild([&](int fd) {
    try {
      Keldra store(migrating);
      report(fd, "migrated");
    } catch (const std::exception& error) {
      report(fd, error.what());
    }
  });
  // The backup file is the sign that the child has come as far as the migration. The parent looks
  // for it every 5 ms, for at most 20 seconds.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  bool backedUp = false;
  while (!backedUp && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
    std::error_code error;
    // The error_code overload matters: the folder may not exist yet, and the iterator is then the
    // end iterator instead of a throw, so the loop body is skipped and the wait goes on.
    for (const auto& entry : fs::directory_iterator(before.backupDirectory, error))
      backedUp = backedUp || entry.path().extension() == ".db";
  }
  ASSERT_TRUE(backedUp);
  std::this_thread::sleep_for(200ms);  // inside the migration's transaction by now
  killChild(child);

  // Reopened by init.sql alone, so that the shipped migrations do not move the version on.
  Keldra::Options after = before;
  after.schemaDirectory = schemaCopy(root.path() / "plain");
  // SQLite undoes the transaction the child left unfinished when the database is next used.
  Keldra store(after);
  EXPECT_EQ(store.schemaVersion(), 0);
  // The two device rows of the fixture.
  EXPECT_EQ(count(store, "SELECT count(*) FROM devices"), 2);
  // CREATE TABLE is part of the transaction in SQLite, so the table goes away together with its
  // rows.
  EXPECT_EQ(count(store, "SELECT count(*) FROM sqlite_schema WHERE name = 'slow'"), 0);
}
