#include "SettingsRepository.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <nlohmann/json.hpp>

#include "BoundedJson.h"
#include "Keldra.h"
#include "OVLogging.h"

using nlohmann::json;

const char* settingsKey(SettingsField field) {
  return field == SettingsField::ClientSettings ? "client_settings" : "marlix_settings";
}

bool SettingsRepository::load(SettingsField field, std::optional<json>& value) {
  return load(std::string(settingsKey(field)), value);
}

bool SettingsRepository::save(SettingsField field, const json& value) {
  return save(std::string(settingsKey(field)), value);
}

bool SettingsRepository::load(const std::string& key, std::optional<json>& value) {
  value.reset();
  std::string text;
  try {
    auto guard = store_.lock();
    SQLite::Statement query(store_.database(), "SELECT value FROM settings WHERE key = ?");
    query.bind(1, key);
    if (!query.executeStep()) return true;
    text = query.getColumn(0).getString();
  } catch (const std::exception& error) {
    OVLOG(4)
        .event("store.settings.load_failed")
        .metadata("key", key)
        .error(error.what())
        .message("SettingsRepository::load failed");
    return false;
  }
  json document = mx::parseJsonOrDiscarded(text);
  if (document.is_discarded()) {
    OVLOG(3)
        .event("store.settings.invalid_json")
        .metadata("key", key)
        .message("SettingsRepository::load found invalid JSON");
    return true;
  }
  value = std::move(document);
  return true;
}

bool SettingsRepository::save(const std::string& key, const json& value) {
  try {
    const std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
    auto guard = store_.lock();
    // An upsert, not INSERT OR REPLACE, so a row's description survives.
    SQLite::Statement upsert(store_.database(),
                             "INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT (key) "
                             "DO UPDATE SET value = excluded.value");
    upsert.bind(1, key);
    upsert.bind(2, text);
    upsert.exec();
    return true;
  } catch (const std::exception& error) {
    OVLOG(4)
        .event("store.settings.save_failed")
        .metadata("key", key)
        .error(error.what())
        .message("SettingsRepository::save failed");
    return false;
  }
}
