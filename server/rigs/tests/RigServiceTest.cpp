// RigService over the real rig repository in a private store.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../../db/tests/StoreTestSupport.h"
#include "RigApiError.h"
#include "RigRepository.h"
#include "RigService.h"
#include "TimeText.h"

using nlohmann::json;
using namespace store_test;

namespace {

// Runs a RigService on a RigRepository whose Keldra store lies in a temporary folder, and checks
// results as JSON and failures as RigApiError fields. The service asks two callbacks about the
// runtime, and these read the fixture's stopped and activeRig, so a test sets the conditions by
// assigning to them before a call. Refused calls are rows of one table run through expectRefusal.
// The other tests follow stored rigs through reading, updating, deleting and damage to their
// stored list.
class RigServiceTest : public ::testing::Test {
 public:
  // The order of the members matters: the store opens in the folder, the repository works on the
  // store, and the service's callbacks read members declared before it. Destruction runs the other
  // way, so the folder goes last.
  TempFolder folder;
  Keldra store{optionsIn(folder.path())};
  std::shared_ptr<RigRepository> repository = std::make_shared<RigRepository>(store);
  bool stopped = true;
  std::string activeRig;
  RigService service{repository, [this] { return stopped; }, [this] { return activeRig; }};

  // The universes are taken as plain JSON without any check, so that the refusal rows can pass
  // texts, booleans and fractions through the same helper.
  static json definition(const std::string& name, json universes = json::array()) {
    return {{"name", name}, {"scopeMode", "selected"}, {"selectedUniverses", universes}};
  }
};

// One row of the refusal table. The call receives the fixture, so it can change the runtime state
// or the store just before it asks the service.
struct Refusal {
  const char* what;
  std::function<void(RigServiceTest&)> call;
  int status;
  const char* code;
  const char* message;
};

// Only RigApiError is caught, so any other exception leaves the loop over the table and fails the
// whole test. The checks are non-fatal, and what names the row in each failure.
void expectRefusal(RigServiceTest& test, const Refusal& refusal) {
  try {
    refusal.call(test);
    ADD_FAILURE() << refusal.what << ": no error";
  } catch (const RigApiError& error) {
    EXPECT_EQ(error.status(), refusal.status) << refusal.what;
    EXPECT_EQ(error.code(), refusal.code) << refusal.what;
    EXPECT_STREQ(error.what(), refusal.message) << refusal.what;
  }
}

}  // namespace

TEST_F(RigServiceTest, CreatedRigIsCheckedStoredAndListedByCreation) {
  // The list is unsorted, holds 7 twice and includes both ends of the range. It comes back sorted
  // with duplicates dropped: 7, 3, 7, 0, 63999 becomes 0, 3, 7, 63999.
  json first = service.createRig(definition("Main stage", {7, 3, 7, 0, 63999}));
  EXPECT_EQ(first["name"], "Main stage");
  EXPECT_EQ(first["scopeMode"], "selected");
  EXPECT_EQ(first["selectedUniverses"], json({0, 3, 7, 63999}));
  EXPECT_EQ(first["id"].get<std::string>().size(), 36u);
  EXPECT_NO_THROW(parseIso8601Utc(first["createdAt"].get<std::string>()).value());
  EXPECT_EQ(first["createdAt"], first["updatedAt"]);
  json second = service.createRig(definition("Foyer"));
  EXPECT_NE(first["id"], second["id"]);
  EXPECT_EQ(service.getRig(first["id"]), first);
  // Foyer comes before Main stage by name, so this order shows that the list goes by creation and
  // not by name.
  EXPECT_EQ(service.listRigs(), json({first, second}));
}

