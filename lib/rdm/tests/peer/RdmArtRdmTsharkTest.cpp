#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "FtcTestSupport.h"
#include "ProcessRunner.h"
#include "RdmControllerManager.h"
#include "RdmDeviceInfoManager.h"
#include "RdmTestSupport.h"
#include "RdmTsharkSupport.h"

// Our RDM frames, wrapped in ArtRdm and written to a pcap file by hand, decoded field by
// field by tshark's Art-Net and RDM dissectors, each with its checksum judged good.

namespace {

using namespace rdm;
using nlohmann::json;

using namespace rdm_test;

TEST(RdmArtRdmTsharkTest, OurFramesDecodeFieldByFieldWithGoodChecksums) {
  MX_SKIP_WITHOUT_PROGRAM("tshark");
  OVConfig config;
  rdm_test::ManualProcessClock clock;
  RdmDeviceInfoManager devices;
  devices.setLocalUid(RdmUid(0x7FF0, 0x00000005));
  RdmControllerManager manager(devices, clock, config);
  const RdmUid fixture(0x4D43, 0x01020304);

  std::vector<RdmFrame> frames;
  auto keep = [&](std::span<const uint8_t> bytes) {
    ASSERT_FALSE(bytes.empty());
    RdmFrame frame;
    copyRdmMessage(bytes, frame);
    frames.push_back(frame);
  };
  std::array<uint8_t, 257> buffer{};
  keep(manager.writeRequest(fixture, buffer, GET_COMMAND, DEVICE_LABEL, {}));
  const std::array<uint8_t, 2> address{0x01, 0x2C};
  keep(manager.writeRequest(fixture, buffer, SET_COMMAND, DMX_START_ADDRESS, address, {}, 3));
  keep(manager.writeQueuedMessageRequest(fixture, buffer, 0x04));

  // Replies of the local responder: a label, a counter and a NACK.
  const std::string label = "Marlix bench";
  devices.withLock([&] {
    std::copy(label.begin(), label.end(), devices.getLocalDevice()->deviceLabel.begin());
    devices.getLocalDevice()->deviceHours = 0x00012345;
  });
  for (const auto& [pid, data] : std::vector<std::pair<uint16_t, std::vector<uint8_t>>>{
           {DEVICE_LABEL, {}}, {DEVICE_HOURS, {}}, {PARAMETER_DESCRIPTION, {0x80, 0x80}}}) {
    const RdmFrame request = rdm_test::makeRequest(pid, data, GET_COMMAND, 0x21, RdmUid(0x7FF0, 5));
    RdmFrame reply;
    RdmDispatchResult result;
    result.response = &reply;
    ASSERT_TRUE(
        manager.handleRequest(request, request.validLength(), result, RdmTransport::ART_RDM));
    frames.push_back(reply);
  }

  std::vector<std::vector<uint8_t>> packets;
  for (const RdmFrame& frame : frames) {
    packets.push_back(ipv4Udp(artRdm(frame.message(), 0, 1), 2));
  }
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("mx-rdm-artrdm-" + std::to_string(::getpid()) + ".pcap"))
                               .string();
  writePcap(path, packets);
  const mx::test::ProcessResult run = mx::test::runProcess({"tshark", "-r", path, "-T", "json"});
  std::filesystem::remove(path);
  ASSERT_TRUE(run.ok()) << run.output;
  const size_t start = run.output.find('[');
  ASSERT_NE(start, std::string::npos) << run.output;
  const json decoded = json::parse(run.output.substr(start));
  ASSERT_EQ(decoded.size(), frames.size());

