// The pcap writer's bytes and the reader's handling of good, damaged and foreign files.

#include <gtest/gtest.h>

#include <cerrno>
#include <random>
#include <string_view>

#include "CapturedLogLines.h"
#include "PcapTestFiles.h"
#include "SimplePcapReader.h"
#include "SimplePcapWriter.h"
#include "WaitUntil.h"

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

// pcap readers take the record times as UTC wall-clock time.
TEST_F(PcapFiles, WriterStampsRecordsWithTheWallClockWhenGivenNoTime) {
  SimplePcapWriter writer;
  ASSERT_TRUE(writer.open(folder / "now.pcap"));
  const int64_t before = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  writer.writePacket(1, 2, 3, 4, {{1}}, 64);
  writer.close();
  const auto packets = readPackets(folder / "now.pcap");
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_GE(packets[0].timestampUs, before);
  EXPECT_LT(packets[0].timestampUs, before + 60'000'000);
}

// The bytes the unbuffered writer (one flushed write per record) gave for three records: the
// buffered writer must write the same file.
constexpr const char* kUnbufferedWriterFile =
    "d4c3b2a1020004000000000000000000ffff00000100000040c3336940e201003600000036000000"
    "00000000000000000000000008004500002800000000401165c50a0000020a0000ff193619360014"
    "00004172742d4e6574000020000e41c33369000000003c0200003c02000000000000000000000000"
    "000008004500022e0000000001110603c0a80114efff0001c82215c0021a000000070e151c232a31"
    "383f464d545b626970777e858c939aa1a8afb6bdc4cbd2d9e0e7eef5fc030a11181f262d343b4249"
    "50575e656c737a81888f969da4abb2b9c0c7ced5dce3eaf1f8ff060d141b222930373e454c535a61"
    "686f767d848b9299a0a7aeb5bcc3cad1d8dfe6edf4fb020910171e252c333a41484f565d646b7279"
    "80878e959ca3aab1b8bfc6cdd4dbe2e9f0f7fe050c131a21282f363d444b525960676e757c838a91"
    "989fa6adb4bbc2c9d0d7dee5ecf3fa01080f161d242b323940474e555c636a71787f868d949ba2a9"
    "b0b7bec5ccd3dae1e8eff6fd040b121920272e353c434a51585f666d747b828990979ea5acb3bac1"
    "c8cfd6dde4ebf2f900070e151c232a31383f464d545b626970777e858c939aa1a8afb6bdc4cbd2d9"
    "e0e7eef5fc030a11181f262d343b424950575e656c737a81888f969da4abb2b9c0c7ced5dce3eaf1"
    "f8ff060d141b222930373e454c535a61686f767d848b9299a0a7aeb5bcc3cad1d8dfe6edf4fb0209"
    "10171e252c333a41484f565d646b727980878e959ca3aab1b8bfc6cdd4dbe2e9f0f7fe050c131a21"
    "282f363d444b525960676e757c838a91989fa6adb4bbc2c9d0d7dee5ecf3fa01080f161d242b3239"
    "40474e555c636a71787f868d949ba2a9b0b7bec5ccd3dae1e8eff6fd040b121920272e353c434a51"
    "585f666d747b828990979ea5acb3bac1c8cfd6dde4ebf2f900070e151c232a31383f464d545b6269"
    "707741c333693f420f002a0000002a00000000000000000000000000000008004500001c00000000"
    "ff11bdce7f0000017f00000116339c4000080000";

std::vector<uint8_t> fromHex(std::string_view hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(uint8_t(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return bytes;
}

void writeThreeRecords(SimplePcapWriter& writer) {
  const std::vector<uint8_t> artNet = {0x41, 0x72, 0x74, 0x2d, 0x4e, 0x65,
                                       0x74, 0x00, 0x00, 0x20, 0x00, 0x0e};
  std::vector<uint8_t> sacn(530);
  for (size_t i = 0; i < sacn.size(); ++i) sacn[i] = uint8_t(i * 7);
  writer.writePacket(0x0A000002, 0x0A0000FF, 6454, 6454, artNet, 64, 1765000000123456ull);
  writer.writePacket(0xC0A80114, 0xEFFF0001, 51234, 5568, sacn, 1, 1765000001000000ull);
  writer.writePacket(0x7F000001, 0x7F000001, 5683, 40000, {}, 255, 1765000001999999ull);
}

TEST_F(PcapFiles, BufferedRecordsAreTheBytesTheUnbufferedWriterWrote) {
  const auto path = folder / "buffered.pcap";
  SimplePcapWriter writer;
  ASSERT_TRUE(writer.open(path));
  writeThreeRecords(writer);
  EXPECT_EQ(readBytes(path).size(), 24u) << "records wait in the buffer";
  EXPECT_EQ(writer.fileBytes(), 740u);
  writer.flush();
  EXPECT_EQ(readBytes(path), fromHex(kUnbufferedWriterFile));
  writer.close();
  EXPECT_EQ(readBytes(path), fromHex(kUnbufferedWriterFile));

  // An idle writer's records reach the file within the flush interval, without a close.
  ASSERT_TRUE(writer.open(path));
  writeThreeRecords(writer);
  EXPECT_TRUE(mx::test::waitUntil([&] { return readBytes(path).size() == 740u; },
                                  SimplePcapWriter::kFlushInterval * 8));
  // A full buffer is written out at once.
  const std::vector<uint8_t> large(1400, 0x55);
  const size_t records = SimplePcapWriter::kBufferBytes / (16 + 42 + large.size()) + 1;
  for (size_t i = 0; i < records; ++i) writer.writePacket(1, 2, 3, 4, large, 64, 1 + i);
  EXPECT_GE(readBytes(path).size(), SimplePcapWriter::kBufferBytes);
}

TEST_F(PcapFiles, AppendingGoesOnAfterTheRecordsThereAndLeavesAForeignFileAlone) {
  const auto path = folder / "run.pcap";
  SimplePcapWriter writer;
  ASSERT_TRUE(writer.open(path, SimplePcapWriter::Mode::Append));
  writer.writePacket(1, 2, 3, 4, {{1}}, 64, 10);
  writer.close();
  ASSERT_TRUE(writer.open(path, SimplePcapWriter::Mode::Append));
  writer.writePacket(1, 2, 3, 4, {{2}}, 64, 20);
  writer.close();
  const auto packets = readAll(path);
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].payload, std::vector<uint8_t>{1});
  EXPECT_EQ(packets[1].payload, std::vector<uint8_t>{2});

  const auto foreign = folder / "notes.pcap";
  const std::vector<uint8_t> text = {'n', 'o', 't', 'e', 's', ' ', 'o', 'f', ' ', 'a', ' ',
                                     'u', 's', 'e', 'r', ' ', 'w', 'h', 'o', ' ', 'l', 'i',
                                     'k', 'e', 's', ' ', '.', 'p', 'c', 'a', 'p'};
  writeBytes(foreign, text);
  EXPECT_FALSE(writer.open(foreign, SimplePcapWriter::Mode::Append));
  EXPECT_EQ(log.linesWith("holds something other than a packet capture").size(), 1u);
  EXPECT_EQ(readBytes(foreign), text);
}

