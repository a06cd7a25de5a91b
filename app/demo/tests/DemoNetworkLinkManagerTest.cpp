#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DemoNetworkLinkManager.h"
#include "OVBasicNetworkLink.h"
#include "StringFunctions.h"

namespace {

using mx::demo::demoMacAddress;
using mx::demo::DemoNetworkLink;
using mx::demo::DemoNetworkLinkManager;

IPv4 linkIp(const std::string& text) { return StringFunctions::parseIpv4(text); }

TEST(DemoNetworkLinkManager, HoldsTheServerLinkAndIsTheProcessLinkManager) {
  ASSERT_EQ(OVNetworkLinkManagerInterface::getInstance(), nullptr);
  {
    DemoNetworkLinkManager manager;
    EXPECT_EQ(OVNetworkLinkManagerInterface::getInstance(), &manager);
    EXPECT_TRUE(manager.getNetworkLinks().empty()) << "the host's interfaces are never listed";

    DemoNetworkLink& server = manager.addLink("demo-server", linkIp("10.10.0.1"),
                                              linkIp("255.255.0.0"), demoMacAddress(1));
    EXPECT_EQ(server.interfaceIndex, 1u);
    EXPECT_EQ(server.getName(), "demo-server");
    EXPECT_EQ(server.description, "demo-server");
    EXPECT_EQ(server.getIp(), linkIp("10.10.0.1"));
    EXPECT_EQ(server.getSubnetMask(), linkIp("255.255.0.0"));
    EXPECT_EQ(server.getBroadcastAddress(), linkIp("10.10.255.255"));
    EXPECT_EQ(server.getMac(), demoMacAddress(1));
    EXPECT_TRUE(server.isUsable());
    EXPECT_TRUE(server.ipv6Address.empty());

    DemoNetworkLink& second =
        manager.addLink("extra", linkIp("10.20.0.1"), linkIp("255.255.0.0"), {});
    EXPECT_EQ(second.interfaceIndex, 2u);
    const OVNetworkLinkManagerInterface::LinkList expected{&server, &second};
    manager.updateNetworkLinks();
    EXPECT_EQ(manager.getNetworkLinks(), expected);
    EXPECT_EQ(manager.getAllLinks(), expected);
    EXPECT_EQ(manager.getEnabledLinks(), expected);

    EXPECT_TRUE(manager.setLinkEnabled(&second, false));
    EXPECT_EQ(manager.getEnabledLinks(), OVNetworkLinkManagerInterface::LinkList{&server});
    EXPECT_EQ(manager.getAllLinks(), expected);
    EXPECT_TRUE(manager.setLinkEnabled(&second, true));
    EXPECT_EQ(manager.getEnabledLinks(), expected);
  }
  EXPECT_EQ(OVNetworkLinkManagerInterface::getInstance(), nullptr);
}

TEST(DemoNetworkLinkManager, OnlyNamedHostLinksCanBeSwitchedOff) {
  DemoNetworkLinkManager manager;
  DemoNetworkLink& named = manager.addLink("dev-1", linkIp("10.0.0.1"), linkIp("255.0.0.0"), {});
  DemoNetworkLink unnamed("", linkIp("10.0.0.2"), linkIp("255.0.0.0"), {}, 9);
  OVBasicNetworkLink plain(linkIp("10.0.0.3"), linkIp("255.0.0.0"));

  struct Case {
    const char* name;
    const OVNetworkLinkInterface* link;
    bool settable;
    bool enabledAfterDisabling;
  };
  for (const Case& c :
       {Case{"null", nullptr, false, false}, Case{"no host link record", &plain, false, true},
        Case{"empty name", &unnamed, false, true}, Case{"named", &named, true, false}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(manager.setLinkEnabled(c.link, false), c.settable);
    EXPECT_EQ(manager.isLinkEnabled(c.link), c.enabledAfterDisabling);
    EXPECT_EQ(manager.getDisabledInterfaceNames().size(), c.settable ? 1u : 0u);
    EXPECT_EQ(manager.setLinkEnabled(c.link, true), c.settable);
    EXPECT_TRUE(manager.getDisabledInterfaceNames().empty());
  }
}

TEST(DemoNetworkLinkManager, DisabledNamesAreKeptWithoutEmptiesAndSortedByByte) {
  DemoNetworkLinkManager manager;
  manager.setDisabledInterfaceNames({"b", "", "\xc3\xa9th0", "B", "a", "b"});
  EXPECT_EQ(manager.getDisabledInterfaceNames(),
            (std::vector<std::string>{"B", "a", "b", "\xc3\xa9th0"}));
  manager.setDisabledInterfaceNames({"x"});
  EXPECT_EQ(manager.getDisabledInterfaceNames(), std::vector<std::string>{"x"});

  DemoNetworkLink& x = manager.addLink("x", linkIp("10.0.0.1"), linkIp("255.0.0.0"), {});
  EXPECT_FALSE(manager.isLinkEnabled(&x)) << "a link added under a disabled name";
}

TEST(DemoMacAddress, Is02DE00AndTheLow24BitsOfTheNumber) {
  EXPECT_EQ(demoMacAddress(3).toString(), "02:de:00:00:00:03");
  EXPECT_EQ(demoMacAddress(0x123456).toString(), "02:de:00:12:34:56");
  EXPECT_EQ(demoMacAddress(0xAB123456), demoMacAddress(0x123456));
}

}  // namespace
