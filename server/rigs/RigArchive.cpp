#include "RigArchive.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <zlib.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "BoundedJson.h"
#include "DeviceRepository.h"
#include "GroupRepository.h"
#include "Keldra.h"
#include "RigRepository.h"
#include "RigService.h"
#include "TimeText.h"

using nlohmann::json;

namespace {

constexpr size_t kOutputStep = 64 * 1024;

// A stored text that is not JSON is exported as the text itself rather than lost.
json parsedOrText(const std::string& text) {
  json value = mx::parseJsonOrDiscarded(text);
  return value.is_discarded() ? json(text) : value;
}

json optionalText(const SQLite::Column& column) {
  return column.isNull() ? json(nullptr) : json(column.getString());
}

json rigSettings(SQLite::Database& database, const std::string& rigId) {
  SQLite::Statement query(database,
                          "SELECT key, value FROM settings WHERE key = ?1 OR "
                          "substr(key, 1, length(?2)) = ?2 ORDER BY key");
  query.bind(1, "rig:" + rigId);
  query.bind(2, "rig:" + rigId + ":");
  json settings = json::object();
  while (query.executeStep())
    settings[query.getColumn(0).getString()] = parsedOrText(query.getColumn(1).getString());
  return settings;
}

json newestSnapshot(SQLite::Database& database, const std::string& rigId) {
  SQLite::Statement query(database,
                          "SELECT savedAt, reason, universeMap, lastUpdateTimestamp FROM "
                          "server_state WHERE rigId = ? ORDER BY seq DESC LIMIT 1");
  query.bind(1, rigId);
  if (!query.executeStep()) return nullptr;
  return {{"savedAt", query.getColumn(0).getString()},
          {"reason", query.getColumn(1).getString()},
          {"universeMap", parsedOrText(query.getColumn(2).getString())},
          {"lastUpdateTimestamp", optionalText(query.getColumn(3))}};
}

void addActivity(SQLite::Database& database, const std::string& rigId, json& document) {
  SQLite::Statement query(database,
                          "SELECT id, deviceId, ts, type, priority, summary, details, source, "
                          "requestId, metadata FROM device_activity_log WHERE rigId = ? "
                          "ORDER BY ts DESC, seq DESC LIMIT ?");
  query.bind(1, rigId);
  query.bind(2, static_cast<int64_t>(kRigArchiveActivityLimit + 1));
  json entries = json::array();
  bool truncated = false;
  while (query.executeStep()) {
    if (entries.size() == kRigArchiveActivityLimit) {
      truncated = true;
      break;
    }
    json entry = {
        {"id", query.getColumn(0).getString()},
        {"deviceId", query.getColumn(1).getString()},
        {"ts", query.getColumn(2).getInt64()},
        {"type", query.getColumn(3).getString()},
        {"priority", optionalText(query.getColumn(4))},
        {"summary", query.getColumn(5).getString()},
        {"details", optionalText(query.getColumn(6))},
        {"source", optionalText(query.getColumn(7))},
        {"requestId", optionalText(query.getColumn(8))},
        {"metadata", query.getColumn(9).isNull() ? json(nullptr)
                                                 : parsedOrText(query.getColumn(9).getString())}};
    entries.push_back(std::move(entry));
  }
  document["activityLog"] = std::move(entries);
  document["activityLogTruncated"] = truncated;
}

}  // namespace

json buildRigExport(Keldra& store, const std::string& rigId) {
  const std::string exportedAt = formatIso8601Utc(store.now());
  auto guard = store.lock();
  SQLite::Database& database = store.database();
  std::optional<RigRecord> rig = RigRepository::getLocked(database, rigId);
  if (!rig) throw std::runtime_error("Rig not found");
  json document = {{"archiveVersion", 1},
                   {"exportedAt", exportedAt},
                   {"schemaVersion", store.schemaVersion()},
                   {"rig", RigService::rigToJson(*rig)},
                   {"settings", rigSettings(database, rigId)},
                   {"groups", json::array()},
                   {"devices", json::array()},
                   {"serverState", newestSnapshot(database, rigId)}};
  GroupRepository::loadLocked(database, rigId, document["groups"]);
  for (const StoredDevice& device : DeviceRepository::loadLocked(database, rigId))
    document["devices"].push_back(parsedOrText(device.json));
  addActivity(database, rigId, document);
  return document;
}

std::string gzipRigArchive(const std::string& bytes) {
  if (bytes.size() > UINT32_MAX) throw std::runtime_error("Could not compress Rig archive");
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("Could not initialize Rig archive compression");
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  std::string compressed;
  int status = Z_OK;
  while (status == Z_OK) {
    const size_t used = compressed.size();
    compressed.resize(used + kOutputStep);
    stream.next_out = reinterpret_cast<Bytef*>(compressed.data() + used);
    stream.avail_out = static_cast<uInt>(kOutputStep);
    status = deflate(&stream, Z_FINISH);
    compressed.resize(used + kOutputStep - stream.avail_out);
  }
  deflateEnd(&stream);
  if (status != Z_STREAM_END) throw std::runtime_error("Could not compress Rig archive");
  return compressed;
}

std::string compressRigArchive(Keldra& store, const std::string& rigId) {
  // Broken UTF-8 in a stored text must not make every later export fail.
  const std::string text =
      buildRigExport(store, rigId).dump(-1, ' ', false, json::error_handler_t::replace);
  return gzipRigArchive(text);
}
