// Configuration writes through the protocol manager on a fake clock: the retransmission
// schedule, confirmation by the latest id only, the IPv4 verification after a move to a
// static address, cancellation by settings changes, and the refusals.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "CapturedLogLines.h"
#include "ProtocolManagerTestSupport.h"
#include "TlvCodec.h"

namespace signet {
namespace {

using namespace signet::test;

using Result = std::pair<bool, std::string>;

constexpr IPv4 kMovedIp = IPv4::fromOctets(10, 0, 0, 99);

std::vector<OVSignetSetTlv> labelTlvs(const std::string& label = "Stage left") {
  return {{tidValue(Tid::DeviceLabel), textValue(label)}};
}

std::vector<OVSignetSetTlv> staticAddressTlvs(uint8_t mode = 0) {
  return {{tidValue(Tid::Ipv4Mode), {mode}},
          {tidValue(Tid::Ipv4Address), u32be(kMovedIp.value())},
          {tidValue(Tid::Ipv4Netmask), u32be(0xFFFFFF00)},
          {tidValue(Tid::Ipv4Gateway), u32be(IPv4::fromOctets(10, 0, 0, 1).value())}};
}

struct SetBench : ManagerBench {
  SetBench() {
    manager->tick();
    nodeSays(summaryMessage());
    nodeSays(endpointMessage(1, {{0x0901, u16be(7)}}));
  }

  bool submit(uint16_t endpoint = 0, std::vector<OVSignetSetTlv> tlvs = labelTlvs(),
              uint8_t confirm = 0) {
    return manager->submitSet(
        kNodeTuid, endpoint, std::move(tlvs), confirm,
        [this](bool ok, const std::string& text) { results.emplace_back(ok, text); });
  }

  // The node's status answer to the message `id`.
  void answer(uint16_t id, uint16_t endpoint = 0, std::vector<uint8_t> token = {}) {
    NodeMessage status = endpointMessage(endpoint, {{0x0003, {0, 0, ++changes}}});
    status.messageId = id;
    status.token = std::move(token);
    nodeSays(status);
  }

  // The token of the latest transmission of the pending SET.
  std::vector<uint8_t> sentToken() {
    std::vector<uint8_t> token;
    for (const auto& m : sentMessages(*socket(), 0))
      if (m->topic.kind == TopicKind::Manager && m->packet.messageId == currentId())
        token.assign(m->packet.token.begin(), m->packet.token.begin() + m->packet.tokenLength);
    return token;
  }

  uint16_t currentId(size_t index = 0) const { return manager->pendingSetsView()[index].messageId; }

  // Message ids of the SETs sent since `from`.
  std::vector<uint16_t> setsSince(size_t from) {
    std::vector<uint16_t> ids;
    for (const auto& m : sentMessages(*socket(), from))
      if (m->topic.kind == TopicKind::Manager && m->packet.messageId >= 0x4000 &&
          m->packet.messageId < 0x5000)
        ids.push_back(m->packet.messageId);
    return ids;
  }

