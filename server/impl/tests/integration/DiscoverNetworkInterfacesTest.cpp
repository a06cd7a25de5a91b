// The host interface list against what `ip` reports inside a namespace the test builds.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "CapturedLogLines.h"
#include "DiscoverNetworkInterfaces.h"
#include "NetworkNamespace.h"
#include "OVNetworkLinkManagerInterface.h"
#include "OVX86NetworkLinkManager.h"
#include "StringFunctions.h"

namespace {

using org::openapitools::server::model::HostNetworkInterface;

TEST(DiscoverNetworkInterfacesTest, WithoutLinkManagerItLogsAndListsNothing) {
  ASSERT_EQ(OVNetworkLinkManagerInterface::getInstance(), nullptr);
  mx::test::CapturedLogLines log;
  EXPECT_TRUE(discoverNetworkInterfaces().empty());
  EXPECT_EQ(log.linesWith("OVNetworkLinkManagerInterface not initialized").size(), 1u);
}

TEST(DiscoverNetworkInterfacesTest, MatchesIpAddrAndIpRouteInATestNamespace) {
  MX_SKIP_WITHOUT_NETNS();
  mx::test::NetnsTestbed bed;
  auto& host = bed.addNamespace("host");
  auto& peer = bed.addNamespace("peer");
  bed.addVethPair(host, "show0", peer, "show0p");
  host.setMac("show0", "02:11:22:33:44:55");
  host.addAddress("show0", "10.77.0.2/24");
  host.addRoute("default", "10.77.0.1", "show0");
  host.addDummy("spare0");
  host.addAddress("spare0", "172.30.4.9/16");

  const auto listed = host.run([] {
    OVX86NetworkLinkManager links;
    links.updateNetworkLinks();
    return discoverNetworkInterfaces();
  });

  const auto addresses = nlohmann::json::parse(host.ip({"-j", "addr", "show"}));
  const auto routes = nlohmann::json::parse(host.ip({"-j", "-4", "route", "show", "default"}));
  size_t compared = 0;
  for (const auto& link : addresses) {
    const std::string name = link.at("ifname");
    if (name == "lo") continue;
    const auto found =
        std::find_if(listed.begin(), listed.end(),
                     [&](const HostNetworkInterface& i) { return i.getName() == name; });
    ASSERT_NE(found, listed.end()) << name;
    EXPECT_EQ(found->getIndex(), link.at("ifindex").get<int32_t>()) << name;
    EXPECT_EQ(found->getMacAddress(), link.at("address").get<std::string>()) << name;
    nlohmann::json inet;
    for (const auto& info : link.at("addr_info")) {
      if (info.value("family", "") == "inet") inet = info;
    }
    ASSERT_FALSE(inet.is_null()) << name;
    EXPECT_EQ(found->getIpv4Address(), inet.at("local").get<std::string>()) << name;
    EXPECT_EQ(found->getIpv4NetMask(),
              StringFunctions::ipv4ToString(
                  StringFunctions::prefixLengthToMask(inet.at("prefixlen").get<uint8_t>())))
        << name;
    std::string gateway = "0.0.0.0";
    for (const auto& route : routes) {
      if (route.value("dev", "") == name) gateway = route.at("gateway");
    }
    EXPECT_EQ(found->getIpv4Gateway(), gateway) << name;
    EXPECT_TRUE(found->getIsEnabled()) << name;
    ++compared;
  }
  EXPECT_EQ(compared, 2u);
  EXPECT_EQ(listed.size(), 2u);
}

}  // namespace
