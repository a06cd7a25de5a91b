#pragma once

// The process-wide registry of universes heard on the network (Art-Net, sACN, Sig-Net and
// Sig-Net preview), each with its slot count, last-seen time and up to 8 recent sources with
// the priority and name each sent last.
// Its mutex is a leaf: nothing else is taken under it, so any lock may be held around it.

#include <array>
#include <mutex>
#include <unordered_map>

#include "IObservedUniverseRegistry.h"
#include "MonotonicClock.h"

class ObservedUniverseRegistry : public IObservedUniverseRegistry {
 public:
  static constexpr size_t MAX_SOURCES = 8;

  // Without a clock the monotonic clock of the process is used.
  explicit ObservedUniverseRegistry(MonotonicNanos clock = {});
  static ObservedUniverseRegistry& instance();

  using IObservedUniverseRegistry::record;
  void record(ObservedUniverseList list, uint16_t universe, uint16_t slotCount, IPv4 source,
              const ObservedSenderReport& report) override;
  void forgetSource(ObservedUniverseList list, uint16_t universe, IPv4 source) override;
  void forgetUniverse(ObservedUniverseList list, uint16_t universe) override;
  using IObservedUniverseRegistry::snapshot;
  ObservedUniverseSnapshot snapshot(int windowSeconds,
                                    ObservedSnapshotDetail detail) const override;
  // All four lists at once; a rig discovery starts from nothing heard.
  void clear();

 private:
  using List = std::unordered_map<uint16_t, ObservedUniverse>;
  int64_t now() const { return clock_ ? clock_() : monotonicNanos(); }

  MonotonicNanos clock_;
  mutable std::mutex mutex_;
  std::array<List, 4> lists_;
};
