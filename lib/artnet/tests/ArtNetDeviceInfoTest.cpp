/*
 * Checks the Art-Net node record, the manager that turns the local record into ArtPollReply
 * packets, and the change requests of a port. A record is filled on two paths, addPort() for local
 * ports and updateFromPollReply() for a remote node; both keep one reply per bind index in
 * bindIndexes, which has room for eight. listPorts() and findPortByIndex() read the ports back in
 * bind index order. The setters tested with a refusing hook, on the manager and on the port, ask
 * that virtual hook first and change nothing when it says no.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "ArtNetDeviceInfo.h"
#include "ArtNetDeviceInfoManager.h"
#include "CapturedLogLines.h"

namespace {

// The base carries the upper bits of the Port-Address and the universe its lowest four: 0x0120
// with universe 3 is Port-Address 0x0123.
ArtNetPort outputPort(uint16_t base, uint8_t universe) {
  ArtNetOutputPort port;
  port.portType = 0x80;
  port.swOut = universe;
  port.goodOutputA = 0x80;
  port.portAddressBase = base;
  return port;
}

// A remote node's reply for one bind index, with names and its ports.
ArtPollReplyMembers remoteReply(uint8_t bindIndex, const std::string& shortName,
                                uint8_t numPorts = 1) {
  // Net 0x81 loses bit 7 and gives 1, sub-net 2 is shifted by four, so the base is 0x0120.
  // NumPorts is written as passed, even above the four entries that exist.
  ArtPollReplyMembers reply = ArtPollReplyMembers::empty();
  reply.data[ArtPollReplyMembers::BIND_INDEX] = bindIndex;
  reply.setShortName(shortName);
  reply.setLongName(shortName + " long");
  reply.setIp(IPv4::fromOctets(10, 1, 1, 1));
  reply.data[ArtPollReplyMembers::NET_SWITCH] = 0x81;  // bit 7 is not part of the net
  reply.data[ArtPollReplyMembers::SUB_SWITCH] = 0x02;
  reply.setNumPorts(numPorts);
  for (uint8_t i = 0; i < 4; ++i) {
    reply.data[ArtPollReplyMembers::PORT_TYPES + i] = i % 2 ? 0x40 : 0x80;
    // The high nibbles are there to be dropped by the reader: 0x13 has to come out as universe 3,
    // and 0x21 as 1.
    reply.data[ArtPollReplyMembers::SW_OUT + i] = uint8_t(0x10 + i);
    reply.data[ArtPollReplyMembers::SW_IN + i] = uint8_t(0x20 + bindIndex);
  }
  return reply;
}

TEST(ArtNetDeviceInfo, StartsWithTheControllerDefaults) {
  const ArtNetDeviceInfo record;
  EXPECT_EQ(record.oem, 0x5D4E);
  EXPECT_EQ(record.refreshRate, 44);
  EXPECT_EQ(record.style, 1);
  EXPECT_EQ(record.shortNameText(), "Orvane Device");
  EXPECT_EQ(record.longNameText(), "Orvane ArtNet Device");
  EXPECT_EQ(record.defaultResponderUid, RdmUid(record.estaManufacturer, 0x10000000));
  EXPECT_EQ(record.status1, 0xC0);
  EXPECT_EQ(record.status2, 0x08);
  EXPECT_EQ(record.acnPriority, 100);
  // Starts at 255, so the first reply with a smaller bind index becomes the one that represents
  // the node.
  EXPECT_EQ(record.lowestBindIndex, 255);
  EXPECT_TRUE(record.network.ip.isEmpty());
  EXPECT_EQ(record.displayName(), "Orvane ArtNet Device");
}

TEST(ArtNetDeviceInfo, AddPortGivesEachBindIndexOnePortAndListsThemInOrder) {
  ArtNetDeviceInfo record;
  EXPECT_TRUE(record.addPort(outputPort(0x0120, 3), 2));
  EXPECT_TRUE(record.addPort(outputPort(0x0340, 7), 1));
  // A copy, not a pointer, so that a change made by the refused call would show.
  const ArtPollReplyMembers before = *record.bindIndexes.findValue(2);
  EXPECT_FALSE(record.addPort(outputPort(0x0120, 4), 2)) << "a second port for bind index 2";
  EXPECT_EQ(*record.bindIndexes.findValue(2), before);

  std::array<ArtNetPort, 8> ports;
  ASSERT_EQ(record.listPorts(ports), 2u);
  EXPECT_EQ(ports[0].portAddressBase, 0x0340);  // bind index 1 first
  EXPECT_EQ(ports[0].swOut, 7);
  EXPECT_EQ(ports[0].direction, ArtNetPort::Output);
  EXPECT_EQ(ports[1].portAddressBase, 0x0120);
  EXPECT_EQ(ports[1].outputPortAddress(), 0x0123);
  EXPECT_EQ(ports[1].goodOutputA, 0x80);

  // The index runs from 0 through the ports of all bind indexes. Bind index 1 has one port, so
  // index 1 is port 0 of bind index 2, and index 2 is past the end.
  const auto second = record.findPortByIndex(1);
  EXPECT_TRUE(second.found);
  EXPECT_EQ(second.bindIndex, 2);
  EXPECT_EQ(second.port, 0);
  EXPECT_FALSE(record.findPortByIndex(2).found);
}

TEST(ArtNetDeviceInfo, ListPortsStopsAtTheCapacityAndReadsAtMostFourPortsABindIndex) {
  ArtNetDeviceInfo record;
  ASSERT_TRUE(record.updateFromPollReply(remoteReply(1, "A", 7)));  // NumPorts 7: four read
  ASSERT_TRUE(record.updateFromPollReply(remoteReply(2, "B", 2)));
  std::array<ArtNetPort, 8> ports;
  ASSERT_EQ(record.listPorts(ports), 6u);
  EXPECT_EQ(ports[0].direction, ArtNetPort::Output);
  EXPECT_EQ(ports[1].direction, ArtNetPort::Input);
  EXPECT_EQ(ports[3].swOut, 3);
  EXPECT_EQ(ports[1].swIn, 1);
  EXPECT_EQ(ports[0].portAddressBase, 0x0120);
  // Room for five: all four ports of bind index 1 and the first of bind index 2.
  std::array<ArtNetPort, 5> few;
  EXPECT_EQ(record.listPorts(few), 5u);
  const auto sixth = record.findPortByIndex(5);
  EXPECT_TRUE(sixth.found);
  EXPECT_EQ(sixth.bindIndex, 2);
  EXPECT_EQ(sixth.port, 1);
}

TEST(ArtNetDeviceInfo, NamesComeFromTheReplyThatRepresentsTheNode) {
  ArtNetDeviceInfo record;
  record.updateFromPollReply(remoteReply(3, "three"));
  EXPECT_EQ(record.shortNameText(), "three");
  record.updateFromPollReply(remoteReply(2, "two"));
  EXPECT_EQ(record.shortNameText(), "two");
  EXPECT_EQ(record.lowestBindIndex, 2);
  record.updateFromPollReply(remoteReply(3, "three again"));
  EXPECT_EQ(record.shortNameText(), "two") << "bind index 3 no longer represents the node";
  EXPECT_EQ(record.bindIndexes.findValue(3)->shortName(), "three again");
  record.updateFromPollReply(remoteReply(1, "one"));
  EXPECT_EQ(record.shortNameText(), "one");
  EXPECT_EQ(record.longNameText(), "one long");
  EXPECT_EQ(record.portAddressBase, 0x0120);
  EXPECT_EQ(record.network.ip, IPv4::fromOctets(10, 1, 1, 1));
  EXPECT_EQ(record.bindIndexes.size(), 3u);
  EXPECT_EQ(record.bindIndexes.count(3), 1u) << "a bind index keeps one reply";
}

TEST(ArtNetDeviceInfo, ANinthBindIndexDoesNotFitAndChangesNothing) {
  ArtNetDeviceInfo record;
  for (uint8_t b = 2; b < 10; ++b) ASSERT_TRUE(record.updateFromPollReply(remoteReply(b, "n")));
  const ArtNetDeviceInfo before = record;
  // Bind index 1 would be the new lowest, so an update that changed the names before it found the
  // map full would be seen here.
  EXPECT_FALSE(record.updateFromPollReply(remoteReply(1, "ninth")));
  EXPECT_EQ(record.bindIndexes.size(), 8u);
  EXPECT_EQ(record.shortNameText(), before.shortNameText());
  EXPECT_EQ(record.lowestBindIndex, 2);
  EXPECT_TRUE(record.updateFromPollReply(remoteReply(5, "known"))) << "a known one still updates";

  mx::test::CapturedLogLines log;
  EXPECT_FALSE(record.addPort(outputPort(0, 1), 12));
  EXPECT_EQ(log.linesWith("ArtNetDeviceInfo::addPort failed: Map is full").size(), 1u);
}

// Refuses two hooks and inherits the others, so one manager shows both a refused change and an
// accepted one.
class RefusingManager : public ArtNetDeviceInfoManager {
 public:
  bool shortNameChangeRequested(std::string_view) override { return false; }
  bool netSwitchChangeRequested(uint8_t) override { return false; }
};

TEST(ArtNetDeviceInfoManager, BuildsOneReplyPerBindIndexWithTheRecordsCurrentValues) {
  ArtNetDeviceInfoManager manager;
  ArtNetDeviceInfo& local = *manager.getLocalDevice();
  ASSERT_TRUE(local.addPort(outputPort(0, 1), 1));
  ASSERT_TRUE(local.addPort(outputPort(0, 2), 2));
  local.lowestBindIndex = 1;
  local.bindIndexes.findValue(2)->setShortName("port two");
  local.network.ip = IPv4::fromOctets(10, 0, 0, 3);
  ASSERT_TRUE(manager.setShortName("A name longer than seventeen"));
  ASSERT_TRUE(manager.setLongName("Long"));
  ASSERT_TRUE(manager.setIndicatorState(1));
  ASSERT_TRUE(manager.setFailsafeMode(2));

  std::array<ArtPollReplyMembers, 1> tooFew;
  // Two replies do not fit into one place: the result is 0, not a partial list.
  EXPECT_EQ(manager.buildPollReplies(tooFew), 0u);
  std::array<ArtPollReplyMembers, 8> replies;
  ASSERT_EQ(manager.buildPollReplies(replies), 2u);
  // Cut to 17 characters, which leaves the last byte of the 18-byte field for the terminator.
  EXPECT_EQ(replies[0].shortName(), "A name longer tha");
  EXPECT_EQ(replies[1].shortName(), "port two") << "other bind indexes keep their port name";
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(replies[i].longName(), "Long");
    EXPECT_EQ(replies[i].ip(), IPv4::fromOctets(10, 0, 0, 3));
    EXPECT_EQ(replies[i].bindIp(), IPv4::fromOctets(10, 0, 0, 3));
    // State 1 goes into the top two bits, 1 << 6 = 0x40, in place of the default 0xC0. Failsafe
    // mode 2 is placed the same way in STATUS3: 2 << 6 = 0x80.
    EXPECT_EQ(replies[i].data[ArtPollReplyMembers::STATUS1], 0x40 | 0x00);
    EXPECT_EQ(replies[i].data[ArtPollReplyMembers::STATUS3], 0x80);
    EXPECT_EQ(replies[i].data[ArtPollReplyMembers::BIND_INDEX], i + 1);
  }
}

TEST(ArtNetDeviceInfoManager, ChangesRefusedByAHookLeaveTheRecordAlone) {
  RefusingManager manager;
  const std::string before = manager.localDevice().shortNameText();
  EXPECT_FALSE(manager.setShortName("new"));
  EXPECT_FALSE(manager.setNetSwitch(5));
  EXPECT_EQ(manager.localDevice().shortNameText(), before);
  EXPECT_EQ(manager.localDevice().portAddressBase, 0);
  EXPECT_TRUE(manager.setSubSwitch(0x1A));
  // 0x1A is cut to its low four bits, 0xA, and shifted by four, giving 0x00A0.
  EXPECT_EQ(manager.localDevice().portAddressBase, 0x00A0);
}

TEST(ArtNetPort, TheBasePortRefusesChangesAndAnAllowingPortAppliesThem) {
  ArtNetPort base;
  EXPECT_FALSE(base.setOutputUniverse(3));
  EXPECT_FALSE(base.setRdmEnabled(false));
  EXPECT_EQ(base.goodOutputB, 0);

  struct OpenPort : ArtNetOutputPort {
    bool inputUniverseChangeRequested(uint16_t) override { return true; }
    bool outputUniverseChangeRequested(uint16_t) override { return true; }
    bool mergeLtpChangeRequested(bool) override { return true; }
    bool rdmEnableChangeRequested(bool) override { return true; }
    bool outputStyleContinuousChangeRequested(bool) override { return true; }
  } port;
  EXPECT_TRUE(port.setOutputUniverse(0x13));
  // Just the low four bits are stored: 0x13 gives 3, and 0x2F below gives 0xF.
  EXPECT_EQ(port.swOut, 3);
  EXPECT_TRUE(port.setInputUniverse(0x2F));
  EXPECT_EQ(port.swIn, 0xF);
  EXPECT_TRUE(port.setMergeLtp(true));
  EXPECT_EQ(port.goodOutputA, 0x02);
  EXPECT_TRUE(port.setOutputStyleContinuous(true));
  EXPECT_TRUE(port.setRdmEnabled(false));
  // 0x80 marks RDM as off and 0x40 marks continuous output, together 0xC0. Switching RDM on again
  // clears 0x80 alone, so 0x40 remains.
  EXPECT_EQ(port.goodOutputB, 0xC0);
  EXPECT_TRUE(port.setRdmEnabled(true));
  EXPECT_EQ(port.goodOutputB, 0x40);
}

}  // namespace
