// The whole controller and the network controller against olad nodes in namespaces of their
// own: a table of 155 responders arrives whole, a node's name with a control byte and a broken
// UTF-8 byte reaches the view as readable text, two nodes listing the same six UIDs are a
// protocol error in the live-data document, and diagnostics asked for by broadcast go to the
// link's broadcast address, as tshark on the veth sees them.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "ArtNetPeerSocket.h"
#include "ControllerWorld.h"
#include "Keldra.h"
#include "LiveNetworkWorld.h"
#include "NetworkApiFakes.h"
#include "NetworkApiOV.h"
#include "NetworkNamespace.h"
#include "ObservedUniverseRegistry.h"
#include "OlaPeer.h"
#include "ProcessRunner.h"
#include "StoreTestSupport.h"
#include "StringFunctions.h"
#include "WaitUntil.h"

namespace {

using mx::test::NetnsTestbed;
using mx::test::NetworkNamespace;
using nlohmann::json;
using std::chrono::seconds;

const IPv4 kNodesOurIp = IPv4::fromOctets(10, 74, 0, 1);

// The UIDs olad's dummy device answers discovery with, as ola_rdm_discover lists them.
std::set<std::string> dummyUids(const mx::test::OlaPeer& ola) {
  const mx::test::ProcessResult run = ola.client({"ola_rdm_discover", "-u", "1"});
  std::set<std::string> uids;
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) {
    RdmUid uid;
    if (StringFunctions::strToRdmUid(line, uid)) uids.insert(StringFunctions::rdmUidToString(uid));
  }
  return uids;
}

std::set<std::string> connectedUids(NetworkController& view) {
  std::set<std::string> uids;
  for (const UIDevice& row : view.devices())
    if (!row.getRdmUid().empty() && row.getConnectionStatus() == "connected")
      uids.insert(row.getRdmUid());
  return uids;
}

class NetworkLiveOlaNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    MX_SKIP_WITHOUT_NETNS();
    MX_SKIP_WITHOUT_PROGRAM("olad");
    bed = std::make_unique<NetnsTestbed>();
    Keldra::configureInstance(store_test::optionsIn(folder.path()));
    storeOpen = true;
  }
  void TearDown() override {
    if (storeOpen) Keldra::shutdownInstance();
  }

  // A namespace of olad's on the bridge in ours, at 10.74.0.<host>.
  NetworkNamespace& oladNamespace(NetworkNamespace& ours, int host) {
    NetworkNamespace& peer = bed->addNamespace("ola" + std::to_string(host));
    const std::string ourEnd = "veth-m" + std::to_string(host);
    bed->addVethPair(ours, ourEnd, peer, "veth-o");
    ours.ip({"link", "set", ourEnd, "master", "br-m"});
    peer.addAddress("veth-o", "10.74.0." + std::to_string(host) + "/24");
    return peer;
  }
  NetworkNamespace& ourNamespace() {
    NetworkNamespace& ours = bed->addNamespace("mx");
    ours.addBridge("br-m");
    ours.addAddress("br-m", "10.74.0.1/24");
    return ours;
  }

  store_test::TempFolder folder;
  bool storeOpen = false;
  std::unique_ptr<NetnsTestbed> bed;
};

void patchDummyThroughArtNet(const mx::test::OlaPeer& ola) {
  ola.patchChecked(mx::test::OlaPeer::kDummyDevice, 0, 1);
  ola.patchChecked(mx::test::OlaPeer::kArtNetDevice, 0, 1, /*input=*/true);
}

TEST_F(NetworkLiveOlaNodes, AHundredAndFiftyFiveRespondersBehindOneNodeAreAllListed) {
  NetworkNamespace& ours = ourNamespace();
  NetworkNamespace& peer = oladNamespace(ours, 2);
  mx::test::OlaPeerOptions options;
  options.dimmerCount = 150;
  mx::test::OlaPeer ola(peer, options);
  patchDummyThroughArtNet(ola);
  const std::set<std::string> expected = dummyUids(ola);
  ASSERT_GE(expected.size(), 150u) << ola.log();

  mx::test::LiveNetworkWorld world(ours, "br-m", kNodesOurIp, /*refreshEverySecond=*/true);
  std::set<std::string> listed;
  EXPECT_TRUE(mx::test::waitUntil(
      [&] {
        listed = connectedUids(world.view());
        return listed == expected;
      },
      seconds(60)))
      << listed.size() << " of " << expected.size() << " listed\n"
      << ola.log();
  size_t routes = 0;
  world.managers().artNetRemoteDeviceManager().forEachTodEntry(
      [&](const RdmUid&, const ArtNetTodEntry&) { return ++routes, true; });
  EXPECT_EQ(routes, expected.size());
}

