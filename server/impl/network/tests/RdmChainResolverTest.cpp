#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "CapturedLogLines.h"
#include "ResolverWorld.h"
#include "StructuredLogRecords.h"

using network_test::ResolverWorld;
using RdmDeviceChain = org::openapitools::server::model::RdmDeviceChain;

namespace {

const IPv4 kNode = IPv4::fromOctets(10, 0, 0, 5);

std::vector<OVLogging::Severity> severitiesOf(const mx::test::CapturedLogLines& log,
                                              const std::string& text) {
  std::vector<OVLogging::Severity> found;
  for (const auto& record : log.records()) {
    if (record.structured &&
        record.message.find("\"message\":\"" + text + "\"") != std::string::npos) {
      found.push_back(record.severity);
    }
  }
  return found;
}

RdmDeviceChain request(const std::string& nodeId, double port, std::vector<std::string> ids) {
  RdmDeviceChain chain;
  chain.setArtnetDeviceId(nodeId);
  chain.setPortIndex(port);
  chain.setRdmDeviceIds(std::move(ids));
  return chain;
}

// Fixtures 1 (A), 2 (B), 3 (C) on the line; the node at 10.0.0.5.
struct ChainFixture : ResolverWorld {
  ChainFixture() {
    addRow("node", "", "10.0.0.5");
    for (uint32_t n = 1; n <= 3; ++n) addFixture(n);
  }
  std::optional<std::string> build(std::vector<uint32_t> numbers, uint16_t port = 1,
                                   int32_t universe = 7) {
    std::vector<RdmUid> uids;
    for (uint32_t n : numbers) uids.push_back(uid(n));
    return chains.buildChain(uids, kNode, port, universe);
  }
  // Each row's one RDM port target, from `first` along the chain.
  std::vector<std::string> walk(const std::string& first) const {
    std::vector<std::string> order{first};
    for (int guard = 0; guard < 10; ++guard) {
      auto ports = portsOf(order.back());
      if (ports.empty()) break;
      order.push_back(ports.front().getTarget());
    }
    return order;
  }
};

TEST(RdmChainResolverTest, PortsWithoutPresentDevices) {
  ChainFixture w;
  w.chains.restoreFromState({{"10.0.0.9:0", {"7a70:1"}}});
  const auto before = w.chains.universeMap();
  EXPECT_FALSE(w.chains.buildChain({}, kNode, 1, 0));
  EXPECT_EQ(w.chains.universeMap(), before);

  mx::test::CapturedLogLines log;
  EXPECT_FALSE(w.build({40, 41}, 2));
  EXPECT_EQ(w.chains.universeMap().at("10.0.0.5:2"), std::vector<std::string>{});
  auto missing = mx::test::structuredRecords(log, "RDM device not found in current session");
  ASSERT_EQ(missing.size(), 2u);
  EXPECT_EQ(missing[1]["metadata"]["rdmUid"], "7a70:29");
}

TEST(RdmChainResolverTest, OneFixtureKeepsItsOwnPorts) {
  ChainFixture w;
  UIDevice::Port own;
  own.setProtocol("DMX");
  w.row(ResolverWorld::fixtureId(2))->setPorts({own});
  EXPECT_EQ(w.build({2}, 1, 12), ResolverWorld::fixtureId(2));
  EXPECT_EQ(w.chains.universeMap().at("10.0.0.5:1"),
            std::vector<std::string>{ResolverWorld::uidText(2)});
  EXPECT_EQ(w.portsOf(ResolverWorld::fixtureId(2)), std::vector<UIDevice::Port>{own});
  EXPECT_EQ(w.row(ResolverWorld::fixtureId(2))->getDmxUniverse(), 12);
}

TEST(RdmChainResolverTest, StoredOrderFirstThenNewDevicesInDiscoveryOrder) {
  ChainFixture w;
  const std::string a = ResolverWorld::uidText(1), b = ResolverWorld::uidText(2),
                    c = ResolverWorld::uidText(3);
  w.chains.restoreFromState({{"10.0.0.5:1", {b, a}}});
  EXPECT_EQ(w.build({1, 2, 3}, 1, 7), ResolverWorld::fixtureId(2));
  EXPECT_EQ(w.chains.universeMap().at("10.0.0.5:1"), (std::vector<std::string>{b, a, c}));
  EXPECT_EQ(w.walk(ResolverWorld::fixtureId(2)),
            (std::vector<std::string>{"fixture-2", "fixture-1", "fixture-3"}));

  auto link = w.portsOf(ResolverWorld::fixtureId(2));
  ASSERT_EQ(link.size(), 1u);
  EXPECT_EQ(link[0].getIndex(), 0);
  EXPECT_EQ(link[0].getTotal(), 1);
  EXPECT_TRUE(link[0].getIsOutput());
  EXPECT_EQ(link[0].getProtocol(), "RDM");
  EXPECT_EQ(link[0].getUniverse(), 7);
  EXPECT_TRUE(link[0].portNameIsSet());
  EXPECT_EQ(link[0].getPortName(), "");
  EXPECT_TRUE(w.portsOf(ResolverWorld::fixtureId(3)).empty());
  for (uint32_t n = 1; n <= 3; ++n) {
    EXPECT_EQ(w.row(ResolverWorld::fixtureId(n))->getDmxUniverse(), 7);
  }
}

// Stored texts that cannot be used are dropped, each with its own log line, and the chain is
// still built from what is on the line.
TEST(RdmChainResolverTest, UnusableStoredTextsAreDropped) {
  struct Case {
    std::string stored;
    std::string message;
    OVLogging::Severity severity;
  };
  const std::vector<Case> cases = {
      {"7a70:1g", "Invalid stored RDM UID string", OVLogging::Severity::warning},
      {"zz:1", "Invalid stored RDM UID string", OVLogging::Severity::warning},  // parser throws
      {"7a70:123456789", "Invalid stored RDM UID string", OVLogging::Severity::warning},
      {"", "Invalid stored RDM UID string", OVLogging::Severity::warning},
      {"7a70:63", "RDM UID from stored chain no longer part of this port's chain",
       OVLogging::Severity::error},  // gone from the registry
      {"7a70:3", "RDM UID from stored chain no longer part of this port's chain",
       OVLogging::Severity::error},  // present, but on another line
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    ChainFixture w;
    const std::string a = ResolverWorld::uidText(1), b = ResolverWorld::uidText(2);
    w.chains.restoreFromState({{"10.0.0.5:1", {b, c.stored, a}}});
    mx::test::CapturedLogLines log;
    EXPECT_EQ(w.build({1, 2}), ResolverWorld::fixtureId(2));
    EXPECT_EQ(w.chains.universeMap().at("10.0.0.5:1"), (std::vector<std::string>{b, a}));
    EXPECT_EQ(severitiesOf(log, c.message), std::vector<OVLogging::Severity>{c.severity});
    auto records = mx::test::structuredRecords(log, c.message);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["metadata"]["rdmUid"], c.stored);
  }
}

