#include "UniverseInput.h"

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
  markFrameReceived();
}
