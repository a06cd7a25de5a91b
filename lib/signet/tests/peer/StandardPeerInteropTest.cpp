// Our protocol manager and our node service against a node and a manager written in python3
// the way standard implementations write them (signet_standard_peer.py): replies with a
// message id of their own that echo the request's token, bare labels, one-byte roles and
// endpoint capabilities, the manufacturer code in the announce's option 2140, GETs naming a
// type the node cannot read refused as a whole, and the lost notice with endpoint 0 after the
// TUID. Each side runs in a network namespace of its own, joined by a veth pair.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "CapturedLogLines.h"
#include "PeerProgramOutput.h"
#include "ProcessRunner.h"
#include "SignetPeerSides.h"
#include "SignetTestBytes.h"
#include "TlvCodec.h"

namespace signet {
namespace {

using namespace signet::test;
using namespace std::chrono_literals;

constexpr uint8_t kStandardPeerSeed = 0x33;
const Tuid kStandardNode = {0x7F, 0xF1, 0x00, 0x00, 0x00, 0x42};
const Tuid kOurNode = {0x53, 0x49, 0x47, 0x00, 0x00, 0xC3};
const Tuid kPeerManager = {0x7F, 0xF1, 0x00, 0x00, 0x00, 0x01};

std::string standardPeerScript() {
  const char* root = std::getenv("MARLIX_SOURCE_DIR");
  return std::string(root ? root : ".") + "/lib/signet/tests/peer/signet_standard_peer.py";
}

std::string standardPeerHex(const Tuid& tuid) { return toHex(ByteView(tuid.data(), tuid.size())); }

std::string standardPeerK0Hex() {
  const std::array<uint8_t, 32> k0 = testKey(kStandardPeerSeed);
  return toHex(ByteView(k0.data(), k0.size()));
}

// The peer's JSON lines with `event`.
std::vector<nlohmann::json> standardPeerEvents(const std::string& output,
                                               const std::string& event) {
  std::vector<nlohmann::json> found;
  for (const std::string& line : outputLines(output)) {
    const nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
    if (!entry.is_discarded() && entry.value("event", "") == event) found.push_back(entry);
  }
  return found;
}

class StandardPeerInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MX_SKIP_WITHOUT_NETNS();
    MX_SKIP_WITHOUT_PROGRAM("python3");
    bed = std::make_unique<mx::test::NetnsTestbed>();
    ours = &bed->addNamespace("sto");
    theirs = &bed->addNamespace("stp");
    bed->addVethPair(*ours, "so0", *theirs, "sp0");
    ours->addAddress("so0", "10.77.0.1/24");
    theirs->addAddress("sp0", "10.77.0.2/24");
    ours->ip({"route", "add", "224.0.0.0/4", "dev", "so0"});
    theirs->ip({"route", "add", "224.0.0.0/4", "dev", "sp0"});
  }
  void TearDown() override { bed.reset(); }

  std::unique_ptr<mx::test::NetnsTestbed> bed;
  mx::test::NetworkNamespace* ours = nullptr;
  mx::test::NetworkNamespace* theirs = nullptr;
};

