// The manager intake on a real port-5683 socket: a node in a second namespace (python3 from
// the wire tables) announces itself on the discovery groups the manager joined, and
// coap-client-notls sends malformed and unauthenticated POSTs. tshark on the host's veth shows
// the IGMP joins the manager sent for that link.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "BoostUdpSocket.h"
#include "CapturedLogLines.h"
#include "Dispatcher.h"
#include "Manager.h"
#include "ManagerReceiver.h"
#include "ManagerTestSupport.h"
#include "NetworkNamespace.h"
#include "OVX86NetworkLink.h"
#include "PeerProgramOutput.h"
#include "ProcessRunner.h"
#include "SignetTestBytes.h"

namespace signet {
namespace {

using namespace signet::test;

std::string peerScript() {
  const char* root = std::getenv("MARLIX_SOURCE_DIR");
  return std::string(root ? root : ".") + "/lib/signet/tests/peer/signet_peer.py";
}

std::string pythonMessage(const std::string& dest, const NodeMessage& m) {
  std::string sender = toHex(ByteView(m.sender.data(), m.sender.size()));
  char endpoint[5];
  std::snprintf(endpoint, sizeof endpoint, "%04x", m.senderEndpoint);
  return "{\"dest\":\"" + dest + "\",\"uri\":\"" + m.uri + "\",\"mode\":0,\"sender\":\"" + sender +
         endpoint + "\",\"session\":" + std::to_string(m.session) +
         ",\"seq\":" + std::to_string(m.sequence) + ",\"payload\":\"" + toHex(payloadOf(m)) +
         "\",\"key\":\"" + toHex(m.key) + "\"}";
}

TEST(ManagerLivePeerTest, NodeAnnouncementsAndHostilePosts) {
  MX_SKIP_WITHOUT_NETNS();
  MX_SKIP_WITHOUT_PROGRAM("python3");
  mx::test::NetnsTestbed bed;
  auto& host = bed.addNamespace("smh");
  auto& peer = bed.addNamespace("smp");
  bed.addVethPair(host, "sm0", peer, "sm1");
  host.addAddress("sm0", "10.73.0.1/24");
  peer.addAddress("sm1", "10.73.0.2/24");
  // No multicast route on the host: only a join that names the link can take effect.
  peer.ip({"route", "add", "224.0.0.0/4", "dev", "sm1"});
  std::unique_ptr<BoostUdpSocket> socket;
  host.run([&] {
    socket = std::make_unique<BoostUdpSocket>();
    socket->open(kSignetPort);
  });
  {
    Dispatcher dispatcher(*socket);
    ManagerConfig config;
    config.tuid = kOwnTuid;
    Manager manager(
        config, [] { return int64_t(1'700'000'000'000'000); }, socket.get());
    ManagerReceiver receiver(&dispatcher, manager);
    std::vector<KeySet> keySets;
    keySets.push_back(testKeySet(5));
    receiver.setKeySets(std::move(keySets));
    std::mutex mutex;
    std::vector<DiscoveryUpdate> updates;
    std::vector<ObservedDevice> observed;
    receiver.setUpdateCallback([&](const DiscoveryUpdate& u) {
      std::lock_guard lock(mutex);
      updates.push_back(u);
    });
    manager.setObservedDeviceCallback([&](const ObservedDevice& d) {
      std::lock_guard lock(mutex);
      observed.push_back(d);
    });
    receiver.bind();
    ASSERT_TRUE(receiver.isBound());
    // The joins name the veth link; tshark there shows the IGMP reports they send.
    OVX86NetworkLink link;
    link.name = "sm0";
    link.setIp(IPv4::fromOctets(10, 73, 0, 1));
    link.setSubnetMask(IPv4::fromOctets(255, 255, 255, 0));
    std::unique_ptr<mx::test::BackgroundProcess> igmp;
    if (mx::test::programInPath("tshark")) {
      igmp = host.spawn({"tshark", "-n", "-l", "-i", "sm0", "-f", "igmp", "-T", "fields", "-E",
                         "separator=/s", "-e", "ip.src", "-e", "igmp.maddr"});
      ASSERT_TRUE(igmp->waitForOutput("Capture started", 8000)) << igmp->output();
    }
    host.run([&] { manager.joinDiscoveryGroups(&link); });
    if (igmp) {
      for (const char* group :
           {"239.254.255.252", "239.254.255.253", "239.254.255.254", "239.254.255.255"}) {
        EXPECT_TRUE(igmp->waitForOutput(group, 3000)) << group << " not joined:\n"
                                                      << igmp->output();
      }
      const auto captured = igmp->stop();
      // The reports leave from the veth's own address (Linux may put several groups in one).
      for (const std::string& line : outputLines(captured.output)) {
        if (line.find("239.254.255.") == std::string::npos) continue;
        EXPECT_TRUE(line.starts_with("10.73.0.1 ")) << line;
      }
    }
    mx::test::CapturedLogLines log;

    // Multicast only arrives because of the joins.
    NodeMessage lost = lostMessage();
    lost.sequence = 2;
    const auto sent = peer.exec({"python3", peerScript(), "send", "40001",
                                 "[" + pythonMessage("239.254.255.253", summaryMessage()) + "," +
                                     pythonMessage("239.254.255.254", lost) + "]"});
    ASSERT_TRUE(sent.ok()) << sent.output;
    ASSERT_TRUE(waitUntil([&] {
      std::lock_guard lock(mutex);
      return updates.size() >= 2;
    })) << updates.size()
        << " updates, " << observed.size()
        << " observed, log: " << ::testing::PrintToString(log.messages());
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(updates[0].kind, DiscoveryUpdateKind::New);
      EXPECT_EQ(updates[0].node.deviceLabel, "Bar");
      EXPECT_EQ(updates[0].node.ipv4Address, IPv4::fromOctets(10, 73, 0, 2).value());
      EXPECT_EQ(updates[0].node.sourcePort, 40001);
      EXPECT_EQ(updates[1].kind, DiscoveryUpdateKind::Removed);
    }

    if (mx::test::programInPath("coap-client-notls")) {
      const std::string payloadPath = "/tmp/mx-signet-live-" + std::to_string(::getpid());
      {
        const auto payload = payloadOf(summaryMessage());
        std::ofstream(payloadPath, std::ios::binary)
            .write(reinterpret_cast<const char*>(payload.data()), std::streamsize(payload.size()));
      }
      const std::string uri = "coap://10.73.0.1" + nodeUri({kNodeTuid, 0}, "local");
      const auto post = [&](std::vector<std::string> options) {
        std::vector<std::string> argv = {
            "coap-client-notls", "-m", "post", "-N", "-B", "1", "-p", "40002"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {"-f", payloadPath, uri});
        const auto result = peer.exec(argv);
        EXPECT_TRUE(result.ok()) << result.output;
      };
      post({});  // no security options
      const std::vector<std::string> header = {
          "-O", "2108,0x5349470000010000", "-O", "2140,0x0000",
          "-O", "2172,0x00000001",         "-O", "2204,0x00000009"};
      std::vector<std::string> open = {"-O", "2076,0x01"};
      open.insert(open.end(), header.begin(), header.end());
      open.insert(open.end(), {"-O", "2236,0x"});
      post(open);  // open mode with an empty MAC option
      std::vector<std::string> forged = {"-O", "2076,0x00"};
      forged.insert(forged.end(), header.begin(), header.end());
      forged.insert(forged.end(), {"-O", "2236,0x" + std::string(64, '0')});
      post(forged);  // a MAC no key set gives
      ::unlink(payloadPath.c_str());
      // Datagrams that do not parse end at the dispatcher, with its line; the forged one
      // reaches the intake.
      const std::string dispatcherDrop =
          "SigNet: dispatcher discarded packet from 10.73.0.2:40002 because packet parsing failed";
      EXPECT_TRUE(waitUntil([&] {
        std::lock_guard lock(mutex);
        return !observed.empty() && log.linesWith(dispatcherDrop).size() == 2;
      })) << observed.size()
          << " observed, log: " << ::testing::PrintToString(log.messages());
      std::lock_guard lock(mutex);
      ASSERT_EQ(observed.size(), 1u);
      EXPECT_EQ(observed[0].status, ObservedDeviceStatus::AuthenticationFailed);
      EXPECT_EQ(
          log.linesWith("SigNet: discarded packet from 10.73.0.2:40002 uri=" +
                        nodeUri({kNodeTuid, 0}, "local") + " because HMAC verification failed")
              .size(),
          1u);
      EXPECT_EQ(updates.size(), 2u);
    }
  }
  host.run([&] { socket.reset(); });
}

}  // namespace
}  // namespace signet
