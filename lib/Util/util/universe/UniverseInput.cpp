/*
 * Feeds network frames into the graph, either publishing them directly or parking them for sync().
 */
#include "UniverseInput.h"

#include <algorithm>

#include "UniverseManager.h"

void UniverseInput::input(const UniverseFrame& frame) {
  UniverseManager::GraphLock lock;
  if (!isSynchronous()) {
    storeFrame(frame.data, frame.length);
    publishFrame();
    return;
  }
  // Held back until the next sync releases it.
  input_.assign(frame.data, frame.length);
  // A held frame still counts as activity, so tick() reports no time-out.
  markFrameReceived();
}

void UniverseInput::mergeInput(std::span<const uint8_t> data, uint8_t /*priority*/) {
  input(UniverseFrame{data.data(), std::min<size_t>(data.size(), DmxUniverseSlots), this});
}
