// Groups, rig reset and removal, and the cloud-sync markers, over a private store.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../../db/tests/StoreTestSupport.h"
#include "DatabaseResetRepository.h"
#include "GroupRepository.h"
#include "RigCloudSync.h"
#include "RigRepository.h"
#include "TimeText.h"

using nlohmann::json;
using namespace store_test;

namespace {

// Runs group edits, rig reset, rig removal and the pending-reset markers against a real store in a
// temporary folder, and judges them largely by the rows left behind. The repositories and the raw
// SQL helpers share one store. fill writes eight rows for a rig id and rowsOf counts them again,
// so 8 means untouched and 0 means emptied. The reset repository gets the user through a lambda
// that reads sessionUser at each call, so a test can sign the user out halfway.
class RigRowsTest : public ::testing::Test {
 protected:
  // The store needs the folder, and the three repositories need the store, so these members must
  // keep their order.
  TempFolder folder;
  Keldra store{optionsIn(folder.path())};
  GroupRepository groups{store};
  RigRepository rigs{store};
  std::string sessionUser = "user-1";
  DatabaseResetRepository reset{store, [this] { return sessionUser; }};

  void exec(const std::string& sql) {
    auto guard = store.lock();
    store.database().exec(sql);
  }

  // One row in every table a rig owns, plus settings under its key and a sub-key.
  void fill(const std::string& rigId) {
    auto guard = store.lock();
    SQLite::Database& db = store.database();
    // ?1 is a numbered parameter, so one bind fills it wherever a statement repeats it.
    auto run = [&](const char* sql) {
      SQLite::Statement statement(db, sql);
      statement.bind(1, rigId);
      statement.exec();
    };
    // The ids 'd1' and 'g1' recur for each filled rig, so these rows are told apart by rigId
    // alone.
    run("INSERT INTO devices (id, rigId, json) VALUES ('d1', ?1, '{}')");
    run("INSERT INTO server_state (rigId, savedAt, reason) VALUES (?1, 'now', 'USER')");
    // The log id contains the rig id and so differs between rigs.
    run("INSERT INTO device_activity_log (id, rigId, deviceId, ts, type, summary) "
        "VALUES ('a-' || ?1, ?1, 'd1', 1, 'INFO', 's')");
    run("INSERT INTO sensor_history (rigId, deviceId, sensorId, ts) VALUES (?1, 'd1', 0, 1)");
    run("INSERT INTO universe_history (rigId, protocol, universeId, channel, ts, value) "
        "VALUES (?1, 'artnet', 1, 1, 1, 0)");
    run("INSERT INTO groups (id, rigId, name) VALUES ('g1', ?1, 'G')");
    run("INSERT INTO settings (key, value) VALUES ('rig:' || ?1, '{}')");
    run("INSERT INTO settings (key, value) VALUES ('rig:' || ?1 || ':view', '{}')");
  }

  // After fill, the six tables give one row each and the two settings keys add two: 8 in total.
  int64_t rowsOf(const std::string& rigId) {
    int64_t total = 0;
    for (const char* table : {"devices", "server_state", "device_activity_log", "sensor_history",
                              "universe_history", "groups"}) {
      // The guard is released at the end of each pass and taken afresh for the next table and for
      // the settings.
      auto guard = store.lock();
      // SQL cannot bind a table name, so it is joined into the text from the fixed list above.
      SQLite::Statement query(store.database(),
                              std::string("SELECT count(*) FROM ") + table + " WHERE rigId = ?");
      query.bind(1, rigId);
      query.executeStep();
      total += query.getColumn(0).getInt64();
    }
    auto guard = store.lock();
    // Compares whole keys, so settings of a rig whose id merely starts with this one are not
    // counted.
    SQLite::Statement settings(store.database(),
                               "SELECT count(*) FROM settings WHERE key = 'rig:' || ?1 OR "
                               "key = 'rig:' || ?1 || ':view'");
    settings.bind(1, rigId);
    settings.executeStep();
    return total + settings.getColumn(0).getInt64();
  }

  std::string makeRig(const std::string& name) { return rigs.create({name, "all", {}}).id; }
};

}  // namespace

