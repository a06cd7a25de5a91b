#pragma once

// The host's UDP sockets and TCP listeners with the process that owns each, read from the
// kernel's socket tables (/proc/net/{udp,udp6,tcp,tcp6}) and matched to processes through
// the socket inodes under /proc/<pid>/fd. One process-wide snapshot, re-read at most every
// 2 s, so several port checks in a row cost one read. Scanning every process's descriptors
// takes tens of milliseconds on a busy host, so the checks a process makes about itself read
// only its own descriptors.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "MonotonicClock.h"

class PortOwnerSnapshot {
 public:
  struct Entry {
    uint32_t localAddress = 0;  // IPv4, network byte order; 0 is the any-address
    uint16_t localPort = 0;     // network byte order
    uint32_t owningPid = 0;     // 0 when no process could be found for the socket
  };

  static constexpr int64_t kRefreshIntervalNanos = 2'000'000'000;

  // Owner pid of each of the wanted socket inodes, over every process.
  using OwnerScan =
      std::function<std::unordered_map<uint64_t, uint32_t>(const std::unordered_set<uint64_t>&)>;

  // The process-wide snapshot, reading the calling thread's network namespace.
  static PortOwnerSnapshot& instance();

  // `procRoot` is the proc file system ("/proc"); tests point it at a folder of their own.
  // `ownerScan` replaces the scan of every process's descriptors (tests).
  explicit PortOwnerSnapshot(std::string procRoot = "/proc", MonotonicNanos clock = {},
                             OwnerScan ownerScan = {});

  // Callers hold this while they refresh and read the entries.
  std::mutex& mutex() { return mutex_; }

  // Re-reads both tables with the owners of every process unless such a read is less than
  // 2 s old. A table that cannot be read keeps its previous entries. The caller holds
  // `mutex()`.
  void refresh();
  enum class Table { Udp, Tcp };
  // The same for one table (the kernel walks its whole connection hash for the TCP ones,
  // milliseconds on a large host), and only this process's descriptors are read: its sockets
  // carry `ownPid()`, every other one owner 0. Enough to tell whether another process holds
  // a port; a full read of the last 2 s serves as well. The caller holds `mutex()`.
  void refreshOwnSockets(Table table);

  // This process as the proc root names it ("self"); 0 when that cannot be read.
  uint32_t ownPid() const;

  // Bound UDP sockets (IPv4, and IPv6 ones on the any-address or an IPv4-mapped address).
  const std::vector<Entry>& udpEntries() const { return udp_; }
  // TCP sockets in the listening state, with the same address rule.
  const std::vector<Entry>& tcpListeners() const { return tcpListeners_; }

 private:
  struct Freshness {
    bool read = false;
    bool ownersKnown = false;  // the last read matched every process's descriptors
    int64_t next = 0;
    bool due(int64_t now, bool everyProcess) const {
      return !read || (everyProcess && !ownersKnown) || now >= next;
    }
  };

  void read(int64_t now, bool everyProcess, bool udp, bool tcp);

  std::string procRoot_;
  MonotonicNanos clock_;
  OwnerScan ownerScan_;
  std::mutex mutex_;
  std::vector<Entry> udp_;
  std::vector<Entry> tcpListeners_;
  Freshness udpFresh_;
  Freshness tcpFresh_;
};

// True when an entry of `entries` other than one owned by `ownPid` has `port` and an
// address that equals `address` or where either address is the any-address. Address and
// port are in network byte order.
bool hasForeignPortOwner(const std::vector<PortOwnerSnapshot::Entry>& entries, uint32_t address,
                         uint16_t port, uint32_t ownPid);

// Refreshes `snapshot` under its mutex and looks for another process's TCP listener. When
// `ownPid` is this process, only its own descriptors are read.
bool findForeignPortOwner(PortOwnerSnapshot& snapshot, uint32_t address, uint16_t port,
                          uint32_t ownPid);
// The same for bound UDP sockets.
bool findForeignUdpPortOwner(PortOwnerSnapshot& snapshot, uint32_t address, uint16_t port,
                             uint32_t ownPid);
