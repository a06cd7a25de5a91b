#include <gtest/gtest.h>

#include <functional>

#include "NodeTable.h"
#include "SignetDeviceInfo.h"

namespace signet {
namespace {

constexpr Tuid kTuidA = {0x7F, 0xF0, 0, 0, 0, 1};

struct TableFixture {
  int64_t now = 1'000'000;
  NodeTable table{[this] { return now; }};
  std::vector<DiscoveryUpdate> reported;
  TableFixture() {
    table.setUpdateCallback([this](const DiscoveryUpdate& u) { reported.push_back(u); });
  }
};

DiscoveredNode nodeOf(const Tuid& tuid, uint16_t endpoint = 0) {
  DiscoveredNode node;
  node.tuid = tuid;
  node.endpoint = endpoint;
  return node;
}

TEST(SignetNodeTableTest, TwoEndpointsOfOneNodeGiveOneRecord) {
  TableFixture f;
  auto first = f.table.upsert(nodeOf(kTuidA, 1));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, DiscoveryUpdateKind::New);
  auto second = f.table.upsert(nodeOf(kTuidA, 2));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->kind, DiscoveryUpdateKind::Changed);
  EXPECT_EQ(f.table.nodes().size(), 1u);
  EXPECT_EQ(f.table.find(kTuidA)->endpoint, 2);
  // Endpoint 0 does not overwrite the last non-zero endpoint.
  f.table.upsert(nodeOf(kTuidA, 0));
  EXPECT_EQ(f.table.find(kTuidA)->endpoint, 2);
}

TEST(SignetNodeTableTest, IdenticalAnswerIsSeenSilentlyUntilTheNodeWasLost) {
  TableFixture f;
  f.table.upsert(nodeOf(kTuidA));
  f.now += 10;
  auto same = f.table.upsert(nodeOf(kTuidA));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->kind, DiscoveryUpdateKind::Seen);
  EXPECT_EQ(same->node.lastSeen, f.now);
  EXPECT_EQ(same->node.firstSeen, 1'000'000);
  EXPECT_EQ(f.reported.size(), 1u);
  f.table.markLost(kTuidA);
  auto back = f.table.upsert(nodeOf(kTuidA));
  EXPECT_EQ(back->kind, DiscoveryUpdateKind::Changed);
  EXPECT_EQ(back->node.state, NodeState::Online);
  EXPECT_EQ(f.reported.size(), 3u);
}

TEST(SignetNodeTableTest, The257thNodeIsNotAdded) {
  TableFixture f;
  for (unsigned i = 0; i < 256; ++i) {
    Tuid tuid = kTuidA;
    tuid[4] = uint8_t(i >> 8);
    tuid[5] = uint8_t(i);
    ASSERT_TRUE(f.table.upsert(nodeOf(tuid)));
  }
  EXPECT_FALSE(f.table.upsert(nodeOf({1, 2, 3, 4, 5, 6})));
  EXPECT_EQ(f.table.nodes().size(), 256u);
  // Known nodes keep being updated.
  DiscoveredNode known = nodeOf(kTuidA);
  known.endpoint = 0;
  known.deviceLabel = "x";
  Tuid first = kTuidA;
  first[4] = first[5] = 0;
  known.tuid = first;
  EXPECT_EQ(f.table.upsert(known)->kind, DiscoveryUpdateKind::Changed);
}

TEST(SignetNodeTableTest, ExpiryIsStrictlyAfterTheLimitAndReportedOnce) {
  TableFixture f;
  f.table.upsert(nodeOf(kTuidA));
  EXPECT_TRUE(f.table.expire(f.now + 5'000'000, 5'000'000).empty());
  auto lost = f.table.expire(f.now + 5'000'001, 5'000'000);
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].kind, DiscoveryUpdateKind::Lost);
  EXPECT_FALSE(lost[0].changeFlag);
  EXPECT_TRUE(f.table.expire(f.now + 9'000'000, 5'000'000).empty());
  EXPECT_EQ(f.table.nodes().size(), 1u);  // lost records keep their place
}

TEST(SignetNodeTableTest, MarkLostCallsTheCallbackAtMostOnce) {
  TableFixture f;
  EXPECT_FALSE(f.table.markLost(kTuidA));
  f.table.upsert(nodeOf(kTuidA));
  f.reported.clear();
  EXPECT_EQ(f.table.markLost(kTuidA)->kind, DiscoveryUpdateKind::Removed);
  EXPECT_EQ(f.table.markLost(kTuidA)->kind, DiscoveryUpdateKind::Seen);
  EXPECT_EQ(f.reported.size(), 1u);
  f.table.clear();
  EXPECT_EQ(f.table.find(kTuidA), nullptr);
}

// One row per merge rule: stored value, new value, merged value, change flag, update kind.
struct MergeRow {
  const char* field;
  std::function<void(DiscoveredNode&)> stored;
  std::function<void(DiscoveredNode&)> incoming;
  std::function<bool(const DiscoveredNode&)> merged;
  bool changeFlag;
  DiscoveryUpdateKind kind;
};

