#pragma once

#include "IUniverseHistoryRepository.h"

class Keldra;

// Queues each call's samples as one batch on the store's history writer, which commits the
// batch whole; callers (the monitor's tap, under its locks) never wait for SQLite.
class UniverseHistoryRepository : public IUniverseHistoryRepository {
 public:
  explicit UniverseHistoryRepository(Keldra& store) : store_(store) {}
  void insertMany(const std::string& rigId,
                  const std::vector<UniverseHistorySample>& samples) override;

 private:
  Keldra& store_;
};
