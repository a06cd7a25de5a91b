// An ArtAddress sent through the Art-Net gateway renames the python3 Art-Net 4 node: its
// next ArtPollReply, as tshark in the node's namespace decodes it, carries the new names.
// The controller runs live in a second namespace.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "ArtAddressMembers.h"
#include "ArtNetNodePeer.h"
#include "BoostUdpFactory.h"
#include "LiveController.h"
#include "NetworkNamespace.h"
#include "OVConcreteSystemTime.h"
#include "OvArtNetGateway.h"
#include "ProcessRunner.h"
#include "SocketLayerFakes.h"
#include "WaitUntil.h"

namespace {

using gateway_peer::LiveController;
using mx::test::NetnsTestbed;
using mx::test::NetworkNamespace;

TEST(OvArtNetGatewayPeerTest, ArtAddressRenamesThePythonNode) {
  MX_SKIP_WITHOUT_NETNS();
  MX_SKIP_WITHOUT_PROGRAM("python3");
  MX_SKIP_WITHOUT_PROGRAM("tshark");
  NetnsTestbed bed;
  NetworkNamespace& ours = bed.addNamespace("mxa");
  NetworkNamespace& peer = bed.addNamespace("nodea");
  bed.addVethPair(ours, "veth-ma", peer, "veth-na");
  ours.addAddress("veth-ma", "10.73.0.1/24");
  peer.addAddress("veth-na", "10.73.0.2/24");
  mx::test::ArtNetNodePeer node(peer, {.ip = "10.73.0.2", .shortName = "Old short"});
  auto tshark =
      peer.spawn({"tshark", "-l", "-n", "-i", "veth-na", "-f", "udp port 6454", "-Y",
                  "artnet.header.opcode == 0x2100", "-T", "fields", "-E", "separator=|", "-e",
                  "artnet.poll_reply.short_name", "-e", "artnet.poll_reply.long_name"});
  ASSERT_TRUE(tshark->waitForOutput("Capture started", 15000)) << tshark->output();

  fakes::FakeLinkManager links;
  links.addLink("veth-ma", IPv4::fromOctets(10, 73, 0, 1), IPv4::fromOctets(255, 255, 255, 0));
  OVConcreteSystemTime time;
  BoostUdpFactory factory;
  LiveController live(ours, time, factory);
  OvArtNetGateway gateway(live.get());
  const IPv4 nodeIp = IPv4::fromOctets(10, 73, 0, 2);
  ArtNetRemoteDeviceManager& nodes = live.get()->artNet().nodeTable();
  ASSERT_TRUE(mx::test::waitUntil(
      [&] {
        const auto lock = nodes.lock();
        return nodes.findDeviceByIp(nodeIp) != nullptr;
      },
      std::chrono::seconds(20)))
      << node.output();

  ArtAddressMembers rename;
  rename.setBindIndex(1);
  rename.setShortName("Renamed short");
  rename.setLongName("Renamed by the Marlix gateway");
  ASSERT_TRUE(gateway.sendArtAddressPacket(nodeIp, rename.data(), "peer-rename").ok());
  ASSERT_TRUE(node.waitForEvent("\"event\": \"ArtAddress\"", 5000)) << node.output();
  EXPECT_TRUE(tshark->waitForOutput("Renamed short|Renamed by the Marlix gateway", 15000))
      << tshark->output();
}

}  // namespace
