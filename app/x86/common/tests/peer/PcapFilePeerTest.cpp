// Capture files checked by readers nobody here wrote: tshark dissects every frame with IPv4
// checksum validation on and decodes the Art-Net and sACN payloads; libpcap's offline reader
// reads the same files record by record.

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <sstream>

#include "BoostUdpFactory.h"
#include "CapturedLogLines.h"
#include "OVConfig.h"
#include "PcapCapturingUdpSocketFactory.h"
#include "PcapTestFiles.h"
#include "ProcessRunner.h"
#include "SimplePcapReader.h"
#include "SimplePcapWriter.h"
#include "UdpTestPeer.h"

namespace {

using udptest::Peer;
using udptest::Received;

// Hand-built Art-Net and sACN datagrams reach capture files by two routes: a live loopback
// exchange through PcapCapturingUdpSocketFactory, and direct SimplePcapWriter calls with chosen
// addresses, TTLs and timestamps. Each file is closed before it is read. Then dissect turns
// tshark's output into one text line per frame for comparison with literal strings, and
// expectSameAsOurReader matches libpcap's records against SimplePcapReader's. The packet builders
// write raw bytes at fixed offsets and use none of the project's own packet code, so a mistake
// there cannot hide a mistake in the capture.
constexpr uint32_t kLoopback = 0x7F000001;

// Ten bytes: the zero-terminated name, then the opcode low byte first, so 0x5000 goes out as 00
// 50. Callers append or write their own fields from offset 10.
std::vector<uint8_t> artNetHeader(uint16_t opcode) {
  std::vector<uint8_t> out = {'A', 'r', 't', '-', 'N', 'e', 't', 0};
  out.push_back(uint8_t(opcode));
  out.push_back(uint8_t(opcode >> 8));
  return out;
}

std::vector<uint8_t> artPoll() {
  auto out = artNetHeader(0x2000);
  // Protocol version 14 goes high byte first, the opposite order to the opcode.
  out.insert(out.end(), {0, 14, 0x02, 0});
  return out;
}

std::vector<uint8_t> artDmx(uint8_t subUni, std::vector<uint8_t> slots) {
  auto out = artNetHeader(0x5000);
  // The slot count is also high byte first: the four slots of the live test give 0, 4. The
  // universe tshark reports comes from subUni, with a zero net byte after it.
  out.insert(out.end(),
             {0, 14, 1, 0, subUni, 0, uint8_t(slots.size() >> 8), uint8_t(slots.size())});
  out.insert(out.end(), slots.begin(), slots.end());
  return out;
}

std::vector<uint8_t> artPollReply() {
  auto out = artNetHeader(0x2100);
  out.resize(239, 0);
  out[10] = 127;
  out[13] = 1;
  out[14] = 0x36;  // port 0x1936, low byte first
  out[15] = 0x19;
  const std::string name = "Marlix";
  std::copy(name.begin(), name.end(), out.begin() + 26);
  return out;
}

// Overwrites two bytes in place and does not grow the vector, so at + 1 must already lie inside
// it. Universe 7 at offset 113 becomes 00 07.
void putBig16(std::vector<uint8_t>& out, size_t at, uint16_t value) {
  out[at] = uint8_t(value >> 8);
  out[at + 1] = uint8_t(value);
}

// An E1.31 data packet (root, framing and DMP layers) for `universe`.
std::vector<uint8_t> sacnData(uint16_t universe, const std::string& source,
                              const std::vector<uint8_t>& slots) {
  // The slots start at offset 126; the zero left at 125 is the DMX start code. Six slots make a
  // 132-byte packet.
  std::vector<uint8_t> out(126 + slots.size(), 0);
  putBig16(out, 0, 0x0010);
  const char identifier[] = "ASC-E1.17";
  // Nine letters are copied without the array's terminator; offsets 13 to 15 stay zero and pad the
  // identifier to its twelve bytes.
  std::copy(identifier, identifier + 9, out.begin() + 4);
  // Each layer's length runs from its own length field to the end of the packet, in the low 12
  // bits under the flags 0x7. With six slots the three fields are 0x7074 (132 - 16 = 116), 0x705E
  // (94) and 0x7011 (17), so a change of size must reach all three.
  putBig16(out, 16, uint16_t(0x7000 | (out.size() - 16)));
  out[21] = 0x04;                                                // root vector: E1.31 data
  for (int i = 0; i < 16; ++i) out[22 + i] = uint8_t(0xA0 + i);  // CID
  putBig16(out, 38, uint16_t(0x7000 | (out.size() - 38)));
  out[43] = 0x02;  // framing vector: data packet
  // The name field covers offsets 44 to 107, so a source of up to 63 bytes keeps a terminating
  // zero before the priority at 108.
  std::copy(source.begin(), source.end(), out.begin() + 44);
  out[108] = 100;  // priority
  out[111] = 1;    // sequence
  putBig16(out, 113, universe);
  putBig16(out, 115, uint16_t(0x7000 | (out.size() - 115)));
  out[117] = 0x02;  // set property
  out[118] = 0xA1;
  putBig16(out, 121, 1);                           // address increment
  putBig16(out, 123, uint16_t(1 + slots.size()));  // value count with the start code
  std::copy(slots.begin(), slots.end(), out.begin() + 126);
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // tshark prints this notice when run as root, and it would be counted as a frame. Dropping
    // empty lines loses no frame, because a frame without any field still prints its five
    // separators.
    if (!line.empty() && line.rfind("Running as user", 0) != 0) out.push_back(line);
  }
  return out;
}

