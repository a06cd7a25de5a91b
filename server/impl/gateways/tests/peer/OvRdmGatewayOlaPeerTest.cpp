// SETs built by the RDM gateway and sent through it over Art-RDM take effect on olad's dummy
// moving light, as ola_rdm_get shows: a live controller in one network namespace, olad in a
// second one, the controller ticked every 10 ms on real time.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "BoostUdpFactory.h"
#include "LiveController.h"
#include "NetworkNamespace.h"
#include "OVConcreteSystemTime.h"
#include "OVController.h"
#include "OlaPeer.h"
#include "OvRdmGateway.h"
#include "ProcessRunner.h"
#include "SocketLayerFakes.h"
#include "StringFunctions.h"
#include "WaitUntil.h"

namespace {

using gateway_peer::LiveController;
using mx::test::NetnsTestbed;
using mx::test::NetworkNamespace;

TEST(OvRdmGatewayOlaPeerTest, SetsBuiltAndSentThroughTheGatewayTakeEffect) {
  MX_SKIP_WITHOUT_NETNS();
  MX_SKIP_WITHOUT_PROGRAM("olad");
  NetnsTestbed bed;
  NetworkNamespace& ours = bed.addNamespace("mxg");
  NetworkNamespace& peer = bed.addNamespace("olag");
  bed.addVethPair(ours, "veth-mg", peer, "veth-og");
  ours.addAddress("veth-mg", "10.72.0.1/24");
  peer.addAddress("veth-og", "10.72.0.2/24");
  mx::test::OlaPeer ola(peer);
  ola.patchChecked(mx::test::OlaPeer::kDummyDevice, 0, 1);
  ola.patchChecked(mx::test::OlaPeer::kArtNetDevice, 0, 1, /*input=*/true);

  fakes::FakeLinkManager links;
  links.addLink("veth-mg", IPv4::fromOctets(10, 72, 0, 1), IPv4::fromOctets(255, 255, 255, 0));
  OVConcreteSystemTime time;
  BoostUdpFactory factory;
  LiveController live(ours, time, factory);
  OvRdmGateway gateway(live.get());

  // The moving light among olad's dummy responders, once every one has its Art-RDM route.
  std::vector<RdmUid> responders;
  for (uint32_t i = 0; i < 6; ++i) responders.push_back(RdmUid(0x7A70, 0xFFFFFF00 + i));
  ASSERT_TRUE(mx::test::waitUntil(
      [&] {
        for (const RdmUid& uid : responders) {
          if (!gateway.artRdmRoute(uid)) return false;
        }
        return true;
      },
      std::chrono::seconds(20)))
      << ola.log();
  RdmUid light;
  for (const RdmUid& uid : responders) {
    const std::string model =
        ola.rdmGet(1, StringFunctions::rdmUidToString(uid), "device_model_description").output;
    if (model.find("Moving") != std::string::npos) light = uid;
  }
  ASSERT_NE(light, RdmUid()) << "no moving light among the responders";

  const std::string label = "Marlix gateway";
  std::array<char, 32> labelField{};
  std::copy(label.begin(), label.end(), labelField.begin());
  const RdmRequestBytes frames[] = {
      gateway.buildSetDeviceLabel(light, labelField),
      gateway.buildSetDmxStartAddress(light, 42),
      gateway.buildSetDmxPersonality(light, 2),
      gateway.buildSetIdentify(light, true),
  };
  for (const RdmRequestBytes& frame : frames) {
    ASSERT_TRUE(frame.has_value());
    const std::optional<ArtNetTodEntry> route = gateway.artRdmRoute(light);
    ASSERT_TRUE(route.has_value());
    OVNetworkLinkInterface* link =
        route->routeLink != nullptr ? route->routeLink : gateway.nodeLink(route->gateway);
    const RdmSendResult sent = gateway.scheduleArtRdm(
        route->gateway, link, route->net, route->address, std::span(*frame).subspan(1), "peer-set");
    ASSERT_TRUE(sent.has_value());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  const std::string uid = StringFunctions::rdmUidToString(light);
  const std::string readLabel = ola.rdmGet(1, uid, "device_label").output;
  EXPECT_NE(readLabel.find(label), std::string::npos) << readLabel;
  const std::string address = ola.rdmGet(1, uid, "dmx_start_address").output;
  EXPECT_NE(address.find("42"), std::string::npos) << address;
  const std::string personality = ola.rdmGet(1, uid, "dmx_personality").output;
  EXPECT_NE(personality.find("Current Personality: 2"), std::string::npos) << personality;
  const std::string identify = ola.rdmGet(1, uid, "identify_device").output;
  EXPECT_NE(identify.find("true"), std::string::npos) << identify;
}

}  // namespace