TEST_F(RigServiceTest, EveryRefusalHasItsStatusCodeAndText) {
  // Two rigs are needed: Main stage is the one edited and deleted by id, and Foyer owns the name
  // that the duplicate rows collide with.
  const std::string id = service.createRig(definition("Main stage"))["id"];
  service.createRig(definition("Foyer"));
  // Some rows carry two faults to pin the order of the checks: a blank name is reported before a
  // bad universe, and an unknown id before an unusable body. 4294967301 is 2^32 + 5, which would
  // pass as universe 5 if it were cut to 32 bits before the range check.
  const std::vector<Refusal> refusals = {
      {"not an object", [](auto& t) { t.service.createRig(json::array()); }, 400, "invalid_rig",
       "name, scopeMode, and selectedUniverses are required"},
      {"name missing",
       [](auto& t) {
         t.service.createRig({{"scopeMode", "all"}, {"selectedUniverses", json::array()}});
       },
       400, "invalid_rig", "name, scopeMode, and selectedUniverses are required"},
      {"name a number",
       [](auto& t) {
         t.service.createRig(
             {{"name", 5}, {"scopeMode", "all"}, {"selectedUniverses", json::array()}});
       },
       400, "invalid_rig", "name, scopeMode, and selectedUniverses are required"},
      {"universes an object",
       [](auto& t) {
         t.service.createRig(
             {{"name", "x"}, {"scopeMode", "all"}, {"selectedUniverses", json::object()}});
       },
       400, "invalid_rig", "name, scopeMode, and selectedUniverses are required"},
      {"blank name", [](auto& t) { t.service.createRig(definition(" \t ")); }, 400, "invalid_rig",
       "Rig name must not be empty"},
      {"blank name before a bad universe",
       [](auto& t) { t.service.createRig(definition("", {"5"})); }, 400, "invalid_rig",
       "Rig name must not be empty"},
      {"5.0", [](auto& t) { t.service.createRig(definition("x", {5.0})); }, 400, "invalid_universe",
       "Universe IDs must be integers"},
      {"\"5\"", [](auto& t) { t.service.createRig(definition("x", {"5"})); }, 400,
       "invalid_universe", "Universe IDs must be integers"},
      {"true", [](auto& t) { t.service.createRig(definition("x", {true})); }, 400,
       "invalid_universe", "Universe IDs must be integers"},
      {"type checked before range",
       [](auto& t) {
         // 70000 is out of range and comes first, yet the type error of the second entry is
         // expected, so the types of the whole list are checked before any range.
         t.service.createRig(definition("x", {70000, true}));
       },
       400, "invalid_universe", "Universe IDs must be integers"},
      {"-1", [](auto& t) { t.service.createRig(definition("x", {-1})); }, 400, "invalid_universe",
       "Universe ID must be between 0 and 63999"},
      {"64000", [](auto& t) { t.service.createRig(definition("x", {64000})); }, 400,
       "invalid_universe", "Universe ID must be between 0 and 63999"},
      {"2^32 + 5", [](auto& t) { t.service.createRig(definition("x", {4294967301LL})); }, 400,
       "invalid_universe", "Universe ID must be between 0 and 63999"},
      {"duplicate name on create", [](auto& t) { t.service.createRig(definition("Foyer")); }, 409,
       "rig_name_conflict", "A Rig with this name already exists"},
      {"duplicate name on update", [id](auto& t) { t.service.updateRig(id, definition("Foyer")); },
       409, "rig_name_conflict", "A Rig with this name already exists"},
      {"unknown rig get", [](auto& t) { t.service.getRig("nope"); }, 404, "rig_not_found",
       "Rig not found"},
      {"unknown rig update before validation", [](auto& t) { t.service.updateRig("nope", json()); },
       404, "rig_not_found", "Rig not found"},
      {"unknown rig delete", [](auto& t) { t.service.deleteRig("nope"); }, 404, "rig_not_found",
       "Rig not found"},
      {"create while running",
       [](auto& t) {
         // The definition is valid and its name is free, so only the running runtime can be the
         // reason for the refusal.
         t.stopped = false;
         t.service.createRig(definition("New"));
       },
       409, "runtime_busy", "Stop the runtime before creating a Rig"},
      {"edit while running",
       [id](auto& t) {
         t.stopped = false;
         t.service.updateRig(id, definition("New"));
       },
       409, "runtime_busy", "Stop the runtime before editing a Rig"},
      {"delete the active rig",
       [id](auto& t) {
         // The runtime still counts as stopped here, so the match with the active id alone must
         // block the deletion.
         t.activeRig = id;
         t.service.deleteRig(id);
       },
       409, "runtime_busy", "The active Rig cannot be deleted"},
      {"store failure",
       [](auto& t) {
         auto guard = t.store.lock();
         // The table stays gone for the rest of the test, so this row has to be the last one.
         t.store.database().exec("DROP TABLE rigs");
         guard.unlock();
         t.service.listRigs();
       },
       500, "rig_request_failed", "Rig request failed"},
  };
  for (const Refusal& refusal : refusals) {
    // Rows change these two members, so both are set back before each row.
    stopped = true;
    activeRig.clear();
    expectRefusal(*this, refusal);
  }
}

TEST_F(RigServiceTest, UpdateIsReadBackAndDeleteRemovesTheRig) {
  json rig = service.createRig(definition("Main stage", {1}));
  // Keeping its own name is no conflict for the updated rig. The list 9, 2, 2 is normalised as on
  // creation, to 2, 9.
  json updated = service.updateRig(rig["id"], definition("Main stage", {9, 2, 2}));
  EXPECT_EQ(updated["id"], rig["id"]);
  EXPECT_EQ(updated["createdAt"], rig["createdAt"]);
  EXPECT_EQ(updated["selectedUniverses"], json({2, 9}));
  EXPECT_EQ(service.getRig(rig["id"]), updated);
  // Another rig may run while this one is deleted.
  activeRig = "other";
  service.deleteRig(rig["id"]);
  EXPECT_EQ(service.listRigs(), json::array());
}

TEST_F(RigServiceTest, HandEditedUniverseListReadsAsEmpty) {
  json rig = service.createRig(definition("Main stage", {1, 2}));
  // The texts are JSON of the wrong type, no JSON at all, and a list with one bad entry. In the
  // last case the valid 1 is dropped too, as the whole list reads as empty.
  for (const char* text : {"{}", "not json", "[1, \"2\"]"}) {
    {
      // The guard covers the raw statement on the shared connection and ends with the block,
      // before the service reads the rig.
      auto guard = store.lock();
      // Without a WHERE clause this changes every rig, which is enough here because the store
      // holds just one.
      SQLite::Statement edit(store.database(), "UPDATE rigs SET selected_universes_json = ?");
      edit.bind(1, text);
      edit.exec();
    }
    EXPECT_EQ(service.getRig(rig["id"])["selectedUniverses"], json::array()) << text;
  }
}
