/*
 * Checks the packet parser and the packet writer against bytes spelled out in hex, and then
 * against each other. The constants are fragments of a datagram that the parser cases join, with
 * one part bent at a time, to see what parsePacket accepts. The writer tests compare the output
 * with literal bytes and expect a refused call to write nothing. SealedMessageTest runs the full
 * circle of sealing, writing, parsing and verifying. A parsed packet holds views into its
 * datagram, so the tests keep the datagram in a named vector for as long as they use the packet.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "PacketWriter.h"
#include "ParsedPacket.h"
#include "SignetTestBytes.h"
#include "Topic.h"

namespace signet {
namespace {

using test::fromHex;
using test::toHex;

// /sig-net/v1/local/poll as Uri-Path options.
const std::string kHeader = "50021234";
// The high nibble of an option's first byte is the step from the previous option number, the low
// nibble the value's length. B7 is thus option 11 with 7 bytes, and 02, 05 and 04 repeat option 11
// with step 0.
const std::string kUri = "B7 7369672d6e6574 02 7631 05 6c6f63616c 04 706f6c6c";
// D8 13 has the step nibble 13, which adds one extension byte: 13 + 0x13 = 32, from 2076 to 2108,
// with a value of 8 bytes.
const std::string kSender = "D813 0012AB34CD560001";
// This has to follow a Uri-Path, because the first step counts from option 11. Step nibble 14 adds
// a two-byte extension to 269: 0x0704 = 1796, and 11 + 269 + 1796 = 2076, the mode. The later
// options are 32 apart: 2108, 2140, 2172, 2204 and 2236, the last one being the HMAC, which is
// empty here.
const std::string kOpen = "E10704 01 " + kSender + " D213 0000 D413 00000000 D413 00000000 D013";
const std::string kOffboarded =
    "E10704 FF " + kSender + " D213 0000 D413 00000000 D413 00000000 D013";
// 64 hex digits make 32 bytes of 0xAA. No key produced them, yet the parser takes them:
// parsePacket gets no key and leaves the check to verify.
const std::string kHmac32 = std::string(64, 'a');
// In DD 13 13 both nibbles are extended, the step first and then the length, and each comes to 13
// + 0x13 = 32.
const std::string kSecure =
    "E10704 00 " + kSender + " D213 0000 D413 00000005 D413 00000009 DD1313 " + kHmac32;
const std::string kBase = kHeader + kUri + kOpen;

// The defaults after accepted describe a packet made from kBase, so a case names just the values
// in which it differs. For a refused case they are not looked at.
struct DatagramCase {
  const char* what;
  std::string hex;
  bool accepted;
  std::string uri = "/sig-net/v1/local/poll";
  uint8_t mode = kSecurityModeOpen;
  size_t tlvCount = 0;
};

TEST(ParsedPacketTest, DatagramsAcceptedOrRefused) {
  // Changing an option means working out the next step again, as steps are relative. Without 2204
  // the last step is D0 33, 13 + 0x33 = 64, from 2172 straight to 2236. With Size1 in between, D1
  // 24 leads from 11 to 60, and E1 06D3 adds 269 + 1747 = 2016 to reach 2076. Lengths follow the
  // same rule: BD 07 announces 13 + 7 = 20 bytes, while 38 hex digits supply 19.
  const DatagramCase cases[] = {
      {"three bytes", "500212", false},
      {"version 2", "90021234" + kUri + kOpen, false},
      {"GET", "50011234" + kUri + kOpen, false},
      {"token of 8 with 6 present", "58021234 010203040506", false},
      {"token of 12 skipped", "5C021234 0102030405060708090A0B0C" + kUri + kOpen, true},
      {"delta nibble 15", kHeader + "F3 000000", false},
      {"length nibble 15", kHeader + "3F 000000", false},
      {"delta nibble 14 missing its second extension byte", kHeader + "E0 01", false},
      {"value of 20 with 19 left", kHeader + "BD 07 " + std::string(38, '6'), false},
      {"options end at the datagram's end", kBase, true},
      {"marker as the last byte", kBase + "FF", true},
      {"payload of 1 byte", kBase + "FF 02", false},
      {"payload of 2 bytes", kBase + "FF 0201", false},
      {"payload of 3 bytes", kBase + "FF 020100", false},
      {"one empty TLV", kBase + "FF 02010000", true, "/sig-net/v1/local/poll", 1, 1},
      {"two TLVs", kBase + "FF 02010000 0605 0002 4142", true, "/sig-net/v1/local/poll", 1, 2},
      {"TLV of 5 with 4 left", kBase + "FF 0201 0005 01020304", false},
      {"3 stray bytes behind the last TLV", kBase + "FF 02010000 010203", false},
      {"no options", kHeader, false},
      {"payload without options", kHeader + "FF 02010000", false},
      {"lacking 2204", kHeader + kUri + "E10704 01 " + kSender + " D213 0000 D413 00000000 D033",
       false},
      {"2236 of 33 bytes",
       kHeader + kUri + "E10704 00 " + kSender + " D213 0000 D413 00000005 D413 00000009 DD1314 " +
           kHmac32 + "aa",
       false},
      {"2108 of 6 bytes",
       kHeader + kUri + "E10704 01 D613 0012AB34CD56 D213 0000 D413 00000000 D413 00000000 D013",
       false},
      {"open with a session id",
       kHeader + kUri + "E10704 01 " + kSender + " D213 0000 D413 00000001 D413 00000000 D013",
       false},
      {"secure with a 31-byte HMAC",
       kHeader + kUri + "E10704 00 " + kSender + " D213 0000 D413 00000005 D413 00000009 DD1312 " +
           kHmac32.substr(2),
       false},
      {"mode 2",
       kHeader + kUri + "E10704 02 " + kSender + " D213 0000 D413 00000000 D413 00000000 D013",
       false},
      {"offboarded beacon", kHeader + kUri + kOffboarded, true, "/sig-net/v1/local/poll", 0xFF},
      {"secure", kHeader + kUri + kSecure, true, "/sig-net/v1/local/poll", 0},
      {"the last of two modes counts",
       kHeader + kUri + "E10704 01 0100 " + kSender +
           " D213 0000 D413 00000005 D413 00000009 DD1313 " + kHmac32,
       true, "/sig-net/v1/local/poll", 0},
      {"no Uri-Path",
       kHeader + "E1070F 01 " + kSender + " D213 0000 D413 00000000 D413 00000000 D013", true, "/"},
      {"Size1 between the path and the security options",
       kHeader + kUri + "D124 00 E106D3 01 " + kSender +
           " D213 0000 D413 00000000 D413 00000000 D013",
       true},
      {"critical option 9 before the path",
       kHeader + "9100 27 7369672d6e6574 02 7631 05 6c6f63616c 04 706f6c6c" + kOpen, true},
      {"option number above 65535", kHeader + "E0FFFF", false},
      {"empty and slash-holding segments joined as they are",
       kHeader + "B7 7369672d6e6574 00 03 612f62 E10704 01 " + kSender +
           " D213 0000 D413 00000000 D413 00000000 D013",
       true, "/sig-net//a/b"},
  };
  for (const DatagramCase& c : cases) {
    const std::vector<uint8_t> datagram = fromHex(c.hex);
    const std::optional<ParsedPacket> packet = parsePacket(datagram);
    // Stops at the first wrong outcome, so a packet that should have been refused is not compared
    // field by field.
    ASSERT_EQ(packet.has_value(), c.accepted) << c.what;
    if (!packet) continue;
    EXPECT_EQ(packet->version, 1) << c.what;
    EXPECT_EQ(packet->code, 2) << c.what;
    EXPECT_EQ(packet->uri, c.uri) << c.what;
    EXPECT_EQ(packet->security.securityMode, c.mode) << c.what;
    EXPECT_EQ(packet->tlvs.size(), c.tlvCount) << c.what;
  }
}

TEST(ParsedPacketTest, FieldsOfASecureMessage) {
  const std::vector<uint8_t> datagram =
      fromHex("5C02BEEF 0102030405060708090A0B0C" + kUri + kSecure + "FF 0201 0002 ABCD 0602 0000");
  const std::optional<ParsedPacket> packet = parsePacket(datagram);
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->type, 1);
  // 0x5C splits into version 1 and type 1 in the high nibble and a token length of 12 in the low
  // one.
  EXPECT_EQ(packet->tokenLength, 12);
  EXPECT_EQ(packet->messageId, 0xBEEF);
  const SecurityHeader& security = packet->security;
  EXPECT_EQ(toHex(security.senderId), "0012ab34cd560001");
  EXPECT_EQ(security.sessionId, 5u);
  EXPECT_EQ(security.sequenceNumber, 9u);
  // The length of 32 is decoded from the option's extension byte, and the HMAC below is compared
  // with the raw fixture bytes, since this test verifies nothing.
  EXPECT_EQ(security.hmacLength, 32u);
  EXPECT_EQ(toHex(security.hmac), kHmac32);
  ASSERT_EQ(packet->tlvs.size(), 2u);
  EXPECT_EQ(packet->tlvs[0].tid, 0x0201);
  EXPECT_EQ(toHex(packet->tlvs[0].value), "abcd");
  EXPECT_EQ(packet->tlvs[1].tid, 0x0602);
  EXPECT_TRUE(packet->tlvs[1].value.empty());
  // Views point into the datagram, not into a copy.
  EXPECT_EQ(packet->payload.data() + packet->payload.size(), datagram.data() + datagram.size());
}

TEST(PacketWriterTest, OptionBytes) {
  struct Case {
    uint16_t number;
    uint16_t previous;
    std::string value;
    std::string bytes;
  };
  // Each row has the option number, the one before it, the value and the expected bytes. From 0 to
  // 300 the step is 269 + 31, hence nibble 14 and the extension 00 1F. The last row encodes a
  // length of 300 the same way, with step 0 in the high nibble.
  const Case cases[] = {
      {2076, 11, "07", "e1070407"},
      {2108, 2076, "0012ab34cd560001", "d8130012ab34cd560001"},
      {2236, 2204, kHmac32, "dd1313" + kHmac32},
      {2236, 2204, "", "d013"},
      {11, 0, "", "b0"},
      {300, 0, "", "e0001f"},
      {11, 11, std::string(2 * 300, '5'), "0e001f" + std::string(2 * 300, '5')},
  };
  for (const Case& c : cases) {
    PacketWriter writer;
    ASSERT_TRUE(writer.writeOption(c.number, c.previous, fromHex(c.value))) << c.number;
    EXPECT_EQ(toHex(writer.bytes()), c.bytes) << c.number;
  }
  PacketWriter writer;
  // Steps cannot be negative, so option 5 cannot follow option 11.
  EXPECT_FALSE(writer.writeOption(5, 11, fromHex("00")));
  // The longest length that can be encoded is 269 + 65535 = 65804; this value is one byte longer.
  EXPECT_FALSE(writer.writeOption(12, 11, std::vector<uint8_t>(65535 + 270)));
  EXPECT_EQ(writer.size(), 0u);
}

TEST(PacketWriterTest, HeaderWithAnHmacLengthBeyond32IsRefused) {
  SecurityHeader header;
  // The header's HMAC array holds 32 bytes, so a length of 33 would make the writer read past it.
  header.hmacLength = 33;
  PacketWriter writer;
  EXPECT_FALSE(writer.writeSecurityOptions(header));
  EXPECT_EQ(writer.size(), 0u);
}

TEST(PacketWriterTest, UriPathAfterAHigherOptionIsRefused) {
  PacketWriter writer;
  const std::vector<std::string_view> segments = {"sig-net", "v1"};
  // last is read and updated by writeUriPath: it carries the number of the option written last,
  // from which the next step is counted. A path after option 12 would need a step back to 11.
  uint16_t last = 12;
  EXPECT_FALSE(writer.writeUriPath(segments, last));
  EXPECT_EQ(last, 12);
  EXPECT_EQ(writer.size(), 0u);
  last = 0;
  EXPECT_TRUE(writer.writeUriPath({}, last));
  // The first segment could be written by itself and the second could not. The call has to refuse
  // the whole path, leaving neither the bytes of sig-net nor a changed last behind.
  const std::string tooLong(65535 + 270, 'x');
  const std::vector<std::string_view> unencodable = {"sig-net", tooLong};
  EXPECT_FALSE(writer.writeUriPath(unencodable, last));
  EXPECT_EQ(writer.size(), 0u);
  EXPECT_EQ(last, 0);
  ASSERT_TRUE(writer.writeUriPath(segments, last));
  EXPECT_EQ(last, 11);
  // Carrying on from 11, the extra segment gets step 0 and length 1, which is the byte 01 in front
  // of the x.
  ASSERT_TRUE(writer.writeUriPath(std::vector<std::string_view>{std::string_view("x")}, last));
  EXPECT_EQ(toHex(writer.bytes()),
            "b77369672d6e6574027631"
            "0178");
}

TEST(PacketWriterTest, OpenMessageWithoutPayloadMatchesTheFixture) {
  SecurityHeader header;
  const SenderId sender = {0x00, 0x12, 0xAB, 0x34, 0xCD, 0x56, 0x00, 0x01};
  // Session 7 and sequence 8 are passed on purpose: an open message has to carry zeros instead, as
  // the fixture does.
  ASSERT_TRUE(sealSecurityHeader(header, kSecurityModeOpen, sender, 7, 8, "/sig-net/v1/local/poll",
                                 {}, {}));
  PacketWriter writer;
  uint16_t last = 0;
  ASSERT_TRUE(writer.writeHeader(0x1234));
  ASSERT_TRUE(writer.writeUriPath(uriPathSegments(pollUri("local")), last));
  ASSERT_TRUE(writer.writeSecurityOptions(header));
  ASSERT_TRUE(writer.writePayload({}));
  // The fixture goes through fromHex and toHex to lose its spaces and capitals before the
  // comparison.
  EXPECT_EQ(toHex(writer.bytes()), toHex(fromHex(kBase)));
}

TEST(PacketWriterTest, LongScopeUsesTheExtensionByte) {
  const std::string scope(32, 'q');
  PacketWriter writer;
  uint16_t last = 0;
  ASSERT_TRUE(writer.writeUriPath(uriPathSegments(pollUri(scope)), last));
  // sig-net, v1, then the scope: delta 0, length 13 + 0x13.
  EXPECT_EQ(toHex(writer.bytes()).substr(22, 4), "0d13");
}

// Holds one key, URI and payload that a test can reuse as it parses, verifies or seals again, so
// that whatever it alters is the one difference.
class SealedMessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (size_t i = 0; i < key_.size(); ++i) key_[i] = uint8_t(0x40 + i);
    uri_ = managerUri({{0x00, 0x12, 0xAB, 0x34, 0xCD, 0x56}, 1}, "local");
    // Two TLVs, with values of 3 and 4 bytes. The tests that count TLVs rely on there being two.
    payload_ = fromHex("0201 0003 010203 0605 0004 41424344");
  }

  // Returns a complete datagram without a token, so its options start at byte 4.
  std::vector<uint8_t> build(uint8_t mode, std::array<uint8_t, 32> key) {
    SecurityHeader header;
    const SenderId sender = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0x00, 0x00};
    EXPECT_TRUE(fillSecurityHeader(header, mode, sender, 3, 44, uri_, payload_, key));
    PacketWriter writer;
    uint16_t last = 0;
    // The order matters: option numbers must not fall, so the path with option 11 precedes the
    // security options, and the payload comes last. The && stops at the first step that is
    // refused.
    EXPECT_TRUE(writer.writeHeader(0x0101) && writer.writeUriPath(uriPathSegments(uri_), last) &&
                writer.writeSecurityOptions(header) && writer.writePayload(payload_));
    return writer.take();
  }

  std::array<uint8_t, 32> key_;
  std::string uri_;
  std::vector<uint8_t> payload_;
};

TEST_F(SealedMessageTest, ParsesAndVerifies) {
  const std::vector<uint8_t> datagram = build(kSecurityModeSecure, key_);
  const std::optional<ParsedPacket> packet = parsePacket(datagram);
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->uri, uri_);
  EXPECT_EQ(packet->security.manufacturerCode, 0);
  EXPECT_EQ(packet->security.sessionId, 3u);
  EXPECT_EQ(packet->security.sequenceNumber, 44u);
  EXPECT_TRUE(verifyPacketHmac(*packet, key_));
  EXPECT_TRUE(packet->verify(key_));

  std::array<uint8_t, 32> otherKey = key_;
  // One changed bit in the last key byte has to be enough to fail the check.
  otherKey[31] ^= 0x80;
  EXPECT_FALSE(packet->verify(otherKey));
  // The header keeps the HMAC by value, so altering this copy leaves both the datagram and the
  // first packet as they were. Changing the last byte shows that the comparison runs to the end of
  // the HMAC.
  ParsedPacket lastByteDiffers = *packet;
  lastByteDiffers.security.hmac[31] ^= 0x01;
  EXPECT_FALSE(lastByteDiffers.verify(key_));
}

TEST_F(SealedMessageTest, AnyFlippedByteBehindTheHeaderFailsVerification) {
  const std::vector<uint8_t> datagram = build(kSecurityModeSecure, key_);
  // The CoAP header (type, message id) is outside the code; everything behind it is covered.
  for (size_t i = 4; i < datagram.size(); ++i) {
    // The lowest and the highest bit are flipped separately, each on a fresh copy of the datagram.
    for (uint8_t flip : {0x01, 0x80}) {
      std::vector<uint8_t> altered = datagram;
      altered[i] ^= flip;
      const std::optional<ParsedPacket> packet = parsePacket(altered);
      // A flip may be caught in three ways: the parser refuses the datagram, the mode is no longer
      // secure, or verification fails. Calling verify for the first two would be pointless, so the
      // condition checks them first.
      EXPECT_FALSE(packet && packet->security.securityMode == kSecurityModeSecure &&
                   packet->verify(key_))
          << "byte " << i << " flipped with " << int(flip);
    }
  }
}

TEST_F(SealedMessageTest, SealingRules) {
  SecurityHeader header;
  const SenderId sender = {1, 2, 3, 4, 5, 6, 0, 9};
  // Open mode ignores the session, sequence and key passed in and leaves those header fields and
  // the HMAC at zero.
  ASSERT_TRUE(sealSecurityHeader(header, kSecurityModeOpen, sender, 77, 88, uri_, payload_, key_));
  EXPECT_EQ(header.sessionId, 0u);
  EXPECT_EQ(header.sequenceNumber, 0u);
  EXPECT_EQ(header.hmacLength, 0u);
  EXPECT_EQ(header.hmac, (std::array<uint8_t, 32>{}));

  // Sealing resets the manufacturer code to 0, so a code set beforehand does not survive it.
  header.manufacturerCode = 0x1234;
  ASSERT_TRUE(
      sealSecurityHeader(header, kSecurityModeSecure, sender, 77, 88, uri_, payload_, key_));
  EXPECT_EQ(header.hmacLength, 32u);
  EXPECT_EQ(header.manufacturerCode, 0);
  std::array<uint8_t, 32> expected;
  // The recomputation runs over the finished header, which by now contains the HMAC, and must
  // still give the same result.
  ASSERT_TRUE(computeMessageHmac(uri_, header, payload_, key_, expected));
  EXPECT_EQ(header.hmac, expected);

  // A refused mode must leave the header as it was. The earlier seal gives it a non-zero session
  // and an HMAC, so a partial overwrite would show.
  const SecurityHeader before = header;
  for (uint8_t mode : {uint8_t(2), kSecurityModeOffboarded}) {
    EXPECT_FALSE(sealSecurityHeader(header, mode, sender, 1, 1, uri_, payload_, key_));
    EXPECT_EQ(toHex(header.hmac), toHex(before.hmac));
    EXPECT_EQ(header.securityMode, before.securityMode);
    EXPECT_EQ(header.sessionId, before.sessionId);
  }
}

TEST_F(SealedMessageTest, OpenMessageParsesWithoutHmac) {
  // build passes session 3, sequence 44 and a key here too; in open mode none of them keeps the
  // message from parsing as one without an HMAC.
  const std::vector<uint8_t> datagram = build(kSecurityModeOpen, key_);
  const std::optional<ParsedPacket> packet = parsePacket(datagram);
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->security.securityMode, kSecurityModeOpen);
  EXPECT_EQ(packet->security.hmacLength, 0u);
  EXPECT_EQ(packet->tlvs.size(), 2u);
}

}  // namespace
}  // namespace signet
