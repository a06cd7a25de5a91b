#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

// The dashboards all clients of the server share, saved with an optimistic revision check.
struct DashboardWorkspaceRecord {
  int32_t schemaVersion = 0;
  int64_t revision = 0;
  std::string dashboards;  // compact JSON text of an array (checked when read)
  bool operator==(const DashboardWorkspaceRecord&) const = default;
};

enum class DashboardWorkspaceSaveStatus { Saved = 0, Conflict = 1, Failed = 2 };

struct DashboardWorkspaceSaveResult {
  DashboardWorkspaceSaveStatus status = DashboardWorkspaceSaveStatus::Failed;
  // Saved: the new record. Conflict: the stored one, none when nothing is stored.
  std::optional<DashboardWorkspaceRecord> record;
};

class IDashboardWorkspaceRepository {
 public:
  virtual ~IDashboardWorkspaceRepository() = default;
  // True with the record or with nothing stored; false after the error log on a store error
  // or a stored document that is not a JSON array.
  virtual bool load(const std::string& scope, std::optional<DashboardWorkspaceRecord>& record) = 0;
  // In one transaction: saved with revision + 1 when `expectedRevision` is the stored one (0
  // for none), else a conflict.
  virtual DashboardWorkspaceSaveResult save(const std::string& scope, int64_t expectedRevision,
                                            int32_t schemaVersion,
                                            const nlohmann::json& dashboards) = 0;
};
