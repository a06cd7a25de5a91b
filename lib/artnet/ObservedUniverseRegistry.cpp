#include "ObservedUniverseRegistry.h"

#include <algorithm>

#include "ObservedSource.h"

namespace {
constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kNanosPerMs = 1'000'000;
}  // namespace

ObservedUniverseRegistry::ObservedUniverseRegistry(MonotonicNanos clock)
    : clock_(std::move(clock)) {}

ObservedUniverseRegistry& ObservedUniverseRegistry::instance() {
  static ObservedUniverseRegistry registry;
  return registry;
}

void ObservedUniverseRegistry::record(ObservedUniverseList list, uint16_t universe,
                                      uint16_t slotCount, IPv4 source) {
  // Before the mutex: the host-address test takes the link manager's lock.
  if (isIgnoredObservedSource(source)) return;
  const int64_t stamp = now();
  std::lock_guard lock(mutex_);
  ObservedUniverse& entry = lists_[size_t(list)][universe];
  entry.universe = universe;
  entry.lastSeenNanos = stamp;
  if (slotCount != 0 || list != ObservedUniverseList::Signet) entry.slotCount = slotCount;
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
  const int64_t stamp = now();
  const int64_t window = int64_t(windowSeconds) * kNanosPerSecond;
  ObservedUniverseSnapshot out;
  const std::array<std::vector<ObservedUniverse>*, 4> targets{&out.artNet, &out.sacn, &out.signet,
                                                              &out.signetPreview};
  {
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < lists_.size(); ++i) {
      targets[i]->reserve(lists_[i].size());
      for (const auto& [universe, entry] : lists_[i]) {
        if (entry.lastSeenNanos == 0) continue;
        const int64_t age = stamp - entry.lastSeenNanos;
        if (age > window) continue;
        targets[i]->push_back(entry);
        targets[i]->back().ageMs = age / kNanosPerMs;
      }
    }
  }
  for (std::vector<ObservedUniverse>* list : targets)
    std::sort(list->begin(), list->end(), [](const ObservedUniverse& a, const ObservedUniverse& b) {
      return a.universe < b.universe;
    });
  return out;
}

void ObservedUniverseRegistry::clear() {
  std::lock_guard lock(mutex_);
  for (List& list : lists_) list.clear();
}
