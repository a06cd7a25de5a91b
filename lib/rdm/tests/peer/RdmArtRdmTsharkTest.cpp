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

// Our RDM frames, wrapped in ArtRdm and written to a pcap file by hand, decoded field by
// field by tshark's Art-Net and RDM dissectors, each with its checksum judged good.

namespace {

using namespace rdm;
using nlohmann::json;

constexpr uint16_t ARTNET_PORT = 6454;
constexpr uint16_t ARTNET_OP_RDM = 0x8300;
constexpr uint8_t ARTNET_PROTOCOL_VERSION = 14;
constexpr uint8_t ARTNET_RDM_VERSION = 0x01;  // RDM standard V1.0
constexpr uint32_t LINKTYPE_IPV4 = 228;

void appendLittle(std::vector<uint8_t>& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(uint8_t(value >> (8 * i)));
}
void appendBig(std::vector<uint8_t>& out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(uint8_t(value >> (8 * i)));
}

// ArtRdm (Art-Net 4): ID, OpCode little-endian, ProtVer, RdmVer, Filler2, Spare1-5, FifoAvail,
// FifoMax, Net, Command, Address, then the RDM message without its start code.
std::vector<uint8_t> artRdm(std::span<const uint8_t> rdmWithStartCode, uint8_t net,
                            uint8_t address) {
  std::vector<uint8_t> packet = {'A', 'r', 't', '-', 'N', 'e', 't', 0};
  appendLittle(packet, ARTNET_OP_RDM, 2);
  packet.push_back(0);
  packet.push_back(ARTNET_PROTOCOL_VERSION);
  packet.push_back(ARTNET_RDM_VERSION);
  packet.push_back(0);                // Filler2
  packet.insert(packet.end(), 5, 0);  // Spare1-5
  packet.push_back(0);                // FifoAvail
  packet.push_back(0);                // FifoMax
  packet.push_back(net);
  packet.push_back(0);  // Command: ArProcess
  packet.push_back(address);
  packet.insert(packet.end(), rdmWithStartCode.begin() + 1, rdmWithStartCode.end());
  return packet;
}

std::vector<uint8_t> ipv4Udp(const std::vector<uint8_t>& payload, uint8_t sourceHost) {
  std::vector<uint8_t> ip;
  const size_t total = 20 + 8 + payload.size();
  ip.push_back(0x45);
  ip.push_back(0);
  appendBig(ip, total, 2);
  appendBig(ip, 0, 4);  // id, flags
  ip.push_back(64);
  ip.push_back(17);
  appendBig(ip, 0, 2);  // header checksum, below
  for (uint8_t b : {127, 0, 0, int(sourceHost)}) ip.push_back(b);
  for (uint8_t b : {127, 0, 0, 1}) ip.push_back(b);
  uint32_t sum = 0;
  for (size_t i = 0; i < 20; i += 2) sum += (ip[i] << 8) | ip[i + 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  ip[10] = uint8_t(~sum >> 8);
  ip[11] = uint8_t(~sum);
  appendBig(ip, ARTNET_PORT, 2);
  appendBig(ip, ARTNET_PORT, 2);
  appendBig(ip, 8 + payload.size(), 2);
  appendBig(ip, 0, 2);  // no UDP checksum
  ip.insert(ip.end(), payload.begin(), payload.end());
  return ip;
}

void writePcap(const std::string& path, const std::vector<std::vector<uint8_t>>& packets) {
  std::vector<uint8_t> file;
  appendLittle(file, 0xA1B2C3D4, 4);
  appendLittle(file, 2, 2);
  appendLittle(file, 4, 2);
  appendLittle(file, 0, 4);
  appendLittle(file, 0, 4);
  appendLittle(file, 65535, 4);
  appendLittle(file, LINKTYPE_IPV4, 4);
  uint32_t second = 1'700'000'000;
  for (const auto& packet : packets) {
    appendLittle(file, second++, 4);
    appendLittle(file, 0, 4);
    appendLittle(file, packet.size(), 4);
    appendLittle(file, packet.size(), 4);
    file.insert(file.end(), packet.begin(), packet.end());
  }
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
}

std::string hexByte(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", value);
  return text;
}
std::string hexWord(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04x", value);
  return text;
}
std::string uidText(const RdmUid& uid) {
  char text[24];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", uid.manufacturerId >> 8,
                uid.manufacturerId & 0xFF, uid.deviceId >> 24, (uid.deviceId >> 16) & 0xFF,
                (uid.deviceId >> 8) & 0xFF, uid.deviceId & 0xFF);
  return text;
}

// The first member named `key` anywhere below `node`.
const json* findMember(const json& node, const std::string& key) {
  if (node.is_object()) {
    if (auto it = node.find(key); it != node.end()) return &*it;
    for (const auto& [name, child] : node.items()) {
      if (const json* found = findMember(child, key)) return found;
    }
  } else if (node.is_array()) {
    for (const auto& child : node) {
      if (const json* found = findMember(child, key)) return found;
    }
  }
  return nullptr;
}

std::string field(const json& packet, const std::string& key) {
  const json* value = findMember(packet, key);
  return value && value->is_string() ? value->get<std::string>() : "<missing " + key + ">";
}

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