TEST_F(RigRowsTest, GroupsAreCreatedUpdatedAndDeletedWithinTheirRig) {
  struct Case {
    std::optional<std::string> color;
    bool stored;
  };
  // An empty colour and no colour at all give the same result: the group has no "color" member.
  for (const Case& c : {Case{"#ff0000", true}, Case{"", false}, Case{std::nullopt, false}}) {
    json group = groups.createGroup("rig-a", "Wash", c.color);
    EXPECT_EQ(group.contains("color"), c.stored);
    EXPECT_EQ(group["deviceIds"], json::array());
    // Relies on the newest group being loaded last.
    EXPECT_EQ(groups.loadGroups("rig-a").back(), group);
  }
  // An empty rig id yields null and stores nothing, so the count below stays at the three groups
  // from the loop.
  EXPECT_TRUE(groups.createGroup("", "Wash", "#fff").is_null());
  EXPECT_EQ(groups.loadGroups(""), json::array());
  EXPECT_EQ(count(store, "SELECT count(*) FROM groups"), 3);

  // The first group is the one created with "#ff0000", which the colour check after the update
  // relies on.
  const std::string id = groups.loadGroups("rig-a")[0]["id"];
  EXPECT_FALSE(groups.updateGroup("", id, {{"name", "x"}}));
  // The group exists, but under rig-a: an id alone is not enough, the rig must match too.
  EXPECT_FALSE(groups.updateGroup("rig-b", id, {{"name", "Other rig"}}));
  EXPECT_FALSE(groups.updateGroup("rig-a", "nope", {{"name", "x"}}));
  EXPECT_TRUE(groups.updateGroup("rig-a", id, {{"deviceIds", {"rdm:7A70:00000001", "d2"}}}));
  json updated = groups.loadGroups("rig-a")[0];
  EXPECT_EQ(updated["name"], "Wash");  // absent members stay
  EXPECT_EQ(updated["color"], "#ff0000");
  EXPECT_EQ(updated["deviceIds"], json({"rdm:7A70:00000001", "d2"}));
  // In an update, null and "" both remove the colour, while leaving the member out keeps it. Each
  // pass sets a colour first so that there is one to remove.
  for (json color : {json(nullptr), json("")}) {
    ASSERT_TRUE(groups.updateGroup("rig-a", id, {{"color", "#00ff00"}}));
    EXPECT_EQ(groups.loadGroups("rig-a")[0]["color"], "#00ff00");
    ASSERT_TRUE(groups.updateGroup("rig-a", id, {{"name", "Spots"}, {"color", color}}));
    EXPECT_FALSE(groups.loadGroups("rig-a")[0].contains("color")) << color;
    EXPECT_EQ(groups.loadGroups("rig-a")[0]["name"], "Spots");
  }

  EXPECT_FALSE(groups.deleteGroup("rig-b", id));
  EXPECT_TRUE(groups.deleteGroup("rig-a", id));
  EXPECT_FALSE(groups.deleteGroup("rig-a", id));
  EXPECT_FALSE(groups.deleteGroup("", id));
  // Three groups were created and one deleted; the refused deletes took nothing.
  EXPECT_EQ(groups.loadGroups("rig-a").size(), 2u);
}

