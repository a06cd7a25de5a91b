// The MAC resolver's ARP step against a veth peer in a second network namespace.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>

#include "MacAddressResolver.h"
#include "NetworkNamespace.h"
#include "OVX86NetworkLinkManager.h"

namespace {

using namespace std::chrono_literals;
using mx::test::NetnsTestbed;
using mx::test::NetworkNamespace;
using nlohmann::json;

constexpr int64_t kSecond = 1'000'000'000;

std::string upperCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return char(std::toupper(c)); });
  return text;
}

class MacResolverNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    MX_SKIP_WITHOUT_NETNS();
    server = &bed.addNamespace("srv");
    device = &bed.addNamespace("dev");
    bed.addVethPair(*server, "veth0", *device, "dev0");
    server->addAddress("veth0", "10.51.0.1/24");
    device->addAddress("dev0", "10.51.0.2/24");
    const json links = json::parse(device->ip({"-j", "link", "show", "dev0"}));
    deviceMac = upperCase(links.at(0).at("address"));
    manager = std::make_unique<OVX86NetworkLinkManager>();
  }

  // Lookups run in the server's namespace, so the worker they start lives there too.
  std::optional<std::string> lookup(const std::string& address) {
    return server->run([&] { return resolver.lookup(address); });
  }
  std::optional<std::string> lookupSettled(const std::string& address) {
    auto answer = lookup(address);
    EXPECT_TRUE(resolver.waitUntilIdle(20s));
    return answer;
  }
  bool serverHasNeighbour(const std::string& address) {
    return server->ip({"neigh", "show", address}).find(address) != std::string::npos;
  }

  NetnsTestbed bed;
  NetworkNamespace* server = nullptr;
  NetworkNamespace* device = nullptr;
  std::string deviceMac;
  std::unique_ptr<OVX86NetworkLinkManager> manager;
  std::atomic<int64_t> clock{1000 * kSecond};
  MacAddressResolver resolver{[this] { return clock.load(); }};
};

TEST_F(MacResolverNamespace, PeerMacIsResolvedInTheBackground) {
  EXPECT_EQ(lookupSettled("10.51.0.2"), std::nullopt);
  EXPECT_EQ(lookup("10.51.0.2"), deviceMac);
}

TEST_F(MacResolverNamespace, AddressesOffTheEnabledSubnetsAreNotProbed) {
  server->ip({"route", "add", "10.60.0.0/24", "via", "10.51.0.2"});
  EXPECT_EQ(lookupSettled("10.60.0.7"), std::nullopt);
  EXPECT_EQ(lookup("10.60.0.7"), std::nullopt);
  EXPECT_FALSE(serverHasNeighbour("10.60.0.7"));

  // A link the user switched off is no way to the device either.
  server->run([&] { manager->setDisabledInterfaceNames({"veth0"}); });
  EXPECT_EQ(lookupSettled("10.51.0.2"), std::nullopt);
  EXPECT_EQ(lookup("10.51.0.2"), std::nullopt);
  EXPECT_FALSE(serverHasNeighbour("10.51.0.2"));
}

TEST_F(MacResolverNamespace, MissIsKeptThirtySecondsAndHitFiveMinutes) {
  // Nobody has 10.51.0.3 yet.
  EXPECT_EQ(lookupSettled("10.51.0.3"), std::nullopt);
  EXPECT_EQ(lookup("10.51.0.3"), std::nullopt);
  // The kernel may still be probing for the address; start it afresh, as after it gave up.
  server->ip({"neigh", "flush", "dev", "veth0"});
  device->addAddress("dev0", "10.51.0.3/24");
  clock += 29 * kSecond;
  EXPECT_EQ(lookupSettled("10.51.0.3"), std::nullopt);
  EXPECT_EQ(lookup("10.51.0.3"), std::nullopt);  // not asked again
  clock += 1 * kSecond;
  EXPECT_EQ(lookupSettled("10.51.0.3"), std::nullopt);
  EXPECT_EQ(lookup("10.51.0.3"), deviceMac);

  // The device goes away: the cached answer stands for five minutes, then a miss clears it.
  device->ip({"addr", "del", "10.51.0.3/24", "dev", "dev0"});
  server->ip({"neigh", "flush", "dev", "veth0"});
  clock += 299 * kSecond;
  EXPECT_EQ(lookupSettled("10.51.0.3"), deviceMac);
  EXPECT_EQ(lookup("10.51.0.3"), deviceMac);
  clock += 1 * kSecond;
  EXPECT_EQ(lookupSettled("10.51.0.3"), deviceMac);
  EXPECT_EQ(lookup("10.51.0.3"), std::nullopt);
}

}  // namespace
