/*
 * Checks the send path end to end and the ArtAddress byte layout behind it. The send tests stack
 * ArtNetSender on ArtNetPacketSender on a recording gateway, which keeps the bytes it is handed
 * and returns a preset result, so a test can look both at what went down and at what came back up.
 * The ArtAddressMembers tests skip that stack and compare single bytes of the image at fixed
 * offsets. Where logging matters, a CapturedLogLines object has to exist before the call under
 * test, because its lines are counted afterwards.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ArtAddressMembers.h"
#include "ArtNetPacketSender.h"
#include "ArtNetSender.h"
#include "CapturedLogLines.h"

namespace {

// Records every packet and answers with the result the test chose.
class RecordingGateway : public IArtNetGateway {
 public:
  ArtNetSendResult sendArtAddressPacket(IPv4 node, const ArtAddressMembers::Image& image,
                                        const std::string& requestId) override {
    // Copying the bytes into a vector lets ArtAddress and ArtIpProg images share one record type;
    // tests tell them apart by their size.
    sent.push_back({node, {image.begin(), image.end()}, requestId});
    return result;
  }
  ArtNetSendResult sendArtIpProgPacket(IPv4 node, const artnet::ArtIpProgImage& image,
                                       const std::string& requestId) override {
    sent.push_back({node, {image.begin(), image.end()}, requestId});
    return result;
  }

  struct Sent {
    IPv4 node;
    std::vector<uint8_t> image;
    std::string requestId;
  };
  std::vector<Sent> sent;
  // Success unless a test overwrites it, so only the failure test has to set a result.
  ArtNetSendResult result = ArtNetSendResult::success();
};

const IPv4 kSenderNode = IPv4::fromOctets(10, 0, 0, 9);

TEST(ArtNetSender, PassesEachImageThroughThePacketSenderToTheGateway) {
  RecordingGateway gateway;
  ArtNetPacketSender packets(gateway);
  ArtNetSender sender(packets);
  EXPECT_TRUE(sender.sendSetLongName({"dev-1", kSenderNode, "Stage left", 1, "req-7"}).ok());
  EXPECT_TRUE(sender.sendEnableDhcp({"dev-1", kSenderNode, "req-8"}).ok());
  // Fatal on purpose: the checks below index sent[0] and sent[1].
  ASSERT_EQ(gateway.sent.size(), 2u);
  EXPECT_EQ(gateway.sent[0].node, kSenderNode);
  EXPECT_EQ(gateway.sent[0].requestId, "req-7");
  EXPECT_EQ(gateway.sent[0].image.size(), 107u);
  // The long name starts at byte 32. Reading it as a C string stops at the first zero, so this
  // also needs a terminator right after the ten characters.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&gateway.sent[0].image[32])), "Stage left");
  EXPECT_EQ(gateway.sent[1].image.size(), 34u);
  // Byte 14 is the ArtIpProg command: 0x80 enables programming and 0x40 turns DHCP on, together
  // 0xC0.
  EXPECT_EQ(gateway.sent[1].image[14], 0xC0);
}

TEST(ArtNetSender, AFailedSendIsLoggedOnceWithItsFieldAndReturnedUnchanged) {
  RecordingGateway gateway;
  const CommandError refused = DeviceError::ScheduleFailed;
  gateway.result = ArtNetSendResult::failure(refused);
  ArtNetPacketSender packets(gateway);
  ArtNetSender sender(packets);

  struct Case {
    // Deferred as a callable so that the send runs inside the loop, after that case's log capture
    // has started.
    std::function<ArtNetSendResult()> send;
    std::string message;
    std::string field;  // the operation's own member of the record, or empty
  };
  const std::vector<Case> cases = {
      {[&] {
         return sender.sendIdentify({"dev-1", kSenderNode, true, 1, "req-1"});
       },
       "Failed to send Art-Net identify packet", ""},
      {[&] {
         return sender.sendSetLongName({"dev-1", kSenderNode, "Long", 1, "req-1"});
       },
       "Failed to send Art-Net set long name packet", "\"longName\":\"Long\""},
      {[&] {
         return sender.sendSetShortName({"dev-1", kSenderNode, "Short", 1, "req-1"});
       },
       "Failed to send Art-Net set short name packet", "\"shortName\":\"Short\""},
      {[&] {
         // The expected field names only the key, so this case does not depend on how the value
         // 513 is written.
         return sender.sendSetDmxUniverse({"dev-1", kSenderNode, 513, 1, "req-1"});
       },
       "Failed to send Art-Net set DMX universe packet", "\"universe\""},
      {[&] {
         return sender.sendSetPortProtocol({"dev-1", kSenderNode, 1, true, 1, "req-1"});
       },
       "Failed to send Art-Net set port protocol packet", "\"useSACN\""},
      {[&] {
         return sender.sendSetPort({"dev-1", kSenderNode, 2, 1, "P", 3, {}, "req-1"});
       },
       "Failed to send Art-Net set port packet", "\"port\""},
      {[&] {
         return sender.sendSetIpAndSubnet({"dev-1",
                                           kSenderNode,
                                           IPv4::fromOctets(10, 0, 0, 2),
                                           IPv4::fromOctets(255, 0, 0, 0),
                                           {},
                                           "req-1"});
       },
       "Failed to send Art-Net set IP and subnet packet", ""},
      {[&] {
         return sender.sendEnableDhcp({"dev-1", kSenderNode, "req-1"});
       },
       "Failed to send Art-Net enable DHCP packet", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // A new capture for each case keeps the counts of one below free of lines from earlier cases.
    mx::test::CapturedLogLines log;
    const ArtNetSendResult result = c.send();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), refused);
    const auto lines = log.linesWith(c.message);
    // Must be fatal, since lines[0] is read next.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"device_id\":\"dev-1\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("\"request_id\":\"req-1\""), std::string::npos) << lines[0];
    if (!c.field.empty()) {
      EXPECT_NE(lines[0].find(c.field), std::string::npos) << lines[0];
    }
    const auto records = log.records();
    // Counts all records, not just the matching ones, so a second report of the same failure under
    // another message would fail here.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].severity, OVLogging::Severity::error);
  }
}

// Each case starts from a fresh image, applies its setters and compares one byte. A value that is
// too large is masked and logged as an error, while an index past the four SwOut bytes changes
// nothing but is still logged.
TEST(ArtAddressMembers, SettersClipOutOfRangeValuesKeepTheProgramFlagAndLog) {
  struct Case {
    std::string name;
    std::function<void(ArtAddressMembers&)> apply;
    size_t offset;
    uint8_t expected;
    std::string logged;  // empty: nothing logged
  };
  // SwOut starts at byte 100, so index 1 lands on 101. Index 4 would land on 104, which is the
  // sub-net switch, and the cases expecting 0x00 there show that a bad index does not spill into
  // it. Masking gives 0x85 & 0x7F = 0x05, 0x1F & 0x0F = 0x0F and 0x13 & 0x0F = 0x03.
  const std::vector<Case> cases = {
      {"net 0x85 keeps 7 bits", [](auto& m) { m.setNetSwitchValue(0x85); }, 12, 0x05,
       "setNetSwitchValue called with value >127, only the lower 7 bits will be set"},
      {"sub-net 0x1F keeps 4 bits", [](auto& m) { m.setSubSwitchValue(0x1F); }, 104, 0x0F,
       "setSubSwitchValue called with value >15, only the lower 4 bits will be set"},
      {"SwOut[1] 0x13 keeps 4 bits", [](auto& m) { m.setSwOutByte(1, 0x13); }, 101, 0x03,
       "setSwOutByte 1 called with value >15, only the lower 4 bits will be set"},
      {"SwOut[4] writes nothing", [](auto& m) { m.setSwOutByte(4, 1); }, 104, 0x00,
       "setSwOutByte called for index 4"},
      {"SwOut flag index 4 writes nothing", [](auto& m) { m.setSwOutByteChangeRequested(4, true); },
       104, 0x00, "setSwOutByteChangeRequested called for index 4"},
      {"a new value keeps the program flag",
       [](auto& m) {
         // The flag is set first, so the value setter has to preserve bit 7: 0x80 | 9 = 0x89.
         m.setSwOutByteChangeRequested(2, true);
         m.setSwOutByte(2, 9);
       },
       102, 0x89, ""},
      {"net keeps its flag",
       [](auto& m) {
         // Same rule for the net switch, with seven value bits under the flag: 0x80 | 3 = 0x83.
         m.setNetSwitchChangeRequested(true);
         m.setNetSwitchValue(3);
       },
       12, 0x83, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mx::test::CapturedLogLines log;
    ArtAddressMembers members;
    c.apply(members);
    EXPECT_EQ(members.data()[c.offset], c.expected);
    if (c.logged.empty()) {
      EXPECT_TRUE(log.messages().empty());
    } else {
      ASSERT_EQ(log.linesWith(c.logged).size(), 1u);
      EXPECT_EQ(log.records()[0].severity, OVLogging::Severity::error);
    }
  }
}

TEST(ArtAddressMembers, AcnPriorityMeansNoChangeUnlessAsked) {
  // Art-Net 4: AcnPriority 255 leaves the node's sACN priority alone; 0 would set it to 0.
  ArtAddressMembers members;
  EXPECT_EQ(members.acnPriority(), 255);
  EXPECT_EQ(ArtNetSender::shortNamePacket({"d", kSenderNode, "x", 1, "r"}).acnPriority(), 255);
  members.setAcnPriority(120);
  EXPECT_EQ(members.data()[105], 120);
}

TEST(ArtAddressMembers, ReadersGiveTheLowNibbleAndTheFlagAndRefuseBadIndexes) {
  std::vector<uint8_t> received(107, 0);
  // SwIn starts at byte 96. 0x87 splits into the flag 0x80 and the value 7.
  received[96 + 1] = 0x87;
  // 0x0C has bit 7 clear, so it reads as value 12 with no change requested.
  received[100 + 3] = 0x0C;
  const ArtAddressMembers members = ArtAddressMembers::fromBytes(received);
  EXPECT_EQ(members.getSwInByte(1), 7);
  EXPECT_TRUE(members.isSwInByteChangeRequested(1));
  EXPECT_EQ(members.getSwOutByte(3), 12);
  EXPECT_FALSE(members.isSwOutByteChangeRequested(3));
  mx::test::CapturedLogLines log;
  // A reader given a bad index returns 0 and logs the index, so a caller cannot tell this from a
  // real zero by the value alone.
  EXPECT_EQ(members.getSwOutByte(4), 0);
  EXPECT_EQ(members.getSwInByte(9), 0);
  EXPECT_EQ(log.linesWith("getSwOutByte called for index 4").size(), 1u);
  EXPECT_EQ(log.linesWith("getSwInByte called for index 9").size(), 1u);
  // A short datagram reads as zeros beyond its end.
  const ArtAddressMembers truncated = ArtAddressMembers::fromBytes(std::span(received).first(20));
  EXPECT_EQ(truncated.command(), 0);
}

}  // namespace
