#include "LevelReceiver.h"

#include <algorithm>

#include "Topic.h"

namespace signet {
namespace {

uint16_t senderEndpoint(const SecurityHeader& header) {
  return uint16_t(header.senderId[6] << 8 | header.senderId[7]);
}

bool isDataEndpoint(uint16_t endpoint) { return endpoint >= 1 && endpoint <= kMaxDataEndpoint; }

void clearUniverse(UniverseLevelState& state) { state = UniverseLevelState{}; }

}  // namespace

LevelSource::LevelSource() { priorities.fill(LevelReceiver::kDefaultPriority); }

void LevelSource::reset() {
  levels.fill(0);
  levelCount = 0;
  priorities.fill(LevelReceiver::kDefaultPriority);
  lastLevelsTime = 0;
  lastSeenTime = 0;
  hasLevels = false;
}

void LevelReceiver::configure(uint8_t securityMode, std::span<const SecretKey> keys,
                              std::span<const std::string> scopes) {
  openMode_ = securityMode == kSecurityModeOpen;
  keys_.clear();
  for (const SecretKey& key : keys) {
    if (key.isZero()) continue;
    if (std::any_of(keys_.begin(), keys_.end(), [&](const SecretKey& k) { return k.equals(key); }))
      continue;
    keys_.push_back(key.copy());
  }
  scopes_.clear();
  for (const std::string& scope : scopes)
    if (isValidScope(scope) && std::find(scopes_.begin(), scopes_.end(), scope) == scopes_.end())
      scopes_.push_back(scope);
  replayTracker_.clear();
  for (auto& [number, state] : universes_) clearUniverse(state);
}

bool LevelReceiver::addUniverse(uint16_t universe) {
  if (universe < 1 || universe > kMaxUniverse) return false;
  universes_.try_emplace(universe);
  return true;
}

bool LevelReceiver::removeUniverse(uint16_t universe) { return universes_.erase(universe) > 0; }

size_t LevelReceiver::sourceCount(uint16_t universe) const {
  auto found = universes_.find(universe);
  return found == universes_.end() ? 0 : found->second.sources.size();
}

const UniverseLevelState* LevelReceiver::universe(uint16_t universe) const {
  auto found = universes_.find(universe);
  return found == universes_.end() ? nullptr : &found->second;
}

void LevelReceiver::handlePacket(const DispatchContext& context, int64_t now) {
  if (!manufacturerCodeAllowsPayload(context.packet)) return;
  if (context.topic.kind == TopicKind::Sync)
    handleSync(context, now);
  else
    handleLevels(context, now);
}

bool LevelReceiver::accepts(const DispatchContext& context, int64_t now) {
  const SecurityHeader& security = context.packet.security;
  const uint8_t expectedMode = openMode_ ? kSecurityModeOpen : kSecurityModeSecure;
  if (security.securityMode != expectedMode) return false;
  if (std::find(scopes_.begin(), scopes_.end(), context.topic.scope) == scopes_.end()) return false;
  if (openMode_) return true;
  const bool authentic = std::any_of(keys_.begin(), keys_.end(), [&](const SecretKey& key) {
    return verifyPacketHmac(context.packet, key.bytes());
  });
  // Replay state is recorded only for authentic messages, so a forgery cannot lock out the
  // genuine sender.
  return authentic && replayTracker_.check(security, now) == ReplayVerdict::Accepted;
}

void LevelReceiver::handleLevels(const DispatchContext& context, int64_t now) {
  const Topic& topic = context.topic;
  const SecurityHeader& security = context.packet.security;
  if (topic.kind != TopicKind::Level || !topic.universe) return;
  if (!isDataEndpoint(senderEndpoint(security))) return;
  auto universeFound = universes_.find(*topic.universe);
  if (universeFound == universes_.end()) return;

  std::optional<ByteView> priorities;
  std::optional<ByteView> levels;
  for (const Tlv& tlv : context.packet.tlvs) {
    if (tlv.tid == tidValue(Tid::SlotPriorities)) {
      if (priorities || levels) return;
      priorities = readSlotPriorities(tlv.value);
      if (!priorities) return;
    } else if (tlv.tid == tidValue(Tid::Levels)) {
      if (levels) return;
      levels = readLevels(tlv.value);
      if (!levels) return;
    } else if (isKnownTid(tlv.tid)) {
      return;
    }
  }
  if (!priorities && !levels) return;
  if (!accepts(context, now)) return;

  UniverseLevelState& state = universeFound->second;
  auto sourceFound = state.sources.find(security.senderId);
  if (sourceFound == state.sources.end()) {
    if (state.sources.size() >= kMaxSources) {
      if (onSourceRefused) onSourceRefused(context.source.sourceIp);
      return;
    }
    sourceFound = state.sources.try_emplace(security.senderId).first;
  }
  LevelSource& source = sourceFound->second;
  if (security.sessionId != source.sessionId) {
    source.reset();
    source.sessionId = security.sessionId;
  }
  source.lastSeenTime = now;
  if (priorities) {
    if (priorities->size() == 1) {
      source.priorities.fill((*priorities)[0]);
    } else {
      source.priorities.fill(kDefaultPriority);
      std::copy(priorities->begin(), priorities->end(), source.priorities.begin());
    }
  }
  if (levels) {
    std::copy(levels->begin(), levels->end(), source.levels.begin());
    source.levelCount = levels->size();
    source.lastLevelsTime = now;
    source.hasLevels = true;
  }
  if (source.hasLevels) merge(*topic.universe, state);
  reportQueued();
}

void LevelReceiver::handleSync(const DispatchContext& context, int64_t now) {
  size_t syncCount = 0;
  for (const Tlv& tlv : context.packet.tlvs) {
    if (tlv.tid == tidValue(Tid::Sync)) {
      if (!readSync(tlv.value)) return;
      ++syncCount;
    } else if (isKnownTid(tlv.tid)) {
      return;
    }
  }
  if (syncCount != 1) return;
  const SecurityHeader& security = context.packet.security;
  if (!isDataEndpoint(senderEndpoint(security))) return;
  if (!accepts(context, now)) return;

  for (auto& [number, state] : universes_) {
    if (!state.winners.contains(security.senderId)) continue;
    if (state.syncHold && state.pendingOutput) {
      state.pendingOutput = false;
      if (state.mergedCount != 0) queueReport(number, state);
    }
    state.syncTime = now;
    state.syncHold = true;
  }
  reportQueued();
}

bool LevelReceiver::merge(uint16_t universe, UniverseLevelState& state) {
  std::array<int, kMaxSlots> winningPriority;
  winningPriority.fill(-1);
  state.merged.fill(0);
  size_t count = 0;
  bool anyLevels = false;
  for (const auto& [id, source] : state.sources) {
    if (!source.hasLevels) continue;
    anyLevels = true;
    count = std::max(count, source.levelCount);
    for (size_t slot = 0; slot < source.levelCount; ++slot) {
      const int priority = source.priorities[slot];
      if (priority > winningPriority[slot] ||
          (priority == winningPriority[slot] && source.levels[slot] > state.merged[slot])) {
        winningPriority[slot] = priority;
        state.merged[slot] = source.levels[slot];
      }
    }
  }
  state.winners.clear();
  for (const auto& [id, source] : state.sources) {
    if (!source.hasLevels) continue;
    for (size_t slot = 0; slot < source.levelCount; ++slot) {
      if (source.priorities[slot] == winningPriority[slot] &&
          source.levels[slot] == state.merged[slot]) {
        state.winners.insert(id);
        break;
      }
    }
  }
  if (!anyLevels) return false;
  state.mergedCount = count;
  state.hasOutput = true;
  if (state.syncHold) {
    state.pendingOutput = true;
    return true;
  }
  state.pendingOutput = false;
  queueReport(universe, state);
  return true;
}

void LevelReceiver::queueReport(uint16_t universe, const UniverseLevelState& state) {
  queuedReports_.emplace_back(
      universe,
      std::vector<uint8_t>(state.merged.begin(), state.merged.begin() + state.mergedCount));
}

void LevelReceiver::reportQueued() {
  // Reported after every walk over the universes, so a callback may change them.
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> reports;
  reports.swap(queuedReports_);
  if (onLevels)
    for (const auto& [universe, levels] : reports) onLevels(universe, levels);
}

size_t LevelReceiver::tick(int64_t now) {
  size_t removedTotal = 0;
  std::vector<uint16_t> lost;
  for (auto& [number, state] : universes_) {
    if (state.syncHold && now - state.syncTime >= kSyncHoldNanos) {
      state.syncHold = false;
      if (state.pendingOutput) {
        state.pendingOutput = false;
        if (state.mergedCount != 0) queueReport(number, state);
      }
    }
    size_t removed = 0;
    for (auto it = state.sources.begin(); it != state.sources.end();) {
      const int64_t reference =
          it->second.hasLevels ? it->second.lastLevelsTime : it->second.lastSeenTime;
      if (now - reference >= kSourceTimeoutNanos) {
        it = state.sources.erase(it);
        ++removed;
      } else {
        ++it;
      }
    }
    if (removed == 0) continue;
    removedTotal += removed;
    if (!merge(number, state) && state.hasOutput) {
      state.hasOutput = false;
      state.syncHold = false;
      state.pendingOutput = false;
      state.winners.clear();
      lost.push_back(number);
    }
  }
  reportQueued();
  if (onUniverseLost)
    for (uint16_t number : lost) onUniverseLost(number);
  return removedTotal;
}

}  // namespace signet
