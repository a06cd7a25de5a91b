// The shipped accounts and workspace migration over a store of the schema before it.

#include "Keldra.h"
#include "StoreTestSupport.h"

using namespace store_test;

namespace {

// Puts a copy of the version 1 fixture where the options expect the store, so the first Keldra
// opened with them has to migrate. The parent folder is created first because copy_file does not
// create folders.
Keldra::Options previousStore(const TempFolder& root) {
  Keldra::Options options = optionsIn(root.path());
  fs::create_directories(options.storePath.parent_path());
  fs::copy_file(fixture("keldra-v1.db"), options.storePath);
  return options;
}

// Lists the .db files in the order of directory_iterator, which is unspecified, so callers check
// the size before they index. A missing folder throws, which fails the test as well.
std::vector<fs::path> backups(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".db") found.push_back(entry.path());
  return found;
}

}  // namespace

TEST(AccountMigrationTest, PreviousStoreGainsTheAccountTablesWithItsRowsKept) {
  TempFolder root;
  Keldra::Options options = previousStore(root);
  {
    Keldra store(options);
    // At least 2, so that a later migration does not break this check.
    EXPECT_GE(store.schemaVersion(), 2);
    // Each query is paired with the row count it must give. The first five count rows that came
    // with the fixture, the sixth the record of the migration itself, and the last three show that
    // the new tables exist and are empty.
    for (const auto& [sql, rows] : std::vector<std::pair<std::string, int64_t>>{
             {"SELECT count(*) FROM rigs WHERE name = 'Stage'", 1},
             {"SELECT count(*) FROM groups WHERE deviceIds = '[\"dev-1\"]'", 1},
             {"SELECT count(*) FROM rig_cloud_sync", 1},
             {"SELECT count(*) FROM devices", 1},
             {"SELECT count(*) FROM settings", 2},
             {"SELECT count(*) FROM schema_migrations WHERE version = 2 AND "
              "name = 'accounts_and_workspace'",
              1},
             {"SELECT count(*) FROM user_accounts", 0},
             {"SELECT count(*) FROM used_registration_proofs", 0},
             {"SELECT count(*) FROM dashboard_workspaces", 0},
         })
      EXPECT_EQ(count(store, sql), rows) << sql;
  }
  // The backup is the store as it was before: version 1, no account tables.
  const std::vector<fs::path> made = backups(options.backupDirectory);
  // An ASSERT, because made[0] is read right after it.
  ASSERT_EQ(made.size(), 1u);
  EXPECT_NE(made[0].filename().string().find("-v1.db"), std::string::npos) << made[0];
  // Opened directly and read-only: a Keldra on this file would migrate it, and the version check
  // would no longer show the state before.
  SQLite::Database backup(made[0].string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(backup.execAndGet("SELECT max(version) FROM schema_migrations").getInt(), 1);
  EXPECT_FALSE(backup.tableExists("user_accounts"));
  EXPECT_EQ(backup.execAndGet("SELECT count(*) FROM rigs").getInt(), 1);
}

TEST(AccountMigrationTest, StoreThatAlreadyHasAUserAccountsTableIsRefusedAndLeftAsItWas) {
  TempFolder root;
  Keldra::Options options = previousStore(root);
  {
    // A raw connection adds the colliding table without going through Keldra, so the schema
    // version stays at 1. The block closes the connection before the store is opened.
    SQLite::Database raw(options.storePath.string(), SQLite::OPEN_READWRITE);
    raw.exec("CREATE TABLE user_accounts (uid TEXT, password TEXT)");
    raw.exec("INSERT INTO user_accounts VALUES ('hand-made', 'x')");
  }
  try {
    Keldra store(options);
    // Reached only if the constructor returned. An exception of a type other than KeldraOpenError
    // passes the catch and fails the test too.
    FAIL() << "the migration ran over a hand-made user_accounts table";
  } catch (const KeldraOpenError& error) {
    const std::string text = error.what();
    // The message has to carry what someone needs to act on it: the migration file, the statement,
    // SQLite's reason, the version the store is still at and where the backup is.
    EXPECT_NE(text.find("migrations/0002_accounts_and_workspace.sql failed at statement 1: "
                        "table user_accounts already exists"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("the store is unchanged (schema version 1)"), std::string::npos) << text;
    EXPECT_NE(text.find("a backup is at"), std::string::npos) << text;
  }
  // Read through a raw connection again, since a Keldra opened here would run into the same
  // collision and throw.
  SQLite::Database raw(options.storePath.string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(raw.execAndGet("SELECT max(version) FROM schema_migrations").getInt(), 1);
  EXPECT_FALSE(raw.tableExists("used_registration_proofs"));
  EXPECT_FALSE(raw.tableExists("dashboard_workspaces"));
  // Two columns, uid and password: still the hand-made table and not the migration's.
  EXPECT_EQ(raw.execAndGet("SELECT count(*) FROM pragma_table_info('user_accounts')").getInt(), 2);
  EXPECT_EQ(raw.execAndGet("SELECT uid FROM user_accounts").getString(), "hand-made");
  EXPECT_EQ(raw.execAndGet("SELECT count(*) FROM rigs").getInt(), 1);
  // The backup is made before the migration runs, so a refused migration leaves one too.
  EXPECT_EQ(backups(options.backupDirectory).size(), 1u);
}
