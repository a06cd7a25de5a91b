// Our protocol manager on a real port-5683 socket in a network namespace of its own: against
// our node service running two nodes (two key sets, two scopes, one address each) in two
// further namespaces, against the python3 fixture node written from the wire tables, and
// against a second manager. tshark on the manager's bridge (with the Sig-Net dissector where
// present) checks the polls and the IGMP joins.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PeerProgramOutput.h"
#include "ProcessRunner.h"
#include "SignetPeerSides.h"
#include "SignetTestBytes.h"

namespace signet {
namespace {

using namespace signet::test;

constexpr const char* kDiscoveryDissector = "/work/shared/peers/sig-net.lua";
const Tuid kNodeA = {0x53, 0x49, 0x47, 0x00, 0x00, 0xA1};
const Tuid kNodeB = {0x53, 0x49, 0x47, 0x00, 0x00, 0xB2};
const Tuid kFixtureNode = {0x53, 0x49, 0x47, 0x00, 0x00, 0x01};
constexpr uint8_t kStudioSeed = 0x40;
constexpr uint8_t kStageSeed = 0x60;

std::string peerScript(const std::string& name) {
  const char* root = std::getenv("MARLIX_SOURCE_DIR");
  return std::string(root ? root : ".") + "/lib/signet/tests/peer/" + name;
}

std::vector<KeySet> bothKeySets() {
  std::vector<KeySet> sets;
  sets.push_back(derivedKeySet(kStudioSeed, "studio"));
  sets.push_back(derivedKeySet(kStageSeed, "stage"));
  return sets;
}

const NodeSetup kSetupA{kNodeA, kStudioSeed, "local", "Node A", 1, "Out A", 11};
const NodeSetup kSetupB{kNodeB, kStageSeed, "north", "Node B", 2, "Out B", 12};

class ManagerDiscoveryPeerTest : public ::testing::Test {
 protected:
  // The manager's namespace bridges two veths, one to each node's namespace, so that every
  // node has an address of its own.
  void SetUp() override {
    MX_SKIP_WITHOUT_NETNS();
    bed = std::make_unique<mx::test::NetnsTestbed>();
    hostNs = &bed->addNamespace("sdm");
    peerNs = &bed->addNamespace("sdn");
    otherNs = &bed->addNamespace("sdo");
    hostNs->addBridge("dbr");
    bed->addVethPair(*hostNs, "dma", *peerNs, "dna");
    bed->addVethPair(*hostNs, "dmb", *otherNs, "dnb");
    hostNs->ip({"link", "set", "dma", "master", "dbr"});
    hostNs->ip({"link", "set", "dmb", "master", "dbr"});
    hostNs->addAddress("dbr", "10.76.0.1/24");
    peerNs->addAddress("dna", "10.76.0.2/24");
    otherNs->addAddress("dnb", "10.76.0.3/24");
    hostNs->ip({"route", "add", "224.0.0.0/4", "dev", "dbr"});
    peerNs->ip({"route", "add", "224.0.0.0/4", "dev", "dna"});
    otherNs->ip({"route", "add", "224.0.0.0/4", "dev", "dnb"});
  }
  void TearDown() override { bed.reset(); }

