#include "ObservedUniverseRegistry.h"

#include <algorithm>
#include <cstring>

#include "ObservedSource.h"

namespace {
constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kNanosPerMs = 1'000'000;

// Runs on every received frame: the common case (same priority, same name) only compares,
// without looking for the name's end first.
void keepReport(ObservedSender& sender, const ObservedSenderReport& report) {
  if (report.priority) sender.priority = report.priority;
  if (!report.name) return;
  const std::span<const uint8_t> field =
      report.name->first(std::min(report.name->size(), ObservedSender::MAX_NAME_BYTES));
  const size_t stored = sender.nameLength;
  if (sender.hasName && stored <= field.size() && (stored == field.size() || field[stored] == 0) &&
      (stored == 0 || std::memcmp(sender.name.data(), field.data(), stored) == 0))
    return;
  // An empty span may have no bytes at all behind it: memchr and memcpy are not given it.
  const void* zero = field.empty() ? nullptr : std::memchr(field.data(), 0, field.size());
  const size_t length =
      zero != nullptr ? size_t(static_cast<const uint8_t*>(zero) - field.data()) : field.size();
  if (length != 0) std::memcpy(sender.name.data(), field.data(), length);
  sender.nameLength = uint8_t(length);
  sender.hasName = true;
}
}  // namespace

ObservedUniverseRegistry::ObservedUniverseRegistry(MonotonicNanos clock)
    : clock_(std::move(clock)) {}

ObservedUniverseRegistry& ObservedUniverseRegistry::instance() {
  static ObservedUniverseRegistry registry;
  return registry;
}

void ObservedUniverseRegistry::record(ObservedUniverseList list, uint16_t universe,
                                      uint16_t slotCount, IPv4 source,
                                      const ObservedSenderReport& report) {
  // Before the mutex: the host-address test takes the link manager's lock.
  if (report.hostChecked ? isUnroutableObservedSource(source) : isIgnoredObservedSource(source))
    return;
  const int64_t stamp = now();
  std::lock_guard lock(mutex_);
  ObservedUniverse& entry = lists_[size_t(list)][universe];
  entry.universe = universe;
  entry.lastSeenNanos = stamp;
  if (slotCount != 0 || list != ObservedUniverseList::Signet) entry.slotCount = slotCount;
  const auto found = std::find(entry.sources.begin(), entry.sources.end(), source);
  if (found != entry.sources.end()) {
    ObservedSender& sender = entry.senders[size_t(found - entry.sources.begin())];
    sender.lastSeenNanos = stamp;
    keepReport(sender, report);
    return;
  }
  if (entry.sources.size() >= MAX_SOURCES) {
    entry.sources.erase(entry.sources.begin());
    entry.senders.erase(entry.senders.begin());
  }
  entry.sources.push_back(source);
  ObservedSender& sender = entry.senders.emplace_back();
  sender.lastSeenNanos = stamp;
  keepReport(sender, report);
}

void ObservedUniverseRegistry::forgetSource(ObservedUniverseList list, uint16_t universe,
                                            IPv4 source) {
  std::lock_guard lock(mutex_);
  List& entries = lists_[size_t(list)];
  auto found = entries.find(universe);
  if (found == entries.end()) return;
  ObservedUniverse& entry = found->second;
  const auto at = std::find(entry.sources.begin(), entry.sources.end(), source);
  if (at == entry.sources.end()) return;
  entry.senders.erase(entry.senders.begin() + (at - entry.sources.begin()));
  entry.sources.erase(at);
  if (entry.sources.empty()) entries.erase(found);
}

void ObservedUniverseRegistry::forgetUniverse(ObservedUniverseList list, uint16_t universe) {
  std::lock_guard lock(mutex_);
  lists_[size_t(list)].erase(universe);
}

ObservedUniverseSnapshot ObservedUniverseRegistry::snapshot(int windowSeconds,
                                                            ObservedSnapshotDetail detail) const {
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
        ObservedUniverse& copy = targets[i]->emplace_back();
        copy.universe = entry.universe;
        copy.slotCount = entry.slotCount;
        copy.lastSeenNanos = entry.lastSeenNanos;
        copy.sources = entry.sources;
        copy.ageMs = age / kNanosPerMs;
        if (detail == ObservedSnapshotDetail::Senders) {
          copy.senders = entry.senders;
          for (ObservedSender& sender : copy.senders)
            sender.ageMs = (stamp - sender.lastSeenNanos) / kNanosPerMs;
        }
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
