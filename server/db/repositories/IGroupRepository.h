#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

// Device groups of a rig: {"id", "name", "deviceIds", "color" only when one is stored}.
class IGroupRepository {
 public:
  virtual ~IGroupRepository() = default;
  // Empty rig id: a warning and a null value. A store error is logged and rethrown.
  virtual nlohmann::json createGroup(const std::string& rigId, const std::string& name,
                                     const std::optional<std::string>& color) = 0;
  // The rig's groups in creation order; after a store error, those read so far.
  virtual nlohmann::json loadGroups(const std::string& rigId) = 0;
  // Replaces the members of `patch` that are present ("color" null or "" clears it); false
  // for an empty rig id or when the rig has no such group.
  virtual bool updateGroup(const std::string& rigId, const std::string& groupId,
                           const nlohmann::json& patch) = 0;
  virtual bool deleteGroup(const std::string& rigId, const std::string& groupId) = 0;
};
