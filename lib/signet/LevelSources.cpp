#include "LevelSources.h"

#include <algorithm>

#include "Topic.h"

namespace signet {

LevelSource::LevelSource() { priorities.fill(kDefaultSlotPriority); }

void LevelSource::reset() {
  levels.fill(0);
  levelCount = 0;
  priorities.fill(kDefaultSlotPriority);
  lastLevelsTime = 0;
  lastSeenTime = 0;
  hasLevels = false;
}

std::optional<LevelTlvs> readLevelTlvs(const ParsedPacket& packet) {
  LevelTlvs out;
  for (const Tlv& tlv : packet.tlvs) {
    if (tlv.tid == tidValue(Tid::SlotPriorities)) {
      if (out.priorities || out.levels) return std::nullopt;
      out.priorities = readSlotPriorities(tlv.value);
      if (!out.priorities) return std::nullopt;
    } else if (tlv.tid == tidValue(Tid::Levels)) {
      if (out.levels) return std::nullopt;
      out.levels = readLevels(tlv.value);
      if (!out.levels) return std::nullopt;
    } else if (isKnownTid(tlv.tid)) {
      return std::nullopt;
    }
  }
  if (!out.priorities && !out.levels) return std::nullopt;
  return out;
}

void applyLevelTlvs(LevelSource& source, uint32_t sessionId, const LevelTlvs& tlvs, int64_t now) {
  if (sessionId != source.sessionId) {
    source.reset();
    source.sessionId = sessionId;
  }
  source.lastSeenTime = now;
  if (tlvs.priorities) {
    const ByteView priorities = *tlvs.priorities;
    if (priorities.size() == 1) {
      source.priorities.fill(priorities[0]);
    } else {
      source.priorities.fill(kDefaultSlotPriority);
      std::copy(priorities.begin(), priorities.end(), source.priorities.begin());
    }
  }
  if (tlvs.levels) {
    std::copy(tlvs.levels->begin(), tlvs.levels->end(), source.levels.begin());
    source.levelCount = tlvs.levels->size();
    source.lastLevelsTime = now;
    source.hasLevels = true;
  }
}

size_t mergeLevelSources(const LevelSourceMap& sources, std::array<uint8_t, kMaxSlots>& merged,
                         std::array<int, kMaxSlots>& winningPriority) {
  winningPriority.fill(-1);
  merged.fill(0);
  size_t count = 0;
  for (const auto& [id, source] : sources) {
    if (!source.hasLevels) continue;
    count = std::max(count, source.levelCount);
    for (size_t slot = 0; slot < source.levelCount; ++slot) {
      const int priority = source.priorities[slot];
      if (priority > winningPriority[slot] ||
          (priority == winningPriority[slot] && source.levels[slot] > merged[slot])) {
        winningPriority[slot] = priority;
        merged[slot] = source.levels[slot];
      }
    }
  }
  return count;
}

std::vector<SecretKey> distinctNonZeroKeys(std::span<const SecretKey> keys) {
  std::vector<SecretKey> out;
  for (const SecretKey& key : keys) {
    if (key.isZero()) continue;
    if (std::any_of(out.begin(), out.end(), [&](const SecretKey& k) { return k.equals(key); }))
      continue;
    out.push_back(key.copy());
  }
  return out;
}

std::vector<std::string> distinctValidScopes(std::span<const std::string> scopes) {
  std::vector<std::string> out;
  for (const std::string& scope : scopes)
    if (isValidScope(scope) && std::find(out.begin(), out.end(), scope) == out.end())
      out.push_back(scope);
  return out;
}

bool matchesModeAndScope(const ParsedPacket& packet, const Topic& topic, bool openMode,
                         std::span<const std::string> scopes) {
  const uint8_t expected = openMode ? kSecurityModeOpen : kSecurityModeSecure;
  return packet.security.securityMode == expected &&
         std::find(scopes.begin(), scopes.end(), topic.scope) != scopes.end();
}

bool verifiesWithAnyKey(const ParsedPacket& packet, std::span<const SecretKey> keys) {
  return std::any_of(keys.begin(), keys.end(),
                     [&](const SecretKey& key) { return verifyPacketHmac(packet, key.bytes()); });
}

}  // namespace signet
