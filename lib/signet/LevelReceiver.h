#pragma once

// A node's reception of DMX slot levels: accepts the level and sync messages the dispatcher
// hands it, keeps the latest levels and priorities of up to 32 sources per universe, merges
// them slot by slot (highest priority, then highest level), holds output back while a
// winning source runs synchronous output, and expires silent sources.
//
// Not synchronised: the owner calls everything, callbacks included, from one thread. Time is
// the caller's monotonic clock in nanoseconds.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "Dispatcher.h"
#include "IPv4.h"
#include "LevelSources.h"
#include "ParsedPacket.h"
#include "ReplayTracker.h"
#include "SecretKey.h"
#include "TlvCodec.h"

namespace signet {

struct UniverseLevelState {
  LevelSourceMap sources;
  std::array<uint8_t, kMaxSlots> merged{};
  size_t mergedCount = 0;
  std::set<SenderId> winners;
  int64_t syncTime = 0;
  bool hasOutput = false;
  bool syncHold = false;
  bool pendingOutput = false;
};

class LevelReceiver {
 public:
  static constexpr size_t kMaxSources = 32;
  static constexpr uint8_t kDefaultPriority = kDefaultSlotPriority;
  static constexpr int64_t kSyncHoldNanos = 250'000'000;
  static constexpr int64_t kSourceTimeoutNanos = kLevelSourceTimeoutNanos;

  std::function<void(uint16_t universe, ByteView levels)> onLevels;
  std::function<void(uint16_t universe)> onUniverseLost;
  std::function<void(IPv4 sender)> onSourceRefused;

  // Mode 1 is open, anything else secure. Skips all-zero and repeated keys, invalid and
  // repeated scopes; forgets every source and the replay state, keeps the universes.
  void configure(uint8_t securityMode, std::span<const SecretKey> keys,
                 std::span<const std::string> scopes);
  bool addUniverse(uint16_t universe);
  bool removeUniverse(uint16_t universe);
  size_t sourceCount(uint16_t universe) const;

  void handlePacket(const DispatchContext& context, int64_t now);
  // Ends sync holds that ran out and expires silent sources; the number expired.
  size_t tick(int64_t now);

  bool openMode() const { return openMode_; }
  const std::vector<SecretKey>& keys() const { return keys_; }
  const std::vector<std::string>& scopes() const { return scopes_; }
  // Null for an unconfigured universe.
  const UniverseLevelState* universe(uint16_t universe) const;

 private:
  bool accepts(const DispatchContext& context, int64_t now);
  void handleLevels(const DispatchContext& context, int64_t now);
  void handleSync(const DispatchContext& context, int64_t now);
  // Merges and reports (or holds) the result; false when no source has levels.
  bool merge(uint16_t universe, UniverseLevelState& state);
  void queueReport(uint16_t universe, const UniverseLevelState& state);
  void reportQueued();

  std::map<uint16_t, UniverseLevelState> universes_;
  bool openMode_ = false;
  std::vector<SecretKey> keys_;
  std::vector<std::string> scopes_;
  ReplayTracker replayTracker_;
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> queuedReports_;
};

}  // namespace signet
