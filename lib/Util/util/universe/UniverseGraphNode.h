#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

class UniverseOwner;

inline constexpr size_t DmxUniverseSlots = 512;

// A frame as an owner publishes it; valid only during the call that receives it.
struct UniverseFrame {
  const uint8_t* data = nullptr;
  size_t length = 0;
  UniverseOwner* source = nullptr;
};

struct SlotBuffer {
  std::array<uint8_t, DmxUniverseSlots> data{};
  uint16_t length = 0;

  // Copies at most 512 slots.
  void assign(const uint8_t* slots, size_t count) {
    const size_t kept =
        slots != nullptr ? (count < DmxUniverseSlots ? count : DmxUniverseSlots) : 0;
    std::copy_n(slots, kept, data.begin());
    length = uint16_t(kept);
  }
};

// A node downstream of universe owners. Its callbacks run with the universe graph's lock
// held (UniverseManager): a node copies what it hands to other threads and never calls
// into the graph while holding a lock of its own that another thread takes before the
// graph's.
class UniverseGraphNode {
 public:
  virtual ~UniverseGraphNode() = default;
  // A frame published by an owner this node is connected to.
  virtual void onFrame(const UniverseFrame& frame) { (void)frame; }
  // An owner this node is connected to went silent.
  virtual void onSourceTimedOut(UniverseOwner* owner) { (void)owner; }
};
