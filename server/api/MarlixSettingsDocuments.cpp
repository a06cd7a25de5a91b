#include "MarlixSettingsDocuments.h"

#include <nlohmann/json.hpp>

bool MarlixSettingsDocuments::load(nlohmann::json& document) {
  std::optional<nlohmann::json> stored;
  if (!settings_->load(SettingsField::MarlixSettings, stored)) return false;
  document = stored ? std::move(*stored) : nlohmann::json();
  return true;
}

bool MarlixSettingsDocuments::save(const nlohmann::json& document) {
  return settings_->save(SettingsField::MarlixSettings, document);
}
