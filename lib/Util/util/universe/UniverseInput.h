#pragma once

#include <cstdint>
#include <span>

#include "BufferedUniverseOwner.h"

// An owner fed from the network (Art-Net, sACN and Sig-Net inputs derive from it).
class UniverseInput : public BufferedUniverseOwner {
 public:
  UniverseInput() = default;

  SlotBuffer* inputBuffer() override { return &input_; }
  // Publishes at once; in synchronous mode holds the frame back until the next sync.
  virtual void input(const UniverseFrame& frame);
  // Data merged upstream from several senders (Sig-Net levels and preview): at most 512
  // slots are taken in as by `input`. The merge has already ranked the senders, so the
  // priority, 255 from the merging receivers, decides nothing here.
  void mergeInput(std::span<const uint8_t> data, uint8_t priority);

 private:
  SlotBuffer input_;
};
