/*
 * Checks how UnifiedDeviceId and UnifiedDevice treat the keys that identify a device, the protocol
 * records it holds and the ports that link it to children. Several tests rest on one rule: two ids
 * are equal when their UUIDs are, whatever their other keys. Linking a child changes both sides, a
 * port record in the parent and the parent pointer in the child, so the tests look at both. Log
 * texts are compared word for word through CapturedLogLines, where take() discards the lines of
 * the set-up before the part under test.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "CapturedLogLines.h"
#include "TestSupport.h"
#include "UnifiedDevice.h"

namespace {

using mx::test::CapturedLogLines;
using testing_support::makeUuid;
using testing_support::NamedRecord;
using Protocol = UnifiedDevice::Protocol;
using Port = UnifiedDevice::PortInformation;

const Uuid kUuid = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x4a, 0x7b,
                    0x8c, 0x9d, 0xae, 0xbf, 0xc0, 0xd1, 0xe2, 0xf3};
// The leading 00 0a shows that the text form writes each byte without zero padding: 00 0a 1b 2c
// becomes 0a1b2c, not 000a1b2c. For the same reason an empty CID has one digit per byte.
const AcnCid kCid = {0x00, 0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x6a,
                     0x7b, 0x8c, 0x9d, 0xae, 0xbf, 0xc0, 0xd1, 0xe2};

// n ends up in the first byte, so idOf(1) reads uuid=01000000 in the log texts. Ids with different
// n are unequal, which the parent and child tests need.
UnifiedDeviceId idOf(uint8_t n) { return UnifiedDeviceId(makeUuid(n), IPv4(), {}, zeroCid()); }

TEST(UnifiedDeviceId, StreamFormShowsOnlyThePresentKeys) {
  CapturedLogLines log;
  struct Case {
    UnifiedDeviceId id;
    std::string text;
  } cases[] = {
      {UnifiedDeviceId(), "UnifiedDeviceId{}"},
      {UnifiedDeviceId(kUuid, IPv4(), {}, zeroCid()), "UnifiedDeviceId{uuid=0a1b2c3d}"},
      {UnifiedDeviceId({}, IPv4::fromOctets(192, 168, 1, 10), {}, zeroCid()),
       "UnifiedDeviceId{ip=192.168.1.10}"},
      {UnifiedDeviceId(kUuid, IPv4::fromOctets(10, 0, 0, 1), RdmUid(0x7a70, 0x2a), kCid),
       "UnifiedDeviceId{uuid=0a1b2c3d, ip=10.0.0.1, rdmUid=7a70:2a, "
       "cid=CID{0a1b2c-3d4e-5f6a-7b8c-9daebfc0d1e2}}"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.id.toString(), c.text);

  // The hexadecimal parts do not leak into what the stream writes next.
  std::ostringstream os;
  // 26 has to come out in decimal; with the stream still in hexadecimal it would read 1a.
  os << cases[3].id << " port " << 26;
  EXPECT_EQ(os.str(), cases[3].text + " port 26");
}

TEST(UnifiedDeviceId, KeysWithoutUuidAreStoredAndWarnedAbout) {
  CapturedLogLines log;
  UnifiedDeviceId empty;
  EXPECT_TRUE(log.records().empty());

  UnifiedDeviceId noUuid({}, IPv4::fromOctets(10, 0, 0, 2), {}, zeroCid());
  EXPECT_EQ(log.messagesOf("UnifiedDeviceId::UnifiedDeviceId"),
            std::vector<std::string>{
                "Invalid UnifiedDeviceId: created without UUID: UnifiedDeviceId{ip=10.0.0.2}"});

  // Also an empty value is stored and reported.
  empty.setCid(zeroCid());
  empty.setIp(IPv4());
  // The value is stored before the message is put together, so the id in the text already shows
  // rdmUid=7a70:2a. The two calls above pass empty values, which leave the id printed as
  // UnifiedDeviceId{}.
  empty.setRdmUid(RdmUid(0x7a70, 0x2a));
  EXPECT_EQ(log.messagesOf("UnifiedDeviceId::setCid"),
            std::vector<std::string>{"Invalid UnifiedDeviceId: Setting CID on UnifiedDeviceId{}: "
                                     "new CID=CID{0000-00-00-00-000000}"});
  EXPECT_EQ(log.messagesOf("UnifiedDeviceId::setIp"),
            std::vector<std::string>{
                "Invalid UnifiedDeviceId: Setting IP on UnifiedDeviceId{}: new IP=0.0.0.0"});
  EXPECT_EQ(log.messagesOf("UnifiedDeviceId::setRdmUid"),
            std::vector<std::string>{"Invalid UnifiedDeviceId: Setting RdmUid on "
                                     "UnifiedDeviceId{rdmUid=7a70:2a}: new RdmUid=7a70:2a"});
  EXPECT_EQ(empty.getRdmUid(), RdmUid(0x7a70, 0x2a));

  log.take();
  UnifiedDeviceId withUuid(kUuid, IPv4(), {}, zeroCid());
  withUuid.setIp(IPv4::fromOctets(10, 0, 0, 3));
  EXPECT_TRUE(log.records().empty());
}

TEST(UnifiedDeviceId, EqualityComparesOnlyTheUuid) {
  UnifiedDeviceId a(kUuid, IPv4::fromOctets(10, 0, 0, 1), {}, zeroCid());
  UnifiedDeviceId b(kUuid, IPv4::fromOctets(10, 0, 0, 2), RdmUid(1, 2), kCid);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, idOf(1));
  EXPECT_EQ(a.getUuidString(), "0a1b2c3d-4e5f-4a7b-8c9d-aebfc0d1e2f3");
}

TEST(UnifiedDeviceId, GeneratedUuidsAreVersion4WithVariant10) {
  Uuid previous{};
  // The version is the high half of byte 6, and the variant is the top two bits of byte 8, where
  // binary 10 is 2. Each value is compared with its predecessor, which catches a generator that
  // returns the same value twice running.
  for (int i = 0; i < 200; ++i) {
    const Uuid uuid = UnifiedDeviceId::generateUuid();
    EXPECT_EQ(uuid[6] >> 4, 4);
    EXPECT_EQ(uuid[8] >> 6, 2);
    EXPECT_NE(uuid, previous);
    previous = uuid;
  }
}

// The text follows the order of the Protocol values, not that of the calls: ARTNET, RDM, ARTNET
// goes in and RDM, ARTNET, ARTNET comes out. Among entries of one protocol, getDeviceInfo returns
// the one added first.
TEST(UnifiedDevice, DeviceInfosKeepOneEntryPerAddInProtocolOrder) {
  CapturedLogLines log;
  NamedRecord artnet1, rdm, artnet2, replacement;
  UnifiedDevice device(idOf(1));
  EXPECT_EQ(device.getProtocolsString(), "None");
  EXPECT_EQ(device.getDisplayName(), "Unknown");

  EXPECT_TRUE(device.addDevice(Protocol::ARTNET, &artnet1));
  EXPECT_TRUE(device.addDevice(Protocol::RDM, &rdm));
  EXPECT_TRUE(device.addDevice(Protocol::ARTNET, &artnet2));
  EXPECT_EQ(device.getProtocolsString(), "RDM, ARTNET, ARTNET");
  EXPECT_EQ(device.getDeviceInfo(Protocol::ARTNET), &artnet1);
  EXPECT_EQ(device.getDeviceInfo(Protocol::LLRP), nullptr);
  EXPECT_EQ(log.messagesOf("UnifiedDevice::addDevice").front(),
            "addDevice called on UnifiedDeviceId{uuid=01000000} for Protocol ARTNET");

  // Replaces the first ARTNET entry in place and leaves artnet2 as the second. For a protocol
  // without an entry, such as SIGNET below, the call adds nothing.
  device.setDeviceInfo(Protocol::ARTNET, &replacement);
  EXPECT_EQ(device.getDeviceInfo(Protocol::ARTNET), &replacement);
  device.setDeviceInfo(Protocol::SIGNET, &replacement);
  EXPECT_FALSE(device.hasProtocol(Protocol::SIGNET));

  EXPECT_EQ(device.removeDeviceInfo(&artnet2), 1u);
  EXPECT_EQ(device.getProtocolsString(), "RDM, ARTNET");
}

// An ARTNET record without a name does not hide the RDM label. The last step needs setDeviceInfo:
// another addDevice would leave emptyNode as the first ARTNET entry, the one that is looked up.
TEST(UnifiedDevice, DisplayNamePrefersTheArtNetNameThenTheRdmLabel) {
  NamedRecord emptyNode(""), node("Node 1"), label("Dimmer");
  UnifiedDevice device(idOf(1));
  device.setName("explicit names are not shown");
  device.addDevice(Protocol::RDM, &label);
  EXPECT_EQ(device.getDisplayName(), "Dimmer");
  device.addDevice(Protocol::ARTNET, &emptyNode);
  EXPECT_EQ(device.getDisplayName(), "Dimmer");
  device.setDeviceInfo(Protocol::ARTNET, &node);
  EXPECT_EQ(device.getDisplayName(), "Node 1");
}

TEST(UnifiedDevice, NetworkProtocolsAreThoseCarriedOverIp) {
  NamedRecord record;
  UnifiedDevice device(idOf(1));
  device.addDevice(Protocol::RDM, &record);
  device.addDevice(Protocol::DMX, &record);
  device.addDevice(Protocol::UNKNOWN, &record);
  EXPECT_FALSE(device.hasNetworkProtocol());
  device.addDevice(Protocol::SIGNET, &record);
  EXPECT_TRUE(device.hasNetworkProtocol());
}

TEST(UnifiedDevice, ProtocolTextsCoverTheListAndFlagOtherValues) {
  EXPECT_STREQ(protocolName(Protocol::TOLVEX), "TOLVEX");
  EXPECT_STREQ(protocolName(Protocol::COUNT), "COUNT");
  EXPECT_STREQ(protocolName(static_cast<Protocol>(42)), "INVALID_PROTOCOL");
}

// Both UUIDs are unset and hence equal, so the guard takes child for parent itself, although the
// objects and their IP addresses differ. A refused call creates no port record and leaves the
// child's parent pointer null.
TEST(UnifiedDevice, DevicesWithoutUuidCannotBeEachOthersChild) {
  CapturedLogLines log;
  UnifiedDevice parent(UnifiedDeviceId({}, IPv4::fromOctets(10, 0, 0, 1), {}, zeroCid()));
  UnifiedDevice child(UnifiedDeviceId({}, IPv4::fromOctets(10, 0, 0, 2), {}, zeroCid()));
  EXPECT_FALSE(parent.addChild(3, &child));
  // A null child is refused too, but without a self-reference line: the log check below expects
  // just the one from the call above.
  EXPECT_FALSE(parent.addChild(3, nullptr));
  EXPECT_EQ(parent.getPortCount(), 0u);
  EXPECT_EQ(child.getParent(), nullptr);
  EXPECT_EQ(log.messagesOf("UnifiedDevice::addChild"),
            std::vector<std::string>{"Prevented self-reference: device "
                                     "UnifiedDeviceId{ip=10.0.0.1} cannot be its own child at "
                                     "port 3"});
}

TEST(UnifiedDevice, AddChildAgainAtTheSamePortChangesAndLogsNothing) {
  CapturedLogLines log;
  UnifiedDevice parent(idOf(1)), child(idOf(2));
  ASSERT_TRUE(parent.addChild(1, &child));
  log.take();
  EXPECT_TRUE(parent.addChild(1, &child));
  EXPECT_TRUE(log.records().empty());
  EXPECT_EQ(parent.getPortCount(), 1u);
  EXPECT_EQ(child.getParent(), &parent);
}

// getPortCount counts records, empty ones included, while getChildren lists only records with a
// target device. After the move from port 1 to port 4 there are two records but one child, under
// key 4.
TEST(UnifiedDevice, AddChildAtAnotherPortMovesItAndLeavesTheOldRecordEmpty) {
  UnifiedDevice parent(idOf(1)), child(idOf(2));
  ASSERT_TRUE(parent.addChild(1, &child));
  ASSERT_TRUE(parent.addChild(4, &child));

  EXPECT_EQ(parent.getPortCount(), 2u);
  EXPECT_TRUE(parent.getPort(1)->isEmpty());
  EXPECT_EQ(parent.getPort(4)->getTargetDevice(), &child);
  EXPECT_EQ(parent.getPort(4)->getOwner(), &parent);
  const auto& children = parent.getChildren();
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children.begin()->first, 4);
  EXPECT_EQ(child.getParent(), &parent);
}

TEST(UnifiedDevice, AddChildTakesTheChildFromItsOldParent) {
  UnifiedDevice first(idOf(1)), second(idOf(2)), child(idOf(3));
  ASSERT_TRUE(first.addChild(7, &child));
  ASSERT_TRUE(second.addChild(2, &child));
  EXPECT_EQ(child.getParent(), &second);
  EXPECT_TRUE(first.getPort(7)->isEmpty());
  EXPECT_TRUE(first.getChildren().empty());
  EXPECT_EQ(second.getChildren().size(), 1u);
}

TEST(UnifiedDevice, RemovedChildLeavesAnEmptyRecordThatTheNextAddPortRefills) {
  CapturedLogLines log;
  UnifiedDevice parent(idOf(1)), child(idOf(2)), other(idOf(3));
  ASSERT_TRUE(parent.addChild(1, &child));
  // With a port given, only a record at that port matches: the child hangs at 1, so 2 finds
  // nothing. The overload below needs no port.
  EXPECT_FALSE(parent.removeChild(2, &child));
  ASSERT_TRUE(parent.removeChild(&child));
  EXPECT_EQ(child.getParent(), nullptr);
  EXPECT_EQ(parent.getPortCount(), 1u);
  EXPECT_FALSE(parent.removeChild(&child));

  log.take();
  Port port("Out 1", true, Protocol::ARTNET, 5, other.getId(), nullptr, &parent, &other);
  // Overwrites the empty record at port 1, which keeps the count at 1. The log shows the stages:
  // the call, the empty record found, the replacement.
  ASSERT_TRUE(parent.addPort(1, port));
  EXPECT_EQ(parent.getPortCount(), 1u);
  EXPECT_EQ(parent.getPort(1)->getName(), "Out 1");
  EXPECT_EQ(parent.getPort(1)->getUniverse(), 5);
  EXPECT_EQ(log.messagesOf("UnifiedDevice::addPort"),
            (std::vector<std::string>{"addPort called on UnifiedDeviceId{uuid=01000000} port 1 "
                                      "target=UnifiedDeviceId{uuid=03000000}",
                                      "Empty port found for 1: UnifiedDeviceId{}",
                                      "Replaced port 1 with UnifiedDeviceId{uuid=03000000}"}));

  // A port that leads somewhere is kept: a second record is added beside it.
  ASSERT_TRUE(parent.addPort(1, Port("Out 1b", true, Protocol::ARTNET, 6)));
  EXPECT_EQ(parent.getPortCount(), 2u);
}

TEST(UnifiedDevice, SeveralRecordsOnOnePortGiveSeveralChildren) {
  UnifiedDevice parent(idOf(1)), a(idOf(2)), b(idOf(3));
  Port toA("", true, Protocol::ARTNET, 0, {}, nullptr, &parent);
  toA.setTargetDevice(&a);
  Port toB = toA;
  toB.setTargetDevice(&b);
  parent.addPort(0, toA);
  parent.addPort(0, toB);
  parent.addPort(1, Port("nowhere", false, Protocol::ARTNET, 0));

  // Children are keyed by port number and a key can repeat: both entries have key 0 and come in
  // the order they were added. The record at port 1 has no target device and gives no child.
  const auto& children = parent.getChildren();
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children.begin()->second, &a);
  EXPECT_EQ(std::next(children.begin())->second, &b);
}

TEST(UnifiedDevice, PortSettersLogOnlyChangesAndRefuseTheOwnDeviceAsTarget) {
  CapturedLogLines log;
  UnifiedDevice owner(idOf(1));
  Port port("In", false, Protocol::ARTNET, 1, {}, nullptr, &owner);
  port.setName("In");
  port.setIsOutput(false);
  port.setUniverse(1);
  port.setProtocol(Protocol::ARTNET);
  EXPECT_TRUE(log.records().empty());

  // The name changes first, so the later messages already call the port 'Out'. Protocols are
  // logged as numbers, here 2 for ARTNET and 3 for SACN.
  port.setName("Out");
  port.setIsOutput(true);
  port.setProtocol(Protocol::SACN);
  port.setUniverse(300);
  // Unlike the setters above, setTarget writes its line even when the old and the new id are both
  // empty.
  port.setTarget({});
  std::vector<std::string> messages;
  // Collects the messages of all setters in one list; messagesOf picks by function and would lose
  // the order between them.
  for (const auto& record : log.records()) messages.push_back(record.message);
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "Port 'In' name changed to 'Out'",
                          "Port 'Out' direction changed from input to output",
                          "Port 'Out' protocol changed from 2 to 3",
                          "Port 'Out' universe changed from 1 to 300",
                          "Port 'Out' target changed from UnifiedDeviceId{} to UnifiedDeviceId{}",
                      }));

  log.take();
  port.setTargetDevice(&owner);
  EXPECT_EQ(port.getTargetDevice(), nullptr);
  EXPECT_FALSE(port.getTarget().hasUuid());
  EXPECT_EQ(log.messagesOf("UnifiedDevice::PortInformation::setTargetDevice"),
            std::vector<std::string>{"Prevented self-reference: port on device "
                                     "UnifiedDeviceId{uuid=01000000} cannot have itself as "
                                     "target"});
}

// Ports 0 and 1 aim at UUID 2 and are rewritten, hence the result 2; port 2 aims at 9 and keeps
// it. A target id is enough to match, no device pointer is needed.
TEST(UnifiedDevice, RewritePortTargetsChangesOnlyRecordsAimedAtTheOldUuid) {
  UnifiedDevice device(idOf(1)), target(idOf(2));
  Port toTarget("", true, Protocol::ARTNET, 0, target.getId());
  device.addPort(0, toTarget);
  device.addPort(1, toTarget);
  device.addPort(2, Port("", true, Protocol::ARTNET, 0, idOf(9)));
  device.addPort(3, Port("", true, Protocol::ARTNET, 0));

  EXPECT_EQ(device.rewritePortTargets(makeUuid(2), makeUuid(5)), 2u);
  EXPECT_EQ(device.getPort(1)->getTarget().getUuid(), makeUuid(5));
  EXPECT_EQ(device.getPort(2)->getTarget().getUuid(), makeUuid(9));
  // Records that lead nowhere never match, not even the all-zero UUID.
  EXPECT_EQ(device.rewritePortTargets(Uuid{}, makeUuid(6)), 0u);
}

}  // namespace
