#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

enum class SettingsField { MarlixSettings = 0, ClientSettings = 1 };

// "marlix_settings" or "client_settings".
const char* settingsKey(SettingsField field);

class ISettingsRepository {
 public:
  virtual ~ISettingsRepository() = default;
  // True with the document, or true with nothing for a missing row or (after a warning) a
  // stored text that is not JSON; false after logging a store error.
  virtual bool load(SettingsField field, std::optional<nlohmann::json>& value) = 0;
  virtual bool save(SettingsField field, const nlohmann::json& value) = 0;
  // The same by key, for "rig:" rows and "universe_selection".
  virtual bool load(const std::string& key, std::optional<nlohmann::json>& value) = 0;
  virtual bool save(const std::string& key, const nlohmann::json& value) = 0;
};
