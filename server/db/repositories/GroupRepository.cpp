#include "GroupRepository.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <nlohmann/json.hpp>

#include "BoundedJson.h"
#include "Keldra.h"
#include "OVLogging.h"
#include "StringFunctions.h"

using nlohmann::json;

namespace {

std::string compact(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

json GroupRepository::createGroup(const std::string& rigId, const std::string& name,
                                  const std::optional<std::string>& color) {
  if (rigId.empty()) {
    OVLOG(3)
        .event("store.groups.no_rig")
        .message("GroupRepository::createGroup ignored without an active Rig");
    return json();
  }
  json group = {
      {"id", StringFunctions::generateUuidString()}, {"name", name}, {"deviceIds", json::array()}};
  const bool hasColor = color && !color->empty();
  if (hasColor) group["color"] = *color;
  try {
    auto guard = store_.lock();
    SQLite::Statement insert(store_.database(),
                             "INSERT INTO groups (id, rigId, name, deviceIds, color) "
                             "VALUES (?, ?, ?, '[]', ?)");
    insert.bind(1, group["id"].get<std::string>());
    insert.bind(2, rigId);
    insert.bind(3, name);
    if (hasColor)
      insert.bind(4, *color);
    else
      insert.bind(4);
    insert.exec();
  } catch (const std::exception& error) {
    OVLOG(4)
        .event("store.groups.create_failed")
        .metadata("rigId", rigId)
        .error(error.what())
        .message("GroupRepository::createGroup failed");
    throw;
  }
  return group;
}

void GroupRepository::loadLocked(SQLite::Database& database, const std::string& rigId,
                                 json& groups) {
  SQLite::Statement query(
      database, "SELECT id, name, deviceIds, color FROM groups WHERE rigId = ? ORDER BY seq");
  query.bind(1, rigId);
  while (query.executeStep()) {
    json members = mx::parseJsonOrDiscarded(query.getColumn(2).getString());
    if (!members.is_array()) members = json::array();
    json group = {{"id", query.getColumn(0).getString()},
                  {"name", query.getColumn(1).getString()},
                  {"deviceIds", std::move(members)}};
    if (!query.getColumn(3).isNull()) group["color"] = query.getColumn(3).getString();
    groups.push_back(std::move(group));
  }
}

json GroupRepository::loadGroups(const std::string& rigId) {
  json groups = json::array();
  if (rigId.empty()) return groups;
  try {
    auto guard = store_.lock();
    loadLocked(store_.database(), rigId, groups);
  } catch (const std::exception& error) {
    OVLOG(4)
        .event("store.groups.load_failed")
        .metadata("rigId", rigId)
        .error(error.what())
        .message("GroupRepository::loadGroups failed");
  }
  return groups;
}

bool GroupRepository::updateGroup(const std::string& rigId, const std::string& groupId,
                                  const json& patch) {
  if (rigId.empty() || !patch.is_object()) return false;
  auto guard = store_.lock();
  SQLite::Database& database = store_.database();
  SQLite::Transaction transaction(database, SQLite::TransactionBehavior::IMMEDIATE);
  SQLite::Statement exists(database, "SELECT 1 FROM groups WHERE rigId = ? AND id = ?");
  exists.bind(1, rigId);
  exists.bind(2, groupId);
  if (!exists.executeStep()) return false;
  auto set = [&](const char* sql, auto&& bindValue) {
    SQLite::Statement change(database, sql);
    bindValue(change);
    change.bind(2, rigId);
    change.bind(3, groupId);
    change.exec();
  };
  if (auto name = patch.find("name"); name != patch.end() && name->is_string())
    set("UPDATE groups SET name = ?1 WHERE rigId = ?2 AND id = ?3",
        [&](SQLite::Statement& s) { s.bind(1, name->get<std::string>()); });
  if (auto members = patch.find("deviceIds"); members != patch.end() && members->is_array())
    set("UPDATE groups SET deviceIds = ?1 WHERE rigId = ?2 AND id = ?3",
        [&](SQLite::Statement& s) { s.bind(1, compact(*members)); });
  if (auto color = patch.find("color"); color != patch.end()) {
    const bool clears =
        color->is_null() || (color->is_string() && color->get_ref<const std::string&>().empty());
    if (clears)
      set("UPDATE groups SET color = ?1 WHERE rigId = ?2 AND id = ?3",
          [](SQLite::Statement& s) { s.bind(1); });
    else if (color->is_string())
      set("UPDATE groups SET color = ?1 WHERE rigId = ?2 AND id = ?3",
          [&](SQLite::Statement& s) { s.bind(1, color->get<std::string>()); });
  }
  transaction.commit();
  return true;
}

bool GroupRepository::deleteGroup(const std::string& rigId, const std::string& groupId) {
  if (rigId.empty()) return false;
  auto guard = store_.lock();
  SQLite::Statement remove(store_.database(), "DELETE FROM groups WHERE rigId = ? AND id = ?");
  remove.bind(1, rigId);
  remove.bind(2, groupId);
  return remove.exec() == 1;
}
