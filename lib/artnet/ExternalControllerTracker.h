#pragma once

// The process's record of other controllers heard on the network: Art-Net controllers that
// poll (ArtPoll) and the transactions of this controller's own LLRP probe requests. Every
// access, including the two table operations, happens under `mutex()`, which callers take.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "IPv4.h"

class ExternalControllerTracker {
 public:
  static constexpr size_t MAX_CONTROLLERS = 8;
  static constexpr int64_t SOURCE_EXPIRY_NANOS = 120'000'000'000;

  struct ControllerEntry {
    int64_t lastSeenNanos = 0;  // monotonic clock
    uint8_t flag = 0;           // 1: one of this system's own products
  };
  // 64-bit FNV-1a over the four bytes of the key, lowest byte first.
  struct Fnv1a {
    size_t operator()(uint32_t key) const;
  };
  using ControllerTable = std::unordered_map<uint32_t, ControllerEntry, Fnv1a>;
  using ProbeTable = std::unordered_map<uint32_t, int64_t, Fnv1a>;

  static ExternalControllerTracker& instance();

  std::recursive_mutex& mutex() const { return mutex_; }

  // Records one controller (ip 0 is ignored); a ninth evicts the one heard longest ago.
  void touchController(IPv4 ip, int64_t nowNanos, uint8_t flag);
  // Drops own-probe transactions more than 120 s old.
  void expireSources(int64_t nowNanos);

  // Art-Net controllers; read under the mutex.
  const ControllerTable& controllers() const { return controllers_; }
  ProbeTable& ownProbeTransactions() { return ownProbes_; }
  void clear();

 private:
  mutable std::recursive_mutex mutex_;
  ControllerTable controllers_;
  ProbeTable ownProbes_;
};