  std::unique_ptr<mx::test::NetnsTestbed> bed;
  mx::test::NetworkNamespace* hostNs = nullptr;
  mx::test::NetworkNamespace* peerNs = nullptr;
  mx::test::NetworkNamespace* otherNs = nullptr;
};

TEST_F(ManagerDiscoveryPeerTest, OurNodesAreDiscoveredLostAndBack) {
  // Decoded as it arrives (line-buffered), so nothing waits in a capture file at the stop.
  const bool lua = ::access(kDiscoveryDissector, R_OK) == 0;
  std::unique_ptr<mx::test::BackgroundProcess> tshark;
  if (mx::test::programInPath("tshark")) {
    std::vector<std::string> argv = {"tshark",
                                     "-l",
                                     "-n",
                                     "-i",
                                     "dbr",
                                     "-f",
                                     "igmp or udp port 5683",
                                     "-Y",
                                     "ip.src == 10.76.0.1",
                                     "-T",
                                     "fields",
                                     "-E",
                                     "separator=/t",
                                     "-e",
                                     "frame.time_epoch",
                                     "-e",
                                     "ip.dst",
                                     "-e",
                                     "ip.ttl",
                                     "-e",
                                     "igmp.maddr"};
    if (lua) {
      argv.insert(argv.begin() + 1, {"-X", std::string("lua_script:") + kDiscoveryDissector});
      argv.insert(argv.end(), {"-e", "signet.uri"});
    }
    tshark = hostNs->spawn(argv);
    ASSERT_TRUE(tshark->waitForOutput("Capture started", 8000)) << tshark->output();
  }
  auto nodeA = std::make_unique<NodeSide>(*peerNs, kSetupA);
  auto nodeB = std::make_unique<NodeSide>(*otherNs, kSetupB);
  ManagerSide manager(*hostNs, kManagerTuid, {"local", "north"}, bothKeySets(), false);
  const auto started = std::chrono::steady_clock::now();

  // One poll cycle: both nodes are devices with their endpoint ports.
  ASSERT_TRUE(waitUntil(
      [&] {
        return manager.node(kNodeA, 1).portName != "" && manager.node(kNodeB, 2).portName != "";
      },
      3000));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3000));
  // The follow-up queries fill in what the poll answers left out.
  ASSERT_TRUE(waitUntil(
      [&] {
        const auto a = manager.node(kNodeA, 1);
        const auto b = manager.node(kNodeB, 2);
        return a.label == "Node A" && a.model == "Rack Node A" && a.portName == "Out A" &&
               b.label == "Node B" && b.model == "Rack Node B" && b.portName == "Out B";
      },
      4000));
  const auto a = manager.node(kNodeA, 1);
  EXPECT_EQ(a.universe, 11);
  EXPECT_EQ(a.ip, IPv4::fromOctets(10, 76, 0, 2).value());
  EXPECT_EQ(manager.node(kNodeB, 2).universe, 12);
  const Uuid uuidA = a.uuid;
  const auto b = manager.node(kNodeB, 2);
  EXPECT_EQ(b.ip, IPv4::fromOctets(10, 76, 0, 3).value());
  const Uuid uuidB = b.uuid;
  EXPECT_NE(uuidA, uuidB);

  // Silent nodes are lost 5 s after they were last heard.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  nodeA.reset();
  nodeB.reset();
  int64_t silentFor = 0;
  ASSERT_TRUE(waitUntil(
      [&] {
        const auto view = manager.node(kNodeA, 1);
        if (view.state != NodeState::Lost) return false;
        silentFor = manager.now() - view.lastSeen;
        return true;
      },
      9000));
  EXPECT_GE(silentFor, 5'000'000);
  EXPECT_LT(silentFor, 5'600'000);
  ASSERT_TRUE(waitUntil([&] { return manager.node(kNodeB, 2).state == NodeState::Lost; }, 3000));

  nodeA = std::make_unique<NodeSide>(*peerNs, kSetupA, 2);
  nodeB = std::make_unique<NodeSide>(*otherNs, kSetupB, 2);
  ASSERT_TRUE(waitUntil(
      [&] {
        return manager.node(kNodeA, 1).state == NodeState::Online &&
               manager.node(kNodeB, 2).state == NodeState::Online;
      },
      4500));
  EXPECT_EQ(manager.node(kNodeA, 1).uuid, uuidA);
  EXPECT_EQ(manager.node(kNodeB, 2).uuid, uuidB);
  nodeA.reset();
  nodeB.reset();

  if (!tshark) GTEST_SKIP() << "peer program tshark is not installed (not in PATH)";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto decoded = tshark->stop();
  std::vector<double> pollTimes;
  std::string joined;
  for (const std::string& line : outputLines(decoded.output)) {
    const std::vector<std::string> f = splitTabs(line);
    if (f.size() < 4) continue;
    joined += f[3] + ",";
    if (f[1] != "239.254.255.252") continue;
    EXPECT_EQ(f[2], "32") << line;
    if (lua && f.size() >= 5 && !f[4].empty()) {
      EXPECT_NE(f[4].find("/poll"), std::string::npos) << line;
    }
    pollTimes.push_back(std::stod(f[0]));
  }
  for (const char* group :
       {"239.254.255.252", "239.254.255.253", "239.254.255.254", "239.254.255.255"}) {
    EXPECT_NE(joined.find(group), std::string::npos) << group << " not joined:\n" << decoded.output;
  }
  // Four polls (two key sets, two scopes) per step, the steps 3 s apart.
  std::vector<double> steps;
  for (double t : pollTimes)
    if (steps.empty() || t - steps.back() > 1.0) steps.push_back(t);
  ASSERT_GE(steps.size(), 3u) << decoded.output;
  for (size_t i = 1; i < steps.size(); ++i) {
    EXPECT_GT(steps[i] - steps[i - 1], 2.9) << i;
    EXPECT_LT(steps[i] - steps[i - 1], 3.3) << i;
  }
  EXPECT_EQ(pollTimes.size() % 4, 0u);
}

