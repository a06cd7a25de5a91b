#pragma once

#include "IDashboardWorkspaceRepository.h"

class Keldra;

class DashboardWorkspaceRepository : public IDashboardWorkspaceRepository {
 public:
  explicit DashboardWorkspaceRepository(Keldra& store) : store_(store) {}

  bool load(const std::string& scope, std::optional<DashboardWorkspaceRecord>& record) override;
  DashboardWorkspaceSaveResult save(const std::string& scope, int64_t expectedRevision,
                                    int32_t schemaVersion,
                                    const nlohmann::json& dashboards) override;

 private:
  Keldra& store_;
};