TEST_F(NetworkLiveOlaNodes, ANodeNameKeepsItsTextWithoutTheControlByte) {
  NetworkNamespace& ours = ourNamespace();
  NetworkNamespace& peer = oladNamespace(ours, 2);
  mx::test::OlaPeerOptions options;
  options.artnetLongName = "Caf\xC3\xA9\x07 B\xFFhne";
  mx::test::OlaPeer ola(peer, options);

  mx::test::LiveNetworkWorld world(ours, "br-m", kNodesOurIp, /*refreshEverySecond=*/true);
  std::string longName;
  std::string deviceName;
  EXPECT_TRUE(mx::test::waitUntil(
      [&] {
        for (const UIDevice& row : world.view().devices())
          if (row.getIpAddress() == "10.74.0.2" && row.getRdmUid().empty()) {
            longName = row.getArtnetLongName();
            deviceName = row.getDeviceName();
          }
        return !longName.empty();
      },
      seconds(30)))
      << ola.log();
  // The bell is dropped, the lone 0xFF byte is U+FFFD, the rest is kept as sent.
  EXPECT_EQ(longName, "Caf\xC3\xA9 B\xEF\xBF\xBDhne");
  EXPECT_EQ(deviceName, longName);
}

TEST_F(NetworkLiveOlaNodes, TwoNodesListingTheSameSixUidsAreAProtocolErrorEach) {
  NetworkNamespace& ours = ourNamespace();
  NetworkNamespace& first = oladNamespace(ours, 2);
  NetworkNamespace& second = oladNamespace(ours, 3);
  mx::test::OlaPeer olaA(first);
  mx::test::OlaPeer olaB(second);
  patchDummyThroughArtNet(olaA);
  patchDummyThroughArtNet(olaB);
  const std::set<std::string> uids = dummyUids(olaA);
  ASSERT_EQ(uids.size(), 6u) << olaA.log();
  ASSERT_EQ(dummyUids(olaB), uids);

  mx::test::LiveNetworkWorld world(ours, "br-m", kNodesOurIp, /*refreshEverySecond=*/true);
  world.view().setServerStatus(kServerRunning);
  ObservedUniverseRegistry universes;
  mx::test::FakeSettingsRepository settings;
  mx::test::FakeGroupRepository groups;
  mx::core::NetworkApiOV api(world.view(), world.managers(), settings, groups, &universes);
  api.sessionInfo = [] { return mx::core::LiveSessionInfo{"peer", ""}; };
  api.setRegistries(std::shared_ptr<IProtocolErrorRegistry>(std::shared_ptr<void>(),
                                                            &world.view().protocolErrorRegistry()),
                    nullptr);
  const auto conflicts = [&] {
    json document;
    ours.run([&] {
      org::openapitools::server::model::LiveDataResponse reply;
      api.buildNetworkLiveData(reply);
      to_json(document, reply);
    });
    std::map<std::string, json> out;
    for (const json& error :
         document.value(json::json_pointer("/data/metadata/protocolErrors"), json::array()))
      if (error.value("id", "").starts_with("rdm-uid:")) out[error["id"]] = error;
    return out;
  };

  std::map<std::string, json> listed;
  EXPECT_TRUE(mx::test::waitUntil(
      [&] {
        listed = conflicts();
        return listed.size() == uids.size();
      },
      seconds(60)))
      << listed.size() << " conflicts\n"
      << olaA.log();
  for (const std::string& uid : uids) {
    ASSERT_TRUE(listed.contains("rdm-uid:" + uid)) << uid;
    const json& error = listed["rdm-uid:" + uid];
    EXPECT_EQ(error["protocol"], "rdm");
    EXPECT_EQ(error["message"], "RDM UID " + uid +
                                    " is reported by more than one Art-Net node: 10.74.0.2, "
                                    "10.74.0.3");
  }

  // One node gone: its table times out and the conflicts with it.
  api.setRegistries(nullptr, nullptr);
  olaB.stop();
  std::map<std::string, json> left;
  EXPECT_TRUE(mx::test::waitUntil(
      [&] {
        left.clear();
        for (const auto& record : world.view().protocolErrorRegistry().listErrors())
          if (record.id.starts_with("rdm-uid:")) left[record.id] = json(record.message);
        return left.empty();
      },
      seconds(90)))
      << left.size() << " conflicts left";
}

TEST_F(NetworkLiveOlaNodes, DiagnosticsAskedForByBroadcastGoToTheLinksBroadcast) {
  MX_SKIP_WITHOUT_PROGRAM("tshark");
  NetworkNamespace& ours = ourNamespace();
  NetworkNamespace& peer = oladNamespace(ours, 2);
  auto tshark = peer.spawn({"tshark", "-l", "-n", "-i", "veth-o", "-f", "udp port 6454", "-Y",
                            "artnet.header.opcode == 0x2300", "-T", "fields", "-e", "ip.src", "-e",
                            "ip.dst"});
  ASSERT_TRUE(tshark->waitForOutput("Capture started", 15000)) << tshark->output();

  mx::test::LiveNetworkWorld world(ours, "br-m", kNodesOurIp, /*refreshEverySecond=*/false);
  peer.run([] {
    mx::test::ArtNetPeerSocket socket;
    std::vector<uint8_t> poll = mx::test::artPollPacket();
    poll[12] = 0x04;  // send diagnostics, by broadcast
    poll[13] = 0x10;  // DpLow
    socket.send("10.74.0.1", poll);
  });
  EXPECT_TRUE(tshark->waitForOutput("10.74.0.1\t10.74.0.255", 15000)) << tshark->output();
  EXPECT_EQ(tshark->output().find("0.0.0.0"), std::string::npos) << tshark->output();
}

}  // namespace
