#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "LevelReceiver.h"
#include "SignetTestBytes.h"
#include "SignetTestMessages.h"
#include "StringFunctions.h"
#include "TlvCodec.h"

namespace signet {
namespace {

using test::buildDatagram;
using test::fromHex;
using test::MessageSpec;
using test::testKey;
using test::toHex;

std::string tlvHex(uint16_t tid, const std::string& valueHex) {
  return toHex(test::tlvBytes(tid, fromHex(valueHex)));
}
std::string L(const std::string& hex) { return tlvHex(0x0101, hex); }
std::string P(const std::string& hex) { return tlvHex(0x0102, hex); }
std::string rep(const std::string& hexByte, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += hexByte;
  return out;
}

enum class Action { Level, Sync, Tick };

struct Step {
  int64_t atMs;
  Action action;
  int source = 0;       // sender TUID ends in this number, source address 10.0.0.<n + 1>
  std::string payload;  // Level: the TLVs; Sync: replaced by one Sync TLV unless given
  std::vector<std::string> events = {};
  // Overrides of the message.
  uint16_t universe = 1;
  uint8_t mode = kSecurityModeSecure;
  int key = 0;  // 0 and 1 are the receiver's keys, 2 is a stranger's
  uint32_t session = 1;
  uint16_t endpoint = 1;
  std::string scope = "local";
  uint16_t manufacturerCode = 0;
  std::optional<uint32_t> sequence = std::nullopt;  // next of the sender's own when empty
  std::optional<size_t> expired = std::nullopt;     // Tick: sources expired
  std::optional<std::pair<size_t, uint8_t>> mergedSlot = std::nullopt;  // 0-based slot, level
  std::optional<size_t> sources = std::nullopt;                         // of universe 1

  Step universe_(uint16_t v) { return set(&Step::universe, v); }
  Step mode_(uint8_t v) { return set(&Step::mode, v); }
  Step key_(int v) { return set(&Step::key, v); }
  Step session_(uint32_t v) { return set(&Step::session, v); }
  Step endpoint_(uint16_t v) { return set(&Step::endpoint, v); }
  Step scope_(std::string v) { return set(&Step::scope, std::move(v)); }
  Step manufacturerCode_(uint16_t v) { return set(&Step::manufacturerCode, v); }
  Step sequence_(uint32_t v) { return set(&Step::sequence, std::optional<uint32_t>(v)); }
  Step expired_(size_t v) { return set(&Step::expired, std::optional<size_t>(v)); }
  Step mergedSlot_(std::pair<size_t, uint8_t> v) {
    return set(&Step::mergedSlot, std::optional<std::pair<size_t, uint8_t>>(v));
  }
  Step sources_(size_t v) { return set(&Step::sources, std::optional<size_t>(v)); }

 private:
  template <class T, class V>
  Step set(T Step::*field, V value) {
    Step copy = *this;
    copy.*field = std::move(value);
    return copy;
  }
};

struct Scenario {
  const char* what;
  std::vector<Step> steps;
  uint8_t receiverMode = kSecurityModeSecure;
};

class LevelReceiverHarness {
 public:
  explicit LevelReceiverHarness(uint8_t mode) {
    keys.emplace_back(testKey(0x10));
    keys.emplace_back(testKey(0x20));
    const std::vector<std::string> scopes = {"local", "stage"};
    receiver.configure(mode, keys, scopes);
    receiver.addUniverse(1);
    receiver.addUniverse(2);
    receiver.onLevels = [this](uint16_t universe, ByteView levels) {
      events.push_back("levels " + std::to_string(universe) + " " + std::to_string(levels.size()) +
                       " " + toHex(levels.first(std::min<size_t>(levels.size(), 2))));
    };
    receiver.onUniverseLost = [this](uint16_t universe) {
      events.push_back("lost " + std::to_string(universe));
    };
    receiver.onSourceRefused = [this](IPv4 sender) {
      events.push_back("refused " + StringFunctions::ipv4ToString(sender));
    };
  }

