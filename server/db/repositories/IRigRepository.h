#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "RigRecord.h"

// Another rig already has the name.
class RigNameConflictError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Store errors are thrown (SQLite::Exception); the caller decides what the client sees.
class IRigRepository {
 public:
  virtual ~IRigRepository() = default;
  // In creation order.
  virtual std::vector<RigRecord> list() = 0;
  virtual std::optional<RigRecord> get(const std::string& id) = 0;
  // A new UUID and the current time; RigNameConflictError for a name in use.
  virtual RigRecord create(const RigDefinition& definition) = 0;
  // Nothing for an unknown id; RigNameConflictError for a name another rig uses.
  virtual std::optional<RigRecord> update(const std::string& id,
                                          const RigDefinition& definition) = 0;
  // Deletes the rig with every row it owns; false when there is no such rig.
  virtual bool remove(const std::string& id) = 0;
};
