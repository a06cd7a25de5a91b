#pragma once

#include "IGroupRepository.h"

class Keldra;

class GroupRepository : public IGroupRepository {
 public:
  explicit GroupRepository(Keldra& store) : store_(store) {}

  nlohmann::json createGroup(const std::string& rigId, const std::string& name,
                             const std::optional<std::string>& color) override;
  nlohmann::json loadGroups(const std::string& rigId) override;
  bool updateGroup(const std::string& rigId, const std::string& groupId,
                   const nlohmann::json& patch) override;
  bool deleteGroup(const std::string& rigId, const std::string& groupId) override;

 private:
  Keldra& store_;
};