// One line per frame: "checksum status,artnet opcode,artnet universe,sacn universe,sacn
// source,expert messages".
std::vector<std::string> dissect(const std::filesystem::path& path, uint16_t artNetPort) {
  // The live test's port is picked at run time, so tshark has to be told that it carries Art-Net;
  // sACN is found by the acn heuristic instead. In the first column 1 means a good checksum, and
  // an empty last column means tshark had no remarks: "1,0x5000,5,,," is a sound ArtDmx frame for
  // universe 5.
  auto result = mx::test::runProcess({"tshark",
                                      "-r",
                                      path.string(),
                                      "-o",
                                      "ip.check_checksum:TRUE",
                                      "--enable-heuristic",
                                      "acn",
                                      "-o",
                                      "acn.dmx_enable:TRUE",
                                      "-d",
                                      "udp.port==" + std::to_string(artNetPort) + ",artnet",
                                      "-T",
                                      "fields",
                                      "-E",
                                      "separator=,",
                                      "-e",
                                      "ip.checksum.status",
                                      "-e",
                                      "artnet.header.opcode",
                                      "-e",
                                      "artnet.output.universe",
                                      "-e",
                                      "acn.dmx.universe",
                                      "-e",
                                      "acn.dmx.source_name",
                                      "-e",
                                      "_ws.expert.message"});
  // Assertions that stop a test need a void function, so a failed run is only recorded here and
  // whatever was printed still goes back to the caller.
  EXPECT_TRUE(result.ok()) << result.output;
  return lines(result.output);
}

struct LibpcapRecord {
  uint32_t capturedLength;
  uint32_t length;
  int64_t timestampUs;
  std::vector<uint8_t> frame;
};

std::vector<LibpcapRecord> readWithLibpcap(const std::filesystem::path& path) {
  char error[PCAP_ERRBUF_SIZE] = {};
  pcap_t* handle = pcap_open_offline(path.c_str(), error);
  EXPECT_NE(handle, nullptr) << error;
  // After a failed open the empty result also fails the caller's count check.
  if (!handle) return {};
  EXPECT_EQ(pcap_datalink(handle), DLT_EN10MB);
  // These are the file header's values: a snapshot length of 65535, format version 2.4, and a byte
  // order equal to this machine's.
  EXPECT_EQ(pcap_snapshot(handle), 65535);
  EXPECT_EQ(pcap_major_version(handle), 2);
  EXPECT_EQ(pcap_minor_version(handle), 4);
  EXPECT_EQ(pcap_is_swapped(handle), 0);
  std::vector<LibpcapRecord> records;
  pcap_pkthdr* header = nullptr;
  const u_char* data = nullptr;
  int status;
  // pcap_next_ex gives 1 for each record, PCAP_ERROR_BREAK at the regular end of a file and
  // another negative value for a damaged one. The check after the loop tells these two endings
  // apart.
  while ((status = pcap_next_ex(handle, &header, &data)) == 1) {
    // libpcap owns the memory behind header and data and may reuse it on the next call, so the
    // bytes are copied. Seconds and microseconds are joined into one number: 1 s and 999,999 µs
    // give 1,999,999.
    records.push_back({header->caplen, header->len,
                       int64_t(header->ts.tv_sec) * 1'000'000 + header->ts.tv_usec,
                       std::vector<uint8_t>(data, data + header->caplen)});
  }
  EXPECT_EQ(status, PCAP_ERROR_BREAK) << pcap_geterr(handle);
  pcap_close(handle);
  return records;
}

// libpcap and our reader see the same records and payloads.
void expectSameAsOurReader(const std::filesystem::path& path, size_t count) {
  SimplePcapReader reader;
  ASSERT_TRUE(reader.open(path));
  const auto ours = reader.readAllPackets();
  const auto theirs = readWithLibpcap(path);
  // Both counts must hold before the loop, which indexes the two lists with the same i. A failure
  // here leaves this helper only, not the test that called it.
  ASSERT_EQ(ours.size(), count);
  ASSERT_EQ(theirs.size(), count);
  for (size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(i);
    // Equal lengths mean that no frame was cut short when it was captured.
    EXPECT_EQ(theirs[i].capturedLength, theirs[i].length);
    // 42 is 14 bytes of Ethernet, 20 of IPv4 and 8 of UDP header. A 132-byte sACN payload is
    // therefore a 174-byte frame.
    EXPECT_EQ(theirs[i].capturedLength, ours[i].payload.size() + 42);
    EXPECT_EQ(theirs[i].timestampUs, ours[i].timestampUs);
    EXPECT_EQ(std::vector<uint8_t>(theirs[i].frame.begin() + 42, theirs[i].frame.end()),
              ours[i].payload);
  }
}

