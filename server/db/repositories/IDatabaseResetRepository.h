#pragma once

#include <string>

class IDatabaseResetRepository {
 public:
  virtual ~IDatabaseResetRepository() = default;
  // Deletes every row the rig owns (the rig itself stays) and marks a pending reset for its
  // cloud synchronisation, in one transaction. False for an empty id or a store failure.
  virtual bool resetRig(const std::string& rigId) = 0;
};
