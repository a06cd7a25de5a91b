#pragma once

#include "ISettingsRepository.h"

class Keldra;

class SettingsRepository : public ISettingsRepository {
 public:
  explicit SettingsRepository(Keldra& store) : store_(store) {}

  bool load(SettingsField field, std::optional<nlohmann::json>& value) override;
  bool save(SettingsField field, const nlohmann::json& value) override;
  bool load(const std::string& key, std::optional<nlohmann::json>& value) override;
  bool save(const std::string& key, const nlohmann::json& value) override;

 private:
  Keldra& store_;
};
