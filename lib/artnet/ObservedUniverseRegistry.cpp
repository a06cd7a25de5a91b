#include "ObservedUniverseRegistry.h"

#include <algorithm>

ObservedUniverseRegistry::ObservedUniverseRegistry(MonotonicNanos clock)
    : clock_(std::move(clock)) {}

ObservedUniverseRegistry& ObservedUniverseRegistry::instance() {
  static ObservedUniverseRegistry registry;
  return registry;
}

void ObservedUniverseRegistry::record(ObservedUniverseList list, uint16_t universe,
                                      uint16_t slotCount, IPv4 source) {
  const int64_t stamp = now();
  std::lock_guard lock(mutex_);
  ObservedUniverse& entry = lists_[size_t(list)][universe];
  entry.universe = universe;
  entry.lastSeenNanos = stamp;
  if (slotCount != 0 || list != ObservedUniverseList::Signet) entry.slotCount = slotCount;
  if (source.isEmpty()) return;
  if (std::find(entry.sources.begin(), entry.sources.end(), source) != entry.sources.end()) return;
  if (entry.sources.size() >= MAX_SOURCES) entry.sources.erase(entry.sources.begin());
  entry.sources.push_back(source);
}

void ObservedUniverseRegistry::forgetSource(ObservedUniverseList list, uint16_t universe,
                                            IPv4 source) {
  std::lock_guard lock(mutex_);
  List& entries = lists_[size_t(list)];
  auto found = entries.find(universe);
  if (found == entries.end()) return;
  std::erase(found->second.sources, source);
  if (found->second.sources.empty()) entries.erase(found);
}

void ObservedUniverseRegistry::forgetUniverse(ObservedUniverseList list, uint16_t universe) {
  std::lock_guard lock(mutex_);
  lists_[size_t(list)].erase(universe);
}

ObservedUniverseSnapshot ObservedUniverseRegistry::snapshot(int windowSeconds) const {
  const int64_t oldest = now() - int64_t(windowSeconds) * 1'000'000'000;
  ObservedUniverseSnapshot out;
  std::array<std::vector<ObservedUniverse>*, 4> targets{&out.artNet, &out.sacn, &out.signet,
                                                        &out.signetPreview};
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < lists_.size(); ++i)
    for (const auto& [universe, entry] : lists_[i])
      if (entry.lastSeenNanos >= oldest) targets[i]->push_back(entry);
  return out;
}

void ObservedUniverseRegistry::clear() {
  std::lock_guard lock(mutex_);
  for (List& list : lists_) list.clear();
}