TEST_F(StandardPeerInteropTest, OurManagerDiscoversTheNodeAndConfirmsItsLabelSet) {
  std::vector<KeySet> keySets;
  keySets.push_back(derivedKeySet(kStandardPeerSeed, "standard"));
  mx::test::CapturedLogLines log;
  ManagerSide manager(*ours, kManagerTuid, {"local"}, std::move(keySets), false);
  nlohmann::json config = {{"k0", standardPeerK0Hex()},
                           {"tuid", standardPeerHex(kStandardNode)},
                           {"ip", "10.77.0.2"},
                           {"label", "Standard rig"},
                           {"endpoint_label", "Dimmer out"},
                           {"universe", 9},
                           {"rdm", true}};
  auto node = theirs->spawn({"python3", standardPeerScript(), "node", config.dump()});
  ASSERT_TRUE(node->waitForOutput("\"announce\"", 20000)) << node->output();

  // The poll answers carry the bare label and the one-byte capabilities; the follow-up
  // queries name only what the node can read, so it answers them.
  ASSERT_TRUE(waitUntil(
      [&] {
        const auto view = manager.node(kStandardNode, 1);
        return view.label == "Standard rig" && view.model == "Standard model" &&
               view.portName == "Dimmer out";
      },
      6000))
      << manager.node(kStandardNode, 1).label << "\n"
      << node->output();
  EXPECT_EQ(manager.node(kStandardNode, 1).universe, 9);
  EXPECT_EQ(manager.node(kStandardNode, 1).ip, IPv4::fromOctets(10, 77, 0, 2).value());

  // The node answers with its own message id; the echoed token names the SET.
  std::mutex mutex;
  std::vector<std::pair<bool, std::string>> results;
  const auto submitted = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration tookFor{};
  ASSERT_TRUE(manager.submitSet(
      kStandardNode, 0, {{tidValue(Tid::DeviceLabel), {0, 'R', 'e', 'n', 'a', 'm', 'e', 'd'}}},
      [&](bool ok, const std::string& text) {
        std::lock_guard lock(mutex);
        tookFor = std::chrono::steady_clock::now() - submitted;
        results.emplace_back(ok, text);
      }));
  ASSERT_TRUE(waitUntil(
      [&] {
        std::lock_guard lock(mutex);
        return !results.empty();
      },
      3000))
      << node->output();
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(results[0], std::make_pair(true, std::string("Sig-Net SET confirmed")));
    EXPECT_LT(tookFor, 2s);
  }
  ASSERT_TRUE(waitUntil([&] { return manager.node(kStandardNode, 1).label == "Renamed"; }, 2000));

  // The lost notice with endpoint 0 after the TUID ends the node's record.
  const auto stopped = node->stop();
  ASSERT_EQ(standardPeerEvents(stopped.output, "lost").size(), 1u) << stopped.output;
  EXPECT_TRUE(waitUntil(
      [&] {
        return manager.node(kStandardNode, 1).state == NodeState::Lost ||
               !manager.node(kStandardNode, 1).present;
      },
      2000));

  const std::vector<nlohmann::json> replies = standardPeerEvents(stopped.output, "set_reply");
  ASSERT_EQ(replies.size(), 1u) << stopped.output;
  EXPECT_NE(replies[0]["mid"], replies[0]["request_mid"]);
  EXPECT_FALSE(replies[0]["token"].get<std::string>().empty()) << "the SET had no token";
  // What the node refused (its table of devices) held nothing else up, and no read named
  // its identity.
  const std::vector<nlohmann::json> refusals = standardPeerEvents(stopped.output, "get_refused");
  EXPECT_FALSE(refusals.empty()) << "the table request of the RDM endpoint";
  for (const nlohmann::json& refused : refusals)
    for (const nlohmann::json& tid : refused["tids"])
      EXPECT_NE(tid.get<int>(), tidValue(Tid::NodeIdentity)) << refused.dump();
  EXPECT_TRUE(standardPeerEvents(stopped.output, "bad_mac").empty()) << stopped.output;
  EXPECT_EQ(manager.observedWith(ObservedDeviceStatus::Malformed), 0u);
  EXPECT_TRUE(log.linesWith("discarded packet from 10.77.0.2").empty())
      << ::testing::PrintToString(log.messages());
}

TEST_F(StandardPeerInteropTest, OurNodeNeverSendsAStaleSequenceNumber) {
  // A poll of a range waits up to a second before its answers; the label read right after it
  // is answered at once. Whatever goes out later must still count upwards.
  NodeSide node(*ours, NodeSetup{kOurNode, kStandardPeerSeed, "local", "Our node", 1, "Out", 3});
  nlohmann::json config = {{"k0", standardPeerK0Hex()},
                           {"tuid", standardPeerHex(kPeerManager)},
                           {"node", standardPeerHex(kOurNode)},
                           {"ip", "10.77.0.2"},
                           {"rounds", 6},
                           {"listen", 1.3}};
  const auto result = theirs->exec({"python3", standardPeerScript(), "manager", config.dump()});
  ASSERT_TRUE(result.ok()) << result.output;
  nlohmann::json summary;
  for (const std::string& line : outputLines(result.output)) {
    const nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
    if (!entry.is_discarded() && entry.contains("stale")) summary = entry;
  }
  ASSERT_FALSE(summary.is_null()) << result.output;
  EXPECT_EQ(summary["bad_mac"], 0) << summary.dump();
  EXPECT_TRUE(summary["stale"].empty()) << summary.dump();
  // Each read's answer echoes the read's token.
  EXPECT_EQ(summary["echoed"], 6) << summary.dump();
  EXPECT_EQ(summary["foreign_token"], 0) << summary.dump();
  // Every round: the two poll answers and the read's answer.
  EXPECT_GE(summary["root"].get<int>(), 12) << summary.dump();
  EXPECT_GE(summary["endpoint"].get<int>(), 6) << summary.dump();
}

}  // namespace
}  // namespace signet
