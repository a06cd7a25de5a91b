#pragma once

// The process's record of universes heard on the network, whoever watches them. The
// registry itself belongs to the API side; the receive paths record into it and the DMX
// overview reads its snapshot.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "IPv4.h"

enum class ObservedUniverseList { ArtNet, Sacn, Signet, SignetPreview };

// What a frame says of its sender besides its address: an sACN packet its priority and
// source name, a Sig-Net level message its priorities; an ArtDmx nothing. A field left empty
// keeps what the sender's earlier frames stored (a Sig-Net node's announcement carries none).
struct ObservedSenderReport {
  std::optional<uint8_t> priority;
  // The name field as it came off the wire; it ends at its first zero byte.
  std::optional<std::span<const uint8_t>> name;
  // The receive path has already left this host's addresses out (isLocalOrIgnoredAddress):
  // only the addresses no sender can have are tested again.
  bool hostChecked = false;
};

// The last priority and name heard from one sender, and when. The name keeps the bytes as
// sent, which need not be UTF-8 nor free of control characters: whoever shows it makes it text.
struct ObservedSender {
  static constexpr size_t MAX_NAME_BYTES = 64;  // the E1.31 source name field
  int64_t lastSeenNanos = 0;                    // monotonic clock
  int64_t ageMs = 0;                            // set by a snapshot, as the entry's
  std::optional<uint8_t> priority;
  bool hasName = false;
  uint8_t nameLength = 0;
  std::array<char, MAX_NAME_BYTES> name{};

  std::optional<std::string_view> nameText() const {
    if (!hasName) return std::nullopt;
    return std::string_view(name.data(), nameLength);
  }
};

struct ObservedUniverse {
  uint16_t universe = 0;
  uint16_t slotCount = 0;
  int64_t lastSeenNanos = 0;  // monotonic clock; 0: never stamped
  std::vector<IPv4> sources;  // at most 8, oldest first
  int64_t ageMs = 0;          // set by a snapshot: its clock reading minus lastSeen, truncated
  // Parallel to `sources`: what each of them said of itself last. Only in a snapshot that
  // asks for it.
  std::vector<ObservedSender> senders{};
};

// The live document wants the universes and their addresses, twice per build; only the DMX
// overview wants the senders' priorities, names and ages, which make a snapshot about twice as
// dear.
enum class ObservedSnapshotDetail { Sources, Senders };

struct ObservedUniverseSnapshot {
  std::vector<ObservedUniverse> artNet;
  std::vector<ObservedUniverse> sacn;
  std::vector<ObservedUniverse> signet;
  std::vector<ObservedUniverse> signetPreview;
};

class IObservedUniverseRegistry {
 public:
  virtual ~IObservedUniverseRegistry() = default;
  // Finds or creates the entry, stamps it now, stores the slot count, adds the source and
  // keeps what it reports of itself. A frame from an ignored source (see ObservedSource.h)
  // changes nothing. On the Sig-Net list a slot count of 0 (a node's announcement) keeps the
  // one stored.
  virtual void record(ObservedUniverseList list, uint16_t universe, uint16_t slotCount, IPv4 source,
                      const ObservedSenderReport& report) = 0;
  void record(ObservedUniverseList list, uint16_t universe, uint16_t slotCount, IPv4 source) {
    record(list, universe, slotCount, source, ObservedSenderReport{});
  }
  // Takes one source out of a universe's entry; the entry goes with its last source.
  virtual void forgetSource(ObservedUniverseList list, uint16_t universe, IPv4 source) = 0;
  // Removes a universe's entry whole.
  virtual void forgetUniverse(ObservedUniverseList list, uint16_t universe) = 0;
  // The entries seen within the last `windowSeconds` (the edge included), each list sorted by
  // universe.
  virtual ObservedUniverseSnapshot snapshot(int windowSeconds,
                                            ObservedSnapshotDetail detail) const = 0;
  ObservedUniverseSnapshot snapshot(int windowSeconds) const {
    return snapshot(windowSeconds, ObservedSnapshotDetail::Sources);
  }
};
