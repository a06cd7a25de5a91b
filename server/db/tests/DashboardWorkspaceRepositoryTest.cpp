/*
 * Checks how DashboardWorkspaceRepository keeps one JSON document per scope, with the revision
 * number guarding against lost updates. A save names the revision it is based on; it is stored as
 * the next revision, or refused as a conflict that carries the stored record. The fixture gives
 * each test a new store in a temporary folder with a fixed clock. Its exec and text helpers go
 * past the repository with plain SQL, to plant rows a save would not write and to read columns the
 * record does not show.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "CapturedLogLines.h"
#include "StoreTestSupport.h"
#include "TimeText.h"
#include "repositories/DashboardWorkspaceRepository.h"

using namespace store_test;
using namespace std::chrono_literals;
using nlohmann::json;
using Status = DashboardWorkspaceSaveStatus;

namespace {

// A valid document for save. json keeps object keys sorted, so dump() gives a stable text that can
// be compared with the stored one.
const json kDashboards =
    json::array({{{"id", "d1"}, {"name", "Main"}, {"widgets", json::array()}}});

class DashboardWorkspaceRepositoryTest : public ::testing::Test {
 protected:
  DashboardWorkspaceRepositoryTest() : store_(clockedOptions()), workspaces_(store_) {}

  Keldra::Options clockedOptions() {
    Keldra::Options options = optionsIn(root_.path());
    // 1767225600 seconds after the epoch is 2026-01-01T00:00:00Z, the text expected in updated_at
    // below.
    options.wallClock = [] { return std::chrono::system_clock::time_point{1767225600s}; };
    return options;
  }
  // Holds the store lock for this one statement and lets it go on return, so a repository call can
  // follow directly.
  void exec(const std::string& sql) {
    auto guard = store_.lock();
    store_.database().exec(sql);
  }
  std::string text(const std::string& sql) {
    auto guard = store_.lock();
    return store_.database().execAndGet(sql).getString();
  }

  // The order of these members counts: clockedOptions() reads root_ while store_ is being built,
  // and workspaces_ takes the finished store_. With root_ further down, the options would use it
  // before its constructor has run.
  TempFolder root_;
  Keldra store_;
  DashboardWorkspaceRepository workspaces_;
};

TEST_F(DashboardWorkspaceRepositoryTest, SavesCountRevisionsUpFromNothing) {
  std::optional<DashboardWorkspaceRecord> loaded;
  // An empty scope is not a failure: load returns true and leaves the optional empty. False is
  // kept for errors.
  ASSERT_TRUE(workspaces_.load("site", loaded));
  EXPECT_FALSE(loaded);

  // Expected revision 0 says that nothing is stored yet; the save creates revision 1.
  DashboardWorkspaceSaveResult first = workspaces_.save("site", 0, 1, kDashboards);
  EXPECT_EQ(first.status, Status::Saved);
  // The fields are schema version, revision and document text, in that order.
  const DashboardWorkspaceRecord expected{1, 1, kDashboards.dump()};
  EXPECT_EQ(first.record, expected);
  ASSERT_TRUE(workspaces_.load("site", loaded));
  EXPECT_EQ(loaded, expected);

  // Based on revision 1, so it is stored as revision 2.
  DashboardWorkspaceSaveResult second = workspaces_.save("site", 1, 1, json::array());
  EXPECT_EQ(second.status, Status::Saved);
  EXPECT_EQ(second.record, (DashboardWorkspaceRecord{1, 2, "[]"}));
  // The update writes the stored time format, not CURRENT_TIMESTAMP's.
  EXPECT_EQ(text("SELECT updated_at FROM dashboard_workspaces"), "2026-01-01T00:00:00Z");
  // Another scope is a record of its own.
  EXPECT_EQ(workspaces_.save("lab", 0, 1, json::array()).record->revision, 1);
}

TEST_F(DashboardWorkspaceRepositoryTest, AStaleRevisionIsAConflictCarryingTheStoredRecord) {
  // Planted by SQL, so the record stands at revision 5 without five saves before it.
  exec(
      "INSERT INTO dashboard_workspaces (scope, schema_version, revision, document) VALUES "
      "('site', 1, 5, '[{\"id\":\"x\"}]')");
  const DashboardWorkspaceRecord stored{1, 5, "[{\"id\":\"x\"}]"};
  // 4 is behind the stored 5, 6 is ahead of it, 0 claims that nothing is stored and -1 is no
  // revision at all. The match must be exact, so a number that is too high is refused like one
  // that is too low.
  for (int64_t expectedRevision : {int64_t(4), int64_t(6), int64_t(0), int64_t(-1)}) {
    DashboardWorkspaceSaveResult result =
        workspaces_.save("site", expectedRevision, 1, kDashboards);
    EXPECT_EQ(result.status, Status::Conflict) << expectedRevision;
    EXPECT_EQ(result.record, stored) << expectedRevision;
  }
  std::optional<DashboardWorkspaceRecord> loaded;
  ASSERT_TRUE(workspaces_.load("site", loaded));
  EXPECT_EQ(loaded, stored);

  // Nothing stored: a conflict without a record.
  DashboardWorkspaceSaveResult empty = workspaces_.save("other", 3, 1, kDashboards);
  EXPECT_EQ(empty.status, Status::Conflict);
  EXPECT_FALSE(empty.record);
  // The refused save must not leave a row behind for the scope.
  EXPECT_EQ(count(store_, "SELECT count(*) FROM dashboard_workspaces WHERE scope = 'other'"), 0);
}

// The demo seed writes its row without updated_at; the default is the stored time format.
TEST_F(DashboardWorkspaceRepositoryTest, ASeededRowLoadsAndHasAUtcTime) {
  exec(
      "INSERT INTO dashboard_workspaces(scope,schema_version,revision,document) "
      "VALUES('site',1,1,'[]')");
  std::optional<DashboardWorkspaceRecord> loaded;
  ASSERT_TRUE(workspaces_.load("site", loaded));
  EXPECT_EQ(loaded, (DashboardWorkspaceRecord{1, 1, "[]"}));
  EXPECT_TRUE(parseIso8601Utc(text("SELECT updated_at FROM dashboard_workspaces")));
}

TEST_F(DashboardWorkspaceRepositoryTest, AStoredDocumentThatIsNotAnArrayFailsTheLoad) {
  // An object, plain text, an empty text, a cut-off array, and null, which is valid JSON but no
  // array.
  for (const char* document : {"{\"dashboards\":[]}", "not json", "", "[1,", "null"}) {
    exec("DELETE FROM dashboard_workspaces");
    {
      // The block ends the statement and gives the lock back before load is called.
      auto guard = store_.lock();
      SQLite::Statement insert(store_.database(),
                               "INSERT INTO dashboard_workspaces (scope, schema_version, "
                               "revision, document) VALUES ('site', 1, 2, ?)");
      insert.bind(1, document);
      insert.exec();
    }
    mx::test::CapturedLogLines log;
    // Starts out filled, so the check that it is empty shows that load clears it on failure and
    // does not leave an old record to the caller.
    std::optional<DashboardWorkspaceRecord> loaded{DashboardWorkspaceRecord{}};
    EXPECT_FALSE(workspaces_.load("site", loaded)) << document;
    EXPECT_FALSE(loaded) << document;
    const auto lines = log.linesWith("DashboardWorkspaceRepository::load failed");
    ASSERT_EQ(lines.size(), 1u) << document;
    EXPECT_NE(lines[0].find("Stored dashboard workspace document is invalid"), std::string::npos)
        << lines[0];
  }
  // It cannot be answered as a conflict's record, but a save based on its revision replaces it.
  EXPECT_EQ(workspaces_.save("site", 1, 1, kDashboards).status, Status::Failed);
  // The row still there is the last of the loop, null at revision 2. Base 2 matches, so the broken
  // document is overwritten without having to be returned.
  EXPECT_EQ(workspaces_.save("site", 2, 1, kDashboards).status, Status::Saved);
  std::optional<DashboardWorkspaceRecord> loaded;
  EXPECT_TRUE(workspaces_.load("site", loaded));
}

TEST_F(DashboardWorkspaceRepositoryTest, StoreErrorsAndNonArraysFailTheSave) {
  mx::test::CapturedLogLines log;
  // An object is refused before it reaches the table, as the count of 0 shows.
  EXPECT_EQ(workspaces_.save("site", 0, 1, json::object()).status, Status::Failed);
  EXPECT_EQ(count(store_, "SELECT count(*) FROM dashboard_workspaces"), 0);
  // Without its table the next save runs into an SQL error, which must come back as Failed and not
  // as an exception.
  exec("DROP TABLE dashboard_workspaces");
  DashboardWorkspaceSaveResult result = workspaces_.save("site", 0, 1, kDashboards);
  EXPECT_EQ(result.status, Status::Failed);
  EXPECT_FALSE(result.record);
  // One line for the object and one for the missing table.
  EXPECT_EQ(log.linesWith("DashboardWorkspaceRepository::save failed").size(), 2u);
}

// Of saves based on the same revision, one wins and each other gets the winner's record.
TEST_F(DashboardWorkspaceRepositoryTest, ConcurrentSavesOfOneRevisionHaveOneWinner) {
  // Creates revision 1, the common base of the six saves below.
  ASSERT_EQ(workspaces_.save("site", 0, 1, json::array()).status, Status::Saved);
  // Sized before the threads start, so each thread writes an element of its own, the vector does
  // not move, and no lock is needed around the results.
  std::vector<DashboardWorkspaceSaveResult> results(6);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] {
      // Each document holds the number of its thread, so comparing records shows whose document
      // was stored.
      results[i] = workspaces_.save("site", 1, 1, json::array({{{"id", std::to_string(i)}}}));
    });
  for (auto& thread : threads) thread.join();
  const auto winner = std::find_if(results.begin(), results.end(),
                                   [](const auto& r) { return r.status == Status::Saved; });
  ASSERT_NE(winner, results.end());
  for (const auto& result : results) {
    // Skips the winner by address and not by status, so a second result with Saved would fail the
    // check below.
    if (&result == &*winner) continue;
    EXPECT_EQ(result.status, Status::Conflict);
    EXPECT_EQ(result.record, winner->record);
  }
  // Six saves based on revision 1 raised it once.
  EXPECT_EQ(winner->record->revision, 2);
}

}  // namespace
