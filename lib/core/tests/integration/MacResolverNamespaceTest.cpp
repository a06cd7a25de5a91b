// The MAC resolver's ARP step against a veth peer in a second network namespace.

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "MacAddressResolver.h"
#include "NeighbourTable.h"
#include "NetworkNamespace.h"
#include "OVX86NetworkLinkManager.h"

namespace {

using namespace std::chrono_literals;
using mx::test::NetnsTestbed;
using mx::test::NetworkNamespace;
using nlohmann::json;

constexpr int64_t kSecond = 1'000'000'000;
constexpr IPv4 kDeviceAddress = IPv4::fromOctets(10, 51, 0, 2);

// Capabilities are per thread: only the calling thread loses CAP_NET_ADMIN.
bool dropNetAdminFromThisThread() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  data[CAP_NET_ADMIN / 32].effective &= ~(1u << (CAP_NET_ADMIN % 32));
  return ::syscall(SYS_capset, &header, data) == 0;
}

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
  // What time does to the server's entry: the kernel no longer trusts it, but keeps it.
  void ageNeighbour(const std::string& address) {
    server->ip({"neigh", "change", address, "dev", "veth0", "nud", "stale"});
  }
  // The ARP step as a process without CAP_NET_ADMIN runs it, as text like the resolver's.
  std::optional<std::string> requestWithoutNetAdmin(IPv4 address) {
    return server->run([&] {
      std::optional<std::string> answer;
      bool dropped = false;
      std::thread unprivileged([&] {
        dropped = dropNetAdminFromThisThread();
        if (auto mac = requestHardwareAddress(address)) answer = upperCase(mac->toString());
      });
      unprivileged.join();
      EXPECT_TRUE(dropped);
      return answer;
    });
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
}

TEST_F(MacResolverNamespace, DeviceThatStopsAnsweringLosesItsMacAtTheNextRefresh) {
  EXPECT_EQ(lookupSettled("10.51.0.2"), std::nullopt);
  ASSERT_EQ(lookup("10.51.0.2"), deviceMac);

  // Five minutes on, the kernel's entry is stale: a device that still answers keeps its MAC.
  ageNeighbour("10.51.0.2");
  clock += 300 * kSecond;
  EXPECT_EQ(lookupSettled("10.51.0.2"), deviceMac);
  EXPECT_EQ(lookup("10.51.0.2"), deviceMac);

  // One that has gone loses it, although the kernel still holds its stale entry.
  device->removeAddress("dev0", "10.51.0.2/24");
  ageNeighbour("10.51.0.2");
  clock += 300 * kSecond;
  EXPECT_EQ(lookupSettled("10.51.0.2"), deviceMac);
  EXPECT_EQ(lookup("10.51.0.2"), std::nullopt);
}

TEST_F(MacResolverNamespace, WithoutNetAdminAStaleEntryIsCheckedOnceTheKernelProbes) {
  // Longer than the request's one second of waiting, shorter than the default five.
  const char* delay = "/proc/sys/net/ipv4/neigh/veth0/delay_first_probe_time";
  const int seconds = server->run([&] {
    std::ofstream(delay) << "2";
    int value = 0;
    std::ifstream(delay) >> value;
    return value;
  });
  ASSERT_EQ(seconds, 2);
  EXPECT_EQ(lookupSettled("10.51.0.2"), std::nullopt);
  ASSERT_EQ(lookup("10.51.0.2"), deviceMac);

  ageNeighbour("10.51.0.2");
  EXPECT_EQ(requestWithoutNetAdmin(kDeviceAddress), deviceMac);

  device->removeAddress("dev0", "10.51.0.2/24");
  ageNeighbour("10.51.0.2");
  EXPECT_EQ(requestWithoutNetAdmin(kDeviceAddress), std::nullopt);
}

}  // namespace
