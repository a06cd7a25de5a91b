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
//
// Holding one source, the merger presents that source's own buffer rather than a copy of it:
// the held source hands it every frame it stores, and the merger copies the buffer only when
// it lets the source go. A source therefore outlives its place in the merger's table.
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
    if (sources_.containsKey(address)) passFrame(frame);
  }

  DmxData dmxData() const override {
    return passing_ != nullptr ? passing_->dmxData() : BufferedUniverseOwner::dmxData();
  }

  void onSourceTimedOut(UniverseOwner* source) override {
    UniverseManager::GraphLock lock;
    if (source == nullptr) return;
    if (sources_.removeKey(source->universeAddress()) == 0) return;
    keepOwnCopy();
    if (!sources_.empty()) return;
    // Marked timed out too, so that the merger's own tick does not report it again.
    reportTimedOut();
  }

  // HTP: each slot takes the highest value of the sources whose frame reaches it; publishes
  // the merged frame only when a slot changed.
  void mergeSources() {
    UniverseManager::GraphLock lock;
    keepOwnCopy();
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
    if (sources_.removeKey(address) > 0) keepOwnCopy();
  }
  void clearSources() {
    UniverseManager::GraphLock lock;
    keepOwnCopy();
    sources_ = SourceTable(sources_.capacityRule());
  }

  int32_t mode() const { return mode_; }
  void setMode(int32_t mode) {
    UniverseManager::GraphLock lock;
    keepOwnCopy();
    mode_ = mode;
  }
  // The held sources; read them with the graph's lock held.
  const SourceTable& sources() const { return sources_; }

 private:
  // The held source's frame: passed on as it is when it is the source's own buffer (the
  // usual case), copied otherwise.
  void passFrame(const UniverseFrame& frame) {
    const DmxData held = frame.source->dmxData();
    if (frame.data == nullptr || held.data != frame.data || held.length != frame.length) {
      keepOwnCopy();
      acceptFrame(frame);
      return;
    }
    passing_ = frame.source;
    markFrameReceived(frame.receivedAt);
    publishFrame();
  }

  // From now on the merger presents a buffer of its own, holding what it presented last.
  void keepOwnCopy() {
    if (passing_ == nullptr) return;
    const DmxData held = passing_->dmxData();
    passing_ = nullptr;
    copyFrame(held.data, held.length);
  }

  int32_t mode_;
  SourceTable sources_;
  const UniverseOwner* passing_ = nullptr;  // the source whose buffer is presented, or null
};
