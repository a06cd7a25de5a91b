#pragma once

// The server settings object under "marlix_settings" as the Sig-Net settings flows load and
// save it.

#include <memory>

#include "ISettingsRepository.h"
#include "SignetSettingsUpdate.h"

class MarlixSettingsDocuments : public ISignetSettingsDocumentStore {
 public:
  explicit MarlixSettingsDocuments(std::shared_ptr<ISettingsRepository> settings)
      : settings_(std::move(settings)) {}

  // A missing row loads as null.
  bool load(nlohmann::json& document) override;
  bool save(const nlohmann::json& document) override;

 private:
  std::shared_ptr<ISettingsRepository> settings_;
};
