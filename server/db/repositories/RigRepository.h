#pragma once

#include "IRigRepository.h"

class Keldra;
namespace SQLite {
class Database;
}

class RigRepository : public IRigRepository {
 public:
  explicit RigRepository(Keldra& store) : store_(store) {}

  std::vector<RigRecord> list() override;
  std::optional<RigRecord> get(const std::string& id) override;
  RigRecord create(const RigDefinition& definition) override;
  std::optional<RigRecord> update(const std::string& id, const RigDefinition& definition) override;
  bool remove(const std::string& id) override;

  // The caller holds the store lock.
  static std::optional<RigRecord> getLocked(SQLite::Database& database, const std::string& id);

 private:
  Keldra& store_;
};
