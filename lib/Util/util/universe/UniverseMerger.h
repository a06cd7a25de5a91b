#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "BufferedUniverseOwner.h"
#include "StaticMultimap.h"
#include "UniverseManager.h"

// Presents the frames of up to Sources upstream owners as one. The creator connects the
// merger downstream of its sources and its own nodes downstream of the merger.
template <size_t Sources>
class UniverseMerger : public BufferedUniverseOwner {
 public:
  // Passes the frames of the first source heard and ignores the others until it is silent.
  static constexpr int32_t HoldFirstSource = 1;
  // Highest takes precedence: every slot carries the highest value of the sources.
  static constexpr int32_t HtpMerge = 3;

  using SourceTable = StaticMultimap<UniverseAddress, UniverseOwner*, Sources>;

  explicit UniverseMerger(UniverseAddress address = {}, int32_t mode = HoldFirstSource)
      : BufferedUniverseOwner(address), mode_(mode) {}

  void onFrame(const UniverseFrame& frame) override {
    UniverseManager::GraphLock lock;
    if (frame.source == nullptr) return;
    const UniverseAddress address = frame.source->universeAddress();
    if (mode_ == HtpMerge) {
      if (findSource(address) == nullptr && !sources_.add(address, frame.source)) return;
      mergeSources();
      return;
    }
    if (mode_ != HoldFirstSource) return;
    if (sources_.empty()) sources_.add(address, frame.source);
    if (sources_.containsKey(address)) acceptFrame(frame);
  }

  void onSourceTimedOut(UniverseOwner* source) override {
    UniverseManager::GraphLock lock;
    if (source == nullptr) return;
    if (sources_.removeKey(source->universeAddress()) == 0 || !sources_.empty()) return;
    // Marked timed out too, so that the merger's own tick does not report it again.
    reportTimedOut();
  }

  // HTP: each slot takes the highest value of the sources whose frame reaches it; publishes
  // the merged frame only when a slot changed.
  void mergeSources() {
    UniverseManager::GraphLock lock;
    std::array<uint8_t, DmxUniverseSlots> merged{};
    size_t length = 0;
    for (const auto& entry : sources_) {
      const DmxData data = entry.second->dmxData();
      const size_t count = std::min<size_t>(data.length, DmxUniverseSlots);
      for (size_t i = 0; i < count; ++i) merged[i] = std::max(merged[i], data.data[i]);
      length = std::max(length, count);
    }
    // The buffer always holds 512 slots, also beyond its current length.
    const bool changed = !std::equal(merged.begin(), merged.begin() + length, dmxData().data);
    storeFrame(merged.data(), length);
    if (changed) publishFrame();
  }

  // The held source at `address`, or null.
  UniverseOwner* findSource(UniverseAddress address) {
    UniverseManager::GraphLock lock;
    UniverseOwner** found = sources_.findValue(address);
    return found != nullptr ? *found : nullptr;
  }
  void removeSource(UniverseAddress address) {
    UniverseManager::GraphLock lock;
    sources_.removeKey(address);
  }
  void clearSources() {
    UniverseManager::GraphLock lock;
    sources_ = SourceTable(sources_.capacityRule());
  }

  int32_t mode() const { return mode_; }
  void setMode(int32_t mode) {
    UniverseManager::GraphLock lock;
    mode_ = mode;
  }
  // The held sources; read them with the graph's lock held.
  const SourceTable& sources() const { return sources_; }

 private:
  int32_t mode_;
  SourceTable sources_;
};
