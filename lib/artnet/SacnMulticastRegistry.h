#pragma once

// The sACN socket's multicast memberships, counted per universe: every watched universe and
// every synchronization universe in use holds one reference to its 239.255.hi.lo group.
//
// Counting and the socket's joins are apart: acquire and release only count (they run
// inside the universe graph's lock, where no socket call may be made), and
// applyMemberships brings the socket in line. Callers run it with no graph lock held; the
// sACN dispatcher does after every datagram and the tap host after every tap change.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "IPv4.h"

class OVUdpSocket;

class SacnMulticastRegistry {
 public:
  // Every watched universe (at most the monitor's 1024) and the synchronization universe of
  // each of its two sources.
  static constexpr size_t SlotCount = 3 * 1024;

  // Becomes the process-wide registry that the sACN inputs use.
  SacnMulticastRegistry();
  ~SacnMulticastRegistry();
  SacnMulticastRegistry(const SacnMulticastRegistry&) = delete;
  SacnMulticastRegistry& operator=(const SacnMulticastRegistry&) = delete;

  // The most recently built registry still alive, or null.
  static SacnMulticastRegistry* instance();

  // The UDP 5568 socket; memberships joined on a previous socket are forgotten.
  void setSocket(OVUdpSocket* socket);

  // One more reference to the universe's group; false (not joined) without a socket, for a
  // universe outside 1-63999, or with all slots taken (logged).
  bool acquireUniverse(uint16_t universe);
  // One reference less; the group is left at the last one.
  void releaseUniverse(uint16_t universe);
  uint64_t userCount(uint16_t universe) const;

  // Joins and leaves groups on the socket until it matches the counts. A refused join is
  // logged and not retried until the universe is released and acquired again.
  void applyMemberships();
  // The groups the socket has joined.
  std::vector<IPv4> joinedGroups() const;

 private:
  void applyOnce();

  static std::atomic<SacnMulticastRegistry*> current_;

  mutable std::mutex mutex_;
  OVUdpSocket* socket_ = nullptr;
  std::map<uint16_t, uint64_t> users_;  // universe to its references
  std::vector<IPv4> joined_;
  std::vector<IPv4> refused_;
  std::mutex applyMutex_;  // one thread applies at a time; the others leave it work
  std::atomic<bool> dirty_{false};
};
