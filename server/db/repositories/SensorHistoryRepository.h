#pragma once

#include "ISensorHistoryRepository.h"

class Keldra;

// Queues rows on the store's history writer, which logs "SensorHistoryRepository::insert
// failed" when a write fails.
class SensorHistoryRepository : public ISensorHistoryRepository {
 public:
  explicit SensorHistoryRepository(Keldra& store) : store_(store) {}
  bool insert(const std::string& rigId, const SensorHistoryRow& row) override;

 private:
  Keldra& store_;
};
