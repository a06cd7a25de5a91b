#pragma once

// Replay protection for secure Sig-Net messages: per TUID the highest session accepted, per
// sender (TUID and endpoint) the last session and sequence number accepted.
//
// check() RECORDS what it accepts. Call it only after the message's HMAC has verified:
// checking an unauthenticated message lets one forged datagram with a high session id lock
// the genuine sender out.
//
// Not synchronised: each owner calls it from its own receive path.

#include <cstdint>
#include <vector>

#include "MonotonicClock.h"
#include "ParsedPacket.h"
#include "Tuid.h"

namespace signet {

enum class ReplayVerdict : uint8_t { Accepted = 0, StaleSession = 1, Replayed = 2, TableFull = 3 };

class ReplayTracker {
 public:
  static constexpr size_t kMaxSenders = 256;
  // A full table evicts its oldest sender only once that one has been silent this long.
  static constexpr int64_t kEvictionAgeNanos = 3600LL * 1000 * 1000 * 1000;

  struct SessionEntry {
    Tuid tuid{};
    uint32_t sessionId = 0;
  };
  struct SenderEntry {
    Tuid tuid{};
    SenderId senderId{};
    uint32_t sessionId = 0;
    uint32_t sequenceNumber = 0;
    int64_t lastAcceptedAt = 0;
  };

  explicit ReplayTracker(MonotonicNanos clock = monotonicNanos);

  ReplayVerdict check(const SecurityHeader& header);
  ReplayVerdict check(const SecurityHeader& header, int64_t nowNanos);

  // Forgets every sender (a node's wipe).
  void clear();

  const std::vector<SessionEntry>& sessions() const { return sessions_; }
  const std::vector<SenderEntry>& senders() const { return senders_; }

 private:
  SessionEntry* findSession(const Tuid& tuid);
  SenderEntry* findSender(const SenderId& senderId);

  MonotonicNanos clock_;
  std::vector<SessionEntry> sessions_;
  std::vector<SenderEntry> senders_;
};

// The manager side's name.
using ReplayWindow = ReplayTracker;

}  // namespace signet