class PcapPeers : public ::testing::Test {
 protected:
  void SetUp() override { MX_SKIP_WITHOUT_PROGRAM("tshark"); }
  // OVConfig is one instance for the whole process, so capturing left on would carry over into the
  // tests that run next. This also runs after a skip in SetUp.
  void TearDown() override { OVConfig::instance().configurePacketCapture(false, "", ""); }

  mx::test::CapturedLogLines log;
  pcaptest::ScratchFolder folder{"peer"};
};

TEST_F(PcapPeers, LiveCaptureOverLoopbackIsReadByTsharkAndLibpcap) {
  OVConfig::instance().configurePacketCapture(true, folder.path().string().c_str(), "peer-1");
  const uint16_t artNetPort = udptest::freePort();
  // The ports must differ: each file is named after its port, and tshark is told to read one of
  // them as Art-Net.
  uint16_t sacnPort = udptest::freePort();
  while (sacnPort == artNetPort) sacnPort = udptest::freePort();
  std::filesystem::path artNetFile, sacnFile;
  {
    // The inner block destroys the factory and its sockets before any reader opens the files.
    PcapCapturingUdpSocketFactory factory(std::make_unique<BoostUdpFactory>(), "nimbrel_udp");
    OVUdpSocket& artNet = factory.createSocket();
    OVUdpSocket& sacn = factory.createSocket();
    Received received;
    for (OVUdpSocket* socket : {&artNet, &sacn}) {
      socket->setReceiveHandler(
          [&](ConnectionInfo& info, std::span<const uint8_t> bytes) { received.add(info, bytes); });
    }
    artNet.open(artNetPort);
    sacn.open(sacnPort);
    Peer peer;
    peer.send(kLoopback, artNetPort, artPoll());
    peer.send(kLoopback, artNetPort, artDmx(0x05, {255, 128, 0, 1}));
    peer.send(kLoopback, sacnPort, sacnData(7, "Marlix console", {1, 2, 3, 4, 5, 6}));
    // Waiting for all three datagrams before replying fixes the order in the Art-Net file: poll,
    // DMX, reply. It also keeps the sockets from being closed with a datagram still unread.
    ASSERT_TRUE(received.waitFor(3));
    EXPECT_TRUE(artNet.sendPacket(IPv4(kLoopback), peer.port(), artPollReply()));
    EXPECT_EQ(peer.receive().size(), 239u);
    artNet.close();
    sacn.close();
    // The name joins the factory's prefix, the "peer-1" given to configurePacketCapture and the
    // local port.
    artNetFile = folder / ("nimbrel_udp-peer-1_port" + std::to_string(artNetPort) + ".pcap");
    sacnFile = folder / ("nimbrel_udp-peer-1_port" + std::to_string(sacnPort) + ".pcap");
  }
  // The third line is the reply sent from the socket, so one file holds both directions of its
  // traffic.
  EXPECT_EQ(dissect(artNetFile, artNetPort),
            (std::vector<std::string>{"1,0x2000,,,,", "1,0x5000,5,,,", "1,0x2100,,,,"}));
  EXPECT_EQ(dissect(sacnFile, artNetPort), (std::vector<std::string>{"1,,,7,Marlix console,"}));
  expectSameAsOurReader(artNetFile, 3);
  expectSameAsOurReader(sacnFile, 1);
}

TEST_F(PcapPeers, WrittenFramesOfEverySizeAndTtlPassChecksumValidation) {
  const auto path = folder / "sizes.pcap";
  SimplePcapWriter writer;
  ASSERT_TRUE(writer.open(path));
  // The four frames cover a broadcast, a multicast with TTL 1, an empty payload with TTL 255, and
  // 60,000 bytes, whose IPv4 length of 60,028 needs the top bit of its 16-bit field. The last two
  // timestamps lie on either side of a full second, which tests the split into seconds and
  // microseconds.
  writer.writePacket(0x0A000001, 0xFFFFFFFF, 6454, 6454, artPoll(), 64, 1'000'000);
  writer.writePacket(0x0A000001, 0xEFFF0007, 5568, 5568,
                     sacnData(7, "big", std::vector<uint8_t>(512, 0x7F)), 1, 1'000'001);
  writer.writePacket(0x0A000001, 0x0A000002, 6454, 6454, {}, 255, 1'999'999);
  writer.writePacket(0xC0A80114, 0x0A000002, 6454, 6454, std::vector<uint8_t>(60'000, 1), 64,
                     2'000'000);
  writer.close();
  const auto frames = dissect(path, 6454);
  ASSERT_EQ(frames.size(), 4u);
  // For the last two frames this is the only tshark check, since neither an empty payload nor a
  // run of 1s is an Art-Net packet with a known line.
  for (const auto& frame : frames) EXPECT_EQ(frame.substr(0, 2), "1,") << frame;
  EXPECT_EQ(frames[0], "1,0x2000,,,,");
  EXPECT_EQ(frames[1], "1,,,7,big,");
  expectSameAsOurReader(path, 4);
}

}  // namespace
