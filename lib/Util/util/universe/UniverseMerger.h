#pragma once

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

  using SourceTable = StaticMultimap<UniverseAddress, UniverseOwner*, Sources>;

  explicit UniverseMerger(UniverseAddress address = {}, int32_t mode = HoldFirstSource)
      : BufferedUniverseOwner(address), mode_(mode) {}

  void onFrame(const UniverseFrame& frame) override {
    UniverseManager::GraphLock lock;
    if (mode_ != HoldFirstSource || frame.source == nullptr) return;
    const UniverseAddress address = frame.source->universeAddress();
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
