#include "DeviceRepository.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "BoundedJson.h"
#include "Keldra.h"
#include "OVLogging.h"

using nlohmann::json;

namespace {

enum class CellType { Text, Integer, Flag };

struct ScalarColumn {
  const char* name;  // the column and the document member
  CellType type;
};

constexpr std::array<ScalarColumn, 15> kScalarColumns{{
    {"stableId", CellType::Text},
    {"rdmUid", CellType::Text},
    {"deviceName", CellType::Text},
    {"rdmDeviceLabel", CellType::Text},
    {"ipAddress", CellType::Text},
    {"subnetMask", CellType::Text},
    {"macAddress", CellType::Text},
    {"position", CellType::Integer},
    {"modelDescription", CellType::Text},
    {"manufacturerLabel", CellType::Text},
    {"sensorCount", CellType::Integer},
    {"softwareLabel", CellType::Text},
    {"nodeType", CellType::Text},
    {"connectionStatus", CellType::Text},
    {"isTolvex", CellType::Flag},
}};

struct JsonColumn {
  const char* member;
  const char* column;
};

// Members kept in columns of their own instead of inside `json` (tolvexInfo can be large).
constexpr std::array<JsonColumn, 9> kJsonColumns{{
    {"ports", "portsJson"},
    {"networkInterfaces", "networkInterfacesJson"},
    {"dmxPersonalities", "dmxPersonalitiesJson"},
    {"slots", "slotsJson"},
    {"sensors", "sensorsJson"},
    {"protocols", "protocolsJson"},
    {"productDetails", "productDetailsJson"},
    {"availableLanguages", "availableLanguagesJson"},
    {"tolvexInfo", "tolvexInfoJson"},
}};

std::string compact(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string fnv1a64Hex(std::string_view text) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char byte : text) {
    hash ^= byte;
    hash *= 1099511628211ull;
  }
  return fmt::format("{:016x}", hash);
}

const std::string& upsertSql() {
  static const std::string sql = [] {
    std::string columns = "id, rigId, json, docHash, deleted";
    std::string values = ":id, :rigId, :json, :docHash, 0";
    std::string updates = "json = excluded.json, docHash = excluded.docHash, deleted = 0";
    auto add = [&](const char* column) {
      columns += fmt::format(", {}", column);
      values += fmt::format(", :{}", column);
      updates += fmt::format(", {0} = excluded.{0}", column);
    };
    for (const ScalarColumn& column : kScalarColumns) add(column.name);
    for (const JsonColumn& column : kJsonColumns) add(column.column);
    // seq survives (first-stored order); an unchanged live row is not rewritten.
    return fmt::format(
        "INSERT INTO devices ({}) VALUES ({}) ON CONFLICT (rigId, id) DO UPDATE SET {} "
        "WHERE devices.docHash IS NOT excluded.docHash OR devices.deleted <> 0",
        columns, values, updates);
  }();
  return sql;
}

const std::string& selectSql() {
  static const std::string sql = [] {
    std::string columns = "seq, id, json";
    for (const ScalarColumn& column : kScalarColumns) columns += fmt::format(", {}", column.name);
    for (const JsonColumn& column : kJsonColumns) columns += fmt::format(", {}", column.column);
    return fmt::format("SELECT {} FROM devices WHERE rigId = :rigId AND deleted = 0 ORDER BY seq",
                       columns);
  }();
  return sql;
}

void warnUnreadable(int64_t seq, const std::string& id, const std::string& why) {
  OVLOG(3)
      .event("store.devices.unreadable_row")
      .metadata("seq", (long long)seq)
      .deviceId(id)
      .error(why)
      .message("Skipping a stored device that cannot be read");
}

}  // namespace

