#pragma once

// What every receiver of Sig-Net level data shares: the latest levels and priorities of one
// sender, the two level TLVs of a message, the slot-by-slot merge of all senders of one
// universe (highest priority, then highest level), and the key and scope lists that decide
// which messages are accepted. Pure functions.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ParsedPacket.h"
#include "SecretKey.h"
#include "SignetBytes.h"
#include "TlvCodec.h"
#include "Topic.h"

namespace signet {

inline constexpr uint8_t kDefaultSlotPriority = 100;
// Data older than this expires (3 s and more).
inline constexpr int64_t kLevelSourceTimeoutNanos = 3'000'000'000;

struct LevelSource {
  std::array<uint8_t, kMaxSlots> levels{};
  size_t levelCount = 0;
  std::array<uint8_t, kMaxSlots> priorities{};
  uint32_t sessionId = 0;
  int64_t lastLevelsTime = 0;
  int64_t lastSeenTime = 0;
  bool hasLevels = false;

  LevelSource();
  void reset();
};

// Keyed by sender TUID and endpoint, compared as bytes.
using LevelSourceMap = std::map<SenderId, LevelSource>;

struct LevelTlvs {
  std::optional<ByteView> priorities;
  std::optional<ByteView> levels;
};

// Priorities (0x0102) at most once and before any levels, levels (0x0101) at most once, both
// readable; any other standard TID refuses the message, unknown ones are skipped. Nothing
// for a refused message or one with neither TLV. Views point into the packet.
std::optional<LevelTlvs> readLevelTlvs(const ParsedPacket& packet);

// A new session id starts the source over (levels 0, priorities 100); then one priority
// byte sets every slot, more set the first slots over a default of 100; levels are stamped
// `now`.
void applyLevelTlvs(LevelSource& source, uint32_t sessionId, const LevelTlvs& tlvs, int64_t now);

// Merges the sources with levels into `merged` (zero beyond the result) and writes each
// slot's winning priority (-1 where no source reaches). The result is the longest source's
// level count, 0 when none has levels.
size_t mergeLevelSources(const LevelSourceMap& sources, std::array<uint8_t, kMaxSlots>& merged,
                         std::array<int, kMaxSlots>& winningPriority);

// The keys that are not all zero, each once, in the given order.
std::vector<SecretKey> distinctNonZeroKeys(std::span<const SecretKey> keys);
// The valid scopes, each once, in the given order.
std::vector<std::string> distinctValidScopes(std::span<const std::string> scopes);
// The message's security mode is the configured one (an absent header never matches) and
// its scope is listed.
bool matchesModeAndScope(const ParsedPacket& packet, const Topic& topic, bool openMode,
                         std::span<const std::string> scopes);
bool verifiesWithAnyKey(const ParsedPacket& packet, std::span<const SecretKey> keys);

inline uint16_t senderEndpoint(const SecurityHeader& header) {
  return uint16_t(header.senderId[6] << 8 | header.senderId[7]);
}
inline bool isDataEndpoint(uint16_t endpoint) {
  return endpoint >= 1 && endpoint <= kMaxDataEndpoint;
}

}  // namespace signet
