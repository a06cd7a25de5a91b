#pragma once

#include "BufferedUniverseOwner.h"

// An owner fed from the network (Art-Net, sACN and Sig-Net inputs derive from it).
class UniverseInput : public BufferedUniverseOwner {
 public:
  UniverseInput() = default;

  SlotBuffer* inputBuffer() override { return &input_; }
  // Publishes at once; in synchronous mode holds the frame back until the next sync.
  virtual void input(const UniverseFrame& frame);

 private:
  SlotBuffer input_;
};