TEST_F(RigRowsTest, ResetEmptiesOnlyThatRigAndMarksEveryUser) {
  const std::string rig = makeRig("Main stage");
  // "ab" shares a prefix with "abc"; "a_" would match "ab" under LIKE.
  fill(rig);
  // The id with "x" added gives the settings key 'rig:<id>x', which a prefix match without the ':'
  // would empty as well.
  for (const std::string& other : std::vector<std::string>{rig + "x", "ab", "abc", "a_", "other"})
    fill(other);
  // user-2 already has a sync row for this rig and user-1 has none. The reset must mark the first
  // and add the second.
  exec("INSERT INTO rig_cloud_sync (rig_id, user_id) VALUES ('" + rig + "', 'user-2')");
  exec("INSERT INTO rig_cloud_sync (rig_id, user_id) VALUES ('other', 'user-2')");
  ASSERT_EQ(rowsOf(rig), 8);

  ASSERT_TRUE(reset.resetRig(rig));
  EXPECT_EQ(rowsOf(rig), 0);
  for (const std::string& other : std::vector<std::string>{rig + "x", "ab", "abc", "a_", "other"})
    EXPECT_EQ(rowsOf(other), 8) << other;
  EXPECT_TRUE(rigs.get(rig).has_value());
  auto own = loadPendingRigReset(store, rig, "user-1");
  auto second = loadPendingRigReset(store, rig, "user-2");
  ASSERT_TRUE(own && second);
  EXPECT_EQ(own->eventId.size(), 36u);
  // One reset has one event id, shared by all the users it marks.
  EXPECT_EQ(own->eventId, second->eventId);
  EXPECT_EQ(own->rigName, "Main stage");
  EXPECT_TRUE(parseIso8601Utc(own->at).has_value());
  EXPECT_FALSE(loadPendingRigReset(store, "other", "user-2"));

  // No rig record was created for "ab", yet the reset succeeds on its rows; remove, by contrast,
  // refuses such an id.
  ASSERT_TRUE(reset.resetRig("ab"));
  EXPECT_EQ(rowsOf("ab"), 0);
  EXPECT_EQ(rowsOf("abc"), 8);
  EXPECT_EQ(rowsOf("a_"), 8);

  // A guest or nobody signed in: only existing rows get the marker.
  sessionUser.clear();
  ASSERT_TRUE(reset.resetRig(rig));
  // A later reset puts a new event id in place of the pending one.
  EXPECT_NE(loadPendingRigReset(store, rig, "user-2")->eventId, second->eventId);
  // The four are this rig for user-1 and user-2, "other" for user-2, and "ab" for user-1.
  EXPECT_EQ(count(store, "SELECT count(*) FROM rig_cloud_sync"), 4);  // no row for nobody
  EXPECT_FALSE(reset.resetRig(""));
  auto guard = store.lock();
  EXPECT_EQ(store.database().execAndGet("PRAGMA integrity_check").getString(), "ok");
}

TEST_F(RigRowsTest, RemoveDeletesTheRigWithEverythingItOwns) {
  const std::string rig = makeRig("Main stage");
  const std::string keep = makeRig("Foyer");
  fill(rig);
  fill(keep);
  fill("ab");
  exec("INSERT INTO rig_cloud_sync (rig_id, user_id) VALUES ('" + rig + "', 'u')");
  exec("INSERT INTO rig_cloud_sync (rig_id, user_id) VALUES ('" + keep + "', 'u')");
  EXPECT_FALSE(rigs.remove("ab"));  // no such rig: its stray rows stay too
  EXPECT_EQ(rowsOf("ab"), 8);
  ASSERT_TRUE(rigs.remove(rig));
  EXPECT_FALSE(rigs.get(rig));
  EXPECT_EQ(rowsOf(rig), 0);
  EXPECT_EQ(rowsOf(keep), 8);
  // Removal takes the rig's sync row with it, whereas a reset keeps such rows and marks them. The
  // one left belongs to the other rig.
  EXPECT_EQ(count(store, "SELECT count(*) FROM rig_cloud_sync"), 1);
  EXPECT_FALSE(rigs.remove(rig));
}

TEST_F(RigRowsTest, PendingResetIsClearedOnlyByItsOwnEvent) {
  const std::string rig = makeRig("Main stage");
  EXPECT_FALSE(loadPendingRigReset(store, rig, "user-1"));
  EXPECT_FALSE(clearPendingRigReset(store, rig, "user-1", "e"));
  ASSERT_TRUE(reset.resetRig(rig));
  auto marker = loadPendingRigReset(store, rig, "user-1");
  ASSERT_TRUE(marker);
  // The event id must match as well as rig and user, so a late confirmation of an earlier reset
  // cannot clear the marker of a newer one.
  EXPECT_FALSE(clearPendingRigReset(store, rig, "user-1", "another-event"));
  EXPECT_TRUE(loadPendingRigReset(store, rig, "user-1"));
  // The event id is right, but user-2 has no marker for this rig.
  EXPECT_FALSE(clearPendingRigReset(store, rig, "user-2", marker->eventId));
  EXPECT_TRUE(clearPendingRigReset(store, rig, "user-1", marker->eventId));
  EXPECT_FALSE(loadPendingRigReset(store, rig, "user-1"));
  EXPECT_FALSE(clearPendingRigReset(store, rig, "user-1", marker->eventId));
  // Clearing blanks the marker's columns and leaves the row itself in place.
  EXPECT_EQ(count(store,
                  "SELECT count(*) FROM rig_cloud_sync WHERE pending_reset_rig_name = '' "
                  "AND pending_reset_at = ''"),
            1);
}
