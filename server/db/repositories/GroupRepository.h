#pragma once

#include "IGroupRepository.h"

class Keldra;
namespace SQLite {
class Database;
}

class GroupRepository : public IGroupRepository {
 public:
  explicit GroupRepository(Keldra& store) : store_(store) {}

  nlohmann::json createGroup(const std::string& rigId, const std::string& name,
                             const std::optional<std::string>& color) override;
  nlohmann::json loadGroups(const std::string& rigId) override;
  bool updateGroup(const std::string& rigId, const std::string& groupId,
                   const nlohmann::json& patch) override;
  bool deleteGroup(const std::string& rigId, const std::string& groupId) override;

  // Appends the rig's groups to `groups`; the caller holds the store lock.
  static void loadLocked(SQLite::Database& database, const std::string& rigId,
                         nlohmann::json& groups);

 private:
  Keldra& store_;
};
