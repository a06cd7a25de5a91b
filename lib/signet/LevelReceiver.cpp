/*
 * Merges the levels of several senders per universe and reports the result through callbacks. A
 * level packet is checked, stored under its sender, and merged with the other sources; the merge
 * also records which senders currently win a slot. A sync from a winner puts the universe on hold,
 * after which merges wait as pending output until the next such sync or until `tick` ends the
 * hold. `tick` also has to run regularly to drop silent sources. Reports are queued during a walk
 * over the universes and sent after it.
 */
#include "LevelReceiver.h"

#include <algorithm>

#include "Topic.h"

namespace signet {
namespace {

void clearUniverse(UniverseLevelState& state) { state = UniverseLevelState{}; }

}  // namespace

// Universes stay registered but lose their sources, output and sync hold, since those were
// accepted under the old keys and scopes. No loss is reported for them.
void LevelReceiver::configure(uint8_t securityMode, std::span<const SecretKey> keys,
                              std::span<const std::string> scopes) {
  openMode_ = securityMode == kSecurityModeOpen;
  keys_ = distinctNonZeroKeys(keys);
  scopes_ = distinctValidScopes(scopes);
  replayTracker_.clear();
  for (auto& [number, state] : universes_) clearUniverse(state);
}

bool LevelReceiver::addUniverse(uint16_t universe) {
  if (universe < 1 || universe > kMaxUniverse) return false;
  // Adding a universe again keeps its present state and still returns true.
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

// Has a side effect in secured mode, as the replay check records the message. Callers therefore
// run it after their own checks, so a packet they discard leaves no replay record. Open mode needs
// only a matching mode and scope.
bool LevelReceiver::accepts(const DispatchContext& context, int64_t now) {
  const SecurityHeader& security = context.packet.security;
  if (!matchesModeAndScope(context.packet, context.topic, openMode_, scopes_)) return false;
  if (openMode_) return true;
  const bool authentic = verifiesWithAnyKey(context.packet, keys_);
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

  const std::optional<LevelTlvs> tlvs = readLevelTlvs(context.packet);
  if (!tlvs) return;
  if (!accepts(context, now)) return;

  UniverseLevelState& state = universeFound->second;
  auto sourceFound = state.sources.find(security.senderId);
  if (sourceFound == state.sources.end()) {
    // The limit applies to new senders only; one already in the list keeps updating when the list
    // is full.
    if (state.sources.size() >= kMaxSources) {
      if (onSourceRefused) onSourceRefused(context.source.sourceIp);
      return;
    }
    sourceFound = state.sources.try_emplace(security.senderId).first;
  }
  LevelSource& source = sourceFound->second;
  applyLevelTlvs(source, security.sessionId, *tlvs, now);
  // A source that has not sent levels yet contributes nothing, so the output stays as it is.
  if (source.hasLevels) merge(*topic.universe, state);
  reportQueued();
}

// Accepts a packet with exactly one readable sync entry. Another known TLV rejects it, while
// unknown ones are skipped.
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
    // Only a sender that wins at least one slot here may time this universe's output.
    if (!state.winners.contains(security.senderId)) continue;
    // The first sync merely starts the hold, as earlier merges were reported at once. Later syncs
    // release what was merged since and renew the hold time.
    if (state.syncHold && state.pendingOutput) {
      state.pendingOutput = false;
      if (state.mergedCount != 0) queueReport(number, state);
    }
    state.syncTime = now;
    state.syncHold = true;
  }
  reportQueued();
}

// Returns false when no source has levels; the output count and flags then stay for the caller to
// handle.
bool LevelReceiver::merge(uint16_t universe, UniverseLevelState& state) {
  std::array<int, kMaxSlots> winningPriority;
  const size_t count = mergeLevelSources(state.sources, state.merged, winningPriority);
  const bool anyLevels = count != 0;
  state.winners.clear();
  for (const auto& [id, source] : state.sources) {
    if (!source.hasLevels) continue;
    for (size_t slot = 0; slot < source.levelCount; ++slot) {
      // One matching slot is enough to win. With a winning priority of 100 and a merged level of
      // 200, a source at 100 and 200 wins, one at 100 and 150 does not by this slot, and two equal
      // sources both win.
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
  // Later merges during a hold replace the merged levels, so a sync releases only the newest
  // state.
  if (state.syncHold) {
    state.pendingOutput = true;
    return true;
  }
  state.pendingOutput = false;
  queueReport(universe, state);
  return true;
}

// Copies the levels, so the report stays intact if the universe changes or disappears before it is
// sent.
void LevelReceiver::queueReport(uint16_t universe, const UniverseLevelState& state) {
  queuedReports_.emplace_back(
      universe,
      std::vector<uint8_t>(state.merged.begin(), state.merged.begin() + state.mergedCount));
}

void LevelReceiver::reportQueued() {
  // Reported after every walk over the universes, so a callback may change them.
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> reports;
  // Emptying the member first means a callback that leads back here does not send these reports
  // twice.
  reports.swap(queuedReports_);
  if (onLevels)
    for (const auto& [universe, levels] : reports) onLevels(universe, levels);
}

size_t LevelReceiver::tick(int64_t now) {
  size_t removedTotal = 0;
  std::vector<uint16_t> lost;
  for (auto& [number, state] : universes_) {
    // Without a fresh sync the hold runs out, and the pending levels go out instead of staying
    // back.
    if (state.syncHold && now - state.syncTime >= kSyncHoldNanos) {
      state.syncHold = false;
      if (state.pendingOutput) {
        state.pendingOutput = false;
        if (state.mergedCount != 0) queueReport(number, state);
      }
    }
    size_t removed = 0;
    for (auto it = state.sources.begin(); it != state.sources.end();) {
      // A source that has sent levels ages by its last levels alone; other messages from it do not
      // keep it alive. An age exactly equal to the timeout already removes it.
      const int64_t reference =
          it->second.hasLevels ? it->second.lastLevelsTime : it->second.lastSeenTime;
      if (now - reference >= kSourceTimeoutNanos) {
        it = state.sources.erase(it);
        ++removed;
      } else {
        ++it;
      }
    }
    // Sources that merely grew older change nothing, so a new merge is needed only after a
    // removal.
    if (removed == 0) continue;
    removedTotal += removed;
    // Loss is noted only if the universe had output, and clearing that flag keeps it from being
    // reported again until levels return.
    if (!merge(number, state) && state.hasOutput) {
      state.hasOutput = false;
      state.syncHold = false;
      state.pendingOutput = false;
      state.winners.clear();
      lost.push_back(number);
    }
  }
  reportQueued();
  // Runs after the walk, so a callback may add or remove universes, and after the level reports
  // queued in the same tick.
  if (onUniverseLost)
    for (uint16_t number : lost) onUniverseLost(number);
  return removedTotal;
}

}  // namespace signet
