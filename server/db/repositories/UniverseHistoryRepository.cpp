#include "UniverseHistoryRepository.h"

#include "HistoryWriter.h"
#include "Keldra.h"

void UniverseHistoryRepository::insertMany(const std::string& rigId,
                                           const std::vector<UniverseHistorySample>& samples) {
  if (rigId.empty() || samples.empty()) return;
  store_.historyWriter().enqueue(rigId, samples);
}
