// What the store writes, read by programs that are not ours: the sqlite3 shell and python3's
// zipfile module.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../StoreTestSupport.h"
#include "HistoryWriter.h"
#include "ProcessRunner.h"
#include "repositories/ActivityLogRepository.h"
#include "repositories/DeviceRepository.h"
#include "repositories/SettingsRepository.h"
#include "repositories/UniverseHistoryRepository.h"

using namespace store_test;
using namespace std::chrono_literals;

namespace {

std::string storeSql(const fs::path& store, const std::string& sql) {
  return mx::test::runProcessChecked({"sqlite3", "-readonly", store.string(), sql});
}

}  // namespace

TEST(StorePeerTest, SqliteShellReadsWhatWasWritten) {
  MX_SKIP_WITHOUT_PROGRAM("sqlite3");
  TempFolder root;
  Keldra::Options options = optionsIn(root.path());
  Keldra store(options);
  DeviceRepository(store).upsertDevices(
      "rig", {{"dev-1", R"({"id":"dev-1","deviceName":"Wash","tolvexInfo":{"a":1}})"}});
  ActivityLogEntry entry;
  entry.id = "e1";
  entry.deviceId = "dev-1";
  entry.timestamp = "2026-01-01T00:00:01Z";
  entry.type = "LABEL_UPDATE";
  entry.summary = "Label";
  entry.details = "why";
  ActivityLogRepository(store).insert("rig", entry);
  SettingsRepository(store).save(SettingsField::MarlixSettings, {{"x", 1}});
  UniverseHistoryRepository(store).insertMany("rig", {{"sacn", 3, 7, 1234, 200}});
  ASSERT_TRUE(store.historyWriter().flush(5s));

  // WAL: the shell reads committed rows while the store is open.
  EXPECT_EQ(storeSql(options.storePath, "SELECT deviceName, tolvexInfoJson FROM devices"),
            "Wash|{\"a\":1}\n");
  EXPECT_EQ(storeSql(options.storePath, "SELECT ts, details FROM device_activity_log"),
            "1767225601000|why\n");
  EXPECT_EQ(storeSql(options.storePath, "SELECT value FROM settings"), "{\"x\":1}\n");
  EXPECT_EQ(storeSql(options.storePath,
                     "SELECT protocol, universeId, channel, ts, value FROM "
                     "universe_history"),
            "sacn|3|7|1234|200\n");
  EXPECT_EQ(storeSql(options.storePath, "PRAGMA integrity_check"), "ok\n");
  EXPECT_EQ(storeSql(options.storePath, "PRAGMA journal_mode"), "wal\n");
  EXPECT_EQ(storeSql(options.storePath, "PRAGMA application_id"), "1297239128\n");
}

TEST(StorePeerTest, BackupAndLogsZipOpenInOtherPrograms) {
  MX_SKIP_WITHOUT_PROGRAM("sqlite3");
  MX_SKIP_WITHOUT_PROGRAM("python3");
  TempFolder root;
  fs::path schema = schemaCopy(root.path());
  writeFile(schema / "migrations" / "0001_extra.sql", "CREATE TABLE extra (x);");
  Keldra::Options options = optionsIn(root.path(), schema);
  fs::create_directories(options.storePath.parent_path());
  fs::copy_file(fixture("keldra-v0.db"), options.storePath);
  writeFile(options.logDirectory / "marlix-2026.log", std::string(5000, 'l'));
  writeFile(options.logDirectory / "captures" / "a.pcap", "pcap");
  fs::create_symlink("/etc/hostname", options.logDirectory / "linked.log");
  Keldra store(options);

  fs::path backup;
  for (const auto& entry : fs::directory_iterator(options.backupDirectory))
    if (entry.path().extension() == ".db") backup = entry.path();
  ASSERT_FALSE(backup.empty());
  EXPECT_EQ(storeSql(backup, "SELECT id, deviceName FROM devices ORDER BY seq"),
            "dev-1|Old Dimmer\ndev-2|Old Node\n");
  EXPECT_EQ(storeSql(backup, "SELECT max(version) FROM schema_migrations"), "0\n");
  EXPECT_EQ(storeSql(backup, "PRAGMA integrity_check"), "ok\n");

  std::string listing = mx::test::runProcessChecked(
      {"python3", "-c",
       "import sys, zipfile\n"
       "z = zipfile.ZipFile(sys.argv[1])\n"
       "assert z.testzip() is None\n"
       "for i in sorted(z.infolist(), key=lambda i: i.filename): print(i.filename, i.file_size)\n",
       (options.backupDirectory / "logs.zip").string()});
  EXPECT_EQ(listing, "captures/a.pcap 4\nmarlix-2026.log 5000\n");
}
