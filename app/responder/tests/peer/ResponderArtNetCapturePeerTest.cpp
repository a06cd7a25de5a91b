// responder-host in a network namespace of its own against a python3 Art-Net controller
// written from the Art-Net 4 tables, with tshark capturing between them: tshark decodes our
// ArtPollReply, ArtIpProgReply and ArtTodData, ArtAddress and ArtIpProg take effect, Status2
// claims neither DHCP nor RDM through ArtCommand, and with the simulated line set to corrupt
// colliding replies tshark flags the RDM checksum.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "NetworkNamespace.h"
#include "ProcessRunner.h"
#include "ResponderHostPeer.h"
#include "SourceTree.h"

namespace {

using mx::test::NetnsTestbed;
using mx::test::NetworkNamespace;
using mx::test::ProcessResult;

struct Received {
  int op;
  std::string hex;
};

std::vector<Received> receivedPackets(const std::string& output) {
  std::vector<Received> packets;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    const nlohmann::json json = nlohmann::json::parse(line, nullptr, false);
    if (json.is_object() && json.contains("op")) {
      packets.push_back({json["op"].get<int>(), json["hex"].get<std::string>()});
    }
  }
  return packets;
}

std::string hexOf(const std::string& text) {
  std::ostringstream hex;
  for (unsigned char c : text) {
    const char* digits = "0123456789abcdef";
    hex << digits[c >> 4] << digits[c & 0x0F];
  }
  return hex.str();
}

TEST(ResponderArtNetCapturePeerTest, TsharkDecodesTheNodesAnswers) {
  MX_SKIP_WITHOUT_NETNS();
  MX_SKIP_WITHOUT_PROGRAM("tshark");
  MX_SKIP_WITHOUT_PROGRAM("python3");
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("responder-capture-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  NetnsTestbed bed;
  NetworkNamespace& ours = bed.addNamespace("rsp");
  NetworkNamespace& controller = bed.addNamespace("ctl");
  bed.addVethPair(ours, "veth-r", controller, "veth-c");
  ours.addAddress("veth-r", "10.65.0.1/24");
  controller.addAddress("veth-c", "10.65.0.2/24");

  nlohmann::json config = nlohmann::json::parse(R"({
    "network": {"interface": {"name": "veth-r"}},
    "protocols": {"llrp": {"enabled": false}},
    "simulation": {"wire": {"enabled": true, "collision_policy": "corrupt_current"}},
    "device": {"rdm": {"uid": {"manufacturer": 32752, "device_id": 268435457}},
               "artnet": {"ports": [{"universe": 1, "rdm_devices": [
                 {"uid": {"manufacturer": 32752, "device_id": 536870913}}]}]}}
  })");
  responder_test::ResponderHostPeer host("capture");
  host.start(ours, config);

  const std::string pcap = (host.folder() / "artnet.pcap").string();
  auto capture =
      controller.spawn({"tshark", "-i", "veth-c", "-f", "udp port 6454", "-w", pcap, "-q"});
  ASSERT_TRUE(capture->waitForOutput("Capturing on", 10000)) << capture->output();
  const ProcessResult run = controller.exec(
      {"python3",
       mx::test::sourceTreePath("app/responder/tests/peer/artnet_controller.py").string(), "--node",
       "10.65.0.1", "--broadcast", "10.65.0.255", "--listen", "2", "poll",
       "address:Renamed by python", "ipprog:10.65.0.77", "todrequest:1",
       "rdm2:7ff0:10000001:0060"});
  ASSERT_TRUE(run.ok()) << run.output;
  ::sleep(1);
  capture->stop();
  host.stop();

  const std::vector<Received> packets = receivedPackets(run.output);
  auto count = [&](int op) {
    return std::count_if(packets.begin(), packets.end(),
                         [&](const Received& packet) { return packet.op == op; });
  };
  EXPECT_GE(count(0x2100), 2) << run.output;  // the poll and the ArtAddress
  EXPECT_GE(count(0xF900), 1) << run.output;
  EXPECT_GE(count(0x8100), 1) << run.output;
  EXPECT_GE(count(0x8300), 1) << run.output;
  bool renamed = false, programmed = false;
  for (const Received& packet : packets) {
    if (packet.op == 0x2100 && packet.hex.find(hexOf("Renamed by python")) != std::string::npos)
      renamed = true;
    if (packet.op == 0xF900 && packet.hex.substr(32, 8) == "0a41004d") programmed = true;
  }
  EXPECT_TRUE(renamed) << run.output;
  EXPECT_TRUE(programmed) << run.output;
  EXPECT_EQ(host.fileText("ip"), "10.65.0.77\n255.255.255.0\n");

  const ProcessResult decoded = mx::test::runProcess({"tshark", "-r", pcap, "-V"});
  ASSERT_TRUE(decoded.ok()) << decoded.output;
  for (const char* name : {"ArtPollReply", "ArtIpProgReply", "ArtTodData"}) {
    EXPECT_NE(decoded.output.find(name), std::string::npos) << name;
  }
  // Status2: the address was set by hand, so no DHCP-used bit, and no claim of RDM through
  // ArtCommand, which the node does not take.
  const ProcessResult status2 =
      mx::test::runProcess({"tshark", "-r", pcap, "-Y", "artnet.poll_reply", "-T", "fields", "-e",
                            "artnet.poll_reply.status2"});
  ASSERT_TRUE(status2.ok()) << status2.output;
  std::istringstream values(status2.output);
  int replies = 0;
  for (std::string value; std::getline(values, value);) {
    if (!value.starts_with("0x")) continue;  // tshark's own notes share the output
    ++replies;
    EXPECT_EQ(std::stoul(value, nullptr, 0) & 0x82u, 0u) << value;
  }
  EXPECT_GE(replies, 1) << decoded.output;
  const ProcessResult checksums =
      mx::test::runProcess({"tshark", "-r", pcap, "-Y", "rdm.checksum.status == 0", "-T", "fields",
                            "-e", "rdm.checksum"});
  EXPECT_TRUE(checksums.ok()) << checksums.output;
  EXPECT_FALSE(checksums.output.empty()) << decoded.output;
}

}  // namespace
