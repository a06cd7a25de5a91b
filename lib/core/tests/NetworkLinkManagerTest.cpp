#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "CapturedLogLines.h"
#include "OVBasicNetworkLink.h"
#include "OVLogging.h"
#include "OVX86NetworkLinkManager.h"

namespace {

// Log lines on the standard error, where a death test reads them.
class StderrLines : public OVLogging::Appender {
 public:
  StderrLines() { OVLogging::Logger::init(OVLogging::Severity::verbose, this); }
  void write(const OVLogging::Record& record) override {
    std::fprintf(stderr, "%s: %s\n", record.function.c_str(), record.message.c_str());
  }
};

OVX86NetworkLink hostLink(std::string name, const char* mac, IPv4 address, IPv4 mask,
                          IPv4 gateway = IPv4(), bool usable = true) {
  OVX86NetworkLink link;
  link.name = name;
  link.description = name;
  link.setMac(MacAddress::fromString(mac));
  link.setIp(address);
  link.setSubnetMask(mask);
  link.gateway = gateway;
  link.usable = usable;
  return link;
}

constexpr IPv4 kMask24 = IPv4::fromOctets(255, 255, 255, 0);
constexpr IPv4 kMask16 = IPv4::fromOctets(255, 255, 0, 0);

// A manager over a list of interfaces the test changes between updates.
class LinkManagerFixture : public ::testing::Test {
 protected:
  std::vector<OVX86NetworkLink> interfaces;
  mx::test::CapturedLogLines capture;
  OVX86NetworkLinkManager manager{[this] { return interfaces; }};

  std::vector<std::string> names(const OVNetworkLinkManagerInterface::LinkList& links) {
    std::vector<std::string> result;
    for (auto* link : links) result.push_back(link->getName());
    return result;
  }
};

TEST_F(LinkManagerFixture, FirstQueryEnumeratesInNameOrderAndSkipsUnaddressedInterfaces) {
  interfaces = {
      hostLink("eth1", "0a:00:00:00:00:01", IPv4::fromOctets(10, 0, 1, 5), kMask24),
      hostLink("eth0", "0a:00:00:00:00:00", IPv4::fromOctets(10, 0, 0, 5), kMask24),
      hostLink("noaddr", "0a:00:00:00:00:02", IPv4(), kMask24),
      hostLink("allones", "0a:00:00:00:00:03", IPv4(0xffffffff), kMask24),
      hostLink("nomask", "0a:00:00:00:00:04", IPv4::fromOctets(10, 0, 2, 5), IPv4()),
  };
  EXPECT_EQ(names(manager.getNetworkLinks()), (std::vector<std::string>{"eth0", "eth1"}));
  const std::vector<OVLogging::Record> records = capture.records();
  EXPECT_EQ(capture.take(),
            (std::vector<std::string>{
                "New interface eth1 eth1 IP 10.0.1.5 Subnet 255.255.255.0 Mac 0a:00:00:00:00:01",
                "New interface eth0 eth0 IP 10.0.0.5 Subnet 255.255.255.0 Mac 0a:00:00:00:00:00",
            }));
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front().function, "OVX86NetworkLinkManager::updateNetworkLinksLocked");
  // Later queries do not enumerate again.
  interfaces.clear();
  EXPECT_EQ(manager.getAllLinks().size(), 2u);
  EXPECT_TRUE(capture.take().empty());
}

// A host with no usable interface (only loopback) gives an empty list for hours: readers must
// not enumerate the host again on every call.
TEST(LinkManagerWithoutInterfaces, ReadersDoNotEnumerateAgainWhileTheListIsEmpty) {
  int enumerations = 0;
  OVX86NetworkLinkManager manager{[&] {
    ++enumerations;
    return std::vector<OVX86NetworkLink>{};
  }};
  for (int i = 0; i < 1000; ++i) {
    EXPECT_TRUE(manager.getNetworkLinks().empty());
    EXPECT_TRUE(manager.getEnabledLinks().empty());
  }
  EXPECT_EQ(enumerations, 1);
  manager.updateNetworkLinks();
  EXPECT_EQ(enumerations, 2) << "an explicit update still enumerates";
}