  std::vector<Result> results;
  uint8_t changes = 0;
};

TEST(ProtocolManagerSetTest, UnansweredWriteIsResentEveryNineSecondsAndFailsAtFiftyFour) {
  SetBench bench;
  const int64_t first = bench.clock.now;
  size_t mark = bench.socket()->sent.size();
  ASSERT_TRUE(bench.submit());
  std::vector<uint16_t> ids = bench.setsSince(mark);
  ASSERT_EQ(ids.size(), 1u);
  std::vector<std::pair<int64_t, uint16_t>> sends{{0, ids.front()}};
  int64_t failedAt = -1;
  // Half-second ticks, so a send one tick early or late shows.
  for (int step = 1; step <= 120 && failedAt < 0; ++step) {
    bench.clock.advanceMillis(500);
    mark = bench.socket()->sent.size();
    bench.manager->tick();
    for (uint16_t id : bench.setsSince(mark)) sends.emplace_back(bench.clock.now - first, id);
    if (!bench.results.empty()) failedAt = bench.clock.now - first;
  }
  ASSERT_EQ(sends.size(), 6u);
  for (size_t i = 0; i < sends.size(); ++i) {
    EXPECT_EQ(sends[i].first, int64_t(i) * 9'000'000) << "transmission " << i;
    if (i > 0) {
      EXPECT_EQ(sends[i].second, uint16_t(sends[i - 1].second + 1));
    }
  }
  EXPECT_EQ(failedAt, 54'000'000);
  ASSERT_EQ(bench.results.size(), 1u);
  EXPECT_EQ(bench.results[0],
            Result(false, "Sig-Net SET was not confirmed after five retransmissions"));
  EXPECT_EQ(bench.manager->pendingSetCount(), 0u);
  bench.clock.advanceMillis(60'000);
  bench.manager->tick();
  EXPECT_EQ(bench.results.size(), 1u);
}

TEST(ProtocolManagerSetTest, OnlyTheLatestTransmissionsIdConfirms) {
  SetBench bench;
  ASSERT_TRUE(bench.submit());
  const uint16_t firstId = bench.currentId();
  bench.clock.advanceMillis(9'000);
  bench.manager->tick();
  const uint16_t secondId = bench.currentId();
  ASSERT_NE(firstId, secondId);
  EXPECT_EQ(bench.manager->pendingSetsView()[0].sendCount, 2);

  bench.answer(firstId);
  bench.answer(secondId, 1);  // another endpoint's answer
  EXPECT_TRUE(bench.results.empty());
  EXPECT_EQ(bench.manager->pendingSetCount(), 1u);
  bench.answer(secondId);
  ASSERT_EQ(bench.results.size(), 1u);
  EXPECT_EQ(bench.results[0], Result(true, "Sig-Net SET confirmed"));
  EXPECT_EQ(bench.manager->pendingSetCount(), 0u);
  bench.answer(secondId);
  EXPECT_EQ(bench.results.size(), 1u);
}

// A node that answers with a message id of its own names the SET by the token it echoes
// (RFC 7252 5.3.2); its message id then proves nothing, not even when it happens to match.
TEST(ProtocolManagerSetTest, AnEchoedTokenConfirmsWhateverTheAnswersMessageId) {
  SetBench bench;
  ASSERT_TRUE(bench.submit());
  const std::vector<uint8_t> firstToken = bench.sentToken();
  ASSERT_FALSE(firstToken.empty()) << "a SET carries a token";
  bench.clock.advanceMillis(9'000);
  bench.manager->tick();
  const std::vector<uint8_t> token = bench.sentToken();
  ASSERT_NE(token, firstToken) << "each transmission has its own token";

  bench.answer(0x0777, 0, firstToken);
  bench.answer(bench.currentId(), 0, {0x99, 0x99});
  bench.answer(0x0778, 1, token);  // another endpoint's answer
  EXPECT_TRUE(bench.results.empty());
  bench.answer(0x0779, 0, token);
  ASSERT_EQ(bench.results.size(), 1u);
  EXPECT_EQ(bench.results[0], Result(true, "Sig-Net SET confirmed"));
  EXPECT_EQ(bench.manager->pendingSetCount(), 0u);
}

TEST(ProtocolManagerSetTest, StaticAddressChangeIsVerifiedAtTheNewAddress) {
  struct Case {
    const char* name;
    uint8_t mode;
    bool sendsFail;
    Result result;
    bool verifyPoll;
  };
  const Case cases[] = {
      {"static address",
       0,
       false,
       {true, "Sig-Net SET confirmed and IPv4 verification started"},
       true},
      {"static address, verification not sent",
       0,
       true,
       {false, "Sig-Net SET was confirmed, but the new IPv4 address could not be verified"},
       false},
      {"back to DHCP", 1, false, {true, "Sig-Net SET confirmed"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetBench bench;
    ASSERT_TRUE(bench.submit(0, staticAddressTlvs(c.mode)));
    const uint16_t id = bench.currentId();
    bench.socket()->sendResult = !c.sendsFail;
    const size_t mark = bench.socket()->sent.size();
    bench.answer(id);
    ASSERT_EQ(bench.results.size(), 1u);
    EXPECT_EQ(bench.results[0], c.result);
    size_t polls = 0;
    for (const auto& m : sentMessages(*bench.socket(), mark)) {
      if (m->topic.kind != TopicKind::Poll || m->destination != kMovedIp) continue;
      ++polls;
      EXPECT_EQ(m->packet.messageId, uint16_t(id + 1));
    }
    // The fake socket keeps what it refused to send.
    if (!c.sendsFail) {
      EXPECT_EQ(polls > 0, c.verifyPoll);
    }
  }
}

TEST(ProtocolManagerSetTest, SettingsChangesFailEveryPendingWriteInSendingOrder) {
  struct Case {
    const char* text;
    std::function<void(ProtocolManager&)> change;
  };
  const Case cases[] = {
      {"Sig-Net stopped being active before the SET was confirmed",
       [](ProtocolManager& m) { m.setMode(ProtocolMode::Passive); }},
      {"Sig-Net devices were cleared before the SET was confirmed",
       [](ProtocolManager& m) { m.clearDevices(); }},
      {"Sig-Net scopes changed before the SET was confirmed",
       [](ProtocolManager& m) { m.setScopes({"local"}); }},
      {"Sig-Net credentials changed before the SET was confirmed",
       [](ProtocolManager& m) { m.setKeySets(studioKeys()); }},
      {"Sig-Net configuration changed before the SET was confirmed",
       [](ProtocolManager& m) { m.setConfiguration(managerConfig()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    SetBench bench;
    std::vector<std::string> order;
    for (uint16_t endpoint : {1, 3, 2}) {
      ASSERT_TRUE(bench.manager->submitSet(
          kNodeTuid, endpoint, {{tidValue(Tid::EndpointLabel), textValue("E")}}, 0,
          [&order, endpoint, &c](bool ok, const std::string& text) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(text, c.text);
            order.push_back(std::to_string(endpoint));
          }))
          << endpoint;
    }
    c.change(*bench.manager);
    EXPECT_EQ(order, (std::vector<std::string>{"1", "3", "2"}));
    EXPECT_EQ(bench.manager->pendingSetCount(), 0u);
  }
}

TEST(ProtocolManagerSetTest, RefusalsSendNothingAndDropTheCompletion) {
  SetBench bench;
  const std::vector<OVSignetSetTlv> protocolOn = {{tidValue(Tid::EndpointProtocol), {1}}};
  const size_t mark = bench.socket()->sent.size();
  const auto refused = [&](auto submit) {
    bool called = false;
    const bool accepted = submit([&called](bool, const std::string&) { called = true; });
    EXPECT_FALSE(called);
    return !accepted;
  };
  EXPECT_TRUE(refused([&](SetCompletion done) {
    return bench.manager->submitSet(kNodeTuid, 0, {}, 0, done);
  })) << "no TLVs";
  EXPECT_TRUE(refused([&](SetCompletion done) {
    return bench.manager->submitSet(kRivalTuid, 0, labelTlvs(), 0, done);
  })) << "unknown node";
  EXPECT_TRUE(refused([&](SetCompletion done) {
    return bench.manager->submitSet(kNodeTuid, 1, protocolOn, 0, done);
  })) << "protocol switched on without the confirm flag";
  EXPECT_TRUE(bench.setsSince(mark).empty());

  ASSERT_TRUE(bench.submit(1, protocolOn, 1));
  EXPECT_TRUE(refused([&](SetCompletion done) {
    return bench.manager->submitSet(kNodeTuid, 1, labelTlvs(), 0, done);
  })) << "second write to a busy endpoint";
  EXPECT_TRUE(bench.submit(0));
  EXPECT_EQ(bench.manager->pendingSetCount(), 2u);

  bench.manager->setMode(ProtocolMode::Passive);
  EXPECT_TRUE(refused([&](SetCompletion done) {
    return bench.manager->submitSet(kNodeTuid, 0, labelTlvs(), 0, done);
  })) << "passive";
}

TEST(ProtocolManagerSetTest, MessageIdAfterFFFFIsOne) {
  SetBench bench;
  while (bench.manager->takeSetMessageId() != 0xFFFF) {
  }
  ASSERT_TRUE(bench.submit());
  EXPECT_EQ(bench.currentId(), 1);
}

TEST(ProtocolManagerSetTest, RetransmissionThatCannotGoOutIsLoggedAndCounted) {
  SetBench bench;
  ASSERT_TRUE(bench.submit(1, {{tidValue(Tid::EndpointLabel), textValue("E")}}));
  mx::test::CapturedLogLines logs;
  bench.socket()->sendResult = false;
  bench.clock.advanceMillis(9'000);
  bench.manager->tick();
  EXPECT_EQ(bench.manager->pendingSetsView()[0].sendCount, 2);
  EXPECT_EQ(logs.linesWith("SigNet: failed to retransmit pending SET to ").size(), 1u);
  EXPECT_EQ(logs.linesWith(" endpoint 1").size(), 1u);
}

TEST(ProtocolManagerSetTest, DestroyingTheManagerDropsCompletionsUncalled) {
  auto bench = std::make_unique<SetBench>();
  bool called = false;
  ASSERT_TRUE(bench->manager->submitSet(kNodeTuid, 0, labelTlvs(), 0,
                                        [&called](bool, const std::string&) { called = true; }));
  bench->manager.reset();
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace signet
