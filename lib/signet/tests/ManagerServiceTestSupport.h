#pragma once

// A manager service or protocol manager on a fake socket, a fake clock and a scripted random
// generator: key sets derived from K0 as real nodes derive theirs, polls of other managers,
// and what the fake socket sent, parsed.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KeyDerivation.h"
#include "ManagerService.h"
#include "MessageSenders.h"
#include "NodeService.h"
#include "OVSystemTimeInterface.h"
#include "ParsedPacket.h"
#include "SignetTestBytes.h"
#include "SignetTestMessages.h"
#include "SocketLayerFakes.h"
#include "Topic.h"

namespace signet::test {

inline constexpr Tuid kManagerTuid = {0x7F, 0xF0, 0x00, 0x00, 0x00, 0x42};
inline constexpr Tuid kRivalTuid = {0x7F, 0xF0, 0x00, 0x00, 0x00, 0x77};
inline constexpr int64_t kStart = 1'700'000'000'000'000;

// A key set as a configured one: every key from its K0.
inline KeySet derivedKeySet(uint8_t seed, std::string name) {
  KeySet set;
  set.name = name;
  set.label = name;
  set.k0 = SecretKey(testKey(seed));
  set.managerGlobalKey = *deriveRoleKey(set.k0, KeyRole::ManagerGlobal);
  set.citizenKey = *deriveRoleKey(set.k0, KeyRole::Citizen);
  return set;
}

struct ManualClock : OVSystemTimeInterface {
  int64_t now = kStart;
  int64_t nowMicros() const override { return now; }
  void advanceMillis(int64_t ms) { now += ms * 1000; }
};

// Words of the generator: the scripted ones first, then `fallback`.
struct ScriptedRandom {
  std::deque<uint32_t> words;
  uint32_t fallback = 100;  // draws 0 in every range
  int draws = 0;
  std::function<uint32_t()> function() {
    return [this] {
      ++draws;
      if (words.empty()) return fallback;
      const uint32_t word = words.front();
      words.pop_front();
      return word;
    };
  }
};

// The 32-bit word that boundedRandom turns into `value` for the range 0 to `maximum`.
inline uint32_t wordFor(uint32_t value, uint32_t maximum) {
  const uint64_t range = uint64_t(maximum) + 1;
  return uint32_t(((uint64_t(value) << 32) + range - 1) / range + 1);
}

struct RivalPoll {
  Tuid sender = kRivalTuid;
  Tuid low{};
  Tuid high = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  std::string scope = "local";
  uint8_t mode = kSecurityModeSecure;
  uint32_t session = 1;
  uint32_t sequence = 1;
};

inline std::vector<uint8_t> rivalPoll(const RivalPoll& p, Bytes32View key) {
  ManagerPollRequest request;
  request.managerTuid = p.sender;
  request.tuidRangeLow = p.low;
  request.tuidRangeHigh = p.high;
  request.targetEndpoint = kPollAllEndpoints;
  request.queryLevel = 0;
  request.securityMode = p.mode;
  request.sessionId = p.mode == kSecurityModeSecure ? p.session : 0;
  request.sequenceNumber = p.mode == kSecurityModeSecure ? p.sequence : 0;
  request.messageId = 1;
  request.scope = p.scope;
  std::optional<BuiltPacket> built = buildPoll(request, key);
  return built ? built->datagram : std::vector<uint8_t>{};
}

struct SentMessage {
  IPv4 destination;
  int ttl = 0;
  Topic topic;
  std::vector<uint8_t> datagram;
  ParsedPacket packet;  // points into `datagram`
};

// Each datagram the socket sent since `from`, parsed; unparsable ones are skipped.
inline std::vector<std::unique_ptr<SentMessage>> sentMessages(const fakes::FakeUdpSocket& socket,
                                                              size_t from = 0) {
  std::vector<std::unique_ptr<SentMessage>> out;
  for (size_t i = from; i < socket.sent.size(); ++i) {
    auto message = std::make_unique<SentMessage>();
    message->destination = socket.sent[i].destination;
    message->ttl = socket.sent[i].ttl;
    message->datagram = socket.sent[i].data;
    std::optional<ParsedPacket> packet = parsePacket(message->datagram);
    if (!packet) continue;
    std::optional<Topic> topic = parseTopic(packet->uri);
    if (!topic) continue;
    message->packet = std::move(*packet);
    message->topic = std::move(*topic);
    out.push_back(std::move(message));
  }
  return out;
}

inline size_t countKind(const std::vector<std::unique_ptr<SentMessage>>& messages, TopicKind kind) {
  size_t n = 0;
  for (const auto& m : messages) n += m->topic.kind == kind;
  return n;
}

}  // namespace signet::test
