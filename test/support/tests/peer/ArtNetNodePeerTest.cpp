#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ArtNetExchange.h"
#include "ArtNetNodePeer.h"
#include "NetworkNamespace.h"

namespace {

using mx::test::ArtNetNodePeer;
using mx::test::NetnsTestbed;

TEST(ArtNetNodePeer, AnswersPollAndTakesArtIpProg) {
  MX_SKIP_WITHOUT_NETNS();
  MX_SKIP_WITHOUT_PROGRAM("python3");
  NetnsTestbed bed;
  auto& ours = bed.addNamespace("ours");
  auto& peer = bed.addNamespace("node");
  bed.addVethPair(ours, "veth-m", peer, "veth-n");
  ours.addAddress("veth-m", "10.93.0.1/24");
  peer.addAddress("veth-n", "10.93.0.2/24");
  ArtNetNodePeer node(peer, {.ip = "10.93.0.2", .shortName = "Fixture", .universes = {4, 5}});

  const auto reply = ours.run([] {
    return fixturetest::askArtNet("10.93.0.2", fixturetest::artNetHeader(0x2000, 14), 0x2100);
  });
  ASSERT_EQ(reply.size(), 239u) << node.output();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&reply[26])), "Fixture");
  EXPECT_EQ(reply[173], 2);  // NumPorts
  EXPECT_EQ(reply[190], 4);
  EXPECT_EQ(reply[191], 5);
  EXPECT_EQ(reply[211], 1);  // BindIndex

  // ArtIpProg: enable programming, program IP and mask.
  std::vector<uint8_t> ipProg = fixturetest::artNetHeader(0xF800, 34);
  ipProg[14] = 0x86;
  const uint8_t address[] = {10, 93, 0, 7, 255, 255, 0, 0};
  std::copy(address, address + 8, ipProg.begin() + 16);
  const auto answer = ours.run([&] { return fixturetest::askArtNet("10.93.0.2", ipProg, 0xF900); });
  ASSERT_EQ(answer.size(), 34u) << node.output();
  EXPECT_EQ(std::vector<uint8_t>(answer.begin() + 16, answer.begin() + 24),
            std::vector<uint8_t>(address, address + 8));
  EXPECT_EQ(answer[26], 0x00);  // DHCP off
  EXPECT_TRUE(node.waitForEvent("\"ip\": \"10.93.0.7\"")) << node.output();
  EXPECT_EQ(node.events("\"event\": \"ArtIpProg\"").size(), 1u);
}

}  // namespace
