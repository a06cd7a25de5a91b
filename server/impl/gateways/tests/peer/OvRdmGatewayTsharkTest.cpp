// Every request frame the RDM gateway builds, scheduled through it as ArtRdm and sent by the
// controller's tick: the datagrams that left the controller's socket, decoded by tshark's
// Art-Net and RDM dissectors, each with its checksum judged good.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "BoostUdpFactory.h"
#include "ControllerTestRig.h"
#include "LiveController.h"
#include "NetworkNamespace.h"
#include "OVConcreteSystemTime.h"
#include "OvRdmGateway.h"
#include "ProcessRunner.h"
#include "RdmTsharkSupport.h"
#include "WaitUntil.h"

namespace {

using rdm_test::field;
using rdm_test::json;
const RdmUid kTarget(0x7a70, 0x00000042);
const IPv4 kNode = IPv4::fromOctets(10, 0, 0, 20);

const std::string kLabel = "Marlix spot";

// One frame from each of the gateway's fifteen builders, in slot order.
std::vector<std::vector<uint8_t>> everyFrame(OvRdmGateway& gateway) {
  std::array<char, 32> label{};
  std::copy(kLabel.begin(), kLabel.end(), label.begin());
  const std::vector<std::function<RdmRequestBytes()>> builders = {
      [&] { return gateway.buildSetIdentify(kTarget, true); },
      [&] { return gateway.buildSetDeviceLabel(kTarget, label); },
      [&] { return gateway.buildSetDmxStartAddress(kTarget, 300); },
      [&] { return gateway.buildSetDmxPersonality(kTarget, 2); },
      [&] { return gateway.buildGetIdentify(kTarget); },
      [&] { return gateway.buildGetDeviceLabel(kTarget); },
      [&] { return gateway.buildGetDmxStartAddress(kTarget); },
      [&] { return gateway.buildGetDmxPersonality(kTarget); },
      [&] { return gateway.buildGetQueuedMessage(kTarget, 4); },
      [&] { return gateway.buildGetIpv4CurrentAddress(kTarget, 1); },
      [&] { return gateway.buildGetIpv4DhcpMode(kTarget, 1); },
      [&] { return gateway.buildResetDevice(kTarget, 1); },
      [&] {
        return gateway.buildSetIpv4StaticAddress(kTarget, IPv4::fromOctets(192, 168, 1, 20), 24, 2);
      },
      [&] { return gateway.buildSetIpv4DhcpMode(kTarget, true, 1); },
      [&] { return gateway.buildApplyInterfaceConfiguration(kTarget, 1); },
  };
  std::vector<std::vector<uint8_t>> frames;
  for (const auto& build : builders) {
    RdmRequestBytes frame = build();
    EXPECT_TRUE(frame.has_value());
    if (frame) frames.push_back(std::move(*frame));
  }
  return frames;
}

struct OvRdmGatewayTshark : ::testing::Test, controller_test::ControllerRig {};

TEST_F(OvRdmGatewayTshark, EveryBuiltFrameLeavesAsArtRdmWithAGoodChecksum) {
  MX_SKIP_WITHOUT_PROGRAM("tshark");
  auto controller = makeController();
  OvRdmGateway gateway(controller.get());
  const std::vector<std::vector<uint8_t>> built = everyFrame(gateway);
  ASSERT_EQ(built.size(), 15u);
  std::vector<std::vector<uint8_t>> frames;
  for (const std::vector<uint8_t>& frame : built) {
    ASSERT_TRUE(
        gateway.scheduleArtRdm(kNode, link, 0, 1, std::span(frame).subspan(1), "").has_value());
    frames.push_back(frame);
  }
  fakes::FakeUdpSocket* socket = socketOf(*controller, 6454);
  ASSERT_NE(socket, nullptr);
  socket->sent.clear();
  // The per-address gap spreads them over the next ticks.
  for (int i = 0; i < 40; ++i) {
    time.micros += 20'000;
    controller->tick();
  }
  std::vector<std::vector<uint8_t>> packets;
  for (const fakes::SentPacket& sent : socket->sent) {
    if (sent.destination == kNode && sent.data.size() > 24 && sent.data[8] == 0x00 &&
        sent.data[9] == 0x83) {
      packets.push_back(rdm_test::ipv4Udp(sent.data, 2));
    }
  }
  ASSERT_EQ(packets.size(), frames.size());

  const std::string path = (std::filesystem::temp_directory_path() /
                            ("mx-gateway-artrdm-" + std::to_string(::getpid()) + ".pcap"))
                               .string();
  rdm_test::writePcap(path, packets);
  const mx::test::ProcessResult run = mx::test::runProcess({"tshark", "-r", path, "-T", "json"});
  std::filesystem::remove(path);
  ASSERT_TRUE(run.ok()) << run.output;
  const size_t start = run.output.find('[');
  ASSERT_NE(start, std::string::npos) << run.output;
  const json decoded = json::parse(run.output.substr(start));
  ASSERT_EQ(decoded.size(), frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    const std::vector<uint8_t>& frame = frames[i];
    const json& packet = decoded[i];
    SCOPED_TRACE("packet " + std::to_string(i) + ": " + packet.dump().substr(0, 2000));
    EXPECT_EQ(field(packet, "frame.protocols"), "ip:udp:artnet:rdm");
    EXPECT_EQ(field(packet, "rdm.len"), std::to_string(frame[2]));
    EXPECT_EQ(field(packet, "rdm.dst"), rdm_test::uidText(kTarget));
    EXPECT_EQ(field(packet, "rdm.cc"), rdm_test::hexByte(frame[20]));
    EXPECT_EQ(field(packet, "rdm.pid"), rdm_test::hexWord((frame[21] << 8) | frame[22]));
    EXPECT_EQ(field(packet, "rdm.pdl"), std::to_string(frame[23]));
    EXPECT_EQ(field(packet, "rdm.tn"), std::to_string(frame[15]));
    EXPECT_EQ(field(packet, "rdm.checksum.status"), "1") << "tshark judges the checksum good";
  }
  EXPECT_EQ(field(decoded[1], "rdm.pd.device_label"), kLabel);
  EXPECT_EQ(field(decoded[2], "rdm.pd.dmx_start_address"), "300");
}

// The same frames on the wire: a live controller in one namespace sends them to an address
// in a second one, where tshark captures and judges every checksum.
TEST(OvRdmGatewayLiveTshark, EveryBuiltFrameIsCapturedWithAGoodChecksum) {
  MX_SKIP_WITHOUT_NETNS();
  MX_SKIP_WITHOUT_PROGRAM("tshark");
  mx::test::NetnsTestbed bed;
  mx::test::NetworkNamespace& ours = bed.addNamespace("mxt");
  mx::test::NetworkNamespace& peer = bed.addNamespace("capt");
  bed.addVethPair(ours, "veth-mt", peer, "veth-ct");
  ours.addAddress("veth-mt", "10.76.0.1/24");
  peer.addAddress("veth-ct", "10.76.0.2/24");
  auto tshark = peer.spawn({"tshark", "-l", "-n", "-i", "veth-ct", "-f", "udp dst port 6454", "-Y",
                            "artnet.header.opcode == 0x8300", "-T", "fields", "-E", "separator=|",
                            "-e", "rdm.pid", "-e", "rdm.checksum.status"});
  ASSERT_TRUE(tshark->waitForOutput("Capture started", 15000)) << tshark->output();

  fakes::FakeLinkManager links;
  links.addLink("veth-mt", IPv4::fromOctets(10, 76, 0, 1), IPv4::fromOctets(255, 255, 255, 0));
  OVConcreteSystemTime time;
  BoostUdpFactory factory;
  gateway_peer::LiveController live(ours, time, factory);
  OvRdmGateway gateway(live.get());
  const IPv4 destination = IPv4::fromOctets(10, 76, 0, 2);
  const std::vector<std::vector<uint8_t>> frames = everyFrame(gateway);
  ASSERT_EQ(frames.size(), 15u);
  for (const std::vector<uint8_t>& frame : frames) {
    ASSERT_TRUE(gateway.scheduleArtRdm(destination, nullptr, 0, 1, std::span(frame).subspan(1), "")
                    .has_value());
  }
  const auto rows = [&] {
    tshark->waitForOutput("\x01", 50);
    std::vector<std::string> found;
    std::istringstream lines(tshark->output());
    std::string line;
    while (std::getline(lines, line)) {
      if (line.rfind("0x", 0) == 0) found.push_back(line);
    }
    return found;
  };
  ASSERT_TRUE(
      mx::test::waitUntil([&] { return rows().size() >= frames.size(); }, std::chrono::seconds(10)))
      << tshark->output();
  const std::vector<std::string> captured = rows();
  ASSERT_EQ(captured.size(), frames.size()) << tshark->output();
  for (size_t i = 0; i < frames.size(); ++i) {
    const std::string pid = rdm_test::hexWord((frames[i][21] << 8) | frames[i][22]);
    EXPECT_EQ(captured[i], pid + "|1") << "frame " << i;
  }
}

}  // namespace