// A full disk: the writer stops once, with one error line, and ends at its last whole record.
TEST_F(PcapFiles, AFailedWriteStopsTheFileOnceAtItsLastWholeRecord) {
  const auto path = folder / "full.pcap";
  SimplePcapWriter writer;
  ASSERT_TRUE(writer.open(path));
  writer.writePacket(1, 2, 3, 4, {{1}}, 64, 1);
  writer.flush();
  size_t room = 30;  // then the disk is full, part-way into the next write
  writer.setWriteFunction([&room](int fd, const void* data, size_t size) -> ssize_t {
    if (room == 0) {
      errno = ENOSPC;
      return -1;
    }
    const size_t taken = std::min(room, size);
    room -= taken;
    return ::write(fd, data, taken);
  });
  writer.writePacket(1, 2, 3, 4, {{2}}, 64, 2);
  writer.flush();
  EXPECT_FALSE(writer.isOpen());
  for (int i = 0; i < 100; ++i) writer.writePacket(1, 2, 3, 4, {{3}}, 64, 3);
  writer.close();
  const auto lines = log.linesWith("Packet capture stopped: writing " + path.string() + " failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("No space left on device"), std::string::npos);
  const auto packets = readAll(path);
  ASSERT_EQ(packets.size(), 1u) << "a record cut short is never read as one";
  EXPECT_EQ(packets[0].payload, std::vector<uint8_t>{1});

  // The next run appends after that record, not after the bytes of the cut one.
  SimplePcapWriter next;
  ASSERT_TRUE(next.open(path, SimplePcapWriter::Mode::Append));
  next.writePacket(1, 2, 3, 4, {{4}}, 64, 4);
  next.close();
  const auto appended = readAll(path);
  ASSERT_EQ(appended.size(), 2u);
  EXPECT_EQ(appended[1].payload, std::vector<uint8_t>{4});
}

TEST_F(PcapFiles, TheSizeBoundAndTheFreeSpaceFloorEachEndTheFileOnce) {
  const std::vector<uint8_t> payload(100, 1);
  const uint64_t record = 16 + 42 + payload.size();
  {
    SimplePcapWriter writer;
    const auto path = folder / "bounded.pcap";
    ASSERT_TRUE(writer.open(path, SimplePcapWriter::Mode::Truncate, {24 + 3 * record, 0}));
    for (int i = 0; i < 10; ++i) writer.writePacket(1, 2, 3, 4, payload, 64, 1 + i);
    EXPECT_FALSE(writer.isOpen());
    writer.close();
    EXPECT_EQ(readAll(path).size(), 3u);
    EXPECT_EQ(readBytes(path).size(), 24 + 3 * record);
    EXPECT_EQ(log.linesWith("reached its size bound of").size(), 1u);
  }
  {
    SimplePcapWriter writer;
    const auto path = folder / "floor.pcap";
    uint64_t free = 600 * 1024 * 1024;
    writer.setFreeSpaceFunction([&free](const std::filesystem::path&) { return free; });
    ASSERT_TRUE(writer.open(path, SimplePcapWriter::Mode::Truncate, {0, 512 * 1024 * 1024}));
    writer.writePacket(1, 2, 3, 4, payload, 64, 1);
    writer.flush();
    EXPECT_TRUE(writer.isOpen());
    free = 100 * 1024 * 1024;
    writer.writePacket(1, 2, 3, 4, payload, 64, 2);
    writer.flush();
    EXPECT_FALSE(writer.isOpen());
    writer.writePacket(1, 2, 3, 4, payload, 64, 3);
    writer.close();
    EXPECT_EQ(readAll(path).size(), 1u);
    const auto lines = log.linesWith("has 100 MiB free, below the floor of 512 MiB");
    EXPECT_EQ(lines.size(), 1u);
  }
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