TEST(SignetNodeTableTest, MergeRulesPerField) {
  using K = DiscoveryUpdateKind;
  const auto none = [](DiscoveredNode&) {};
  const std::vector<MergeRow> rows = {
      {"changeCount differs", [](auto& n) { n.changeCount = 1; },
       [](auto& n) { n.changeCount = 2; }, [](auto& n) { return n.changeCount == 2; }, true,
       K::Changed},
      {"changeCount absent keeps", [](auto& n) { n.changeCount = 1; }, none,
       [](auto& n) { return n.changeCount == 1; }, false, K::Seen},
      {"changeCount new only", none, [](auto& n) { n.changeCount = 4; },
       [](auto& n) { return n.changeCount == 4; }, false, K::Changed},
      {"soem present", [](auto& n) { n.soem = 1; }, [](auto& n) { n.soem = 9; },
       [](auto& n) { return n.soem == 9u; }, false, K::Changed},
      {"label empty keeps", [](auto& n) { n.deviceLabel = "Bar"; }, none,
       [](auto& n) { return n.deviceLabel == "Bar"; }, false, K::Seen},
      {"label replaced", [](auto& n) { n.deviceLabel = "Bar"; },
       [](auto& n) { n.deviceLabel = "Foo"; }, [](auto& n) { return n.deviceLabel == "Foo"; },
       false, K::Changed},
      {"key-set name cleared by empty", [](auto& n) { n.keySetName = "studio"; }, none,
       [](auto& n) { return n.keySetName.empty(); }, false, K::Changed},
      {"key-set label replaced", [](auto& n) { n.keySetLabel = "A"; },
       [](auto& n) { n.keySetLabel = "B"; }, [](auto& n) { return n.keySetLabel == "B"; }, false,
       K::Changed},
      {"protocol byte 0 keeps", [](auto& n) { n.protocolVersion = 1; }, none,
       [](auto& n) { return n.protocolVersion == 1; }, false, K::Seen},
      {"universe 0 keeps", [](auto& n) { n.endpointUniverse = 7; }, none,
       [](auto& n) { return n.endpointUniverse == 7; }, false, K::Seen},
      {"address replaced", [](auto& n) { n.ipv4Address = 1; }, [](auto& n) { n.ipv4Address = 2; },
       [](auto& n) { return n.ipv4Address == 2u; }, false, K::Changed},
      {"tid list empty keeps",
       [](auto& n) {
         n.supportedTids = {1, 2};
       },
       none, [](auto& n) { return n.supportedTids.size() == 2; }, false, K::Seen},
      {"open mode kept from first", [](auto& n) { n.openMode = true; }, none,
       [](auto& n) { return n.openMode; }, false, K::Seen},
      {"authenticated always replaced", [](auto& n) { n.authenticated = true; },
       [](auto& n) { n.authenticated = false; }, [](auto& n) { return !n.authenticated; }, false,
       K::Changed},
      {"security events keyed by code",
       [](auto& n) {
         n.securityEvents = {{1, 5, 0, {}, 0}, {2, 1, 0, {}, 0}};
       },
       [](auto& n) {
         n.securityEvents = {{2, 9, 0, {}, 0}, {3, 1, 0, {}, 0}};
       },
       [](auto& n) {
         return n.securityEvents.size() == 3 && n.securityEvents[1].count == 9 &&
                n.securityEvents[2].code == 3;
       },
       false, K::Changed},
      {"network merged bit by bit",
       [](auto& n) {
         n.network.emplace();
         n.network->ipv4Address = 10;
         n.network->ipv4Mode = 1;
         n.network->presentMask = 0x06;
       },
       [](auto& n) {
         n.network.emplace();
         n.network->ipv4Address = 11;
         n.network->presentMask = 0x04;
       },
       [](auto& n) {
         return n.network->ipv4Address == 11 && n.network->ipv4Mode == 1 &&
                n.network->presentMask == 0x06;
       },
       false, K::Changed},
  };
  for (const MergeRow& row : rows) {
    SCOPED_TRACE(row.field);
    TableFixture f;
    DiscoveredNode stored = nodeOf(kTuidA);
    stored.authenticated = true;
    DiscoveredNode incoming = stored;
    row.stored(stored);
    // The incoming record carries its own values, defaults elsewhere (as a parsed message).
    incoming = nodeOf(kTuidA);
    incoming.authenticated = stored.authenticated;
    incoming.keySetName = stored.keySetName == "studio" ? "" : stored.keySetName;
    incoming.keySetLabel = stored.keySetLabel;
    row.incoming(incoming);
    f.table.upsert(stored);
    auto update = f.table.upsert(incoming);
    ASSERT_TRUE(update);
    EXPECT_TRUE(row.merged(update->node));
    EXPECT_EQ(update->changeFlag, row.changeFlag);
    EXPECT_EQ(update->kind, row.kind);
  }
}

TEST(SignetNodeTableTest, DeviceInfoMoveLeavesNoTextsOrLists) {
  DiscoveredNode node = nodeOf(kTuidA, 3);
  node.deviceLabel = "Bar";
  node.supportedTids = {1, 2};
  node.ipv4Address = 42;
  DeviceInfo source(node);
  source.state = 1;
  source.lastSeen = 77;
  util::DeviceInfoBase* moved = new DeviceInfo(std::move(source));
  auto* info = static_cast<DeviceInfo*>(moved);
  EXPECT_EQ(info->node.deviceLabel, "Bar");
  EXPECT_EQ(info->lastSeen, 77);
  EXPECT_EQ(info->displayName(), "Bar");
  EXPECT_TRUE(source.node.deviceLabel.empty());
  EXPECT_TRUE(source.node.supportedTids.empty());
  EXPECT_EQ(source.node.ipv4Address, 42u);
  delete moved;  // through the base's virtual destructor
}

}  // namespace
}  // namespace signet