  void run(const Step& step) {
    const int64_t now = step.atMs * 1'000'000;
    if (step.action == Action::Tick) {
      const size_t expired = receiver.tick(now);
      if (step.expired) {
        EXPECT_EQ(expired, *step.expired);
      }
      return;
    }
    MessageSpec spec;
    spec.uri = step.action == Action::Sync
                   ? buildUri(step.scope, "sync")
                   : buildUri(step.scope, "level/" + std::to_string(step.universe));
    spec.mode = step.mode;
    spec.sender = {0x53,
                   0x49,
                   0x47,
                   0x00,
                   0x00,
                   uint8_t(step.source),
                   uint8_t(step.endpoint >> 8),
                   uint8_t(step.endpoint)};
    spec.session = step.mode == kSecurityModeSecure ? step.session : 0;
    spec.sequence =
        step.mode == kSecurityModeSecure ? step.sequence.value_or(++sequences[step.source]) : 0;
    spec.manufacturerCode = step.manufacturerCode;
    spec.payload = fromHex(step.action == Action::Sync && step.payload.empty() ? tlvHex(0x0201, "")
                                                                               : step.payload);
    spec.key = step.key == 2 ? testKey(0x77) : (step.key == 0 ? testKey(0x10) : testKey(0x20));
    const std::vector<uint8_t> datagram = buildDatagram(spec);
    const auto packet = parsePacket(datagram);
    ASSERT_TRUE(packet);
    const auto topic = parseTopic(packet->uri);
    ASSERT_TRUE(topic);
    ConnectionInfo source;
    source.sourceIp = IPv4::fromOctets(10, 0, 0, uint8_t(step.source + 1));
    source.sourcePort = kSignetPort;
    receiver.handlePacket(DispatchContext{source, datagram, *packet, *topic}, now);
  }

