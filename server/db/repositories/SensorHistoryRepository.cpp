#include "SensorHistoryRepository.h"

#include "HistoryWriter.h"
#include "Keldra.h"

bool SensorHistoryRepository::insert(const std::string& rigId, const SensorHistoryRow& row) {
  if (rigId.empty()) return false;
  return store_.historyWriter().enqueue(rigId, row);
}
