/*
 * Stores a last-heard stamp per IPv4 value and turns the stamps into ages only when a snapshot is
 * taken. Writers pass their own time to touchController, which must come from the same monotonic
 * clock that snapshot reads. Old controllers are not expired: the snapshot window merely hides
 * them until eviction or clear() removes them, while expireSources prunes only the probe
 * transactions. Neither of those two writers locks, so the caller holds mutex() around them.
 */
#include "ExternalControllerTracker.h"

#include <algorithm>
#include <iterator>

#include "ObservedSource.h"

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kNanosPerMs = 1'000'000;

void addSightings(const ExternalControllerTracker::ControllerTable& table, int64_t now,
                  int64_t window, ExternalControllerProtocolSnapshot& out) {
  for (const auto& [ip, entry] : table) {
    const int64_t age = now - entry.lastSeenNanos;
    // Compared in nanoseconds, before truncation: with a 10 s window an age of 10.0004 s is left
    // out, although it would truncate to 10000 ms.
    if (age > window) continue;
    const int64_t ageMs = age / kNanosPerMs;
    // The first hit must replace the default 0, or the minimum would stay 0.
    out.lastSeenMsAgo = out.seen ? std::min(out.lastSeenMsAgo, ageMs) : ageMs;
    out.seen = true;
    out.controllers.push_back({IPv4(ip), ageMs, entry.flag != 0});
  }
}

void sortByAddress(ExternalControllerProtocolSnapshot& sightings) {
  std::sort(sightings.controllers.begin(), sightings.controllers.end(),
            [](const ExternalControllerSeen& a, const ExternalControllerSeen& b) {
              return a.address.value() < b.address.value();
            });
}

}  // namespace

size_t ExternalControllerTracker::Fnv1a::operator()(uint32_t key) const {
  uint64_t hash = 14695981039346656037ull;
  for (int i = 0; i < 4; ++i) {
    hash ^= uint8_t(key >> (8 * i));
    hash *= 1099511628211ull;
  }
  return size_t(hash);
}

ExternalControllerTracker::ExternalControllerTracker(MonotonicNanos clock)
    : clock_(std::move(clock)) {}

ExternalControllerTracker& ExternalControllerTracker::instance() {
  static ExternalControllerTracker tracker;
  return tracker;
}

ExternalControllerTracker::ControllerTable& ExternalControllerTracker::table(
    ControllerProtocol protocol) {
  return protocol == ControllerProtocol::Llrp ? llrpControllers_ : artNetControllers_;
}

const ExternalControllerTracker::ControllerTable& ExternalControllerTracker::controllers(
    ControllerProtocol protocol) const {
  return protocol == ControllerProtocol::Llrp ? llrpControllers_ : artNetControllers_;
}

void ExternalControllerTracker::touchController(ControllerProtocol protocol, IPv4 ip,
                                                int64_t nowNanos, uint8_t flag) {
  if (isUnroutableObservedSource(ip)) return;
  ControllerTable& controllers = table(protocol);
  if (auto it = controllers.find(ip.value()); it != controllers.end()) {
    // The newest sighting also overwrites the flag, so a mark lasts only while later calls repeat
    // it.
    it->second = {nowNanos, flag};
    return;
  }
  // Only an unknown address gets here, so refreshing a known one never evicts.
  if (controllers.size() >= MAX_CONTROLLERS) {
    auto oldest = controllers.begin();
    for (auto it = std::next(controllers.begin()); it != controllers.end(); ++it)
      if (it->second.lastSeenNanos < oldest->second.lastSeenNanos) oldest = it;
    controllers.erase(oldest);
  }
  controllers.emplace(ip.value(), ControllerEntry{nowNanos, flag});
}

void ExternalControllerTracker::expireSources(int64_t nowNanos) {
  for (auto it = ownProbes_.begin(); it != ownProbes_.end();) {
    if (nowNanos - it->second > SOURCE_EXPIRY_NANOS) {
      it = ownProbes_.erase(it);
    } else {
      ++it;
    }
  }
}

ExternalControllerSnapshot ExternalControllerTracker::snapshot(int windowSeconds) const {
  const int64_t now = clock_ ? clock_() : monotonicNanos();
  // Widened before multiplying: 3 s is already 3,000,000,000 ns, beyond a 32-bit int.
  const int64_t window = int64_t(windowSeconds) * kNanosPerSecond;
  ExternalControllerSnapshot out;
  {
    std::lock_guard lock(mutex_);
    addSightings(artNetControllers_, now, window, out.artNet);
    addSightings(llrpControllers_, now, window, out.llrp);
  }
  // Hash table order is unspecified; sorting the local copies gives a stable order and needs no
  // lock.
  sortByAddress(out.artNet);
  sortByAddress(out.llrp);
  out.anySeen = out.artNet.seen || out.llrp.seen;
  return out;
}

void ExternalControllerTracker::clear() {
  std::lock_guard lock(mutex_);
  artNetControllers_.clear();
  llrpControllers_.clear();
  ownProbes_.clear();
}
