// The pcap writer's bytes and the reader's handling of good, damaged and foreign files.

#include <gtest/gtest.h>

#include <random>

#include "CapturedLogLines.h"
#include "PcapTestFiles.h"
#include "SimplePcapReader.h"
#include "SimplePcapWriter.h"

namespace {

using pcaptest::appendRecord;
using pcaptest::fileHeader;
using pcaptest::readBytes;
using pcaptest::udpFrame;
using pcaptest::writeBytes;

constexpr uint32_t kSource = 0x0A000001;       // 10.0.0.1
constexpr uint32_t kDestination = 0xEFFFFA85;  // 239.255.250.133

uint16_t big16(const std::vector<uint8_t>& bytes, size_t offset) {
  return uint16_t(bytes.at(offset) << 8 | bytes.at(offset + 1));
}

std::vector<PcapPacket> readPackets(const std::filesystem::path& path, bool* opened = nullptr) {
  SimplePcapReader reader;
  const bool ok = reader.open(path);
  if (opened) *opened = ok;
  auto packets = reader.readAllPackets();
  reader.close();
  return packets;
}

class PcapFiles : public ::testing::Test {
 protected:
  pcaptest::ScratchFolder folder{"file"};
  mx::test::CapturedLogLines log;
};

TEST_F(PcapFiles, WrittenFileHasTheClassicHeaderAndOneFrameARecord) {
  const auto path = folder / "one.pcap";
  SimplePcapWriter writer;
  ASSERT_TRUE(writer.open(path));
  EXPECT_TRUE(writer.isOpen());
  const std::vector<uint8_t> payload = {'A', 'r', 't', '-', 'N', 'e', 't', 0};
  writer.writePacket(kSource, kDestination, 6454, 5568, payload, 7, 3'000'250);
  writer.writePacket(kSource, kDestination, 1, 2, {}, 64, 4'000'000);
  writer.close();
  EXPECT_FALSE(writer.isOpen());

  const auto bytes = readBytes(path);
  const std::vector<uint8_t> header = {0xD4, 0xC3, 0xB2, 0xA1, 2,    0,    4, 0, 0, 0, 0, 0,
                                       0,    0,    0,    0,    0xFF, 0xFF, 0, 0, 1, 0, 0, 0};
  ASSERT_EQ(bytes.size(), 24u + (16 + 42 + payload.size()) + (16 + 42));
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 24), header);

  const size_t record = 24;
  const std::vector<uint8_t> recordHeader = {3, 0, 0, 0, 0xFA, 0, 0, 0, 50, 0, 0, 0, 50, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + record, bytes.begin() + record + 16),
            recordHeader);
  const size_t frame = record + 16;
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + frame, bytes.begin() + frame + 12),
            std::vector<uint8_t>(12, 0));
  EXPECT_EQ(big16(bytes, frame + 12), 0x0800);
  const size_t ip = frame + 14;
  EXPECT_EQ(bytes[ip], 0x45);
  EXPECT_EQ(big16(bytes, ip + 2), payload.size() + 28);
  EXPECT_EQ(big16(bytes, ip + 4), 0);
  EXPECT_EQ(big16(bytes, ip + 6), 0);
  EXPECT_EQ(bytes[ip + 8], 7);
  EXPECT_EQ(bytes[ip + 9], 17);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + ip + 12, bytes.begin() + ip + 20),
            (std::vector<uint8_t>{10, 0, 0, 1, 239, 255, 250, 133}));
  // The one's complement sum over the header, checksum included, is all ones.
  uint32_t sum = 0;
  for (size_t i = 0; i < 20; i += 2) sum += big16(bytes, ip + i);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  EXPECT_EQ(sum, 0xFFFFu);
  const size_t udp = ip + 20;
  EXPECT_EQ(big16(bytes, udp), 6454);
  EXPECT_EQ(big16(bytes, udp + 2), 5568);
  EXPECT_EQ(big16(bytes, udp + 4), payload.size() + 8);
  EXPECT_EQ(big16(bytes, udp + 6), 0);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + udp + 8, bytes.begin() + udp + 8 + 8), payload);

  // The empty datagram: lengths 42, IPv4 total length 28, UDP length 8.
  const size_t second = udp + 8 + payload.size();
  EXPECT_EQ(bytes[second + 8], 42);
  EXPECT_EQ(big16(bytes, second + 16 + 14 + 2), 28);
  EXPECT_EQ(big16(bytes, second + 16 + 34 + 4), 8);
}

