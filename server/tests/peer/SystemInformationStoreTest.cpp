// The system-information document stored in the metadata rows, read back by the sqlite3 shell.

#include <gtest/gtest.h>

#include <string>

#include "InventoryFixture.h"
#include "ProcessRunner.h"
#include "StoreTestSupport.h"
#include "SystemInformation.h"
#include "repositories/MetadataRepository.h"

using namespace store_test;

namespace {

std::string sqlite(const fs::path& store, const std::string& sql) {
  return mx::test::runProcessChecked({"sqlite3", "-readonly", store.string(), sql});
}

}  // namespace

TEST(SystemInformationStore, SqliteListsTheRowsAndASecondStartReplacesThem) {
  MX_SKIP_WITHOUT_PROGRAM("sqlite3");
  TempFolder root;
  const Keldra::Options options = optionsIn(root.path());
  const SystemInformation first =
      collectSystemInformation(mx::test::fixtureInventoryRoot("workstation"), {});
  const SystemInformation second =
      collectSystemInformation(mx::test::fixtureInventoryRoot("no-os-release"), {});
  ASSERT_TRUE(first.count("os_name"));
  ASSERT_NE(first.at("os_name"), second.count("os_name") ? second.at("os_name") : "");

  {
    Keldra store(options);
    ASSERT_TRUE(MetadataRepository(store).storeMetadata(first));
  }
  EXPECT_EQ(sqlite(options.storePath, "SELECT count(*) FROM metadata"),
            std::to_string(first.size()) + "\n");
  EXPECT_EQ(sqlite(options.storePath, "SELECT value FROM metadata WHERE key = 'os_name'"),
            first.at("os_name") + "\n");

  // The next start writes its own document over the rows of the same keys.
  {
    Keldra store(options);
    ASSERT_TRUE(MetadataRepository(store).storeMetadata(second));
  }
  for (const auto& [key, value] : second) {
    SCOPED_TRACE(key);
    EXPECT_EQ(sqlite(options.storePath, "SELECT value FROM metadata WHERE key = '" + key + "'"),
              value + "\n");
  }
}