  for (size_t i = 0; i < frames.size(); ++i) {
    const RdmFrame& frame = frames[i];
    const json& packet = decoded[i];
    SCOPED_TRACE("packet " + std::to_string(i) + ": " + packet.dump().substr(0, 3000));
    EXPECT_EQ(field(packet, "frame.protocols"), "ip:udp:artnet:rdm");
    EXPECT_EQ(field(packet, "artnet.header.opcode"), "0x8300");
    EXPECT_EQ(field(packet, "artnet.rdm.address"), "0x01");
    EXPECT_EQ(field(packet, "rdm.ssc"), "0x01");
    EXPECT_EQ(field(packet, "rdm.len"), std::to_string(frame.messageLength()));
    EXPECT_EQ(field(packet, "rdm.dst"), uidText(frame.destinationUid()));
    EXPECT_EQ(field(packet, "rdm.src"), uidText(frame.sourceUid()));
    EXPECT_EQ(field(packet, "rdm.tn"), std::to_string(frame.transactionNumber()));
    EXPECT_EQ(field(packet, "rdm.mc"), "0");
    EXPECT_EQ(field(packet, "rdm.sd"), std::to_string(frame.subDevice()));
    EXPECT_EQ(field(packet, "rdm.cc"), hexByte(frame.commandClass()));
    EXPECT_EQ(field(packet, "rdm.pid"), hexWord(frame.parameterId()));
    EXPECT_EQ(field(packet, "rdm.pdl"), std::to_string(frame.parameterDataLength()));
    EXPECT_EQ(field(packet, "rdm.checksum"),
              hexWord(readRdmUint16(frame.bytes, frame.messageLength())));
    EXPECT_EQ(field(packet, "rdm.checksum.status"), "1") << "tshark judges the checksum good";
    if (frame.commandClass() & 1) {
      EXPECT_EQ(field(packet, "rdm.rt"), hexByte(frame.responseType()));
    } else {
      EXPECT_EQ(field(packet, "rdm.port_id"), "1");
    }
  }
  EXPECT_EQ(field(decoded[0], "rdm.tn"), "0");
  EXPECT_EQ(field(decoded[1], "rdm.tn"), "1");
  EXPECT_EQ(field(decoded[1], "rdm.pd.dmx_start_address"), "300");
  EXPECT_EQ(field(decoded[2], "rdm.pid"), "0x0020");
  EXPECT_EQ(field(decoded[3], "rdm.pd.device_label"), label);
  EXPECT_EQ(field(decoded[4], "rdm.pd.device_hours"), std::to_string(0x00012345));
  EXPECT_EQ(field(decoded[5], "rdm.rt"), "0x02");
  EXPECT_EQ(field(decoded[5], "rdm.pd.nack_reason.code"), "0x0000");
}

TEST(RdmArtRdmTsharkTest, TheFramesOfAFileTransferAreWellFormedRdm) {
  MX_SKIP_WITHOUT_PROGRAM("tshark");
  ftc_test::FtcLoop loop;
  std::vector<RdmFrame> frames;
  loop.onFrames = [&](std::span<const uint8_t> request, const RdmFrame& reply) {
    RdmFrame copy;
    copyRdmMessage(request, copy);
    frames.push_back(copy);
    frames.push_back(reply);
  };
  const auto content = ftc_test::patternBytes(300);
  loop.ftc().loadDownload = [&](uint8_t, std::vector<uint8_t>& out) {
    out = content;
    return true;
  };
  auto client = loop.client();
  client.listFiles();
  ASSERT_EQ(client.download(1, {}), content);
  client.upload(1, content);
  ASSERT_GE(frames.size(), 20u);

  std::vector<std::vector<uint8_t>> packets;
  for (const RdmFrame& frame : frames) {
    packets.push_back(ipv4Udp(artRdm(frame.message(), 0, 1), 2));
  }
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("mx-rdm-ftc-" + std::to_string(::getpid()) + ".pcap"))
                               .string();
  writePcap(path, packets);
  const mx::test::ProcessResult run = mx::test::runProcess({"tshark", "-r", path, "-T", "json"});
  std::filesystem::remove(path);
  ASSERT_TRUE(run.ok()) << run.output;
  const size_t start = run.output.find('[');
  ASSERT_NE(start, std::string::npos) << run.output;
  const json decoded = json::parse(run.output.substr(start));
  ASSERT_EQ(decoded.size(), frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    const RdmFrame& frame = frames[i];
    const json& packet = decoded[i];
    SCOPED_TRACE("packet " + std::to_string(i) + ": " + packet.dump().substr(0, 2000));
    EXPECT_EQ(field(packet, "frame.protocols"), "ip:udp:artnet:rdm");
    EXPECT_EQ(field(packet, "rdm.len"), std::to_string(frame.messageLength()));
    EXPECT_EQ(field(packet, "rdm.pid"), hexWord(frame.parameterId()));
    EXPECT_EQ(field(packet, "rdm.pdl"), std::to_string(frame.parameterDataLength()));
    EXPECT_EQ(field(packet, "rdm.cc"), hexByte(frame.commandClass()));
    EXPECT_EQ(field(packet, "rdm.checksum.status"), "1");
  }
}

}  // namespace