TEST(RdmChainResolverTest, UidListedTwiceIsChainedOnce) {
  ChainFixture w;
  const std::string a = ResolverWorld::uidText(1), b = ResolverWorld::uidText(2);
  w.chains.restoreFromState({{"10.0.0.5:1", {b, b, a}}});
  EXPECT_EQ(w.build({1, 2}), ResolverWorld::fixtureId(2));
  EXPECT_EQ(w.chains.universeMap().at("10.0.0.5:1"), (std::vector<std::string>{b, a}));
  EXPECT_EQ(w.portsOf(ResolverWorld::fixtureId(2)).at(0).getTarget(), "fixture-1");
}

TEST(RdmChainResolverTest, StoredOrderFollowsTheLineToAnotherPort) {
  ChainFixture w;
  const std::string a = ResolverWorld::uidText(1), b = ResolverWorld::uidText(2),
                    c = ResolverWorld::uidText(3);
  w.chains.restoreFromState(
      {{"10.0.0.5:0", {b}}, {"10.0.0.5:1", {c, a, b}}, {"10.0.0.6:0", {a, b}}});
  mx::test::CapturedLogLines log;
  EXPECT_EQ(w.build({1, 2, 3}, 2), ResolverWorld::fixtureId(3));
  const auto map = w.chains.universeMap();
  EXPECT_FALSE(map.contains("10.0.0.5:1"));
  EXPECT_EQ(map.at("10.0.0.5:2"), (std::vector<std::string>{c, a, b}));
  auto moved = mx::test::structuredRecords(log, "Migrated stored RDM chain");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0]["metadata"]["from"], "10.0.0.5:1");
  EXPECT_EQ(moved[0]["metadata"]["to"], "10.0.0.5:2");
  EXPECT_NE(moved[0]["fn"].get<std::string>().find("migrateStoredChainForMovedBus"),
            std::string::npos);

  // A port with a chain of its own keeps it; the other stored chain is not taken.
  EXPECT_EQ(w.build({1, 2}, 0), ResolverWorld::fixtureId(2));
  EXPECT_EQ(w.chains.universeMap().at("10.0.0.6:0"), (std::vector<std::string>{a, b}));
  EXPECT_EQ(mx::test::structuredRecords(log, "Migrated stored RDM chain").size(), 1u);
}

