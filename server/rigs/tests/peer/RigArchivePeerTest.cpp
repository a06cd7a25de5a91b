// The archive as the standard tools read it: gzip unpacks it, sha256sum agrees with sha256Hex.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../../../db/tests/StoreTestSupport.h"
#include "ProcessRunner.h"
#include "RigArchive.h"
#include "RigRepository.h"
#include "Sha256.h"

using namespace store_test;

// Creates a rig, compresses its archive in memory and writes the bytes to a file, which gzip and
// sha256sum then read as independent checks. The test is skipped where either program is absent.
TEST(RigArchivePeerTest, GzipUnpacksCompactJsonAndSha256sumAgrees) {
  MX_SKIP_WITHOUT_PROGRAM("gzip");
  MX_SKIP_WITHOUT_PROGRAM("sha256sum");
  TempFolder folder;
  std::string archive;
  {
    Keldra store(optionsIn(folder.path()));
    const std::string rig = RigRepository(store).create({"Main stage", "all", {}}).id;
    archive = compressRigArchive(store, rig);
  }
  const fs::path file = folder.path() / "rig.json.gz";
  writeFile(file, archive);
  const std::string text = mx::test::runProcessChecked({"gzip", "-dc", file.string()});
  // Compact JSON has no line breaks between its tokens, and those inside strings are escaped.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  nlohmann::json document = nlohmann::json::parse(text);
  for (const char* key :
       {"archiveVersion", "exportedAt", "schemaVersion", "rig", "settings", "groups", "devices",
        "serverState", "activityLog", "activityLogTruncated"})
    EXPECT_TRUE(document.contains(key)) << key;
  // Together with the ten keys found above, this rules out any further key.
  EXPECT_EQ(document.size(), 10u);
  const std::string sum = mx::test::runProcessChecked({"sha256sum", file.string()});
  // sha256sum prints the 64 hex digits first and the file name after them.
  EXPECT_EQ(sum.substr(0, 64), sha256Hex(archive));
}
