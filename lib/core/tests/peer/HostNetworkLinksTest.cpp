// The link manager over the real interfaces of a network namespace that the test builds,
// checked against what `ip -j addr` and `ip -j route` report.

#include <gtest/gtest.h>
#include <net/if.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "CapturedLogLines.h"
#include "HostInterfaces.h"
#include "NetworkNamespace.h"
#include "OVX86NetworkLinkManager.h"
#include "ProcessRunner.h"
#include "StringFunctions.h"

namespace {

using mx::test::CapturedLogLines;
using mx::test::NetnsTestbed;
using mx::test::NetworkNamespace;
using nlohmann::json;

// One link in the form both sources are reduced to. The defaulted comparison covers every field,
// so a difference in the usable flag alone makes two lists unequal.
struct LinkView {
  std::string name;
  std::string mac;
  std::string address;
  std::string mask;
  std::string gateway;
  bool usable = false;
  bool operator==(const LinkView&) const = default;
};

// GoogleTest finds this by its name and argument type and uses it to print links in a failed
// comparison.
void PrintTo(const LinkView& link, std::ostream* os) {
  *os << link.name << " " << link.mac << " " << link.address << "/" << link.mask << " gw "
      << link.gateway << (link.usable ? " usable" : " not usable");
}

bool hasFlag(const json& interface, const char* flag) {
  const auto& flags = interface["flags"];
  return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

// What the links should be, from iproute2's view of the namespace.
std::vector<LinkView> linksReportedByIp(const NetworkNamespace& ns) {
  const json interfaces = json::parse(ns.ip({"-j", "addr"}));
  const json routes = json::parse(ns.ip({"-j", "route"}));
  std::vector<LinkView> links;
  for (const auto& interface : interfaces) {
    // A missing state becomes an empty string and excludes the interface. UNKNOWN has to be
    // accepted because dummy devices report it even while they are up.
    const std::string operstate = interface.value("operstate", "");
    if (hasFlag(interface, "LOOPBACK") || !hasFlag(interface, "UP") ||
        (operstate != "UP" && operstate != "UNKNOWN"))
      continue;
    const json* last = nullptr;
    for (const auto& address : interface["addr_info"])
      if (address["family"] == "inet") last = &address;
    if (last == nullptr) continue;
    LinkView link;
    link.name = interface["ifname"];
    link.mac = interface["address"];
    link.address = (*last)["local"];
    const int prefix = (*last)["prefixlen"];
    link.mask = StringFunctions::ipv4ToString(
        StringFunctions::prefixLengthToMask(static_cast<uint8_t>(prefix)));
    // Stays in place for a link without a default route, and also for a default route that names
    // only the device and no gateway.
    link.gateway = "0.0.0.0";
    for (const auto& route : routes) {
      if (route["dst"] == "default" && route["dev"] == link.name && route.contains("gateway"))
        link.gateway = route["gateway"];
    }
    link.usable = hasFlag(interface, "MULTICAST") && prefix != 32;
    links.push_back(link);
  }
  // The manager's list is compared in the order it is returned, so equality also requires that the
  // manager orders its links by name.
  std::sort(links.begin(), links.end(),
            [](const LinkView& a, const LinkView& b) { return a.name < b.name; });
  return links;
}

// Reads the manager's links as text inside the namespace, where interface queries see its devices.
// The tests pass update as false for a newly built manager, so that the first read has to find the
// links without an explicit refresh.
std::vector<LinkView> linksOfManager(NetworkNamespace& ns, OVX86NetworkLinkManager& manager,
                                     bool update = true) {
  return ns.run([&] {
    if (update) manager.updateNetworkLinks();
    std::vector<LinkView> links;
    for (OVNetworkLinkInterface* link : manager.getNetworkLinks()) {
      // The name and the gateway are read from the concrete type, so the manager must hand out
      // OVX86NetworkLink objects here.
      auto* host = dynamic_cast<OVX86NetworkLink*>(link);
      links.push_back({host->name, host->getMac().toString(),
                       StringFunctions::ipv4ToString(host->getIp()),
                       StringFunctions::ipv4ToString(host->getSubnetMask()),
                       StringFunctions::ipv4ToString(host->gateway), host->isUsable()});
    }
    return links;
  });
}

class HostNetworkLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    // iproute2 builds the namespaces and is the independent view the links are checked against.
    MX_SKIP_WITHOUT_PROGRAM("ip");
    MX_SKIP_WITHOUT_NETNS();
    host = &bed.addNamespace("host");
    peer = &bed.addNamespace("peer");
    bed.addVethPair(*host, "veth0", *peer, "peer0");
    host->addAddress("veth0", "10.31.0.1/24");
    peer->addAddress("peer0", "10.31.0.254/24");
  }

