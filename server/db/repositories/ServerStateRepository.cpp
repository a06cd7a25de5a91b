#include "ServerStateRepository.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <nlohmann/json.hpp>

#include "BoundedJson.h"
#include "DeviceRepository.h"
#include "Keldra.h"
#include "OVLogging.h"
#include "TimeText.h"

using nlohmann::json;

namespace {

ServerState::UniverseMap readUniverseMap(const std::string& text, int64_t seq) {
  ServerState::UniverseMap map;
  json document = mx::parseJsonOrDiscarded(text);
  size_t dropped = 0;
  if (!document.is_object()) {
    dropped = 1;
  } else {
    for (const auto& [key, value] : document.items()) {
      bool texts = value.is_array();
      for (const json& element : value) texts = texts && element.is_string();
      if (!texts) {
        ++dropped;
        continue;
      }
      map[key] = value.get<std::vector<std::string>>();
    }
  }
  if (dropped > 0)
    OVLOG(3)
        .event("store.server_state.bad_universe_map")
        .metadata("seq", (long long)seq)
        .metadata("dropped", (unsigned long)dropped)
        .message("Stored universe map members that are not lists of texts were dropped");
  return map;
}

}  // namespace

bool ServerStateRepository::saveServerState(const std::string& rigId, const ServerState& state,
                                            const std::string& reason) {
  if (rigId.empty()) {
    OVLOG(3)
        .event("store.server_state.no_rig")
        .message("ServerStateRepository::saveServerState ignored without an active Rig");
    return false;
  }
  try {
    json universeMap = json::object();
    for (const auto& [key, uids] : state.universeMap) universeMap[key] = uids;
    const std::string savedAt = formatIso8601Utc(store_.now());
    auto guard = store_.lock();
    SQLite::Database& database = store_.database();
    SQLite::Transaction transaction(database, SQLite::TransactionBehavior::IMMEDIATE);
    DeviceRepository::upsertLocked(database, rigId, state.devices);
    SQLite::Statement insert(database,
                             "INSERT INTO server_state (rigId, savedAt, reason, universeMap, "
                             "lastUpdateTimestamp) VALUES (?, ?, ?, ?, ?)");
    insert.bind(1, rigId);
    insert.bind(2, savedAt);
    insert.bind(3, reason);
    insert.bind(4, universeMap.dump(-1, ' ', false, json::error_handler_t::replace));
    insert.bind(5, formatIso8601Utc(state.lastUpdateTimestamp));
    insert.exec();
    // One row per save (every few seconds while devices appear): keep the newest only.
    SQLite::Statement trim(database,
                           "DELETE FROM server_state WHERE rigId = ?1 AND seq NOT IN (SELECT seq "
                           "FROM server_state WHERE rigId = ?1 ORDER BY seq DESC LIMIT ?2)");
    trim.bind(1, rigId);
    trim.bind(2, kKeptSnapshots);
    trim.exec();
    transaction.commit();
    return true;
  } catch (const std::exception& error) {
    OVLOG(4)
        .event("store.server_state.save_failed")
        .error(error.what())
        .message("ServerStateRepository::saveServerState failed");
    return false;
  }
}

bool ServerStateRepository::loadServerState(const std::string& rigId,
                                            std::optional<ServerState>& state) {
  state.reset();
  if (rigId.empty()) return true;
  try {
    auto guard = store_.lock();
    SQLite::Database& database = store_.database();
    SQLite::Statement query(database,
                            "SELECT seq, universeMap, lastUpdateTimestamp FROM server_state "
                            "WHERE rigId = ? ORDER BY seq DESC LIMIT 1");
    query.bind(1, rigId);
    if (!query.executeStep()) return true;
    ServerState loaded;
    const int64_t seq = query.getColumn(0).getInt64();
    loaded.universeMap = readUniverseMap(query.getColumn(1).getString(), seq);
    auto timestamp = parseIso8601Utc(query.getColumn(2).getString());
    if (!timestamp)
      OVLOG(3)
          .event("store.server_state.bad_timestamp")
          .metadata("seq", (long long)seq)
          .message("Stored snapshot time cannot be read; using 1970-01-01T00:00:00Z");
    loaded.lastUpdateTimestamp = timestamp.value_or(std::chrono::system_clock::time_point{});
    loaded.devices = DeviceRepository::loadLocked(database, rigId);
    state = std::move(loaded);
    return true;
  } catch (const std::exception& error) {
    OVLOG(4)
        .event("store.server_state.load_failed")
        .error(error.what())
        .message("ServerStateRepository::loadServerState failed");
    return false;
  }
}
