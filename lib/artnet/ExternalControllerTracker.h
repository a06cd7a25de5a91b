#pragma once

// The process's record of other controllers heard on the network: Art-Net controllers that
// poll (ArtPoll) and LLRP managers that probe, in two tables of 8, and the transactions of
// this controller's own LLRP probe requests. The writers and the Art-Net input's reads take
// `mutex()` themselves around the table operations; `snapshot` and `clear` take it on their
// own. The mutex is a leaf: nothing else is taken under it.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "ExternalControllerSnapshot.h"
#include "IPv4.h"
#include "MonotonicClock.h"

enum class ControllerProtocol { ArtNet, Llrp };

class ExternalControllerTracker : public IExternalControllerSource {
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

  // Without a clock snapshots read the monotonic clock of the process.
  explicit ExternalControllerTracker(MonotonicNanos clock = {});
  static ExternalControllerTracker& instance();

  std::recursive_mutex& mutex() const { return mutex_; }

  // Records one controller of `protocol`; 0.0.0.0, loopback and 224.0.0.0 and above are
  // ignored (the writers have left out this host's addresses before taking the mutex). A
  // ninth address evicts the one heard longest ago.
  void touchController(ControllerProtocol protocol, IPv4 ip, int64_t nowNanos, uint8_t flag);
  // Drops own-probe transactions more than 120 s old.
  void expireSources(int64_t nowNanos);

  // One protocol's table; read under the mutex.
  const ControllerTable& controllers(
      ControllerProtocol protocol = ControllerProtocol::ArtNet) const;
  ProbeTable& ownProbeTransactions() { return ownProbes_; }

  // The controllers of both tables heard within the last `windowSeconds` (edge included),
  // each list in ascending address order.
  ExternalControllerSnapshot snapshot(int windowSeconds) const override;
  void clear();

 private:
  ControllerTable& table(ControllerProtocol protocol);

  MonotonicNanos clock_;
  mutable std::recursive_mutex mutex_;
  ControllerTable artNetControllers_;
  ControllerTable llrpControllers_;
  ProbeTable ownProbes_;
};
