// The rig export document and its gzip form.

#include <gtest/gtest.h>
#include <zlib.h>

#include <nlohmann/json.hpp>

#include "../../db/tests/StoreTestSupport.h"
#include "GroupRepository.h"
#include "RigArchive.h"
#include "RigRepository.h"
#include "TimeText.h"

using nlohmann::json;
using namespace store_test;

namespace {

// Seeds a private store with raw SQL, exports one rig from it as JSON, and checks that the
// compressed form unpacks to the same document. The fixture creates that rig up front, and the
// seeding statements bind its id as ?1. gunzip inflates in 16 KiB steps until zlib returns
// something other than Z_OK, and expects the stream to end exactly at the last input byte. The
// gzip test at the end needs no store and passes strings straight through compression and back.
std::string gunzip(const std::string& bytes) {
  z_stream stream{};
  // 31 is 15 + 16: the largest window plus zlib's switch for a gzip header, so raw deflate or a
  // zlib wrapper would not be accepted.
  EXPECT_EQ(inflateInit2(&stream, 31), Z_OK);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  int status = Z_OK;
  while (status == Z_OK) {
    char chunk[16384];
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof chunk;
    status = inflate(&stream, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - stream.avail_out);
  }
  EXPECT_EQ(status, Z_STREAM_END);
  EXPECT_EQ(stream.avail_in, 0u);
  inflateEnd(&stream);
  return out;
}

class RigArchiveTest : public ::testing::Test {
 protected:
  // Declaration order matters: the store opens inside folder, and rig is created through the
  // store. Destruction runs the other way round.
  TempFolder folder;
  Keldra store{optionsIn(folder.path())};
  std::string rig = RigRepository(store).create({"Main stage", "all", {1, 2}}).id;

  // Values are bound as text, and SQLite counts parameters from 1. The statement is destroyed
  // before the guard, so it is finalized under the lock.
  void exec(const std::string& sql, const std::vector<std::string>& values = {}) {
    auto guard = store.lock();
    SQLite::Statement statement(store.database(), sql);
    for (size_t i = 0; i < values.size(); ++i) statement.bind(int(i + 1), values[i]);
    statement.exec();
  }
};

}  // namespace

TEST_F(RigArchiveTest, ExportHoldsTheRigsRowsOnlyAndCutsActivity) {
  GroupRepository(store).createGroup(rig, "Wash", "#ff0000");
  // Two live devices, one about to be marked deleted and one of another rig: the export must list
  // two.
  exec(
      "INSERT INTO devices (id, rigId, json) VALUES ('d1', ?1, '{\"deviceName\":\"A\"}'), "
      "('d2', ?1, '{}'), ('gone', ?1, '{}'), ('d9', 'other', '{}')",
      {rig});
  exec("UPDATE devices SET deleted = 1 WHERE id = 'gone'");
  // The key ending in 'x' begins with this rig's key but has no ':' after it, so a plain prefix
  // match would wrongly export it.
  exec(
      "INSERT INTO settings (key, value) VALUES ('rig:' || ?1, '{\"a\":1}'), "
      "('rig:' || ?1 || ':view', '2'), ('rig:' || ?1 || 'x', '3'), ('marlix_settings', '{}')",
      {rig});
  exec(
      "INSERT INTO server_state (rigId, savedAt, reason, universeMap) VALUES "
      "(?1, '2026-01-01T00:00:00Z', 'OLD', '{}'), (?1, '2026-01-02T00:00:00Z', 'USER', "
      "'{\"1\":[\"x\"]}')",
      {rig});
  // Produces n = 1 to 10005 with ts = n, so the newest entry has ts 10005.
  exec(
      "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 10005) "
      "INSERT INTO device_activity_log (id, rigId, deviceId, ts, type, summary) "
      "SELECT 'a' || n, ?1, 'd1', n, 'INFO', 's' FROM c",
      {rig});
  exec("INSERT INTO sensor_history (rigId, deviceId, sensorId, ts) VALUES (?1, 'd1', 0, 1)", {rig});

  json document = buildRigExport(store, rig);
  EXPECT_EQ(document["archiveVersion"], 1);
  EXPECT_EQ(document["schemaVersion"], store.schemaVersion());
  EXPECT_EQ(document["rig"]["id"], rig);
  EXPECT_EQ(document["rig"]["selectedUniverses"], json({1, 2}));
  EXPECT_EQ(document["settings"], json({{"rig:" + rig, {{"a", 1}}}, {"rig:" + rig + ":view", 2}}));
  ASSERT_EQ(document["groups"].size(), 1u);
  EXPECT_EQ(document["groups"][0]["color"], "#ff0000");
  ASSERT_EQ(document["devices"].size(), 2u);
  EXPECT_EQ(document["devices"][0]["id"], "d1");
  EXPECT_EQ(document["devices"][0]["deviceName"], "A");
  EXPECT_EQ(document["serverState"]["reason"], "USER");
  EXPECT_EQ(document["serverState"]["universeMap"], json({{"1", {"x"}}}));
  ASSERT_EQ(document["activityLog"].size(), kRigArchiveActivityLimit);
  // With the newest entry first, the cut falls on the oldest ones.
  EXPECT_EQ(document["activityLog"][0]["ts"], 10005);
  EXPECT_TRUE(document["activityLogTruncated"]);
  EXPECT_FALSE(document.contains("sensorHistory"));
  EXPECT_TRUE(parseIso8601Utc(document["exportedAt"].get<std::string>()).has_value());

  const std::string text = gunzip(compressRigArchive(store, rig));
  EXPECT_EQ(text.find('\n'), std::string::npos);
  json unpacked = json::parse(text);
  // Each build writes its own export time, so the two may differ there and the field is dropped
  // from both.
  unpacked.erase("exportedAt");
  document.erase("exportedAt");
  EXPECT_EQ(unpacked, document);
}

TEST_F(RigArchiveTest, BrokenUtf8BecomesTheReplacementCharacter) {
  // C3 opens a two-byte UTF-8 sequence, but 28 is '(' and cannot continue it. C3 alone is replaced
  // by EF BF BD, and '(' survives.
  exec(
      "INSERT INTO device_activity_log (id, rigId, deviceId, ts, type, summary) VALUES "
      "('a', ?1, 'd1', 1, 'INFO', 'ok ' || CAST(X'C328' AS TEXT))",
      {rig});
  json unpacked = json::parse(gunzip(compressRigArchive(store, rig)));
  EXPECT_EQ(unpacked["activityLog"][0]["summary"], "ok \xEF\xBF\xBD(");
  EXPECT_FALSE(unpacked["activityLogTruncated"]);
  EXPECT_TRUE(unpacked["serverState"].is_null());
}

TEST_F(RigArchiveTest, UnknownRigIsRefused) {
  try {
    compressRigArchive(store, "nope");
    FAIL();
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Rig not found");
  }
}

TEST(RigArchiveGzipTest, EmptyAndLargeInputsRoundTrip) {
  EXPECT_EQ(gunzip(gzipRigArchive("")), "");
  std::string random(300000, '\0');
  uint32_t seed = 7;
  // A fixed seed with wrapping unsigned arithmetic gives the same noise each run. Noise barely
  // compresses, so the output stays near 300000 bytes.
  for (char& c : random) c = static_cast<char>((seed = seed * 1103515245 + 12345) >> 24);
  EXPECT_EQ(gunzip(gzipRigArchive(random)), random);  // more than one 64 KiB output step
}