  NetnsTestbed bed;
  NetworkNamespace* host = nullptr;
  NetworkNamespace* peer = nullptr;
};

TEST_F(HostNetworkLinks, MatchWhatIpReports) {
  // Added while veth0 is up and has its address, since the kernel refuses a gateway it can't
  // reach.
  host->addRoute("default", "10.31.0.254", "veth0");
  host->addBridge("br0");
  host->addAddress("br0", "10.32.0.1/24");
  // An alias label folds into its device; the later address wins, as on every adapter.
  host->ip({"addr", "add", "10.32.0.9/24", "brd", "+", "label", "br0:1", "dev", "br0"});
  host->addDummy("dm0");  // no multicast: a link, but not usable
  host->addAddress("dm0", "10.33.0.1/24");
  host->addBridge("br1");
  host->addAddress("br1", "10.34.0.1/32");  // a host mask: a link, but not usable
  host->addBridge("br2");
  host->addAddress("br2", "10.35.0.1/24");
  host->setLinkUp("br2", false);  // down: no link
  host->addBridge("br3");         // no address: no link
  host->ip({"link", "set", "veth0", "multicast", "off"});

  CapturedLogLines log;
  OVX86NetworkLinkManager manager;
  const auto links = linksOfManager(*host, manager, false);
  EXPECT_EQ(links, linksReportedByIp(*host));

  std::vector<std::string> names;
  for (const auto& link : links) names.push_back(link.name);
  // Fixed names back up the comparison above, which would also pass if both views missed the same
  // interface. br2 and br3 must be absent.
  EXPECT_EQ(names, (std::vector<std::string>{"br0", "br1", "dm0", "veth0"}));
  auto find = [&](const std::string& name) {
    return *std::find_if(links.begin(), links.end(), [&](auto& l) { return l.name == name; });
  };
  EXPECT_EQ(find("br0").address, "10.32.0.9");
  EXPECT_TRUE(find("br0").usable);
  EXPECT_FALSE(find("br1").usable);
  EXPECT_EQ(find("br1").mask, "255.255.255.255");
  EXPECT_FALSE(find("dm0").usable);
  EXPECT_FALSE(find("veth0").usable);
  EXPECT_EQ(find("veth0").gateway, "10.31.0.254");

  const auto lines = log.messages();
  // One line for each of the four links, so neither the alias label br0:1 nor a skipped bridge may
  // be announced.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("New interface "); }),
            4);
  EXPECT_NE(
      std::find(lines.begin(), lines.end(),
                "New interface br1 br1 IP 10.34.0.1 Subnet 255.255.255.255 Mac " + find("br1").mac),
      lines.end());
}