TEST_F(PcapFiles, ChecksumMatchesAKnownHeader) {
  // The worked example of RFC 1071 style checks: 45 00 00 73 00 00 40 00 40 11 .. c0 a8 00 01
  // c0 a8 00 c7 has the checksum b8 61.
  const std::vector<uint8_t> header = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                                       0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  EXPECT_EQ(SimplePcapWriter::ipv4HeaderChecksum(header), 0xB861);
}

TEST_F(PcapFiles, ReaderGivesBackWhatTheWriterWrote) {
  const auto path = folder / "round.pcap";
  SimplePcapWriter writer;
  ASSERT_TRUE(writer.open(path));
  std::vector<uint8_t> large(65507);
  for (size_t i = 0; i < large.size(); ++i) large[i] = uint8_t(i * 7);
  writer.writePacket(kSource, kDestination, 6454, 6455, {{1, 2, 3}}, 64, 12'345'678);
  writer.writePacket(0x7F000001, 0xC0A80114, 5568, 5569, large, 1, 12'345'679);
  writer.writePacket(kSource, kDestination, 1, 2, {}, 64, 99'000'000);
  writer.close();

  log.take();
  bool opened = false;
  const auto packets = readPackets(path, &opened);
  ASSERT_TRUE(opened);
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[0].timestampUs, 12'345'678);
  EXPECT_EQ(packets[0].sourceIp, kSource);
  EXPECT_EQ(packets[0].destinationIp, kDestination);
  EXPECT_EQ(packets[0].sourcePort, 6454);
  EXPECT_EQ(packets[0].destinationPort, 6455);
  EXPECT_EQ(packets[0].payload, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(packets[1].payload, large);
  EXPECT_EQ(packets[1].destinationIp, 0xC0A80114u);
  EXPECT_TRUE(packets[2].payload.empty());
  EXPECT_EQ(packets[2].timestampUs, 99'000'000);
  const auto lines = log.take();
  EXPECT_EQ(lines, (std::vector<std::string>{"PCAP header: version 2.4, network type 1",
                                             "Successfully opened PCAP file: " + path.string(),
                                             "Read 3 UDP packets from PCAP file"}));
}

struct RefusedHeader {
  const char* name;
  std::vector<uint8_t> bytes;
  std::string headerLine;
};

TEST_F(PcapFiles, ReaderRefusesForeignHeadersWithTheirReason) {
  std::vector<uint8_t> shortHeader = fileHeader();
  shortHeader.resize(23);
  const std::vector<RefusedHeader> cases = {
      {"swapped byte order", fileHeader(0xD4C3B2A1),
       "PCAP file uses different endianness - byte swapping not implemented"},
      {"nanosecond variant", fileHeader(0xA1B23C4D), "Invalid PCAP magic number: 0xa1b23c4d"},
      {"not a pcap", fileHeader(0x0A0D0D0A), "Invalid PCAP magic number: 0xa0d0d0a"},
      {"short header", shortHeader, "Failed to read PCAP file header"},
      {"empty file", {}, "Failed to read PCAP file header"},
  };
  for (const auto& refused : cases) {
    SCOPED_TRACE(refused.name);
    const auto path = folder / "refused.pcap";
    writeBytes(path, refused.bytes);
    log.take();
    SimplePcapReader reader;
    EXPECT_FALSE(reader.open(path));
    EXPECT_EQ(log.take(),
              (std::vector<std::string>{refused.headerLine, "Failed to read PCAP file header"}));
    EXPECT_TRUE(reader.readAllPackets().empty());
    EXPECT_EQ(log.take(), std::vector<std::string>{"PCAP file not open"});
  }
  SimplePcapReader reader;
  EXPECT_FALSE(reader.open(folder / "missing.pcap"));
  EXPECT_EQ(log.take(), std::vector<std::string>{"Failed to open PCAP file: " +
                                                 (folder / "missing.pcap").string()});
}

