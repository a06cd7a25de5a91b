// Every request frame the RDM gateway builds, scheduled through it as ArtRdm and sent by the
// controller's tick: the datagrams that left the controller's socket, decoded by tshark's
// Art-Net and RDM dissectors, each with its checksum judged good.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ControllerTestRig.h"
#include "OvRdmGateway.h"
#include "ProcessRunner.h"
#include "RdmTsharkSupport.h"

namespace {

using rdm_test::field;
using rdm_test::json;
const RdmUid kTarget(0x7a70, 0x00000042);
const IPv4 kNode = IPv4::fromOctets(10, 0, 0, 20);

struct OvRdmGatewayTshark : ::testing::Test, controller_test::ControllerRig {};

TEST_F(OvRdmGatewayTshark, EveryBuiltFrameLeavesAsArtRdmWithAGoodChecksum) {
  MX_SKIP_WITHOUT_PROGRAM("tshark");
  auto controller = makeController();
  OvRdmGateway gateway(controller.get());
  std::array<char, 32> label{};
  const std::string name = "Marlix spot";
  std::copy(name.begin(), name.end(), label.begin());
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
    ASSERT_TRUE(frame.has_value());
    ASSERT_TRUE(
        gateway.scheduleArtRdm(kNode, link, 0, 1, std::span(*frame).subspan(1), "").has_value());
    frames.push_back(std::move(*frame));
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
  EXPECT_EQ(field(decoded[1], "rdm.pd.device_label"), name);
  EXPECT_EQ(field(decoded[2], "rdm.pd.dmx_start_address"), "300");
}

}  // namespace