TEST_F(LinkManagerFixture, ChangesKeepTheLinkObjectAndAreLogged) {
  interfaces = {hostLink("eth0", "0a:00:00:00:00:00", IPv4::fromOctets(10, 0, 0, 5), kMask24)};
  OVNetworkLinkInterface* link = manager.getEnabledLinks().at(0);
  capture.take();

  interfaces[0] = hostLink("eth0", "0a:00:00:00:00:99", IPv4::fromOctets(10, 0, 0, 6), kMask16,
                           IPv4::fromOctets(10, 0, 0, 1), false);
  manager.updateNetworkLinks();
  EXPECT_EQ(capture.take(),
            (std::vector<std::string>{
                "Interface eth0 changed MAC address from 0a:00:00:00:00:00 to 0a:00:00:00:00:99",
                "Interface eth0 changed IP address from 10.0.0.5 to 10.0.0.6",
                "Interface eth0 changed subnet mask from 255.255.255.0 to 255.255.0.0",
                "Interface eth0 changed IPv4 gateway from 0.0.0.0 to 10.0.0.1",
            }));
  ASSERT_EQ(manager.getNetworkLinks(), OVNetworkLinkManagerInterface::LinkList{link});
  EXPECT_EQ(link->getIp(), IPv4::fromOctets(10, 0, 0, 6));
  EXPECT_FALSE(link->isUsable());
  EXPECT_EQ(link->getBroadcastAddress(), IPv4::fromOctets(10, 0, 255, 255));
}

// Holders read link objects without the manager's lock, so an update must not write a field
// whose value did not change (ThreadSanitizer builds see such a write as a race).
TEST_F(LinkManagerFixture, UnchangedFieldsAreNotWrittenWhileHoldersReadThem) {
  OVX86NetworkLink eth0 = hostLink("eth0", "0a:00:00:00:00:00", IPv4::fromOctets(10, 0, 0, 5),
                                   kMask24, IPv4::fromOctets(10, 0, 0, 1));
  eth0.interfaceIndex = 3;
  eth0.ipv6Address = "fd00:0:0:0:0:0:0:5-an-address-longer-than-a-short-string";
  eth0.ipv6PrefixLength = "64";
  eth0.ipv6Gateway = "fe80::1";
  interfaces = {eth0};
  const auto* link = dynamic_cast<const OVX86NetworkLink*>(manager.getNetworkLinks().at(0));
  ASSERT_NE(link, nullptr);

  std::atomic<bool> done = false;
  std::atomic<int> mismatches = 0;
  std::thread holder([&] {
    while (!done) {
      const std::string address = link->ipv6Address;
      if (address != eth0.ipv6Address || link->ipv6PrefixLength != "64" ||
          link->ipv6Gateway != "fe80::1" || link->interfaceIndex != 3 || !link->isUsable() ||
          link->getIp() != eth0.getIp())
        ++mismatches;
    }
  });
  for (int i = 0; i < 200; ++i) manager.updateNetworkLinks();
  done = true;
  holder.join();
  EXPECT_EQ(mismatches, 0);

  // A field that does change is still taken over.
  interfaces[0].ipv6Address = "fd00::6";
  interfaces[0].interfaceIndex = 4;
  manager.updateNetworkLinks();
  EXPECT_EQ(link->ipv6Address, "fd00::6");
  EXPECT_EQ(link->interfaceIndex, 4u);
}

