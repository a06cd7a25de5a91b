// Messages built with PacketWriter, written to a pcap and read back by tshark's CoAP dissector
// and, where present, by the Sig-Net Lua dissector.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "PacketWriter.h"
#include "ParsedPacket.h"
#include "PeerProgramOutput.h"
#include "ProcessRunner.h"
#include "SignetTestBytes.h"
#include "Topic.h"

namespace signet {
namespace {

using test::fromHex;
using test::outputLines;
using test::splitTabs;
using test::TempFile;
using test::toHex;

constexpr const char* kLuaDissector = "/work/shared/peers/sig-net.lua";

struct BuiltMessage {
  std::string uri;
  uint8_t mode;
  uint16_t messageId;
  SecurityHeader header;
  std::vector<uint8_t> payload;
  std::vector<uint8_t> datagram;
};

BuiltMessage buildMessage(const std::string& uri, uint8_t mode, uint16_t messageId,
                          std::vector<uint8_t> payload) {
  std::array<uint8_t, 32> key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(0xC0 ^ i);
  BuiltMessage message{uri, mode, messageId, {}, std::move(payload), {}};
  const SenderId sender = {0x7A, 0x70, 0x00, 0x12, 0xAB, 0xCD, 0x00, 0x01};
  EXPECT_TRUE(sealSecurityHeader(message.header, mode, sender, 0x01020304, 0x0A0B0C0D + messageId,
                                 uri, message.payload, key));
  PacketWriter writer;
  uint16_t last = 0;
  EXPECT_TRUE(writer.writeHeader(messageId) && writer.writeUriPath(uriPathSegments(uri), last) &&
              writer.writeSecurityOptions(message.header) && writer.writePayload(message.payload));
  message.datagram = writer.take();
  return message;
}

void put16(std::string& out, uint16_t v) {
  out.push_back(char(v >> 8));
  out.push_back(char(v));
}

void put32le(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(char(v >> (8 * i)));
}

// Classic pcap (little-endian, microseconds), Ethernet frames carrying IPv4/UDP to 5683.
std::string pcapOf(const std::vector<BuiltMessage>& messages) {
  std::string file;
  put32le(file, 0xA1B2C3D4);
  file += std::string("\x02\x00\x04\x00", 4);  // version 2.4
  put32le(file, 0);                            // this zone
  put32le(file, 0);                            // sigfigs
  put32le(file, 65535);                        // snaplen
  put32le(file, 1);                            // LINKTYPE_ETHERNET
  uint32_t seconds = 1'800'000'000;
  for (const BuiltMessage& message : messages) {
    std::string frame;
    frame += std::string("\x01\x00\x5e\x7e\xff\xfc", 6);  // destination MAC
    frame += std::string("\x02\x00\x00\x00\x00\x01", 6);  // source MAC
    put16(frame, 0x0800);
    std::string ip;
    ip += "\x45";
    ip.push_back(0);
    put16(ip, uint16_t(20 + 8 + message.datagram.size()));
    put16(ip, 0);  // identification
    put16(ip, 0);  // flags, fragment
    ip.push_back(32);
    ip.push_back(17);  // UDP
    put16(ip, 0);      // checksum, filled below
    ip += std::string("\x7f\x00\x00\x01", 4);
    ip += std::string("\x7f\x00\x00\x02", 4);
    uint32_t sum = 0;
    for (size_t i = 0; i < ip.size(); i += 2) sum += (uint8_t(ip[i]) << 8) | uint8_t(ip[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    const uint16_t checksum = uint16_t(~sum);
    ip[10] = char(checksum >> 8);
    ip[11] = char(checksum);
    frame += ip;
    put16(frame, 40000);
    put16(frame, kSignetPort);
    put16(frame, uint16_t(8 + message.datagram.size()));
    put16(frame, 0);  // no UDP checksum
    frame.append(message.datagram.begin(), message.datagram.end());
    put32le(file, seconds++);
    put32le(file, 0);
    put32le(file, uint32_t(frame.size()));
    put32le(file, uint32_t(frame.size()));
    file += frame;
  }
  return file;
}

std::string hexOrMissing(ByteView bytes) {
  // tshark shows an empty bytes field as <MISSING>.
  return bytes.empty() ? "<MISSING>" : toHex(bytes);
}

std::string hex16(uint16_t v) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04x", v);
  return text;
}

std::string hex32(uint32_t v) {
  char text[12];
  std::snprintf(text, sizeof text, "0x%08x", v);
  return text;
}

// tshark's fields of every frame of a capture, one tab-separated line per frame.
std::vector<std::string> tsharkFields(const std::vector<BuiltMessage>& messages,
                                      const std::vector<std::string>& options,
                                      const std::vector<std::string>& fields) {
  TempFile capture;
  std::ofstream(capture.path(), std::ios::binary) << pcapOf(messages);
  std::vector<std::string> argv = {"tshark", "-r", capture.path()};
  argv.insert(argv.end(), options.begin(), options.end());
  for (const char* option : {"-T", "fields", "-E", "occurrence=a", "-E", "aggregator=,"})
    argv.push_back(option);
  for (const std::string& field : fields) {
    argv.push_back("-e");
    argv.push_back(field);
  }
  const mx::test::ProcessResult result = mx::test::runProcess(argv);
  EXPECT_TRUE(result.ok()) << result.output;
  return outputLines(result.output);
}

class CaptureDissectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const EndpointAddress node{{0x7A, 0x70, 0x00, 0x12, 0xAB, 0xCD}, 1};
    const std::vector<uint8_t> tlvs = fromHex("0001 0002 1234 0605 0005 4e6f646531");
    const std::string uris[] = {
        buildUri("local", "level/1"),
        buildUri("local", "preview/2"),
        buildUri("local", "sync"),
        buildUri("local", "timecode/3"),
        buildUri("local", "aux/7A700012ABCD/4"),
        pollUri("local"),
        managerUri(node, "local"),
        nodeUri(node, "house"),
        localNodeBeaconUri(node.tuid),
        nodeLostUri(node.tuid, "local"),
    };
    uint16_t messageId = 0x100;
    for (const std::string& uri : uris)
      for (uint8_t mode : {kSecurityModeSecure, kSecurityModeOpen})
        withPayload_.push_back(buildMessage(uri, mode, messageId++, tlvs));
    all_ = withPayload_;
    // Without payload a message ends with its last (here empty) option.
    all_.push_back(buildMessage(pollUri("local"), kSecurityModeOpen, messageId++, {}));
    all_.push_back(buildMessage(nodeUri(node, "local"), kSecurityModeSecure, messageId++, {}));
  }