  std::vector<SecretKey> keys;
  LevelReceiver receiver;
  std::vector<std::string> events;
  std::map<int, uint32_t> sequences;
};

std::vector<Scenario> scenarios() {
  using A = Action;
  std::vector<Step> thirtyThree;
  for (int s = 0; s < 32; ++s) thirtyThree.push_back({0, A::Level, s, L("01"), {"levels 1 1 01"}});
  thirtyThree.push_back(Step{0, A::Level, 32, L("02"), {"refused 10.0.0.33"}}.sources_(32));
  thirtyThree.push_back(Step{1, A::Level, 0, L("03"), {"levels 1 1 03"}}.sources_(32));

  return {
      {"equal priority takes the higher level; a higher priority wins",
       {{0, A::Level, 0, L("0A"), {"levels 1 1 0a"}},
        {1, A::Level, 1, L("C8"), {"levels 1 1 c8"}},
        {2, A::Level, 0, P("96") + L("0A"), {"levels 1 1 0a"}}}},
      {"24 levels beside 512: the longer source alone fills slots 25 to 512",
       {{0, A::Level, 0, L(rep("05", 24)), {"levels 1 24 0505"}},
        Step{1, A::Level, 1, L(rep("03", 512)), {"levels 1 512 0505"}}.mergedSlot_(
            std::pair<size_t, uint8_t>{24, 0x03})}},
      {"a one-byte priority sets all 512 slots",
       {{0, A::Level, 0, P("32") + L(rep("10", 512)), {"levels 1 512 1010"}},
        Step{1, A::Level, 1, L(rep("05", 512)), {"levels 1 512 0505"}}.mergedSlot_(
            std::pair<size_t, uint8_t>{511, 0x05})}},
      {"priorities after levels, twice, or above 200 refuse the message",
       {Step{0, A::Level, 0, L("10") + P("64"), {}}.sources_(0),
        Step{1, A::Level, 0, P("64") + P("64") + L("10"), {}}.sources_(0),
        Step{2, A::Level, 0, L("10") + L("10"), {}}.sources_(0),
        Step{3, A::Level, 0, P("64C9") + L("1010"), {}}.sources_(0),
        Step{4, A::Level, 0, P("64"), {}}.sources_(1),
        {5, A::Level, 0, tlvHex(0x8001, "00") + L("11"), {"levels 1 1 11"}}}},
      {"other known TIDs refuse a level message; nothing usable refuses it too",
       {Step{0, A::Level, 0, tlvHex(0x0602, "0001") + L("10"), {}}.sources_(0),
        Step{1, A::Level, 0, tlvHex(0x8001, "00"), {}}.sources_(0),
        Step{2, A::Level, 0, L(""), {}}.sources_(0)}},
      {"endpoint 0, endpoint 65281 and an unconfigured universe are ignored",
       {Step{0, A::Level, 0, L("10"), {}}.endpoint_(0).sources_(0),
        Step{1, A::Level, 0, L("10"), {}}.endpoint_(65281).sources_(0),
        Step{2, A::Level, 0, L("10"), {}}.universe_(3),
        Step{3, A::Level, 0, L("10"), {"levels 2 1 10"}}.universe_(2).endpoint_(65280)}},
      {"the 33rd sender of a universe is refused", thirtyThree},
      {"a new session drops the source's old levels and priorities",
       {{0, A::Level, 0, P("C8") + L("0A"), {"levels 1 1 0a"}},
        {1, A::Level, 1, L("FF"), {"levels 1 1 0a"}},
        Step{2, A::Level, 0, L("01"), {"levels 1 1 ff"}}.session_(2).sequence_(1)}},
      {"sync holds output until the next sync or 250 ms",
       {{0, A::Level, 0, L("10"), {"levels 1 1 10"}},
        {10, A::Sync, 0, ""},
        {20, A::Level, 0, L("20"), {}},
        {30, A::Sync, 0, "", {"levels 1 1 20"}},
        {40, A::Level, 0, L("30"), {}},
        {279, A::Tick, 0, "", {}},
        {280, A::Tick, 0, "", {"levels 1 1 30"}},
        {290, A::Level, 0, L("40"), {"levels 1 1 40"}}}},
      {"a sync from a source that wins no slot holds nothing",
       {{0, A::Level, 0, L("10"), {"levels 1 1 10"}},
        {1, A::Level, 1, L("05"), {"levels 1 1 10"}},
        {2, A::Sync, 1, ""},
        {3, A::Level, 0, L("11"), {"levels 1 1 11"}}}},
      {"sync messages must carry exactly one empty Sync TLV",
       {{0, A::Level, 0, L("10"), {"levels 1 1 10"}},
        {1, A::Sync, 0, tlvHex(0x0201, "") + tlvHex(0x0201, "")},
        {2, A::Sync, 0, tlvHex(0x0201, "00")},
        {3, A::Sync, 0, tlvHex(0x0201, "") + L("10")},
        Step{4, A::Sync, 0, "", {}}.endpoint_(0),
        {5, A::Level, 0, L("11"), {"levels 1 1 11"}}}},
      {"3 s of silence removes a source; 2.9 s keeps it",
       {{0, A::Level, 0, L("10"), {"levels 1 1 10"}},
        Step{2900, A::Tick, 0, "", {}}.expired_(0),
        {2900, A::Level, 0, L("11"), {"levels 1 1 11"}},
        Step{5899, A::Tick, 0, "", {}}.expired_(0),
        Step{5900, A::Tick, 0, "", {"lost 1"}}.expired_(1).sources_(0),
        Step{9000, A::Tick, 0, "", {}}.expired_(0)}},
      {"a source expiring beside another merges again",
       {{0, A::Level, 0, L("10"), {"levels 1 1 10"}},
        {1000, A::Level, 1, L("05"), {"levels 1 1 10"}},
        Step{3000, A::Tick, 0, "", {"levels 1 1 05"}}.expired_(1).sources_(1)}},
      {"secure mode: open packets, wrong scopes and strange keys are ignored; key 2 is accepted",
       {Step{0, A::Level, 0, L("10"), {}}.mode_(kSecurityModeOpen),
        Step{1, A::Level, 0, L("10"), {}}.scope_("house"),
        Step{2, A::Level, 0, L("10"), {}}.key_(2),
        Step{3, A::Level, 0, L("10"), {"levels 1 1 10"}}.key_(1),
        Step{4, A::Level, 0, L("11"), {"levels 1 1 11"}}.scope_("stage")}},
      {"a forged message with session 0xFFFFFFFF changes nothing",
       {{0, A::Level, 0, L("10"), {"levels 1 1 10"}},
        Step{1, A::Level, 0, L("99"), {}}.key_(2).session_(0xFFFFFFFF).sequence_(0xFFFFFFFF),
        {2, A::Level, 0, L("11"), {"levels 1 1 11"}}}},
      {"a replayed sequence number is ignored",
       {Step{0, A::Level, 0, L("10"), {"levels 1 1 10"}}.sequence_(5),
        Step{1, A::Level, 0, L("11"), {}}.sequence_(5),
        Step{2, A::Level, 0, L("12"), {"levels 1 1 12"}}.sequence_(6)}},
      {"a manufacturer code with standard TIDs is ignored",
       {Step{0, A::Level, 0, L("10"), {}}.manufacturerCode_(0x1234)}},
      {"open mode: secure packets are ignored",
       {{0, A::Level, 0, L("10"), {}},
        Step{1, A::Level, 0, L("10"), {"levels 1 1 10"}}.mode_(kSecurityModeOpen)},
       kSecurityModeOpen},
  };
}

TEST(LevelReceiverTest, Scenarios) {
  for (const Scenario& scenario : scenarios()) {
    SCOPED_TRACE(scenario.what);
    LevelReceiverHarness harness(scenario.receiverMode);
    for (size_t i = 0; i < scenario.steps.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "step " << i);
      const Step& step = scenario.steps[i];
      harness.events.clear();
      harness.run(step);
      EXPECT_EQ(harness.events, step.events);
      if (step.sources) {
        EXPECT_EQ(harness.receiver.sourceCount(1), *step.sources);
      }
      if (step.mergedSlot) {
        const UniverseLevelState* state = harness.receiver.universe(step.universe);
        ASSERT_TRUE(state);
        EXPECT_EQ(state->merged[step.mergedSlot->first], step.mergedSlot->second);
      }
    }
  }
}

TEST(LevelReceiverTest, ConfigureKeepsValidDistinctKeysAndScopes) {
  LevelReceiver receiver;
  std::vector<SecretKey> keys;
  keys.emplace_back();
  keys.emplace_back(testKey(5));
  keys.emplace_back(testKey(5));
  const std::vector<std::string> scopes = {"local", "local", ""};
  receiver.addUniverse(1);
  receiver.configure(kSecurityModeSecure, keys, scopes);
  ASSERT_EQ(receiver.keys().size(), 1u);
  EXPECT_TRUE(receiver.keys()[0].equals(keys[1]));
  EXPECT_EQ(receiver.scopes(), (std::vector<std::string>{"local"}));
  EXPECT_FALSE(receiver.openMode());
  receiver.configure(kSecurityModeOpen, {}, scopes);
  EXPECT_TRUE(receiver.openMode());
  EXPECT_TRUE(receiver.keys().empty());
  EXPECT_TRUE(receiver.universe(1));  // universes stay configured
}

TEST(LevelReceiverTest, ConfigureForgetsSources) {
  LevelReceiverHarness harness(kSecurityModeSecure);
  harness.run({0, Action::Level, 0, L("10")});
  EXPECT_EQ(harness.receiver.sourceCount(1), 1u);
  const std::vector<std::string> scopes = {"local"};
  harness.receiver.configure(kSecurityModeSecure, harness.keys, scopes);
  EXPECT_EQ(harness.receiver.sourceCount(1), 0u);
  EXPECT_EQ(harness.receiver.universe(1)->mergedCount, 0u);
  // The replay state went too: the same sequence number is accepted again.
  harness.sequences.clear();
  harness.events.clear();
  harness.run({1, Action::Level, 0, L("11")});
  EXPECT_EQ(harness.events, (std::vector<std::string>{"levels 1 1 11"}));
}

TEST(LevelReceiverTest, UniversesOneTo63999) {
  LevelReceiver receiver;
  EXPECT_FALSE(receiver.addUniverse(0));
  EXPECT_FALSE(receiver.addUniverse(64000));
  EXPECT_TRUE(receiver.addUniverse(63999));
  EXPECT_TRUE(receiver.addUniverse(63999));
  EXPECT_TRUE(receiver.removeUniverse(63999));
  EXPECT_FALSE(receiver.removeUniverse(63999));
  EXPECT_EQ(receiver.sourceCount(7), 0u);
}

TEST(LevelReceiverTest, CallbacksMayRemoveTheirUniverse) {
  LevelReceiverHarness harness(kSecurityModeSecure);
  harness.receiver.onUniverseLost = [&](uint16_t universe) {
    harness.receiver.removeUniverse(universe);
  };
  harness.run(Step{0, Action::Level, 0, L("10"), {}}.universe_(1));
  harness.run(Step{0, Action::Level, 1, L("10"), {}}.universe_(2));
  EXPECT_EQ(harness.receiver.tick(3'000'000'000), 2u);
  EXPECT_FALSE(harness.receiver.universe(1));
  EXPECT_FALSE(harness.receiver.universe(2));
}

}  // namespace
}  // namespace signet
