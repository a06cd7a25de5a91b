// Every packet image the controller sends, byte for byte, against the Art-Net 4 layouts:
// each case lists its fields as (offset, hex bytes); every other byte must be zero.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "ArtAddressMembers.h"
#include "ArtNetDeviceInfo.h"
#include "ArtNetPacketImages.h"
#include "ArtNetSender.h"
#include "ArtRdmMembers.h"
#include "CapturedLogLines.h"

namespace {

struct Field {
  size_t offset;
  std::string hex;
};

struct ImageCase {
  std::string name;
  std::function<std::vector<uint8_t>()> build;
  size_t length;
  std::vector<Field> fields;
};

std::vector<uint8_t> bytesOf(std::span<const uint8_t> image) {
  return {image.begin(), image.end()};
}

std::vector<uint8_t> fromHex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  std::string digits;
  for (char c : hex)
    if (c != ' ') digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    bytes.push_back(uint8_t(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return bytes;
}

std::string toHex(const std::vector<uint8_t>& bytes) {
  std::string text;
  char buffer[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buffer, sizeof buffer, "%02x", bytes[i]);
    text += buffer;
    if (i % 16 == 15) text += '\n';
  }
  return text;
}

// "Art-Net\0", OpCode little-endian, ProtVerHi 0, ProtVerLo 14.
Field header(const std::string& opCodeLittleEndian) {
  return {0, "4172742d4e657400" + opCodeLittleEndian + "000e"};
}

std::string ascii(const std::string& text) {
  std::string hex;
  char buffer[3];
  for (unsigned char c : text) {
    std::snprintf(buffer, sizeof buffer, "%02x", c);
    hex += buffer;
  }
  return hex;
}

ArtNetDeviceInfo sampleRecord() {
  ArtNetNetworkIdentity identity;
  identity.ip = IPv4::fromOctets(10, 0, 0, 7);
  identity.mask = IPv4::fromOctets(255, 255, 255, 0);
  identity.mac = MacAddress::fromBytes({0x02, 0x11, 0x22, 0x33, 0x44, 0x55});
  ArtNetDeviceInfo record(identity);
  record.portAddressBase = 0x0230;  // net 2, sub-net 3
  record.setShortNameText("Node A");
  record.setLongNameText("Node A long");
  return record;
}

std::vector<ImageCase> imageCases() {
  std::vector<ImageCase> cases;
  cases.push_back({"ArtPoll of the controller",
                   [] { return bytesOf(artnet::buildArtPoll(0x00, 0xF0, 0x7FF0, 0x5D4E)); },
                   22,
                   {header("0020"), {13, "f0"}, {18, "7ff0"}, {20, "5d4e"}}});
  cases.push_back({"ArtPollReply default of a bind index",
                   [] {
                     ArtNetDeviceInfo record = sampleRecord();
                     ArtNetOutputPort port;
                     port.portType = 0x80;
                     port.swOut = 0x5;
                     port.goodOutputA = 0x80;
                     ArtNetPort none;
                     const ArtNetPort ports[2] = {port, none};
                     return bytesOf(record.buildDefaultReply(1, ports).data);
                   },
                   239,
                   {{0, "4172742d4e6574000021"},
                    {10, "0a000007"},
                    {14, "3619"},  // port 6454 (0x1936), little-endian
                    {16, "0001"},  // VersInfo
                    {18, "0203"},  // NetSwitch, SubSwitch
                    {20, "5d4e"},  // Oem
                    {23, "c0"},    // Status1
                    {24, "f07f"},  // EstaMan, low byte first
                    {26, ascii("Node A")},
                    {44, ascii("Node A long")},
                    {172, "0001"},  // NumPorts
                    {174, "80"},
                    {182, "80"},
                    {190, "05"},
                    {194, "64"},  // AcnPriority 100
                    {200, "01"},  // StController
                    {201, "021122334455"},
                    {207, "0a000007"},
                    {211, "01"},
                    {212, "08"},
                    {218, "7ff010000000"},
                    {224, "1267"},
                    {226, "002c"}}});

  const ArtNetIdentifyRequest identifyOn{"dev-1", IPv4::fromOctets(10, 0, 0, 9), true, 1, "r1"};
  const ArtNetIdentifyRequest identifyOff{"dev-1", IPv4::fromOctets(10, 0, 0, 9), false, 0, "r2"};
  cases.push_back({"ArtAddress identify on",
                   [=] { return bytesOf(ArtNetSender::identifyPacket(identifyOn).data()); },
                   107,
                   {header("0060"), {13, "01"}, {105, "ff"}, {106, "04"}}});
  cases.push_back({"ArtAddress identify off",
                   [=] { return bytesOf(ArtNetSender::identifyPacket(identifyOff).data()); },
                   107,
                   {header("0060"), {105, "ff"}, {106, "02"}}});
  const std::string seventy(70, 'L');
  cases.push_back(
      {"ArtAddress long name of 70 bytes keeps 63 and a zero",
       [=] {
         return bytesOf(ArtNetSender::longNamePacket({"d", IPv4(), seventy, 2, "r"}).data());
       },
       107,
       {header("0060"), {13, "02"}, {32, ascii(std::string(63, 'L'))}, {105, "ff"}}});
  const std::string seventeen = "ABCDEFGHIJKLMNOPQ";
  cases.push_back(
      {"ArtAddress short name of exactly 17 bytes",
       [=] {
         return bytesOf(ArtNetSender::shortNamePacket({"d", IPv4(), seventeen, 1, "r"}).data());
       },
       107,
       {header("0060"), {13, "01"}, {14, ascii(seventeen)}, {105, "ff"}}});
  cases.push_back(
      {"ArtAddress DMX universe 0x1234 programs SwOut[0]",
       [] {
         return bytesOf(ArtNetSender::dmxUniversePacket({"d", IPv4(), 0x1234, 1, "r"}).data());
       },
       107,
       {header("0060"), {12, "9201"}, {100, "84"}, {104, "83ff"}}});
  cases.push_back(
      {"ArtAddress port 2 with universe 0x1234, name and sACN",
       [] {
         ArtNetPortRequest request{"d", IPv4(), 2, 1, "Port C", 0x1234, true, "r"};
         return bytesOf(ArtNetSender::portPacket(request).data());
       },
       107,
       {header("0060"), {12, "9201"}, {14, ascii("Port C")}, {102, "84"}, {104, "83ff72"}}});
  cases.push_back({"ArtAddress port index 5 programs net and sub-net only",
                   [] {
                     ArtNetPortRequest request{"d", IPv4(), 5, 0, {}, 0x0012, {}, "r"};
                     return bytesOf(ArtNetSender::portPacket(request).data());
                   },
                   107,
                   {header("0060"), {12, "80"}, {104, "81ff"}}});
  cases.push_back(
      {"ArtAddress port protocol Art-Net on port 3",
       [] {
         return bytesOf(ArtNetSender::portProtocolPacket({"d", IPv4(), 3, false, 1, "r"}).data());
       },
       107,
       {header("0060"), {13, "01"}, {105, "ff63"}}});
  cases.push_back({"ArtIpProg IP and mask without gateway",
                   [] {
                     return bytesOf(artnet::buildArtIpProgAddress(
                         IPv4::fromOctets(10, 0, 0, 50), IPv4::fromOctets(255, 255, 0, 0), {}));
                   },
                   34,
                   {header("00f8"), {14, "86"}, {16, "0a000032ffff0000"}}});
  cases.push_back({"ArtIpProg IP, mask and gateway",
                   [] {
                     return bytesOf(artnet::buildArtIpProgAddress(IPv4::fromOctets(10, 0, 0, 50),
                                                                  IPv4::fromOctets(255, 0, 0, 0),
                                                                  IPv4::fromOctets(10, 0, 0, 1)));
                   },
                   34,
                   {header("00f8"), {14, "96"}, {16, "0a000032ff000000"}, {26, "0a000001"}}});
  cases.push_back({"ArtIpProg enable DHCP",
                   [] { return bytesOf(artnet::buildArtIpProgDhcp()); },
                   34,
                   {header("00f8"), {14, "c0"}}});
  cases.push_back({"ArtTodRequest with 33 addresses sends the first 32",
                   [] {
                     std::vector<uint8_t> addresses;
                     for (int i = 1; i <= 33; ++i) addresses.push_back(uint8_t(i));
                     return bytesOf(artnet::buildArtTodRequest(0x85, addresses));
                   },
                   56,
                   {header("0080"),
                    {21, "05"},  // net keeps 7 bits
                    {23, "20"},
                    {24, "0102030405060708090a0b0c0d0e0f10"},
                    {40, "1112131415161718191a1b1c1d1e1f20"}}});
  cases.push_back({"ArtTodRequest with two addresses",
                   [] {
                     const uint8_t addresses[] = {0x31, 0x32};
                     return bytesOf(artnet::buildArtTodRequest(1, addresses));
                   },
                   56,
                   {header("0080"), {21, "01"}, {23, "02"}, {24, "3132"}}});
  cases.push_back({"ArtTodControl flush",
                   [] { return bytesOf(artnet::buildArtTodControl(2, artnet::ATC_FLUSH, 0x45)); },
                   24,
                   {header("0082"), {21, "020145"}}});
  cases.push_back({"ArtTodControl incremental on",
                   [] { return bytesOf(artnet::buildArtTodControl(0, artnet::ATC_INC_ON, 1)); },
                   24,
                   {header("0082"), {22, "0301"}}});
  cases.push_back({"ArtRdm with message length 24 is sent with 49 bytes",
                   [] {
                     // GET DEVICE_INFO to 7a70:ffffff00 from 7ff0:10000000.
                     const std::vector<uint8_t> rdm =
                         fromHex("01187a70ffffff007ff01000000000010000002000600006cc");
                     return bytesOf(ArtRdmMembers(0x01, 0x23, rdm).bytes());
                   },
                   49,
                   {header("0083"),
                    {12, "01"},
                    {21, "010023"},
                    {24, "01187a70ffffff007ff01000000000010000002000600006cc"}}});
  return cases;
}

TEST(ArtNetPacketImages, EveryImageMatchesItsLayoutByteForByte) {
  for (const ImageCase& c : imageCases()) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> built = c.build();
    ASSERT_EQ(built.size(), c.length);
    std::vector<uint8_t> expected(c.length, 0);
    for (const Field& field : c.fields) {
      const std::vector<uint8_t> bytes = fromHex(field.hex);
      ASSERT_LE(field.offset + bytes.size(), expected.size());
      std::copy(bytes.begin(), bytes.end(), expected.begin() + long(field.offset));
    }
    EXPECT_EQ(toHex(built), toHex(expected));
  }
}

TEST(ArtRdmMembers, RefusesMoreThan256BytesAndKeepsTheDefaultArea) {
  mx::test::CapturedLogLines log;
  const std::vector<uint8_t> tooLarge(257, 0xAB);
  const ArtRdmMembers members(0, 1, tooLarge);
  EXPECT_EQ(log.linesWith("ArtRdmMembers constructor received too large RDM data. Ignored.").size(),
            1u);
  EXPECT_EQ(members.data()[24], 0x01);
  for (size_t i = 25; i < members.data().size(); ++i) ASSERT_EQ(members.data()[i], 0) << i;
  EXPECT_EQ(members.length(), 25u);  // message length byte 0
}

}  // namespace