struct RecordCase {
  const char* name;
  std::vector<uint8_t> records;  // after the file header
  size_t packets;                // read before the reading ends
  bool dataError;                // "Failed to read packet data"
  uint32_t snapshot = 65535;
};

TEST_F(PcapFiles, ReadingEndsAtTheFirstUnreadableRecordAndKeepsThePacketsBefore) {
  const auto good = udpFrame({1, 2});
  auto records = [](std::initializer_list<std::vector<uint8_t>> frames) {
    std::vector<uint8_t> out;
    for (const auto& one : frames) appendRecord(out, one);
    return out;
  };
  std::vector<uint8_t> truncatedLast = records({good});
  appendRecord(truncatedLast, good);
  truncatedLast.resize(truncatedLast.size() - 1);
  std::vector<uint8_t> halfRecordHeader = records({good});
  halfRecordHeader.insert(halfRecordHeader.end(), {1, 0, 0, 0, 0, 0});
  std::vector<uint8_t> fourGigabytes = records({good});
  appendRecord(fourGigabytes, good, 1, 0, 0xFFFFFFFF);
  std::vector<uint8_t> beyondSnapshot = records({good});
  std::vector<uint8_t> big = udpFrame(std::vector<uint8_t>(70'000, 9));
  appendRecord(beyondSnapshot, big);
  std::vector<uint8_t> withinLargeSnapshot;
  appendRecord(withinLargeSnapshot, big);
  std::vector<uint8_t> shortIpv4 = good;
  shortIpv4.resize(33);
  std::vector<uint8_t> longIpv4Header = good;
  longIpv4Header[14] = 0x4F;  // 60-byte header: the frame is too short for its UDP header
  std::vector<uint8_t> vlan = good;
  vlan[12] = 0x81;
  vlan[13] = 0x00;

  const std::vector<RecordCase> cases = {
      {"only the header", {}, 0, false},
      {"three datagrams", records({good, good, udpFrame({})}), 3, false},
      {"ARP first", records({pcaptest::frame(0x0806, 0, {1}), good}), 0, false},
      {"TCP in the middle", records({good, pcaptest::frame(0x0800, 6, {1}), good}), 1, false},
      {"VLAN tag", records({good, vlan}), 1, false},
      {"frame shorter than Ethernet", records({good, {1, 2, 3}}), 1, false},
      {"IPv4 header cut", records({good, shortIpv4}), 1, false},
      {"IPv4 options beyond the frame", records({good, longIpv4Header}), 1, false},
      {"truncated last record", truncatedLast, 1, true},
      {"half a record header", halfRecordHeader, 1, false},
      {"record claims 4 GiB", fourGigabytes, 1, true},
      {"record claims 4 GiB under a damaged snapshot length", fourGigabytes, 1, true, 0xFFFFFFFF},
      {"record beyond the snapshot and the largest datagram", beyondSnapshot, 1, true},
      {"record within a large snapshot length", withinLargeSnapshot, 1, false, 262144},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    auto bytes = fileHeader(0xA1B2C3D4, item.snapshot);
    bytes.insert(bytes.end(), item.records.begin(), item.records.end());
    const auto path = folder / "records.pcap";
    writeBytes(path, bytes);
    log.take();
    bool opened = false;
    const auto packets = readPackets(path, &opened);
    EXPECT_TRUE(opened);
    EXPECT_EQ(packets.size(), item.packets);
    EXPECT_EQ(log.linesWith("Failed to read packet data").size(), item.dataError ? 1u : 0u);
    EXPECT_EQ(log.linesWith("Read " + std::to_string(item.packets) + " UDP packets").size(), 1u);
  }
}

TEST_F(PcapFiles, AnyLinkTypeIsReadAsEthernet) {
  auto bytes = fileHeader(0xA1B2C3D4, 65535, 101);
  appendRecord(bytes, udpFrame({5}));
  writeBytes(folder / "raw.pcap", bytes);
  const auto packets = readPackets(folder / "raw.pcap");
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].payload, std::vector<uint8_t>{5});
  EXPECT_EQ(log.linesWith("network type 101").size(), 1u);
}

