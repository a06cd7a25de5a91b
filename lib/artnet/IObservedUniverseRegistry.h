#pragma once

// The process's record of universes heard on the network, whoever watches them. The
// registry itself belongs to the API side; the receive paths record into it and the DMX
// overview reads its snapshot.

#include <cstdint>
#include <vector>

#include "IPv4.h"

enum class ObservedUniverseList { ArtNet, Sacn, Signet, SignetPreview };

struct ObservedUniverse {
  uint16_t universe = 0;
  uint16_t slotCount = 0;
  int64_t lastSeenNanos = 0;  // monotonic clock; 0: never stamped
  std::vector<IPv4> sources;  // at most 8, oldest first
  int64_t ageMs = 0;          // set by a snapshot: its clock reading minus lastSeen, truncated
};

struct ObservedUniverseSnapshot {
  std::vector<ObservedUniverse> artNet;
  std::vector<ObservedUniverse> sacn;
  std::vector<ObservedUniverse> signet;
  std::vector<ObservedUniverse> signetPreview;
};

class IObservedUniverseRegistry {
 public:
  virtual ~IObservedUniverseRegistry() = default;
  // Finds or creates the entry, stamps it now, stores the slot count and adds the source. A
  // frame from an ignored source (see ObservedSource.h) changes nothing. On the Sig-Net list a
  // slot count of 0 (a node's announcement) keeps the one stored.
  virtual void record(ObservedUniverseList list, uint16_t universe, uint16_t slotCount,
                      IPv4 source) = 0;
  // Takes one source out of a universe's entry; the entry goes with its last source.
  virtual void forgetSource(ObservedUniverseList list, uint16_t universe, IPv4 source) = 0;
  // Removes a universe's entry whole.
  virtual void forgetUniverse(ObservedUniverseList list, uint16_t universe) = 0;
  // The entries seen within the last `windowSeconds` (the edge included), each list sorted by
  // universe.
  virtual ObservedUniverseSnapshot snapshot(int windowSeconds) const = 0;
};
