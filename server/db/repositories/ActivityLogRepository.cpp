#include "ActivityLogRepository.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "BoundedJson.h"
#include "Keldra.h"
#include "OVLogging.h"
#include "TimeText.h"

using nlohmann::json;

namespace {

constexpr const char* kMetadataKeys[] = {"propertyName", "previousValue", "newValue", "status",
                                         "message"};

std::optional<std::string> ActivityLogEntryMetadata::*const kMetadataMembers[] = {
    &ActivityLogEntryMetadata::propertyName, &ActivityLogEntryMetadata::previousValue,
    &ActivityLogEntryMetadata::newValue, &ActivityLogEntryMetadata::status,
    &ActivityLogEntryMetadata::message};

std::string metadataText(const ActivityLogEntryMetadata& metadata) {
  json object = json::object();
  for (size_t i = 0; i < std::size(kMetadataKeys); ++i) {
    if (const auto& value = metadata.*kMetadataMembers[i]) object[kMetadataKeys[i]] = *value;
  }
  return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Throws std::runtime_error when the text is not an object of texts.
ActivityLogEntryMetadata parseMetadata(const std::string& text) {
  json object = mx::parseJson(text);
  if (!object.is_object()) throw std::runtime_error("metadata is not a JSON object");
  ActivityLogEntryMetadata metadata;
  for (size_t i = 0; i < std::size(kMetadataKeys); ++i) {
    auto member = object.find(kMetadataKeys[i]);
    if (member == object.end()) continue;
    if (!member->is_string())
      throw std::runtime_error(std::string("metadata member ") + kMetadataKeys[i] +
                               " is not a text");
    metadata.*kMetadataMembers[i] = member->get<std::string>();
  }
  return metadata;
}

void bindOptional(SQLite::Statement& statement, const char* name,
                  const std::optional<std::string>& value) {
  value ? statement.bind(name, *value) : statement.bind(name);
}

}  // namespace

bool ActivityLogRepository::insert(const std::string& rigId, const ActivityLogEntry& entry) {
  if (rigId.empty()) return false;
  try {
    auto time = parseIso8601Utc(entry.timestamp);
    if (!time) throw std::runtime_error("Failed to parse datetime string");
    const int64_t ts =
        std::chrono::duration_cast<std::chrono::milliseconds>(time->time_since_epoch()).count();
    auto guard = store_.lock();
    SQLite::Statement insert(
        store_.database(),
        "INSERT INTO device_activity_log (id, rigId, deviceId, ts, type, priority, summary, "
        "details, source, requestId, metadata) VALUES (:id, :rigId, :deviceId, :ts, :type, "
        ":priority, :summary, :details, :source, :requestId, :metadata)");
    insert.bind(":id", entry.id);
    insert.bind(":rigId", rigId);
    insert.bind(":deviceId", entry.deviceId);
    insert.bind(":ts", ts);
    insert.bind(":type", entry.type);
    bindOptional(insert, ":priority", entry.priority);
    insert.bind(":summary", entry.summary);
    bindOptional(insert, ":details", entry.details);
    insert.bind(":source", entry.source.value_or(""));
    bindOptional(insert, ":requestId", entry.requestId);
    entry.metadata ? insert.bind(":metadata", metadataText(*entry.metadata))
                   : insert.bind(":metadata");
    insert.exec();
    return true;
  } catch (const std::exception& error) {
    OVLOG(4)
        .event("store.activity.insert_failed")
        .deviceId(entry.deviceId)
        .error(error.what())
        .message("ActivityLogRepository::insert failed");
    return false;
  }
}

std::vector<ActivityLogEntry> ActivityLogRepository::getEntriesForDevice(
    const std::string& rigId, const std::string& deviceId) {
  std::vector<ActivityLogEntry> entries;
  try {
    auto guard = store_.lock();
    SQLite::Statement query(store_.database(),
                            "SELECT id, ts, type, priority, summary, source, requestId, metadata, "
                            "details, seq FROM device_activity_log WHERE rigId = :rigId AND "
                            "deviceId = :deviceId ORDER BY ts DESC, seq DESC");
    query.bind(":rigId", rigId);
    query.bind(":deviceId", deviceId);
    while (query.executeStep()) {
      ActivityLogEntry entry;
      entry.id = query.getColumn(0).getString();
      entry.deviceId = deviceId;
      SQLite::Column ts = query.getColumn(1);
      // A cell written by hand may hold anything: such a row is skipped, the read goes on.
      std::string timestamp = ts.isInteger()
                                  ? formatIso8601Utc(std::chrono::system_clock::time_point(
                                        std::chrono::milliseconds(ts.getInt64())))
                                  : std::string();
      if (timestamp.empty()) {
        OVLOG(3)
            .event("store.activity.bad_ts")
            .metadata("entryId", entry.id)
            .message("Skipping an activity entry whose time cannot be read");
        continue;
      }
      entry.timestamp = timestamp;
      entry.type = query.getColumn(2).getString();
      if (!query.getColumn(3).isNull()) entry.priority = query.getColumn(3).getString();
      entry.summary = query.getColumn(4).getString();
      if (!query.getColumn(5).isNull()) entry.source = query.getColumn(5).getString();
      if (!query.getColumn(6).isNull()) entry.requestId = query.getColumn(6).getString();
      if (!query.getColumn(7).isNull()) {
        try {
          entry.metadata = parseMetadata(query.getColumn(7).getString());
        } catch (const std::exception& error) {
          OVLOG(3)
              .event("store.activity.bad_metadata")
              .metadata("entryId", entry.id)
              .error(error.what())
              .message("Activity entry metadata cannot be read; the entry is shown without it");
        }
      }
      if (!query.getColumn(8).isNull()) entry.details = query.getColumn(8).getString();
      entries.push_back(std::move(entry));
    }
  } catch (const std::exception& error) {
    OVLOG(4)
        .event("store.activity.read_failed")
        .error(error.what())
        .message("ActivityLogRepository::getEntriesForDevice failed");
  }
  return entries;
}
