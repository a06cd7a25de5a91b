#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "NetworkNamespace.h"

namespace {

using mx::test::NetnsTestbed;
using mx::test::NetworkNamespace;

sockaddr_in socketAddress(const char* address, uint16_t port) {
  sockaddr_in result{};
  result.sin_family = AF_INET;
  result.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &result.sin_addr);
  return result;
}

int udpSocketBoundTo(const char* address, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local = socketAddress(address, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool namespaceExists(const std::string& name) {
  struct stat info {};
  return ::stat(("/run/netns/" + name).c_str(), &info) == 0;
}

TEST(NetnsTestbed, VethPairJoinsTwoNamespacesAndCodeRunsInside) {
  MX_SKIP_WITHOUT_NETNS();
  NetnsTestbed bed;
  auto& a = bed.addNamespace("a");
  auto& b = bed.addNamespace("b");
  bed.addVethPair(a, "veth-a", b, "veth-b");
  a.addAddress("veth-a", "10.77.0.1/24");
  b.addAddress("veth-b", "10.77.0.2/24");
  a.addDummy("dummy0");
  a.addBridge("br0");

  // A datagram from b reaches a socket that a's thread opened.
  int receiver = a.run([] { return udpSocketBoundTo("10.77.0.1", 40000); });
  ASSERT_GE(receiver, 0);
  b.run([] {
    int sender = udpSocketBoundTo("10.77.0.2", 0);
    sockaddr_in to = socketAddress("10.77.0.1", 40000);
    ::sendto(sender, "hi", 2, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(sender);
  });
  pollfd pfd{receiver, POLLIN, 0};
  EXPECT_EQ(::poll(&pfd, 1, 5000), 1);
  char buffer[8] = {};
  EXPECT_EQ(::recv(receiver, buffer, sizeof buffer, 0), 2);
  ::close(receiver);
  // The namespace's thread sees the namespace's interfaces, the test thread does not.
  EXPECT_NE(a.run([] { return ::if_nametoindex("dummy0"); }), 0u);
  EXPECT_EQ(b.run([] { return ::if_nametoindex("dummy0"); }), 0u);
  EXPECT_EQ(::if_nametoindex("veth-a"), 0u);
  const std::string links = a.ip({"-j", "link"});
  EXPECT_NE(links.find("\"ifname\":\"br0\",\"flags\":[\"BROADCAST\",\"MULTICAST\",\"UP\""),
            std::string::npos)
      << links;
  EXPECT_NE(a.ip({"-j", "addr"}).find("\"broadcast\":\"10.77.0.255\""), std::string::npos);
}

TEST(NetnsTestbed, ExceptionsFromRunReachTheCaller) {
  MX_SKIP_WITHOUT_NETNS();
  NetnsTestbed bed;
  auto& a = bed.addNamespace("a");
  EXPECT_THROW(a.run([]() -> int { throw std::runtime_error("inside"); }), std::runtime_error);
  EXPECT_EQ(a.run([] { return 7; }), 7);
}

TEST(NetnsTestbed, NamespacesAreRemovedWithTheTestbed) {
  MX_SKIP_WITHOUT_NETNS();
  std::string name;
  {
    NetnsTestbed bed;
    name = bed.addNamespace("gone").name();
    EXPECT_TRUE(namespaceExists(name));
  }
  EXPECT_FALSE(namespaceExists(name));
}

TEST(NetnsTestbed, StaleNamespacesOfDeadProcessesAreSwept) {
  MX_SKIP_WITHOUT_NETNS();
  // Above the kernel's largest pid, so no process owns it; this process's pid in the counter
  // field keeps two runs of the suite apart.
  const std::string stale = "mxt-4194305-" + std::to_string(::getpid()) + "-stale";
  // `ip netns add` can fail while other test processes add namespaces at the same moment.
  mx::test::ProcessResult added;
  for (int attempt = 0; attempt < 5 && !added.ok(); ++attempt) {
    if (attempt > 0) ::usleep(100000);
    added = mx::test::runProcess({"ip", "netns", "add", stale});
  }
  ASSERT_TRUE(added.ok()) << added.output;
  mx::test::sweepStaleNamespaces();
  EXPECT_FALSE(namespaceExists(stale));
}

TEST(NetnsTestbed, FailedCommandsThrowWithTheirOutput) {
  MX_SKIP_WITHOUT_NETNS();
  NetnsTestbed bed;
  auto& a = bed.addNamespace("a");
  try {
    a.setLinkUp("no-such-if");
    FAIL() << "expected an exception";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("no-such-if"), std::string::npos);
  }
}

TEST(NetnsTestbed, BackgroundPeerIsStoppedWithItsOutput) {
  MX_SKIP_WITHOUT_NETNS();
  NetnsTestbed bed;
  auto& a = bed.addNamespace("a");
  auto peer = a.spawn({"sh", "-c", "echo ready; exec sleep 30"});
  EXPECT_TRUE(peer->waitForOutput("ready"));
  EXPECT_TRUE(peer->running());
  auto result = peer->stop();
  EXPECT_NE(result.output.find("ready"), std::string::npos);
  EXPECT_FALSE(peer->running());
}

}  // namespace