TEST(RdmChainResolverTest, ReorderStoresTheOrderAndLogsTheActivity) {
  ChainFixture w;
  w.build({1, 2, 3});
  mx::test::CapturedLogLines log;
  EXPECT_TRUE(w.chains.reorderDevices(
      {request("node", 1, {"fixture-3", "fixture-gone", "fixture-2", "fixture-1"})}, "req-1"));
  const std::vector<std::string> reversed = {ResolverWorld::uidText(3), ResolverWorld::uidText(2),
                                             ResolverWorld::uidText(1)};
  EXPECT_EQ(w.chains.universeMap().at("10.0.0.5:1"), reversed);

  auto updated = mx::test::structuredRecords(log, "Device order updated");
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0]["device_id"], "node");
  EXPECT_EQ(updated[0]["request_id"], "req-1");
  EXPECT_EQ(updated[0]["event"], "api.device.chain_reorder");
  EXPECT_EQ(updated[0]["status"], "succeeded");
  EXPECT_EQ(updated[0]["metadata"]["universeKey"], "10.0.0.5:1");
  EXPECT_EQ(mx::test::structuredRecords(log, "Device reordering completed").size(), 1u);

  auto entries = w.store.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].deviceId, "node");
  EXPECT_EQ(entries[0].summary, "RDM chain reordered");
  EXPECT_EQ(entries[0].metadata.value().newValue.value_or(""), "7a70:3,7a70:2,7a70:1");

  // The next refresh shows the new order.
  EXPECT_EQ(w.build({1, 2, 3}), ResolverWorld::fixtureId(3));
  EXPECT_EQ(w.walk("fixture-3"), (std::vector<std::string>{"fixture-3", "fixture-2", "fixture-1"}));

  // The same order again changes nothing.
  EXPECT_FALSE(w.chains.reorderDevices(
      {request("node", 1, {"fixture-3", "fixture-2", "fixture-1"})}, "req-2"));
  EXPECT_EQ(severitiesOf(log, "No changes detected in device order"),
            std::vector<OVLogging::Severity>{OVLogging::Severity::debug});
  EXPECT_EQ(w.store.entries().size(), 1u);
}

TEST(RdmChainResolverTest, ReorderPortIndexIsTheIntegerPart) {
  ChainFixture w;
  EXPECT_TRUE(w.chains.reorderDevices({request("node", 1.7, {"fixture-2", "fixture-1"})}, "r"));
  EXPECT_TRUE(w.chains.universeMap().contains("10.0.0.5:1"));
  EXPECT_TRUE(w.chains.reorderDevices({request("node", 65537.2, {"fixture-1"})}, "r"));
  EXPECT_EQ(w.chains.universeMap().at("10.0.0.5:1"),
            std::vector<std::string>{ResolverWorld::uidText(1)});
}

// A request that cannot be placed is skipped with a warning; the others still apply.
TEST(RdmChainResolverTest, ReorderSkipsRequestsThatCannotBePlaced) {
  ChainFixture w;
  w.addRow("gone-node", "", "");  // a disconnected node's row has no address
  mx::test::CapturedLogLines log;
  EXPECT_TRUE(w.chains.reorderDevices(
      {request("gone-node", 0, {"fixture-1", "fixture-2"}), request("unknown", 0, {"fixture-1"}),
       request("node", std::nan(""), {"fixture-1"}),
       request("node", std::numeric_limits<double>::infinity(), {"fixture-1"}),
       request("node", 4e10, {"fixture-1"}), request("node", 3, {"fixture-2", "fixture-1"})},
      "r"));
  const auto map = w.chains.universeMap();
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.at("10.0.0.5:3"),
            (std::vector<std::string>{ResolverWorld::uidText(2), ResolverWorld::uidText(1)}));
  EXPECT_EQ(mx::test::structuredRecords(log, "Cannot reorder devices: ArtNet device not found")
                .at(0)["device_id"],
            "unknown");
  EXPECT_EQ(
      mx::test::structuredRecords(log, "Cannot reorder devices: ArtNet device has no IPv4 address")
          .size(),
      1u);
  EXPECT_EQ(
      mx::test::structuredRecords(log, "Cannot reorder devices: port index out of range").size(),
      3u);
  EXPECT_EQ(w.store.entries().size(), 1u);
}

TEST(RdmChainResolverTest, RestoreReplacesAndClearEmpties) {
  ChainFixture w;
  w.build({1, 2});
  const IRdmChainResolver::ChainMap saved = {{"10.0.0.7:2", {"7a70:3", "7a70:1"}}};
  mx::test::CapturedLogLines log;
  w.chains.restoreFromState(saved);
  EXPECT_EQ(w.chains.universeMap(), saved);
  EXPECT_EQ(severitiesOf(log, "Restored RDM chain state"),
            std::vector<OVLogging::Severity>{OVLogging::Severity::debug});
  w.chains.clear();
  EXPECT_TRUE(w.chains.universeMap().empty());
}

}  // namespace
