#pragma once

#include "UniverseAddress.h"

class UniverseGraphNode;

// Where the DMX universe monitor hangs its taps: the controller, which claims a universe
// input for the first tap of a universe and releases it after the last.
class IUniverseTapHost {
 public:
  virtual ~IUniverseTapHost() = default;
  // Connects `node` downstream of the universe's input; false when no input can take the
  // universe. Called with no lock of the caller held that a frame callback takes.
  virtual bool addUniverseTap(UniverseAddress address, UniverseGraphNode* node) = 0;
  virtual void removeUniverseTap(UniverseAddress address, UniverseGraphNode* node) = 0;
};
