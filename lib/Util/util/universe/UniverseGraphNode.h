#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

class UniverseOwner;

inline constexpr size_t DmxUniverseSlots = 512;

// A frame as an owner publishes it; valid only during the call that receives it.
struct UniverseFrame {
  const uint8_t* data = nullptr;
  size_t length = 0;
  UniverseOwner* source = nullptr;
  // The publishing owner's clock reading for the frame (microseconds), so that an owner
  // downstream that takes it in needs no reading of its own; 0 when not known.
  int64_t receivedAt = 0;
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

// A node downstream of universe owners.
//
// Its callbacks run with the universe graph's lock held (UniverseManager). A callback
// copies what it hands to other threads, destroys no node or owner (the graph is walking a
// list of them), and takes no lock that another thread holds while it calls into the graph.
// Lock order: a protocol table's lock (the Art-Net node table, whose handlers feed the
// inputs), then the graph's, never the reverse; and a lock that callbacks do take (the DMX
// monitor's) is never held while calling into the graph, destroying a node included.
class UniverseManager;

class UniverseGraphNode {
 public:
  // Removes the connections that lead to this node.
  virtual ~UniverseGraphNode();
  // A frame published by an owner this node is connected to.
  virtual void onFrame(const UniverseFrame& frame) { (void)frame; }
  // An owner this node is connected to went silent.
  virtual void onSourceTimedOut(UniverseOwner* owner) { (void)owner; }

 private:
  friend class UniverseManager;
  // The nodes connected downstream of this one, as the manager listed them at a version of
  // its connections, so that a frame does not search the connection table. Under its lock.
  std::vector<UniverseGraphNode*> downstream_;
  const UniverseManager* downstreamManager_ = nullptr;
  uint64_t downstreamVersion_ = 0;
};