TEST_F(PcapFiles, WriterThatCannotOpenWritesNothingAndReopeningStartsAFreshFile) {
  SimplePcapWriter writer;
  const auto unwritable = folder / "no-such-folder" / "x.pcap";
  EXPECT_FALSE(writer.open(unwritable));
  EXPECT_EQ(log.linesWith("Failed to open PCAP file: " + unwritable.string()).size(), 1u);
  writer.writePacket(1, 2, 3, 4, {{1}}, 64);
  EXPECT_FALSE(writer.isOpen());

  // An open writer asked to open again ends its file and starts the new one for real.
  ASSERT_TRUE(writer.open(folder / "first.pcap"));
  writer.writePacket(1, 2, 3, 4, {{1}}, 64, 1);
  ASSERT_TRUE(writer.open(folder / "second.pcap"));
  writer.writePacket(1, 2, 3, 4, {{2}}, 64, 2);
  writer.writePacket(1, 2, 3, 4, {{3}}, 64, 3);
  writer.close();
  EXPECT_EQ(readPackets(folder / "first.pcap").size(), 1u);
  EXPECT_EQ(readPackets(folder / "second.pcap").size(), 2u);
}

TEST_F(PcapFiles, WriterStampsRecordsWithTheSteadyClockWhenGivenNoTime) {
  SimplePcapWriter writer;
  ASSERT_TRUE(writer.open(folder / "now.pcap"));
  const int64_t before = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count();
  writer.writePacket(1, 2, 3, 4, {{1}}, 64);
  writer.close();
  const auto packets = readPackets(folder / "now.pcap");
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_GE(packets[0].timestampUs, before);
  EXPECT_LT(packets[0].timestampUs, before + 60'000'000);
}

// Random, truncated and mutated files never crash, hang or allocate past the file.
TEST_F(PcapFiles, DamagedFilesAreReadWithoutFault) {
  std::mt19937 random(20261216);
  std::vector<uint8_t> base = fileHeader();
  for (int i = 0; i < 6; ++i) {
    std::vector<uint8_t> payload(random() % 64);
    for (auto& byte : payload) byte = uint8_t(random());
    appendRecord(base, udpFrame(payload), uint32_t(i), uint32_t(random() % 1'000'000));
  }
  const auto path = folder / "damaged.pcap";
  for (int round = 0; round < 1500; ++round) {
    std::vector<uint8_t> bytes = base;
    switch (round % 3) {
      case 0:  // truncated anywhere
        bytes.resize(random() % (bytes.size() + 1));
        break;
      case 1:  // a few bytes changed, the magic mostly kept
        for (int flips = 1 + int(random() % 6); flips > 0; --flips) {
          bytes[4 + random() % (bytes.size() - 4)] = uint8_t(random());
        }
        break;
      default:  // noise after a good header
        bytes.resize(24);
        for (int n = int(random() % 200); n > 0; --n) bytes.push_back(uint8_t(random()));
        break;
    }
    writeBytes(path, bytes);
    SimplePcapReader reader;
    if (reader.open(path)) {
      const auto packets = reader.readAllPackets();
      size_t held = 0;
      for (const auto& packet : packets) held += packet.payload.size() + 16 + 42;
      EXPECT_LE(held, bytes.size());
    }
    reader.close();
    log.take();
  }
}

}  // namespace
