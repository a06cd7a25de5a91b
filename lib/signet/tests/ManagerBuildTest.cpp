#include <gtest/gtest.h>

#include "Manager.h"
#include "ManagerTestSupport.h"
#include "NodeMessageRules.h"

namespace signet {
namespace {

using namespace signet::test;

Manager makeManager(uint8_t mode, uint32_t session = 7, uint32_t sequence = 1) {
  ManagerConfig config;
  config.tuid = kOwnTuid;
  config.manufacturerCode = 0x7FF0;
  config.productVariant = 3;
  config.securityMode = mode;
  config.sessionId = session;
  config.sequenceNumber = sequence;
  return Manager(config, [] { return int64_t(0); });
}

// Parses, verifies with the key and no other, and gives (session, sequence).
std::pair<uint32_t, uint32_t> checkBuilt(const std::optional<BuiltPacket>& built,
                                         const std::array<uint8_t, 32>& key, bool secure) {
  EXPECT_TRUE(built);
  if (!built) return {0, 0};
  const auto parsed = parsePacket(built->datagram);
  EXPECT_TRUE(parsed);
  if (!parsed) return {0, 0};
  EXPECT_EQ(parsed->uri, built->uri);
  if (secure) {
    EXPECT_TRUE(parsed->verify(key));
    EXPECT_FALSE(parsed->verify(testKey(99)));
  }
  EXPECT_TRUE(std::equal(kOwnTuid.begin(), kOwnTuid.end(), parsed->security.senderId.begin()));
  return {parsed->security.sessionId, parsed->security.sequenceNumber};
}

TEST(ManagerBuildTest, SequenceRollsIntoTheNextSession) {
  Manager manager = makeManager(kSecurityModeSecure, 7, 0xFFFFFFFE);
  const auto key = testKey(5);
  const uint16_t types[] = {0x0605};
  EXPECT_EQ(checkBuilt(manager.buildMessage(key, "local", 0xFFFF, 0, 1), key, true),
            std::make_pair(7u, 0xFFFFFFFEu));
  EXPECT_EQ(checkBuilt(manager.buildQuery(key, "local", kNodeTuid, 0, types, 2), key, true),
            std::make_pair(7u, 0xFFFFFFFFu));
  const OVSignetSetTlv label{0x0605, textValue("New")};
  EXPECT_EQ(
      checkBuilt(manager.buildSet(key, "local", kNodeTuid, 0, {&label, 1}, false, 3), key, true),
      std::make_pair(8u, 1u));
  EXPECT_EQ(
      checkBuilt(manager.buildRdmCommand(key, "local", kNodeTuid, 1, rdmFrame(), 4), key, true),
      std::make_pair(8u, 2u));
  EXPECT_EQ(manager.config().sessionId, 8u);
}

TEST(ManagerBuildTest, OpenModeAlwaysSendsZero) {
  Manager manager = makeManager(kSecurityModeOpen);
  const auto key = testKey(5);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(checkBuilt(manager.buildMessage(key, "local", 0xFFFF, 1, uint16_t(i)), key, false),
              std::make_pair(0u, 0u));
  EXPECT_EQ(manager.nextSequence(), 0u);
  EXPECT_EQ(manager.config().sessionId, 7u);
}

TEST(ManagerBuildTest, PollCarriesTheRangeAndOwnIdentity) {
  Manager manager = makeManager(kSecurityModeSecure);
  const auto key = testKey(5);
  const auto built = manager.buildMessage(key, "stage", 0x0102, 3, 9);
  ASSERT_TRUE(built);
  const auto parsed = parsePacket(built->datagram);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->uri, pollUri("stage"));
  const auto poll = readPollRequest(*parsed);
  ASSERT_TRUE(poll);
  EXPECT_EQ(poll->managerTuid, kOwnTuid);
  EXPECT_EQ(poll->soem, 0x7FF00003u);
  EXPECT_EQ(poll->tuidRangeLow, Tuid{});
  EXPECT_EQ(poll->tuidRangeHigh, (Tuid{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(poll->targetEndpoint, 0x0102);
  EXPECT_EQ(poll->queryLevel, 3);
  EXPECT_FALSE(manager.buildMessage(key, "stage", 0, 4, 9));
  EXPECT_FALSE(manager.buildMessage(key, "", 0, 0, 9));
}

TEST(ManagerBuildTest, SetRules) {
  const auto key = testKey(5);
  struct Case {
    const char* name;
    uint16_t endpoint;
    std::vector<OVSignetSetTlv> tlvs;
    bool confirm;
    bool built;
  };
  const std::vector<Case> cases = {
      {"0x0503 alone", 0, {{0x0503, u32be(0x0A000001)}}, false, false},
      {"0x0502 = 1 with 0x0503", 0, {{0x0502, {1}}, {0x0503, u32be(0x0A000001)}}, false, true},
      {"0x0502 = 0 without the rest", 0, {{0x0502, {0}}, {0x0503, u32be(1)}}, false, false},
      {"0x0502 = 0 with all",
       0,
       {{0x0502, {0}}, {0x0503, u32be(1)}, {0x0504, u32be(2)}, {0x0505, u32be(3)}},
       false,
       true},
      {"0x0583 alone", 0, {{0x0583, {64}}}, false, false},
      {"DHCPv6 is settable", 0, {{0x0581, {2}}}, false, true},
      {"0x0606 = 1", 0, {{0x0606, {1}}}, false, false},
      {"0x0606 = 0 at endpoint 0", 0, {{0x0606, {0}}}, false, true},
      {"0x0606 = 0 at endpoint 3", 3, {{0x0606, {0}}}, false, false},
      {"full identify is settable", 0, {{0x0607, {4}}}, false, true},
      {"0x090B sACN unconfirmed", 1, {{0x090B, {2}}}, false, false},
      {"0x090B sACN confirmed", 1, {{0x090B, {2}}}, true, true},
      {"0x090B 0 needs no confirm", 1, {{0x090B, {0}}}, false, true},
      {"0x090C 2", 1, {{0x090C, {2}}}, false, true},
      {"0x0904 refused", 1, {{0x0904, u32be(0)}}, false, false},
      {"0x090A refused", 1, {{0x090A, {44}}}, false, false},
      {"twice the same type", 1, {{0x0901, u16be(1)}, {0x0901, u16be(2)}}, false, false},
      {"universe 64000", 1, {{0x0901, u16be(64000)}}, false, false},
      {"empty list", 1, {}, false, false},
      {"node level at 0xFFFF", 0xFFFF, {{0x0605, textValue("A")}}, false, true},
      {"endpoint level at 0xFFFF", 0xFFFF, {{0x0901, u16be(1)}}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Manager manager = makeManager(kSecurityModeSecure);
    const auto built = manager.buildSet(key, "local", kNodeTuid, c.endpoint, c.tlvs, c.confirm, 1);
    EXPECT_EQ(built.has_value(), c.built);
    if (built) checkBuilt(built, key, true);
    // A refused request takes no sequence number.
    EXPECT_EQ(manager.config().sequenceNumber, c.built ? 2u : 1u);
  }
  // Open mode needs no confirmation.
  Manager open = makeManager(kSecurityModeOpen);
  const OVSignetSetTlv protocol{0x090B, {1}};
  EXPECT_TRUE(open.buildSet(key, "local", kNodeTuid, 1, {&protocol, 1}, false, 1));
}

TEST(ManagerBuildTest, QueryAndRdmRules) {
  const auto key = testKey(5);
  Manager manager = makeManager(kSecurityModeSecure);
  const uint16_t mac[] = {0x0501};
  const uint16_t unreadable[] = {0x0301};
  const uint16_t vendor[] = {0x8123};
  EXPECT_FALSE(manager.buildQuery(key, "local", kNodeTuid, 2, mac, 1));
  EXPECT_TRUE(manager.buildQuery(key, "local", kNodeTuid, 0xFFFF, mac, 1));
  EXPECT_TRUE(manager.buildQuery(key, "local", kNodeTuid, 0, mac, 1));
  EXPECT_FALSE(manager.buildQuery(key, "local", kNodeTuid, 0, unreadable, 1));
  EXPECT_TRUE(manager.buildQuery(key, "local", kNodeTuid, 65281, vendor, 1));
  EXPECT_FALSE(manager.buildQuery(key, "local", kNodeTuid, 65281, mac, 1));
  EXPECT_FALSE(manager.buildQuery(key, "local", kNodeTuid, 0, {}, 1));
  EXPECT_FALSE(manager.buildRdmCommand(key, "local", kNodeTuid, 0, rdmFrame(), 1));
  EXPECT_FALSE(manager.buildRdmCommand(key, "local", kNodeTuid, 1, rdmFrame(0, true), 1));
  const auto rdm = manager.buildRdmCommand(key, "local", kNodeTuid, 1, rdmFrame(3), 1);
  ASSERT_TRUE(rdm);
  const auto parsed = parsePacket(rdm->datagram);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->tlvs.size(), 1u);
  EXPECT_EQ(parsed->tlvs[0].tid, 0x0301);
  const std::vector<uint8_t> frame = rdmFrame(3);
  EXPECT_TRUE(std::equal(parsed->tlvs[0].value.begin(), parsed->tlvs[0].value.end(), frame.begin(),
                         frame.end()));
  EXPECT_EQ(parsed->uri, managerUri({kNodeTuid, 1}, "local"));
}

TEST(ManagerBuildTest, ScopesAndTheirFallbacks) {
  Manager manager = makeManager(kSecurityModeSecure);
  EXPECT_TRUE(manager.isScopeAccepted("local"));
  EXPECT_FALSE(manager.isScopeAccepted("stage"));
  manager.setScopes({"bad scope", "stage", "stage", "foh"});
  EXPECT_EQ(manager.scopes(), (std::vector<std::string>{"stage", "foh"}));
  EXPECT_EQ(manager.config().defaultScope, "stage");
  EXPECT_FALSE(manager.isScopeAccepted("local"));
  EXPECT_TRUE(manager.isScopeAccepted("foh"));
  EXPECT_EQ(effectiveScopes({}, "not valid!"), std::vector<std::string>{"local"});
  EXPECT_EQ(effectiveScopes({}, "venue"), std::vector<std::string>{"venue"});
}

}  // namespace
}  // namespace signet
