#include "DashboardWorkspaceRepository.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "BoundedJson.h"
#include "Keldra.h"
#include "OVLogging.h"
#include "TimeText.h"

using nlohmann::json;

namespace {

constexpr const char* kInvalidDocument = "Stored dashboard workspace document is invalid";

struct StoredWorkspace {
  DashboardWorkspaceRecord record;
  bool valid = false;  // the document is a JSON array and the schema version fits
};

std::optional<StoredWorkspace> readStored(SQLite::Database& database, const std::string& scope) {
  SQLite::Statement query(
      database,
      "SELECT schema_version, revision, document FROM dashboard_workspaces WHERE scope = ?");
  query.bind(1, scope);
  if (!query.executeStep()) return std::nullopt;
  const int64_t schemaVersion = query.getColumn(0).getInt64();
  StoredWorkspace stored;
  stored.record.schemaVersion = int32_t(schemaVersion);
  stored.record.revision = query.getColumn(1).getInt64();
  stored.record.dashboards = query.getColumn(2).getString();
  stored.valid = schemaVersion >= std::numeric_limits<int32_t>::min() &&
                 schemaVersion <= std::numeric_limits<int32_t>::max() &&
                 mx::parseJsonOrDiscarded(stored.record.dashboards).is_array();
  return stored;
}

// The record to hand out; std::runtime_error for one that is not a workspace.
std::optional<DashboardWorkspaceRecord> recordOf(const std::optional<StoredWorkspace>& stored) {
  if (!stored) return std::nullopt;
  if (!stored->valid) throw std::runtime_error(kInvalidDocument);
  return stored->record;
}

}  // namespace

bool DashboardWorkspaceRepository::load(const std::string& scope,
                                        std::optional<DashboardWorkspaceRecord>& record) {
  record.reset();
  try {
    auto guard = store_.lock();
    record = recordOf(readStored(store_.database(), scope));
    return true;
  } catch (const std::exception& error) {
    record.reset();
    OVLOG(4)
        .event("store.dashboard_workspace.load_failed")
        .metadata("scope", scope)
        .error(error.what())
        .message("DashboardWorkspaceRepository::load failed");
    return false;
  }
}

DashboardWorkspaceSaveResult DashboardWorkspaceRepository::save(const std::string& scope,
                                                                int64_t expectedRevision,
                                                                int32_t schemaVersion,
                                                                const json& dashboards) {
  using Status = DashboardWorkspaceSaveStatus;
  try {
    // Anything else would be stored and then refused by every load.
    if (!dashboards.is_array()) throw std::invalid_argument("dashboards are not a JSON array");
    const std::string document = dashboards.dump(-1, ' ', false, json::error_handler_t::replace);
    const std::string now = formatIso8601Utc(store_.now());
    auto guard = store_.lock();
    SQLite::Database& database = store_.database();
    SQLite::Transaction transaction(database, SQLite::TransactionBehavior::IMMEDIATE);
    // A stored document that is not a workspace is replaced by a save based on its revision,
    // but cannot be answered as the record of a conflict.
    const std::optional<StoredWorkspace> stored = readStored(database, scope);
    const int64_t current = stored ? stored->record.revision : 0;
    if (expectedRevision != current) return {Status::Conflict, recordOf(stored)};
    if (current == std::numeric_limits<int64_t>::max())
      throw std::runtime_error("the workspace revision cannot grow further");

    DashboardWorkspaceRecord saved{schemaVersion, current + 1, document};
    if (stored) {
      SQLite::Statement update(database,
                               "UPDATE dashboard_workspaces SET schema_version = ?, revision = ?, "
                               "document = ?, updated_at = ? WHERE scope = ? AND revision = ?");
      update.bind(1, saved.schemaVersion);
      update.bind(2, saved.revision);
      update.bind(3, saved.dashboards);
      update.bind(4, now);
      update.bind(5, scope);
      update.bind(6, current);
      if (update.exec() == 0) return {Status::Conflict, recordOf(readStored(database, scope))};
    } else {
      SQLite::Statement insert(database,
                               "INSERT INTO dashboard_workspaces (scope, schema_version, "
                               "revision, document, updated_at) VALUES (?, ?, ?, ?, ?)");
      insert.bind(1, scope);
      insert.bind(2, saved.schemaVersion);
      insert.bind(3, saved.revision);
      insert.bind(4, saved.dashboards);
      insert.bind(5, now);
      insert.exec();
    }
    transaction.commit();
    return {Status::Saved, saved};
  } catch (const std::exception& error) {
    OVLOG(4)
        .event("store.dashboard_workspace.save_failed")
        .metadata("scope", scope)
        .error(error.what())
        .message("DashboardWorkspaceRepository::save failed");
    return {Status::Failed, std::nullopt};
  }
}