void DeviceRepository::bindDevice(SQLite::Statement& statement, const std::string& rigId,
                                  const StoredDevice& device) {
  json document = mx::parseJson(device.json);
  if (!document.is_object()) throw std::runtime_error("device document is not a JSON object");
  std::string id = device.id;
  if (id.empty() && document.contains("id") && document["id"].is_string())
    id = document["id"].get<std::string>();
  if (id.empty()) throw std::runtime_error("device document without an id");

  statement.bind(":id", id);
  statement.bind(":rigId", rigId);
  statement.bind(":docHash", fnv1a64Hex(device.json));
  for (const ScalarColumn& column : kScalarColumns) {
    const std::string parameter = std::string(":") + column.name;
    auto member = document.find(column.name);
    if (member == document.end()) {
      statement.bind(parameter);
    } else if (column.type == CellType::Text && member->is_string()) {
      statement.bind(parameter, member->get<std::string>());
    } else if (column.type == CellType::Integer && member->is_number_integer()) {
      statement.bind(parameter, member->get<int64_t>());
    } else if (column.type == CellType::Flag && member->is_boolean()) {
      statement.bind(parameter, member->get<bool>() ? 1 : 0);
    } else {
      statement.bind(parameter);
    }
  }
  for (const JsonColumn& column : kJsonColumns) {
    const std::string parameter = std::string(":") + column.column;
    auto member = document.find(column.member);
    if (member == document.end()) {
      statement.bind(parameter);
    } else {
      statement.bind(parameter, compact(*member));
      document.erase(member);
    }
  }
  statement.bind(":json", compact(document));
}

std::optional<StoredDevice> DeviceRepository::deviceFromRow(SQLite::Statement& row) {
  const int64_t seq = row.getColumn(0).getInt64();
  const std::string id = row.getColumn(1).getString();
  json document;
  try {
    document = mx::parseJson(row.getColumn(2).getString());
  } catch (const json::exception& error) {
    warnUnreadable(seq, id, std::string("json: ") + error.what());
    return std::nullopt;
  }
  if (!document.is_object()) {
    warnUnreadable(seq, id, "json is not an object");
    return std::nullopt;
  }
  int index = 3 + int(kScalarColumns.size());
  for (const JsonColumn& column : kJsonColumns) {
    SQLite::Column cell = row.getColumn(index++);
    if (cell.isNull()) continue;
    try {
      document[column.member] = mx::parseJson(cell.getString());
    } catch (const json::exception& error) {
      warnUnreadable(seq, id, std::string(column.column) + ": " + error.what());
      return std::nullopt;
    }
  }
  // Typed columns win over the document: the demo seed's stableId column is the stable key.
  index = 3;
  for (const ScalarColumn& column : kScalarColumns) {
    SQLite::Column cell = row.getColumn(index++);
    if (column.type == CellType::Text && cell.isText()) {
      document[column.name] = cell.getString();
    } else if (column.type == CellType::Integer && cell.isInteger()) {
      document[column.name] = cell.getInt64();
    } else if (column.type == CellType::Flag && cell.isInteger()) {
      document[column.name] = cell.getInt64() != 0;
    }
  }
  document["id"] = id;
  return StoredDevice{id, compact(document)};
}

std::vector<StoredDevice> DeviceRepository::loadLocked(SQLite::Database& database,
                                                       const std::string& rigId) {
  std::vector<StoredDevice> devices;
  SQLite::Statement query(database, selectSql());
  query.bind(":rigId", rigId);
  while (query.executeStep()) {
    if (auto device = deviceFromRow(query)) devices.push_back(std::move(*device));
  }
  return devices;
}

