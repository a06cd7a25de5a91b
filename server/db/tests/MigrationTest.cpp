#include <sys/stat.h>

#include "Keldra.h"
#include "StoreTestSupport.h"

using namespace store_test;

namespace {

// The committed store of schema version 0 in a test folder, with log files beside it.
Keldra::Options previousStore(const TempFolder& root, const fs::path& schema) {
  Keldra::Options options = optionsIn(root.path(), schema);
  fs::create_directories(options.storePath.parent_path());
  fs::copy_file(fixture("keldra-v0.db"), options.storePath);
  writeFile(options.logDirectory / "marlix-1.log", std::string(3000, 'a'));
  writeFile(options.logDirectory / "captures" / "run.pcap", "pcap bytes");
  return options;
}

std::vector<fs::path> migrationBackups(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".db") found.push_back(entry.path());
  return found;
}

}  // namespace

TEST(MigrationTest, PreviousStoreIsBackedUpAndMigratedWithItsRowsKept) {
  TempFolder root;
  fs::path schema = schemaCopy(root.path());
  writeFile(schema / "migrations" / "0001_device_notes.sql",
            "CREATE TABLE device_notes (deviceId TEXT PRIMARY KEY, note TEXT);\n"
            "INSERT INTO device_notes SELECT id, deviceName FROM devices;\n");
  Keldra::Options options = previousStore(root, schema);

  Keldra store(options);
  EXPECT_EQ(store.schemaVersion(), 1);
  EXPECT_EQ(count(store, "SELECT count(*) FROM devices"), 2);
  EXPECT_EQ(count(store, "SELECT count(*) FROM device_notes"), 2);
  EXPECT_EQ(count(store, "SELECT count(*) FROM device_activity_log"), 1);
  EXPECT_EQ(count(store, "SELECT count(*) FROM schema_migrations"), 2);

  auto made = migrationBackups(options.backupDirectory);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_NE(made[0].filename().string().find("-v0.db"), std::string::npos);
  SQLite::Database backup(made[0].string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(backup.execAndGet("SELECT count(*) FROM devices").getInt(), 2);
  EXPECT_FALSE(backup.tableExists("device_notes"));
  struct stat info {};
  ::stat(made[0].c_str(), &info);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_TRUE(fs::exists(options.backupDirectory / "logs.zip"));
  EXPECT_FALSE(fs::exists(options.backupDirectory / "logs.zip.tmp"));
}

TEST(MigrationTest, FailingStatementLeavesTheStoreUnchangedAndKeepsTheBackup) {
  TempFolder root;
  fs::path schema = schemaCopy(root.path());
  writeFile(schema / "migrations" / "0001_broken.sql",
            "CREATE TABLE half_done (x INTEGER);\n"
            "INSERT INTO no_such_table VALUES (1);\n");
  Keldra::Options options = previousStore(root, schema);

  try {
    Keldra store(options);
    FAIL() << "the broken migration was accepted";
  } catch (const KeldraOpenError& error) {
    EXPECT_EQ(error.kind(), KeldraOpenError::Kind::MigrationFailed);
    const std::string text = error.what();
    EXPECT_NE(text.find("0001_broken.sql failed at statement 2: no such table: no_such_table"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("the store is unchanged (schema version 0)"), std::string::npos) << text;
    EXPECT_NE(text.find("a backup is at " + options.backupDirectory.string()), std::string::npos)
        << text;
  }
  SQLite::Database raw(options.storePath.string(), SQLite::OPEN_READONLY);
  EXPECT_FALSE(raw.tableExists("half_done"));
  EXPECT_EQ(raw.execAndGet("SELECT max(version) FROM schema_migrations").getInt(), 0);
  EXPECT_EQ(raw.execAndGet("SELECT count(*) FROM devices").getInt(), 2);
  EXPECT_EQ(migrationBackups(options.backupDirectory).size(), 1u);
}

TEST(MigrationTest, MigrationMayNotControlTheTransaction) {
  TempFolder root;
  fs::path schema = schemaCopy(root.path());
  writeFile(schema / "migrations" / "0001_commits.sql",
            "CREATE TABLE early (x);\nCOMMIT;\nCREATE TABLE late (y);\n");
  Keldra::Options options = previousStore(root, schema);
  try {
    Keldra store(options);
    FAIL() << "a COMMIT inside a migration was accepted";
  } catch (const KeldraOpenError& error) {
    EXPECT_NE(std::string(error.what()).find("failed at statement 2"), std::string::npos)
        << error.what();
  }
  SQLite::Database raw(options.storePath.string(), SQLite::OPEN_READONLY);
  EXPECT_FALSE(raw.tableExists("early"));
}

TEST(MigrationTest, FiveNewestBackupsAreKept) {
  TempFolder root;
  fs::path schema = schemaCopy(root.path());
  Keldra::Options options = previousStore(root, schema);
  fs::create_directories(options.backupDirectory);
  for (int day = 1; day <= 6; ++day)
    writeFile(options.backupDirectory / ("keldra-2020010" + std::to_string(day) + "T000000Z-v0.db"),
              "old");
  writeFile(options.backupDirectory / "keldra-20200109T000000Z-v0.db.tmp", "left over");
  writeFile(schema / "migrations" / "0001_empty_table.sql", "CREATE TABLE empty_table (x);");
  Keldra store(options);
  auto kept = migrationBackups(options.backupDirectory);
  EXPECT_EQ(kept.size(), 5u);
  EXPECT_FALSE(fs::exists(options.backupDirectory / "keldra-20200101T000000Z-v0.db"));
  EXPECT_FALSE(fs::exists(options.backupDirectory / "keldra-20200102T000000Z-v0.db"));
  EXPECT_FALSE(fs::exists(options.backupDirectory / "keldra-20200109T000000Z-v0.db.tmp"));
}
