#pragma once

#include "IActivityLogRepository.h"

class Keldra;

class ActivityLogRepository : public IActivityLogRepository {
 public:
  explicit ActivityLogRepository(Keldra& store) : store_(store) {}

  bool insert(const std::string& rigId, const ActivityLogEntry& entry) override;
  std::vector<ActivityLogEntry> getEntriesForDevice(const std::string& rigId,
                                                    const std::string& deviceId) override;

 private:
  Keldra& store_;
};
