// Which way a Tolvex node's IP configuration takes, against the links of a namespace the test
// builds: the node's own HTTP interface on a local subnet, LLRP off it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ControllerTestWorld.h"
#include "NetworkNamespace.h"
#include "OVX86NetworkLinkManager.h"
#include "TolvexDevice.h"
#include "TolvexDeviceInfo.h"
#include "UnifiedDevice.h"

namespace {

using namespace mx::test;

constexpr Uuid kUuid = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x40, 0x61,
                        0x82, 0x93, 0xa4, 0xb5, 0xc6, 0xd7, 0xe8, 0xf9};
const RdmUid kUid{0x7a70, 0x00c0ffee};

// The calls setIpConfig makes for a node with a live LLRP record at `nodeIp`.
std::vector<std::string> routeFor(const std::string& nodeIp) {
  OVX86NetworkLinkManager links;
  links.updateNetworkLinks();
  ControllerWorld world;
  tolvex::TolvexDeviceInfo record;
  UnifiedDevice added(UnifiedDeviceId(kUuid, StringFunctions::parseIpv4(nodeIp), kUid, AcnCid{}));
  added.addDevice(UnifiedDevice::Protocol::TOLVEX, &record);
  world.managers.unified.addDevice(added);
  world.managers.tolvex.addDevice(nodeIp, 80, "");
  {
    auto lock = world.managers.llrp.lock();
    bool inserted = false;
    world.managers.llrp.getOrInsertRemoteDevice(kUid, inserted)->uid = kUid;
  }
  const ResolvedDevice device =
      world.controller.resolveDevice(StringFunctions::uuidToString(kUuid));
  org::openapitools::server::model::TolvexIpConfigUpdate update;
  update.setIpAddress("10.60.0.9");
  update.setSubnetMask("255.255.255.0");
  EXPECT_TRUE(world.controller.setIpConfig(device, update));
  std::vector<std::string> calls = world.log.take();
  for (std::string& call : calls) call = call.substr(0, call.find(':', call.find(':') + 1));
  return calls;
}

TEST(IpConfigSubnetTest, NodeOnAHostSubnetIsWrittenOverHttpAndOneOffItOverLlrp) {
  MX_SKIP_WITHOUT_NETNS();
  NetnsTestbed bed;
  auto& host = bed.addNamespace("host");
  host.addDummy("lan0");
  host.addAddress("lan0", "10.42.0.2/24");
  const auto onSubnet = host.run([] { return routeFor("10.42.0.7"); });
  const auto offSubnet = host.run([] { return routeFor("10.43.0.7"); });
  EXPECT_THAT(onSubnet,
              ::testing::ElementsAre("tolvex.setIpConfig:" + StringFunctions::uuidToString(kUuid)));
  ASSERT_EQ(offSubnet.size(), 1u);
  EXPECT_EQ(offSubnet[0], "rdm.setIpAndSubnet:10.60.0.9");
}

}  // namespace
