#include "ReplayTracker.h"

#include <algorithm>
#include <utility>

namespace signet {
namespace {

Tuid tuidOf(const SenderId& senderId) {
  Tuid tuid;
  std::copy_n(senderId.begin(), tuid.size(), tuid.begin());
  return tuid;
}

}  // namespace

ReplayTracker::ReplayTracker(MonotonicNanos clock) : clock_(std::move(clock)) {
  sessions_.reserve(kMaxSenders);
  senders_.reserve(kMaxSenders);
}

ReplayVerdict ReplayTracker::check(const SecurityHeader& header) { return check(header, clock_()); }

ReplayVerdict ReplayTracker::check(const SecurityHeader& header, int64_t nowNanos) {
  const Tuid tuid = tuidOf(header.senderId);
  SessionEntry* session = findSession(tuid);
  SenderEntry* sender = findSender(header.senderId);

  if (session != nullptr) {
    if (header.sessionId < session->sessionId) return ReplayVerdict::StaleSession;
    if (header.sessionId == session->sessionId && sender != nullptr &&
        sender->sessionId == header.sessionId && header.sequenceNumber <= sender->sequenceNumber)
      return ReplayVerdict::Replayed;
  }

  if (sender == nullptr && senders_.size() >= kMaxSenders) {
    auto oldest = std::min_element(senders_.begin(), senders_.end(),
                                   [](const SenderEntry& a, const SenderEntry& b) {
                                     return a.lastAcceptedAt < b.lastAcceptedAt;
                                   });
    if (nowNanos - oldest->lastAcceptedAt < kEvictionAgeNanos) return ReplayVerdict::TableFull;
    const Tuid evictedTuid = oldest->tuid;
    senders_.erase(oldest);
    const bool tuidStillKnown =
        std::any_of(senders_.begin(), senders_.end(),
                    [&](const SenderEntry& e) { return e.tuid == evictedTuid; });
    if (!tuidStillKnown)
      std::erase_if(sessions_, [&](const SessionEntry& e) { return e.tuid == evictedTuid; });
    session = findSession(tuid);
  }

  if (session != nullptr)
    session->sessionId = header.sessionId;
  else
    sessions_.push_back(SessionEntry{tuid, header.sessionId});
  if (sender != nullptr) {
    sender->sessionId = header.sessionId;
    sender->sequenceNumber = header.sequenceNumber;
    sender->lastAcceptedAt = nowNanos;
  } else {
    senders_.push_back(
        SenderEntry{tuid, header.senderId, header.sessionId, header.sequenceNumber, nowNanos});
  }
  return ReplayVerdict::Accepted;
}

void ReplayTracker::clear() {
  sessions_.clear();
  senders_.clear();
}

ReplayTracker::SessionEntry* ReplayTracker::findSession(const Tuid& tuid) {
  for (SessionEntry& entry : sessions_)
    if (entry.tuid == tuid) return &entry;
  return nullptr;
}

ReplayTracker::SenderEntry* ReplayTracker::findSender(const SenderId& senderId) {
  for (SenderEntry& entry : senders_)
    if (entry.senderId == senderId) return &entry;
  return nullptr;
}

}  // namespace signet