TEST_F(ManagerDiscoveryPeerTest, ThePythonFixtureNodeIsDiscovered) {
  MX_SKIP_WITHOUT_PROGRAM("python3");
  // The fixture's citizen key.
  std::array<uint8_t, 32> citizen{};
  for (size_t i = 0; i < citizen.size(); ++i) citizen[i] = uint8_t((5 + 7 * i) % 256);
  std::vector<KeySet> sets;
  KeySet fixture = derivedKeySet(kStudioSeed, "fixture");
  fixture.citizenKey = SecretKey(citizen);
  sets.push_back(std::move(fixture));
  ManagerSide manager(*hostNs, kManagerTuid, {"local"}, std::move(sets), false);
  const auto cases = peerNs->exec({"python3", peerScript("signet_node_fixtures.py")});
  ASSERT_TRUE(cases.ok()) << cases.output;
  std::string discovery;
  for (const std::string& line : outputLines(cases.output))
    if (line.rfind("discovery ", 0) == 0) discovery = line.substr(10);
  ASSERT_FALSE(discovery.empty()) << cases.output;
  const auto sent =
      peerNs->exec({"python3", peerScript("signet_peer.py"), "send", "40003",
                    "[{\"dest\":\"239.254.255.253\",\"raw\":\"" + discovery + "\"}]"});
  ASSERT_TRUE(sent.ok()) << sent.output;
  ASSERT_TRUE(waitUntil([&] { return manager.node(kFixtureNode, 0).present; }, 3000));
  const auto view = manager.node(kFixtureNode, 0);
  EXPECT_EQ(view.label, "Bar");
  EXPECT_EQ(view.state, NodeState::Online);
  EXPECT_EQ(view.ip, IPv4::fromOctets(10, 76, 0, 2).value());
}

TEST_F(ManagerDiscoveryPeerTest, OneManagerPollsTheOtherStandsBackAndTakesOver) {
  std::vector<KeySet> first;
  first.push_back(derivedKeySet(kStudioSeed, "studio"));
  auto poller = std::make_unique<ManagerSide>(
      *hostNs, kManagerTuid, std::vector<std::string>{"local"}, std::move(first), true);
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  std::vector<KeySet> second;
  second.push_back(derivedKeySet(kStudioSeed, "studio"));
  ManagerSide standby(*peerNs, kRivalTuid, {"local"}, std::move(second), true);
  // The first listens 10.5 s, backs off up to 0.5 s and polls; the second, still listening,
  // hears it and stays back.
  ASSERT_TRUE(waitUntil([&] { return poller->pollState() == PollState::Polling; }, 10'000));
  ASSERT_TRUE(waitUntil([&] { return standby.pollState() == PollState::Suppressed; }, 4000));
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  EXPECT_EQ(poller->pollState(), PollState::Polling);
  EXPECT_EQ(standby.pollState(), PollState::Suppressed);

  poller.reset();
  const auto stopped = std::chrono::steady_clock::now();
  // 9 s after the last poll heard (at most one interval before the stop), then the back-off.
  std::this_thread::sleep_for(std::chrono::milliseconds(5500));
  EXPECT_EQ(standby.pollState(), PollState::Suppressed);
  ASSERT_TRUE(waitUntil([&] { return standby.pollState() == PollState::Polling; }, 5000));
  const double tookOver =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
  EXPECT_GE(tookOver, 6.0);
  EXPECT_LE(tookOver, 9.7);
}

}  // namespace
}  // namespace signet