void DeviceRepository::upsertLocked(SQLite::Database& database, const std::string& rigId,
                                    const std::vector<StoredDevice>& devices) {
  // A snapshot mostly repeats what is stored: rows whose text is unchanged are not even parsed.
  std::unordered_map<std::string, std::string> storedHashes;
  {
    SQLite::Statement hashes(database,
                             "SELECT id, docHash FROM devices WHERE rigId = ? AND deleted = 0 AND "
                             "docHash IS NOT NULL");
    hashes.bind(1, rigId);
    while (hashes.executeStep())
      storedHashes.emplace(hashes.getColumn(0).getString(), hashes.getColumn(1).getString());
  }
  SQLite::Statement upsert(database, upsertSql());
  for (const StoredDevice& device : devices) {
    auto stored = storedHashes.find(device.id);
    if (stored != storedHashes.end() && stored->second == fnv1a64Hex(device.json)) continue;
    bindDevice(upsert, rigId, device);
    upsert.exec();
    upsert.reset();
    upsert.clearBindings();
  }
  trimLocked(database, rigId, devices);
}

void DeviceRepository::trimLocked(SQLite::Database& database, const std::string& rigId,
                                  const std::vector<StoredDevice>& listed) {
  std::vector<std::pair<int64_t, std::string>> rows;
  {
    SQLite::Statement query(database,
                            "SELECT seq, id FROM devices WHERE rigId = ? AND deleted = 0 ORDER BY "
                            "seq");
    query.bind(1, rigId);
    while (query.executeStep())
      rows.emplace_back(query.getColumn(0).getInt64(), query.getColumn(1).getString());
  }
  if (rows.size() <= kStoredDeviceCapacity) return;
  std::unordered_set<std::string> kept;
  for (const StoredDevice& device : listed) kept.insert(device.id);
  const size_t excess = rows.size() - kStoredDeviceCapacity;
  size_t removed = 0;
  SQLite::Statement remove(database, "DELETE FROM devices WHERE seq = ?");
  for (const auto& [seq, id] : rows) {
    if (removed == excess) break;
    if (kept.contains(id)) continue;
    remove.bind(1, seq);
    remove.exec();
    remove.reset();
    ++removed;
  }
  if (removed == 0) return;
  OVLOG(2)
      .metadata("rows", static_cast<unsigned long>(rows.size()))
      .metadata("removed", static_cast<unsigned long>(removed))
      .message("Stored devices past the bound removed, oldest first");
}

bool DeviceRepository::loadDevices(const std::string& rigId, std::vector<StoredDevice>& devices) {
  devices.clear();
  if (rigId.empty()) return true;
  try {
    auto guard = store_.lock();
    devices = loadLocked(store_.database(), rigId);
    return true;
  } catch (const std::exception& error) {
    OVLOG(4)
        .event("store.devices.load_failed")
        .error(error.what())
        .message("DeviceRepository::loadDevices failed");
    return false;
  }
}

bool DeviceRepository::markDevicesDeleted(const std::string& rigId) {
  if (rigId.empty()) {
    OVLOG(3)
        .event("store.devices.no_rig")
        .message("DeviceRepository::markDevicesDeleted ignored without an active Rig");
    return false;
  }
  try {
    auto guard = store_.lock();
    SQLite::Statement update(store_.database(),
                             "UPDATE devices SET deleted = 1 WHERE rigId = ? AND deleted = 0");
    update.bind(1, rigId);
    update.exec();
    return true;
  } catch (const std::exception& error) {
    OVLOG(4)
        .event("store.devices.delete_failed")
        .error(error.what())
        .message("DeviceRepository::markDevicesDeleted failed");
    return false;
  }
}

bool DeviceRepository::upsertDevices(const std::string& rigId,
                                     const std::vector<StoredDevice>& devices) {
  if (rigId.empty()) {
    OVLOG(3)
        .event("store.devices.no_rig")
        .message("DeviceRepository::upsertDevices ignored without an active Rig");
    return false;
  }
  try {
    auto guard = store_.lock();
    SQLite::Transaction transaction(store_.database(), SQLite::TransactionBehavior::IMMEDIATE);
    upsertLocked(store_.database(), rigId, devices);
    transaction.commit();
    return true;
  } catch (const std::exception& error) {
    OVLOG(4)
        .event("store.devices.upsert_failed")
        .error(error.what())
        .message("DeviceRepository::upsertDevices failed");
    return false;
  }
}
