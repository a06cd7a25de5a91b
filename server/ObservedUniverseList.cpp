#include "ObservedUniverseList.h"

#include "ObservedUniverseRegistry.h"

namespace mx::runtime {

std::vector<std::pair<std::string, int>> observedUniverseList(int windowSeconds) {
  const ObservedUniverseSnapshot snapshot =
      ObservedUniverseRegistry::instance().snapshot(windowSeconds);
  std::vector<std::pair<std::string, int>> list;
  for (const auto& entry : snapshot.artNet) list.emplace_back("artnet", entry.universe);
  for (const auto& entry : snapshot.sacn) list.emplace_back("sacn", entry.universe);
  for (const auto& entry : snapshot.signet) list.emplace_back("signet", entry.universe);
  return list;
}

void clearObservedUniverses() { ObservedUniverseRegistry::instance().clear(); }

}  // namespace mx::runtime