TEST_F(HostNetworkLinks, ChangesAreSeenAndLogged) {
  CapturedLogLines log;
  OVX86NetworkLinkManager manager;
  auto links = linksOfManager(*host, manager, false);
  ASSERT_EQ(links.size(), 1u);
  const std::string mac = links[0].mac;
  // Takes the first announcement out of the log, because each step below is compared with its own
  // lines alone.
  EXPECT_EQ(log.take(), std::vector<std::string>{"New interface veth0 veth0 IP 10.31.0.1 Subnet "
                                                 "255.255.255.0 Mac " +
                                                 mac});
  // Kept to compare identity: later steps look for this same pointer in the manager's list.
  OVNetworkLinkInterface* link = host->run([&] { return manager.getNetworkLinks().at(0); });

  struct Step {
    const char* name;
    std::function<void()> change;
    std::vector<std::string> lines;
  };
  const std::vector<Step> steps = {
      {"address",
       [&] {
         // The manager isn't refreshed between the flush and the new address, so it sees a changed
         // address and not an interface that disappeared and came back.
         host->ip({"addr", "flush", "dev", "veth0"});
         host->addAddress("veth0", "10.31.0.2/24");
       },
       {"Interface veth0 changed IP address from 10.31.0.1 to 10.31.0.2"}},
      {"mask",
       [&] {
         host->ip({"addr", "flush", "dev", "veth0"});
         host->addAddress("veth0", "10.31.0.2/16");
       },
       {"Interface veth0 changed subnet mask from 255.255.255.0 to 255.255.0.0"}},
      {"MAC",
       [&] { host->setMac("veth0", "02:aa:bb:cc:dd:ee"); },
       {"Interface veth0 changed MAC address from " + mac + " to 02:aa:bb:cc:dd:ee"}},
      {"gateway",
       [&] { host->addRoute("default", "10.31.0.254", "veth0"); },
       {"Interface veth0 changed IPv4 gateway from 0.0.0.0 to 10.31.0.254"}},
      {"new interface",
       [&] {
         host->addBridge("br0");
         host->addAddress("br0", "10.40.0.1/24");
       },
       {}},
      {"address gone",
       [&] {
         host->ip({"addr", "flush", "dev", "veth0"});
       },
       {"Interface veth0 disappeared"}},
      {"address back", [&] { host->addAddress("veth0", "10.31.0.3/24"); }, {}},
      {"interface gone", [&] { host->deleteLink("br0"); }, {"Interface br0 disappeared"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    // Refreshes the manager before reading, since update defaults to true.
    links = linksOfManager(*host, manager);
    EXPECT_EQ(links, linksReportedByIp(*host));
    auto lines = log.take();
    // The bridge's MAC isn't known beforehand, so this step compares only the start of its line.
    // Its empty list in the table is not used.
    if (std::string(step.name) == "new interface") {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].starts_with("New interface br0 br0 IP 10.40.0.1 Subnet 255.255.255.0"));
    } else if (std::string(step.name) == "address back") {
      // The address changed while it was away, and the interface is new again.
      EXPECT_EQ(lines, (std::vector<std::string>{
                           "Interface veth0 changed IP address from 10.31.0.2 to 10.31.0.3",
                           "Interface veth0 changed subnet mask from 255.255.0.0 to "
                           "255.255.255.0",
                           "Interface veth0 changed IPv4 gateway from 10.31.0.254 to 0.0.0.0",
                           "New interface veth0 veth0 IP 10.31.0.3 Subnet 255.255.255.0 Mac "
                           "02:aa:bb:cc:dd:ee"}));
    } else {
      EXPECT_EQ(lines, step.lines);
    }
    // The interface keeps its link object through every change.
    host->run([&] {
      auto all = manager.getNetworkLinks();
      bool present = std::find(all.begin(), all.end(), link) != all.end();
      // After "address gone" the link is missing from the list and must count as not enabled; from
      // "address back" on it must be enabled again.
      EXPECT_EQ(manager.isLinkEnabled(link), present);
    });
  }
}

// With its only addressed interface down, the namespace has nothing for the normal detection to
// find. The expected values are written out because linksReportedByIp leaves out interfaces that
// are not up and would return an empty list.
TEST_F(HostNetworkLinks, FallbackListsAddressedInterfacesThatAreDown) {
  host->setLinkUp("veth0", false);
  CapturedLogLines log;
  OVX86NetworkLinkManager manager;
  // In the fallback a link is named by its interface index as text, so index 7 would give the name
  // "7". The index belongs to the namespace and has to be read inside it.
  const std::string index = host->run([] { return std::to_string(::if_nametoindex("veth0")); });
  const auto links = linksOfManager(*host, manager, false);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].name, index);
  EXPECT_EQ(links[0].address, "10.31.0.1");
  EXPECT_EQ(links[0].mask, "255.255.255.0");
  EXPECT_TRUE(links[0].usable);
  const auto lines = log.messages();
  // Guards the two indexed reads below while allowing further lines after them.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Primary interface detection failed, using hwinfo fallback");
  // The index takes the first place and veth0 the second, whereas the normal detection logs veth0
  // in both.
  EXPECT_TRUE(lines[1].starts_with("New interface " + index + " veth0 IP 10.31.0.1")) << lines[1];
}

}  // namespace
