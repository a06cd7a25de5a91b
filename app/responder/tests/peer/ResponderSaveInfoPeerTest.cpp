// responder-host in a network namespace of its own: curl posts a new address to its Tolvex
// "save_info" page, and the next ArtPollReply, captured and decoded by tshark beside a python3
// Art-Net controller, announces that address. With the address also applied to the link, the
// device keeps answering while its host has not taken the address yet.

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

#include "NetworkNamespace.h"
#include "ProcessRunner.h"
#include "ResponderHostPeer.h"
#include "SourceTree.h"

namespace {

using mx::test::NetnsTestbed;
using mx::test::NetworkNamespace;
using mx::test::ProcessResult;

struct SaveInfoCase {
  const char* name;
  bool applyToLink;
};

class ResponderSaveInfoPeerTest : public ::testing::TestWithParam<SaveInfoCase> {};

// The IP fields tshark reads from the capture's ArtPollReplies, one per reply.
std::set<std::string> pollReplyAddresses(const std::string& pcap) {
  const ProcessResult fields =
      mx::test::runProcess({"tshark", "-r", pcap, "-Y", "artnet.poll_reply", "-T", "fields", "-e",
                            "artnet.poll_reply.ip_address"});
  EXPECT_TRUE(fields.ok()) << fields.output;
  std::set<std::string> addresses;
  std::istringstream lines(fields.output);
  for (std::string line; std::getline(lines, line);) {
    // tshark's own notices share the output; only the addresses are kept.
    if (!line.empty() && line.find_first_not_of("0123456789.") == std::string::npos)
      addresses.insert(line);
  }
  return addresses;
}

TEST_P(ResponderSaveInfoPeerTest, TheNextPollReplyAnnouncesTheSavedAddress) {
  MX_SKIP_WITHOUT_NETNS();
  MX_SKIP_WITHOUT_PROGRAM("tshark");
  MX_SKIP_WITHOUT_PROGRAM("python3");
  MX_SKIP_WITHOUT_PROGRAM("curl");
  NetnsTestbed bed;
  NetworkNamespace& ours = bed.addNamespace("rsi");
  NetworkNamespace& controller = bed.addNamespace("csi");
  bed.addVethPair(ours, "veth-r", controller, "veth-c");
  ours.addAddress("veth-r", "10.66.0.1/24");
  controller.addAddress("veth-c", "10.66.0.2/24");

  nlohmann::json config = nlohmann::json::parse(R"({
    "network": {"interface": {"name": "veth-r"}},
    "protocols": {"llrp": {"enabled": false},
                  "tolvex": {"enabled": true, "http_port": 8081}},
    "device": {"rdm": {"uid": {"manufacturer": 32752, "device_id": 268435457}},
               "artnet": {"ports": [{"universe": 1}]}}
  })");
  config["integration"]["apply_ip_to_link"] = GetParam().applyToLink;
  responder_test::ResponderHostPeer host(std::string("saveinfo-") + GetParam().name);
  host.start(ours, config);
  ASSERT_TRUE(host.waitForOutput("Tamsel Tolvex HTTP listening on", 5000)) << host.output();

  const std::string pcap = (host.folder() / "artnet.pcap").string();
  auto capture =
      controller.spawn({"tshark", "-i", "veth-c", "-f", "udp port 6454", "-w", pcap, "-q"});
  ASSERT_TRUE(capture->waitForOutput("Capturing on", 10000)) << capture->output();

  const ProcessResult saved = controller.exec({"curl", "-sS", "--max-time", "10", "-d",
                                               "ipaddress=10.0.0.5&netmask=255.255.255.0",
                                               "http://10.66.0.1:8081/save_info"});
  ASSERT_TRUE(saved.ok()) << saved.output;
  EXPECT_EQ(saved.output, "OK\n");
  EXPECT_EQ(host.fileText("ip"), "10.0.0.5\n255.255.255.0\n");
  // The device takes the address at its next tick.
  ::usleep(200 * 1000);

  const ProcessResult run = controller.exec(
      {"python3",
       mx::test::sourceTreePath("app/responder/tests/peer/artnet_controller.py").string(), "--node",
       "10.66.0.1", "--broadcast", "10.66.0.255", "--listen", "1.5", "poll"});
  ASSERT_TRUE(run.ok()) << run.output;
  ::sleep(1);
  capture->stop();
  host.waitForOutput("failed", 300);  // collects what the device wrote meanwhile
  const std::string output = host.output();
  host.stop();

  EXPECT_EQ(pollReplyAddresses(pcap), std::set<std::string>{"10.0.0.5"}) << output;
}

INSTANTIATE_TEST_SUITE_P(LinkKeepsItsAddressOrTakesTheNewOne, ResponderSaveInfoPeerTest,
                         ::testing::Values(SaveInfoCase{"record", false},
                                           SaveInfoCase{"link", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