TEST_F(LinkManagerFixture, InterfaceThatLosesItsAddressDisappearsAndComesBackAsTheSameObject) {
  interfaces = {hostLink("eth0", "0a:00:00:00:00:00", IPv4::fromOctets(10, 0, 0, 5), kMask24),
                hostLink("eth1", "0a:00:00:00:00:01", IPv4::fromOctets(10, 0, 1, 5), kMask24)};
  const auto before = manager.getNetworkLinks();
  OVNetworkLinkInterface* eth1 = before.at(1);
  capture.take();

  interfaces[1].setIp(IPv4());
  manager.updateNetworkLinks();
  EXPECT_EQ(capture.take(), std::vector<std::string>{"Interface eth1 disappeared"});
  EXPECT_EQ(names(manager.getNetworkLinks()), std::vector<std::string>{"eth0"});
  EXPECT_FALSE(manager.isLinkEnabled(eth1));
  // The list handed out earlier is the caller's own: still whole, its links still alive.
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(before[1]->getName(), "eth1");

  interfaces[1].setIp(IPv4::fromOctets(10, 0, 1, 7));
  manager.updateNetworkLinks();
  EXPECT_EQ(capture.take(),
            (std::vector<std::string>{
                "Interface eth1 changed IP address from 10.0.1.5 to 10.0.1.7",
                "New interface eth1 eth1 IP 10.0.1.7 Subnet 255.255.255.0 Mac 0a:00:00:00:00:01"}));
  EXPECT_EQ(manager.getNetworkLinks().at(1), eth1);
  EXPECT_TRUE(manager.isLinkEnabled(eth1));
}

TEST_F(LinkManagerFixture, DisabledInterfacesAreLeftOutOfTheEnabledLinks) {
  interfaces = {hostLink("eth0", "0a:00:00:00:00:00", IPv4::fromOctets(10, 0, 0, 5), kMask24),
                hostLink("eth1", "0a:00:00:00:00:01", IPv4::fromOctets(10, 0, 1, 5), kMask24)};
  auto links = manager.getAllLinks();
  EXPECT_TRUE(manager.setLinkEnabled(links[0], false));
  EXPECT_EQ(names(manager.getEnabledLinks()), std::vector<std::string>{"eth1"});
  EXPECT_EQ(manager.getAllLinks().size(), 2u);
  EXPECT_TRUE(manager.setLinkEnabled(links[0], true));
  EXPECT_EQ(manager.getEnabledLinks().size(), 2u);

  manager.setDisabledInterfaceNames({"zeta", "", "eth1", "absent"});
  EXPECT_EQ(manager.getDisabledInterfaceNames(),
            (std::vector<std::string>{"absent", "eth1", "zeta"}));
  EXPECT_EQ(names(manager.getEnabledLinks()), std::vector<std::string>{"eth0"});

  // Links the manager does not own are always enabled and cannot be switched.
  OVBasicNetworkLink foreign(IPv4::fromOctets(1, 2, 3, 4), kMask24);
  EXPECT_TRUE(manager.isLinkEnabled(&foreign));
  EXPECT_FALSE(manager.setLinkEnabled(&foreign, false));
  OVX86NetworkLink unnamed;
  EXPECT_FALSE(manager.setLinkEnabled(&unnamed, false));
}

TEST(BasicNetworkLink, DefaultsAndBroadcast) {
  OVBasicNetworkLink link(IPv4::fromOctets(192, 168, 1, 20), kMask24);
  EXPECT_EQ(link.getMac().toString(), "01:02:03:04:05:06");
  EXPECT_EQ(link.getName(), "");
  EXPECT_TRUE(link.isUsable());
  EXPECT_EQ(link.getBroadcastAddress(), IPv4::fromOctets(192, 168, 1, 255));
}

TEST(LinkManagerInstance, RegisteredWhileItLivesAndASecondOneEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  {
    OVX86NetworkLinkManager manager([] { return std::vector<OVX86NetworkLink>{}; });
    EXPECT_EQ(OVNetworkLinkManagerInterface::getInstance(), &manager);
    OVNetworkLinkManagerInterface::setInstance(&manager);  // the same one again is fine
    EXPECT_EXIT(
        {
          StderrLines toStderr;
          OVX86NetworkLinkManager second;
        },
        ::testing::ExitedWithCode(10),
        "OVNetworkLinkManagerInterface::setInstance: There must be only one "
        "OVNetworkLinkManagerInterface");
  }
  EXPECT_EQ(OVNetworkLinkManagerInterface::getInstance(), nullptr);
}

}  // namespace