  std::vector<BuiltMessage> withPayload_;
  std::vector<BuiltMessage> all_;
};

TEST_F(CaptureDissectorTest, CoapFieldsShowTheBuiltValues) {
  MX_SKIP_WITHOUT_PROGRAM("tshark");
  const std::vector<std::string> lines =
      tsharkFields(all_, {},
                   {"coap.type", "coap.code", "coap.mid", "coap.opt.uri_path_recon",
                    "coap.opt.unknown", "data.data", "coap.opt.name", "_ws.expert.message"});
  ASSERT_EQ(lines.size(), all_.size());
  for (size_t i = 0; i < all_.size(); ++i) {
    const BuiltMessage& m = all_[i];
    const std::vector<std::string> fields = splitTabs(lines[i]);
    ASSERT_EQ(fields.size(), 8u) << lines[i];
    EXPECT_EQ(fields[0], "1") << lines[i];  // non-confirmable
    EXPECT_EQ(fields[1], "2") << lines[i];  // POST
    EXPECT_EQ(fields[2], std::to_string(m.messageId)) << lines[i];
    EXPECT_EQ(fields[3], m.uri) << lines[i];

    const SecurityHeader& h = m.header;
    const uint8_t manufacturer[2] = {uint8_t(h.manufacturerCode >> 8), uint8_t(h.manufacturerCode)};
    const std::string unknown = toHex(ByteView(&h.securityMode, 1)) + "," + toHex(h.senderId) +
                                "," + toHex(manufacturer) + "," + hex32(h.sessionId).substr(2) +
                                "," + hex32(h.sequenceNumber).substr(2) + "," +
                                hexOrMissing(ByteView(h.hmac.data(), h.hmacLength));
    EXPECT_EQ(fields[4], unknown) << lines[i];
    EXPECT_EQ(fields[5], toHex(m.payload)) << lines[i];

    std::string names;
    int option = 0;
    for (size_t s = 0; s < uriPathSegments(m.uri).size(); ++s)
      names += "#" + std::to_string(++option) + ": Uri-Path,";
    std::string expert;
    for (uint16_t number : {kOptionSecurityMode, kOptionSenderId, kOptionManufacturerCode,
                            kOptionSessionId, kOptionSequenceNumber, kOptionHmac}) {
      names +=
          "#" + std::to_string(++option) + ": Unknown Option (" + std::to_string(number) + "),";
      expert += "Unknown Option Number " + std::to_string(number) + ",";
    }
    names.pop_back();
    expert.pop_back();
    EXPECT_EQ(fields[6], names) << lines[i];
    // Nothing malformed: the only remarks are the six unknown (elective) options.
    EXPECT_EQ(fields[7], expert) << lines[i];
  }
}

TEST_F(CaptureDissectorTest, SignetDissectorDecodesTheSecurityHeaderAndTlvs) {
  MX_SKIP_WITHOUT_PROGRAM("tshark");
  if (::access(kLuaDissector, R_OK) != 0)
    GTEST_SKIP() << "Sig-Net dissector " << kLuaDissector << " is not there";
  // Only messages with payload: the dissector fails on one that ends with an empty option.
  const std::vector<std::string> lines = tsharkFields(
      withPayload_, {"-X", std::string("lua_script:") + kLuaDissector},
      {"signet.coap.type", "signet.coap.code", "signet.coap.message_id", "signet.uri",
       "signet.uri.scope", "signet.security_mode", "signet.sender_tuid", "signet.sender_endpoint",
       "signet.mfg_code", "signet.session_id", "signet.seq_num", "signet.hmac", "signet.tlv.tid",
       "signet.tlv.value", "_ws.malformed"});
  ASSERT_EQ(lines.size(), withPayload_.size());
  for (size_t i = 0; i < withPayload_.size(); ++i) {
    const BuiltMessage& m = withPayload_[i];
    const SecurityHeader& h = m.header;
    const std::optional<Topic> topic = parseTopic(m.uri);
    ASSERT_TRUE(topic);
    char mode[8];
    std::snprintf(mode, sizeof mode, "0x%02x", h.securityMode);
    const std::vector<std::string> expected = {
        "1",
        "0x02",
        hex16(m.messageId),
        m.uri,
        topic->scope,
        mode,
        tuidToHex(Tuid{h.senderId[0], h.senderId[1], h.senderId[2], h.senderId[3], h.senderId[4],
                       h.senderId[5]}),
        std::to_string(h.senderId[6] << 8 | h.senderId[7]),
        hex16(h.manufacturerCode),
        hex32(h.sessionId),
        std::to_string(h.sequenceNumber),
        hexOrMissing(ByteView(h.hmac.data(), h.hmacLength)),
        "0x0001,0x0605",
        "1234,4e6f646531",
        "",
    };
    EXPECT_EQ(splitTabs(lines[i]), expected) << lines[i];
  }
}

}  // namespace
}  // namespace signet
