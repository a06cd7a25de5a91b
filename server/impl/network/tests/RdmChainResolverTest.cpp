#include <gtest/gtest.h>

#include "CapturedLogLines.h"
#include "DeviceActivityLogger.h"
#include "FakeActivityLogRepository.h"
#include "RdmChainResolver.h"
#include "StringFunctions.h"
#include "StructuredLogRecords.h"
#include "UIDeviceRegistry.h"

namespace {

namespace model = org::openapitools::server::model;

const uint32_t kNode = IPv4::fromOctets(10, 0, 0, 5).value();
const RdmUid kA(0x7a70, 1), kB(0x7a70, 2), kC(0x7a70, 3);

struct ChainWorld {
  UIDeviceRegistry registry;
  FakeActivityLogRepository store;
  DeviceActivityLogger logger{store, {}, [] { return std::string("rig"); }};
  RdmChainResolver resolver{registry, logger};

  ChainWorld() {
    auto node = std::make_shared<UIDevice>("node");
    node->setIpAddress("10.0.0.5");
    registry.addDevice(node);
    for (const RdmUid& uid : {kA, kB, kC}) {
      auto row = std::make_shared<UIDevice>(idOf(uid));
      row->setRdmUid(StringFunctions::rdmUidToString(uid));
      model::Port kept;
      kept.setTarget("kept");
      row->setPorts({kept});
      registry.addDevice(row);
    }
  }
  static std::string idOf(const RdmUid& uid) { return "fixture-" + std::to_string(uid.deviceId); }
  std::shared_ptr<UIDevice> row(const RdmUid& uid) { return *registry.getDevice(idOf(uid)); }
  // "target" of each port of the row.
  std::vector<std::string> targets(const RdmUid& uid) {
    std::vector<std::string> out;
    for (const auto& port : row(uid)->getPorts()) out.push_back(port.getTarget());
    return out;
  }
  size_t logged(const mx::test::CapturedLogLines& log, const std::string& text) {
    return mx::test::structuredRecords(log, text).size();
  }
};

TEST(RdmChainResolverTest, EmptyMissingAndSingleFixturePorts) {
  ChainWorld w;
  mx::test::CapturedLogLines log;
  EXPECT_EQ(w.resolver.buildChain({}, kNode, 1, 3), std::nullopt);
  EXPECT_TRUE(w.resolver.universeMap().empty());

  EXPECT_EQ(w.resolver.buildChain({RdmUid(0x1111, 9)}, kNode, 2, 3), std::nullopt);
  EXPECT_EQ(w.logged(log, "RDM device not found in current session"), 1u);
  EXPECT_EQ(w.resolver.universeMap(), (IRdmChainResolver::UniverseMap{{"10.0.0.5:2", {}}}));

  EXPECT_EQ(w.resolver.buildChain({kA}, kNode, 1, 7), ChainWorld::idOf(kA));
  EXPECT_EQ(w.resolver.universeMap().at("10.0.0.5:1"), (std::vector<std::string>{"7a70:1"}));
  EXPECT_EQ(w.targets(kA), (std::vector<std::string>{"kept"}));
  EXPECT_EQ(w.row(kA)->getDmxUniverse(), 7);
}

TEST(RdmChainResolverTest, StoredOrderLeadsNewFixturesFollowAndRowsLinkToTheNext) {
  ChainWorld w;
  w.resolver.restoreFromState({{"10.0.0.5:1", {"7a70:2", "zz", "7a70:1", "qq:1", "7a70:9"}}});
  mx::test::CapturedLogLines log;
  EXPECT_EQ(w.resolver.buildChain({kA, kB, kC}, kNode, 1, 4), ChainWorld::idOf(kB));
  EXPECT_EQ(w.resolver.universeMap().at("10.0.0.5:1"),
            (std::vector<std::string>{"7a70:2", "7a70:1", "7a70:3"}));
  EXPECT_EQ(w.logged(log, "Invalid stored RDM UID string"), 2u);
  EXPECT_EQ(w.logged(log, "RDM UID from stored chain no longer part of this port's chain"), 1u);

  EXPECT_EQ(w.targets(kB), (std::vector<std::string>{ChainWorld::idOf(kA)}));
  EXPECT_EQ(w.targets(kA), (std::vector<std::string>{ChainWorld::idOf(kC)}));
  EXPECT_TRUE(w.targets(kC).empty());
  const model::Port link = w.row(kB)->getPorts().at(0);
  EXPECT_EQ(link.getProtocol(), "RDM");
  EXPECT_EQ(link.getUniverse(), 4);
  EXPECT_EQ(link.getTotal(), 1);
  EXPECT_TRUE(link.getIsOutput());
  EXPECT_TRUE(link.portNameIsSet());
  EXPECT_EQ(w.row(kC)->getDmxUniverse(), 4);
}

TEST(RdmChainResolverTest, StoredChainFollowsItsFixturesToAPortWithoutOne) {
  ChainWorld w;
  w.resolver.restoreFromState({{"10.0.0.5:1", {"7a70:3", "7a70:1", "7a70:2"}}});
  mx::test::CapturedLogLines log;
  EXPECT_EQ(w.resolver.buildChain({kA, kB, kC}, kNode, 2, 0), ChainWorld::idOf(kC));
  EXPECT_EQ(w.resolver.universeMap(),
            (IRdmChainResolver::UniverseMap{{"10.0.0.5:2", {"7a70:3", "7a70:1", "7a70:2"}}}));
  const auto migrated = mx::test::structuredRecords(log, "Migrated stored RDM chain");
  ASSERT_EQ(migrated.size(), 1u);
  EXPECT_EQ(migrated[0]["metadata"]["from"], "10.0.0.5:1");
  EXPECT_EQ(migrated[0]["metadata"]["to"], "10.0.0.5:2");
}

TEST(RdmChainResolverTest, ReorderStoresChangedOrdersOnlyAndSkipsUnknownNodes) {
  ChainWorld w;
  mx::test::CapturedLogLines log;
  model::RdmDeviceChain request;
  request.setArtnetDeviceId("node");
  request.setPortIndex(1.7);
  request.setRdmDeviceIds({ChainWorld::idOf(kB), "gone", ChainWorld::idOf(kA)});
  model::RdmDeviceChain unknown = request;
  unknown.setArtnetDeviceId("nobody");

  EXPECT_TRUE(w.resolver.reorderDevices({unknown, request}, "req-1"));
  EXPECT_EQ(w.resolver.universeMap().at("10.0.0.5:1"),
            (std::vector<std::string>{"7a70:2", "7a70:1"}));
  EXPECT_EQ(w.logged(log, "Cannot reorder devices: ArtNet device not found"), 1u);
  EXPECT_EQ(w.logged(log, "Device order updated"), 1u);
  ASSERT_EQ(w.store.rows().size(), 1u);
  EXPECT_EQ(w.store.rows()[0].entry.summary, "RDM chain reordered");

  EXPECT_FALSE(w.resolver.reorderDevices({request}, "req-2"));
  EXPECT_EQ(w.logged(log, "No changes detected in device order"), 1u);
  EXPECT_EQ(w.store.rows().size(), 1u);

  // A port index with no 32-bit integer part is refused, not converted.
  request.setPortIndex(1e300);
  EXPECT_FALSE(w.resolver.reorderDevices({request}, "req-3"));
  EXPECT_EQ(w.resolver.universeMap().size(), 1u);

  w.resolver.clear();
  EXPECT_TRUE(w.resolver.universeMap().empty());
}

}  // namespace
