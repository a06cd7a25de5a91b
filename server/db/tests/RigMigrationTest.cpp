// The shipped rigs migration over a store of the schema before it.

#include "Keldra.h"
#include "StoreTestSupport.h"

using namespace store_test;

namespace {

Keldra::Options previousRigStore(const TempFolder& root) {
  Keldra::Options options = optionsIn(root.path());
  fs::create_directories(options.storePath.parent_path());
  fs::copy_file(fixture("keldra-v0.db"), options.storePath);
  return options;
}

size_t backupCount(const fs::path& folder) {
  size_t found = 0;
  for (const auto& entry : fs::directory_iterator(folder))
    found += entry.path().extension() == ".db";
  return found;
}

}  // namespace

TEST(RigMigrationTest, PreviousStoreGainsTheRigTablesWithItsRowsKept) {
  TempFolder root;
  Keldra::Options options = previousRigStore(root);
  Keldra store(options);
  EXPECT_GE(store.schemaVersion(), 1);
  EXPECT_EQ(count(store, "SELECT count(*) FROM devices"), 2);
  EXPECT_EQ(count(store, "SELECT count(*) FROM device_activity_log"), 1);
  EXPECT_EQ(count(store,
                  "SELECT count(*) FROM schema_migrations WHERE version = 1 AND "
                  "instr(name, 'rigs_groups_cloud_sync') > 0"),
            1);
  for (const char* table : {"rigs", "groups", "rig_cloud_sync"})
    EXPECT_EQ(count(store, std::string("SELECT count(*) FROM sqlite_schema WHERE type = 'table' "
                                       "AND name = '") +
                               table + "'"),
              1)
        << table;
  EXPECT_EQ(backupCount(options.backupDirectory), 1u);
}

TEST(RigMigrationTest, StoreThatAlreadyHasARigsTableIsRefusedAndLeftAsItWas) {
  TempFolder root;
  Keldra::Options options = previousRigStore(root);
  {
    SQLite::Database raw(options.storePath.string(), SQLite::OPEN_READWRITE);
    raw.exec("CREATE TABLE rigs (id TEXT)");
  }
  try {
    Keldra store(options);
    FAIL() << "the migration ran over an existing rigs table";
  } catch (const KeldraOpenError& error) {
    const std::string text = error.what();
    EXPECT_NE(text.find("migrations/0001_rigs_groups_cloud_sync.sql failed at statement 1: "
                        "table rigs already exists"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("the store is unchanged (schema version 0)"), std::string::npos) << text;
  }
  SQLite::Database raw(options.storePath.string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(raw.execAndGet("SELECT max(version) FROM schema_migrations").getInt(), 0);
  EXPECT_FALSE(raw.tableExists("groups"));
  EXPECT_EQ(raw.execAndGet("SELECT count(*) FROM pragma_table_info('rigs')").getInt(), 1);
  EXPECT_EQ(raw.execAndGet("SELECT count(*) FROM devices").getInt(), 2);
  EXPECT_EQ(backupCount(options.backupDirectory), 1u);
}
