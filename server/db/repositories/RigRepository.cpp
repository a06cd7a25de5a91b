#include "RigRepository.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <nlohmann/json.hpp>

#include "BoundedJson.h"
#include "Keldra.h"
#include "OVLogging.h"
#include "RigScopedRows.h"
#include "StringFunctions.h"
#include "TimeText.h"

using nlohmann::json;

namespace {

constexpr const char* kColumns =
    "SELECT id, name, scope_mode, selected_universes_json, created_at, updated_at FROM rigs";

// A hand-edited list that is not an array of integers reads as empty rather than failing
// every listing.
std::vector<int> readUniverses(const std::string& text, const std::string& rigId) {
  json document = mx::parseJsonOrDiscarded(text);
  std::vector<int> universes;
  bool valid = document.is_array();
  if (valid) {
    for (const json& element : document) {
      if (!element.is_number_integer()) {
        valid = false;
        break;
      }
      universes.push_back(element.get<int>());
    }
  }
  if (!valid) {
    OVLOG(3)
        .event("store.rigs.bad_universes")
        .metadata("rigId", rigId)
        .message("Stored selected universes of a Rig are not a list of integers; read as none");
    return {};
  }
  return universes;
}

RigRecord rigFromRow(SQLite::Statement& row) {
  RigRecord rig;
  rig.id = row.getColumn(0).getString();
  rig.name = row.getColumn(1).getString();
  rig.scopeMode = row.getColumn(2).getString();
  rig.selectedUniverses = readUniverses(row.getColumn(3).getString(), rig.id);
  rig.createdAt = row.getColumn(4).getString();
  rig.updatedAt = row.getColumn(5).getString();
  return rig;
}

void refuseTakenName(SQLite::Database& database, const std::string& name, const std::string& id) {
  SQLite::Statement query(database, "SELECT 1 FROM rigs WHERE name = ? AND id <> ?");
  query.bind(1, name);
  query.bind(2, id);
  if (query.executeStep()) throw RigNameConflictError("A Rig with this name already exists");
}

std::string universesText(const std::vector<int>& universes) { return json(universes).dump(); }

}  // namespace

std::optional<RigRecord> RigRepository::getLocked(SQLite::Database& database,
                                                  const std::string& id) {
  SQLite::Statement query(database, std::string(kColumns) + " WHERE id = ?");
  query.bind(1, id);
  if (!query.executeStep()) return std::nullopt;
  return rigFromRow(query);
}

std::vector<RigRecord> RigRepository::list() {
  auto guard = store_.lock();
  // rowid breaks ties between rigs created within the same second.
  SQLite::Statement query(store_.database(), std::string(kColumns) + " ORDER BY created_at, rowid");
  std::vector<RigRecord> rigs;
  while (query.executeStep()) rigs.push_back(rigFromRow(query));
  return rigs;
}

std::optional<RigRecord> RigRepository::get(const std::string& id) {
  auto guard = store_.lock();
  return getLocked(store_.database(), id);
}

RigRecord RigRepository::create(const RigDefinition& definition) {
  RigRecord rig{StringFunctions::generateUuidString(),
                definition.name,
                definition.scopeMode,
                definition.selectedUniverses,
                formatIso8601Utc(store_.now()),
                {}};
  rig.updatedAt = rig.createdAt;
  auto guard = store_.lock();
  SQLite::Database& database = store_.database();
  SQLite::Transaction transaction(database, SQLite::TransactionBehavior::IMMEDIATE);
  refuseTakenName(database, rig.name, rig.id);
  SQLite::Statement insert(database,
                           "INSERT INTO rigs (id, name, scope_mode, selected_universes_json, "
                           "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?)");
  insert.bind(1, rig.id);
  insert.bind(2, rig.name);
  insert.bind(3, rig.scopeMode);
  insert.bind(4, universesText(rig.selectedUniverses));
  insert.bind(5, rig.createdAt);
  insert.bind(6, rig.updatedAt);
  insert.exec();
  transaction.commit();
  return rig;
}

std::optional<RigRecord> RigRepository::update(const std::string& id,
                                               const RigDefinition& definition) {
  const std::string now = formatIso8601Utc(store_.now());
  auto guard = store_.lock();
  SQLite::Database& database = store_.database();
  SQLite::Transaction transaction(database, SQLite::TransactionBehavior::IMMEDIATE);
  if (!getLocked(database, id)) return std::nullopt;
  refuseTakenName(database, definition.name, id);
  SQLite::Statement change(database,
                           "UPDATE rigs SET name = ?, scope_mode = ?, selected_universes_json = ?, "
                           "updated_at = ? WHERE id = ?");
  change.bind(1, definition.name);
  change.bind(2, definition.scopeMode);
  change.bind(3, universesText(definition.selectedUniverses));
  change.bind(4, now);
  change.bind(5, id);
  change.exec();
  std::optional<RigRecord> stored = getLocked(database, id);
  transaction.commit();
  return stored;
}

bool RigRepository::remove(const std::string& id) {
  auto guard = store_.lock();
  SQLite::Database& database = store_.database();
  SQLite::Transaction transaction(database, SQLite::TransactionBehavior::IMMEDIATE);
  SQLite::Statement rig(database, "DELETE FROM rigs WHERE id = ?");
  rig.bind(1, id);
  if (rig.exec() == 0) return false;  // rolled back: nothing else of an unknown rig is touched
  deleteRigScopedRows(database, id);
  SQLite::Statement cloud(database, "DELETE FROM rig_cloud_sync WHERE rig_id = ?");
  cloud.bind(1, id);
  cloud.exec();
  transaction.commit();
  return true;
}
