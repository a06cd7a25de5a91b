// The bridge from the Art-Net engine into the unified device model, driven through the
// controller's engine as datagrams arrive: nodes and their ports, merges with devices other
// protocols found, RDM devices behind gateways, address changes and label merges.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ArtNetControllerRig.h"
#include "CapturedLogLines.h"
#include "RdmDevice.h"

namespace {

using namespace artnet_test;
using Protocol = UnifiedDevice::Protocol;

// The node under test answers from the first address and, in the move tests, later from the
// second, so a lookup by the old address and one by the new can be told apart.
const IPv4 kBridgedNode = IPv4::fromOctets(10, 0, 0, 5);
const IPv4 kMovedNode = IPv4::fromOctets(10, 0, 0, 9);
// Manufacturer 0x7A70 is 31344 in decimal; a UID shows up in hex in the log ("7a70:5") and in
// decimal in the device links ("31344:7").
const RdmUid kOwnResponder(0x7A70, 0x00000100);
const MacAddress kNodeMac = MacAddress::fromBytes({0x02, 0x10, 0x20, 0x30, 0x40, 0x50});

// A comparable copy of the port fields the tests look at. The defaulted comparison covers all five
// members, so one EXPECT_EQ on two vectors checks number, name, direction, protocol and universe
// together, and their order too.
struct PortExpectation {
  uint16_t number;
  std::string name;
  bool output;
  Protocol protocol;
  uint16_t universe;
  friend bool operator==(const PortExpectation&, const PortExpectation&) = default;
};

// GoogleTest finds this operator by argument-dependent lookup, so it has to stay in the namespace
// of PortExpectation; without it a failed comparison would print raw bytes.
std::ostream& operator<<(std::ostream& os, const PortExpectation& p) {
  return os << p.number << " '" << p.name << "' " << (p.output ? "out" : "in") << " "
            << protocolName(p.protocol) << " " << p.universe;
}

// The first port record of every port number.
std::vector<PortExpectation> portsOf(UnifiedDevice& device) {
  std::vector<PortExpectation> ports;
  for (const auto& [number, info] : device.getPorts()) {
    // One port number can have several records, for instance when RDM children hang on it.
    // Comparing with the last entry alone is enough as long as records of one number stand next to
    // each other in getPorts().
    if (!ports.empty() && ports.back().number == number) continue;
    ports.push_back(
        {number, info.getName(), info.isOutput(), info.getProtocol(), info.getUniverse()});
  }
  return ports;
}

// The rig is started in the constructor, so the engine already runs when a test body begins. A
// test that needs another start, such as one without the RDM engine, has to build its own
// ControllerRig instead of using this fixture.
class BridgeTest : public ::testing::Test, public ControllerRig {
 protected:
  BridgeTest() : ControllerRig(R"({"protocols": {"artnet": {"timeout_ms": 3000}}})") { start(); }

  // The spec's address serves both as the content of the reply and as the sender of the datagram.
  // Without a second argument the default MacAddress goes out, which leaves a node to be
  // recognised by other means than its MAC.
  void reply(const PollReplySpec& spec, const MacAddress& mac = {}) {
    ArtPollReplyMembers members = pollReply(spec);
    members.setMac(mac);
    receive(spec.ip, members);
  }
  // Sends a whole table of devices in one datagram: the total is overwritten with the size of the
  // list, whatever the spec said. An empty list therefore says that the port has no devices any
  // more, which is how the tests withdraw a route.
  void tod(IPv4 gateway, const TodSpec& spec, const std::vector<RdmUid>& uids) {
    TodSpec complete = spec;
    complete.uidTotal = uint16_t(uids.size());
    receive(gateway, todData(complete, uids));
  }
  // A device that was found by its address but holds no Art-Net record counts as absent. The check
  // matters because RDM children carry the address of their gateway, and a device keeps its
  // address after its Art-Net record is detached.
  UnifiedDevice* deviceAt(IPv4 ip) {
    UnifiedDevice* device = unified.findByIp(ip);
    return device != nullptr && device->hasProtocol(Protocol::ARTNET) ? device : nullptr;
  }
  // The port number under which `child` hangs on `parent`, or -1.
  static int portOfChild(UnifiedDevice& parent, UnifiedDevice* child) {
    for (const auto& [number, info] : parent.getPorts())
      if (info.getTargetDevice() == child) return number;
    // Port 0 is a valid answer, so absence needs a value outside the range of port numbers.
    return -1;
  }
};

TEST_F(BridgeTest, ANodeIsOneDeviceUnderTheRootWithAPortPerAnnouncedPort) {
  // Bind index 1: four outputs, the second sending sACN; bind index 2 announces seven ports
  // (four count) of which the first is an input; bind index 3 has no name.
  ArtPollReplyMembers first = pollReply({.ip = kBridgedNode,
                                         .shortName = "Gate A",
                                         .bindIndex = 1,
                                         .rdm = false,
                                         .numPorts = 4,
                                         .net = 1,
                                         .subNet = 2,
                                         .swOut = {1, 2, 3, 4}});
  // Bit 0 of the second port's output byte turns that port into an sACN output. Its universe is
  // still put together from the Art-Net switches, hence 0x0122 with protocol SACN in the expected
  // list.
  first.data[ArtPollReplyMembers::GOOD_OUTPUT_A + 1] = 0x01;
  ArtPollReplyMembers second = pollReply({.ip = kBridgedNode,
                                          .shortName = "Gate B",
                                          .bindIndex = 2,
                                          .rdm = false,
                                          .numPorts = 7,
                                          .swOut = {5, 6, 7, 8}});
  // An input port takes its universe from the SW_IN switch and not from SW_OUT, so port 4 must
  // show 9 and not the 5 given above.
  second.data[ArtPollReplyMembers::PORT_TYPES] = ArtPollReplyMembers::PORT_TYPE_INPUT;
  second.data[ArtPollReplyMembers::SW_IN] = 9;
  ArtPollReplyMembers third =
      pollReply({.ip = kBridgedNode, .shortName = "", .bindIndex = 3, .rdm = false, .swOut = {0}});
  // The second round meets bind indexes that are already known. It has to update their ports in
  // place; if it appended them, the nine records expected below would become eighteen.
  for (int round = 0; round < 2; ++round)
    for (const auto* members : {&first, &second, &third}) receive(kBridgedNode, *members);

  ASSERT_EQ(unified.deviceCount(), 1u) << "repeated replies converge on one device";
  UnifiedDevice* device = deviceAt(kBridgedNode);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->getParent(), unified.getRootDevice());
  EXPECT_EQ(portOfChild(*unified.getRootDevice(), device), 0);
  // The node's own names do not count as a name given to the device. With no such name, the
  // display name falls back to the long name of the first bind index.
  EXPECT_FALSE(device->hasName());
  EXPECT_EQ(device->getDisplayName(), "Gate A long");
  {
    // The table lock is held while a raw record pointer is fetched and compared, so the record
    // cannot be moved or dropped in between.
    auto guard = controller->nodeTable().lock();
    EXPECT_EQ(
        device->getDeviceInfo(Protocol::ARTNET),
        static_cast<util::DeviceInfoBase*>(controller->nodeTable().findDeviceByIp(kBridgedNode)));
  }
  // Port numbers run on across bind indexes: four ports of index 1 give 0 to 3, the four that
  // count of index 2 give 4 to 7, and index 3 gets 8. A universe is net, subnet and switch side by
  // side: net 1, subnet 2, switch 1 make 0x0121. The nameless index falls back to "ArtNet".
  const std::vector<PortExpectation> expected = {
      {0, "Gate A", true, Protocol::ARTNET, 0x0121},  {1, "Gate A", true, Protocol::SACN, 0x0122},
      {2, "Gate A", true, Protocol::ARTNET, 0x0123},  {3, "Gate A", true, Protocol::ARTNET, 0x0124},
      {4, "Gate B", false, Protocol::ARTNET, 0x0009}, {5, "Gate B", true, Protocol::ARTNET, 0x0006},
      {6, "Gate B", true, Protocol::ARTNET, 0x0007},  {7, "Gate B", true, Protocol::ARTNET, 0x0008},
      {8, "ArtNet", true, Protocol::ARTNET, 0x0000},
  };
  EXPECT_EQ(portsOf(*device), expected);
}

// A node whose address changes keeps its device when its MAC or its default responder shows
// it is the same node.
TEST_F(BridgeTest, ANodeThatMovesToANewAddressKeepsItsDevice) {
  // Each case sets one identity and leaves the other at its default, so a match can come only from
  // the one named.
  struct Case {
    const char* name;
    MacAddress mac;
    RdmUid responder;
  };
  for (const Case& c : {Case{"by MAC", kNodeMac, RdmUid{}},
                        Case{"by default responder", MacAddress{}, kOwnResponder}}) {
    SCOPED_TRACE(c.name);
    // Clearing the engine's table first detaches its records from the unified devices; the model
    // is emptied after that, so neither side keeps anything from the previous case.
    controller->clearDevices();
    unified.clear();
    mx::test::CapturedLogLines log;
    reply({.ip = kBridgedNode, .rdm = false, .defaultResponder = c.responder}, c.mac);
    UnifiedDevice* device = deviceAt(kBridgedNode);
    ASSERT_NE(device, nullptr);
    // The UUID is copied before the move because it is what proves the identity afterwards,
    // independent of where the device object lies in memory.
    const Uuid uuid = device->getId().getUuid();

    reply({.ip = kMovedNode, .rdm = false, .defaultResponder = c.responder}, c.mac);
    EXPECT_EQ(unified.deviceCount(), 1u);
    UnifiedDevice* moved = deviceAt(kMovedNode);
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(moved->getId().getUuid(), uuid);
    EXPECT_EQ(moved->getId().getIp(), kMovedNode);
    EXPECT_NE(unified.findByIp(kBridgedNode), moved);
    EXPECT_EQ(log.linesWith("(IP changed)").size(), 1u);
    auto guard = controller->nodeTable().lock();
    EXPECT_EQ(
        moved->getDeviceInfo(Protocol::ARTNET),
        static_cast<util::DeviceInfoBase*>(controller->nodeTable().findDeviceByIp(kMovedNode)));
  }
}

// A device LLRP, RDMnet or the RDM engine (an answer carried by LLRP, before any ArtPollReply)
// found under the node's default responder UID takes the Art-Net information; no second device
// is made, and a parentless one hangs under the root with the RDM devices behind it.
TEST_F(BridgeTest, ADeviceFoundByAnotherProtocolWithTheNodesResponderTakesTheArtNetRecord) {
  for (Protocol protocol : {Protocol::LLRP, Protocol::RDMNET, Protocol::RDM}) {
    SCOPED_TRACE(protocolName(protocol));
    controller->clearDevices();
    unified.clear();
    util::DeviceInfoBase other;
    other.state = util::DeviceInfoBase::Answering;
    UnifiedDevice found(UnifiedDeviceId(UnifiedDeviceId::generateUuid(),
                                        IPv4::fromOctets(10, 0, 0, 77), kOwnResponder, zeroCid()));
    // The RDM engine's device holds its table's record.
    util::DeviceInfoBase* info =
        protocol == Protocol::RDM ? rdmTable.getOrCreateRemoteDevice(kOwnResponder, false) : &other;
    ASSERT_NE(info, nullptr);
    found.addDevice(protocol, info);
    ASSERT_TRUE(unified.addDevice(found));

    reply({.ip = kBridgedNode,
           .rdm = true,
           .numPorts = 1,
           .swOut = {1},
           .defaultResponder = kOwnResponder});
    EXPECT_EQ(unified.deviceCount(), 1u);
    // The local `found` only supplies the UUID here; the checks have to look at the device the
    // manager holds.
    UnifiedDevice* device = unified.findByUuid(found.getId().getUuid());
    ASSERT_NE(device, nullptr);
    EXPECT_TRUE(device->hasProtocol(Protocol::ARTNET));
    EXPECT_TRUE(device->hasProtocol(protocol));
    EXPECT_EQ(device->getId().getIp(), kBridgedNode);
    EXPECT_EQ(deviceAt(kBridgedNode), device);
    EXPECT_EQ(device->getParent(), unified.getRootDevice());

    // A child sent after the merge shows that the merged device works as a gateway. Had it stayed
    // without a parent, the child would hang in a branch that cannot be reached from the root.
    const RdmUid fixture = uidNumber(7);
    tod(kBridgedNode, {.port = 1, .bindIndex = 1}, {fixture});
    UnifiedDevice* child = unified.findByRdmUid(fixture);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->getParent(), device);
    EXPECT_EQ(child->getParent()->getParent(), unified.getRootDevice())
        << "the RDM device is reached from the root";
    // `other` is a local of this iteration and the merged device holds a pointer to it, so the
    // model has to be emptied before the iteration ends.
    controller->clearDevices();
    unified.clear();
  }
}

TEST_F(BridgeTest, TheGatewaysOwnResponderIsItsRdmInformationAndOtherUidsAreItsChildren) {
  std::vector<RdmUid> found;
  // The callback collects UIDs in the order they are reported, so the comparisons below also
  // notice a UID that is announced twice.
  controller->setRdmDeviceFoundCallback([&](const RdmUid& uid) { found.push_back(uid); });
  reply({.ip = kBridgedNode,
         .rdm = true,
         .numPorts = 1,
         .swOut = {1},
         .defaultResponder = kOwnResponder});
  UnifiedDevice* gateway = deviceAt(kBridgedNode);
  ASSERT_NE(gateway, nullptr);
  EXPECT_EQ(gateway->getId().getRdmUid(), kOwnResponder);
  EXPECT_EQ(gateway->getDeviceInfo(Protocol::RDM),
            static_cast<util::DeviceInfoBase*>(rdmTable.getRemoteDevice(kOwnResponder)));
  // The default responder gets its route from the ArtPollReply alone, before any table of devices
  // has arrived.
  EXPECT_TRUE(controller->nodeTable().hasTodEntry(kOwnResponder));
  EXPECT_EQ(found, std::vector<RdmUid>{kOwnResponder});

  const RdmUid fixture = uidNumber(7);
  // The table names the gateway's own responder again beside a real fixture. Only the fixture may
  // become a new device, so the count is two, and the callback must not fire a second time for the
  // responder.
  tod(kBridgedNode, {.port = 1, .bindIndex = 1}, {kOwnResponder, fixture});
  EXPECT_EQ(unified.deviceCount(), 2u);
  UnifiedDevice* child = unified.findByRdmUid(fixture);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->getParent(), gateway);
  EXPECT_EQ(portOfChild(*gateway, child), 0);
  EXPECT_EQ(portOfChild(*gateway, gateway), -1);
  EXPECT_EQ(child->getId().getIp(), kBridgedNode) << "a child carries its gateway's address";
  EXPECT_EQ(found, (std::vector<RdmUid>{kOwnResponder, fixture}));
  const RdmDevice* record = rdmTable.getRemoteDevice(fixture);
  ASSERT_NE(record, nullptr);
  EXPECT_TRUE(record->hasFirstSeen);
  // First-seen times come from the rig's clock, which stands still here, so they can be compared
  // exactly.
  EXPECT_EQ(record->firstSeen, clock.micros);
  EXPECT_EQ(record->state, util::DeviceInfoBase::Answering);

  // The child's port keeps the Art-Net description of the port it hangs on.
  const UnifiedDevice::PortInformation* port = gateway->getPort(0);
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(port->getName(), "Node");
  EXPECT_EQ(port->getUniverse(), 1);

  const std::vector<DeviceLink> links = controller->getDeviceLinks();
  const DeviceLink expected{"ArtNet", std::to_string(kBridgedNode.value()) + ":1", "RDM", "31344:7",
                            0};
  EXPECT_NE(std::find(links.begin(), links.end(), expected), links.end());
}

// The port an RDM device hangs on counts the ports of the bind indexes before its own.
TEST_F(BridgeTest, RdmChildrenHangOnThePortTheirBindIndexAndPortMapTo) {
  struct Case {
    uint16_t secondBindPorts;
    uint8_t todPort;
    int expectedPort;
    bool outside;
  };
  // Bind index 1 takes ports 0 to 3, so index 2 begins at 4. Its port 2 maps to 4 + 2 - 1 = 5, and
  // port 3 of four maps to 6. Port 3 of an index with two ports lies outside; it falls back to the
  // first port of that index, 4, and is logged.
  for (const Case& c :
       {Case{2, 2, 5, false}, Case{2, 3, 4, true}, Case{4, 3, 6, false}, Case{2, 1, 4, false}}) {
    SCOPED_TRACE(testing::Message()
                 << "ports " << c.secondBindPorts << " tod port " << int(c.todPort));
    controller->clearDevices();
    unified.clear();
    mx::test::CapturedLogLines log;
    reply({.ip = kBridgedNode, .bindIndex = 1, .numPorts = 4, .swOut = {1, 2, 3, 4}});
    reply(
        {.ip = kBridgedNode, .bindIndex = 2, .numPorts = c.secondBindPorts, .swOut = {5, 6, 7, 8}});
    const RdmUid fixture = uidNumber(40 + c.todPort);
    tod(kBridgedNode, {.port = c.todPort, .bindIndex = 2}, {fixture});
    UnifiedDevice* gateway = deviceAt(kBridgedNode);
    UnifiedDevice* child = unified.findByRdmUid(fixture);
    ASSERT_NE(gateway, nullptr);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(portOfChild(*gateway, child), c.expectedPort);
    // The warning must appear exactly in the outside case, so the check fails for a missing line
    // as well as for a needless one.
    EXPECT_EQ(log.linesWith("is outside bindIndex").empty(), !c.outside);
  }
}

// When the last advertiser of a UID goes, the device stays with RDM state 2, unless another
// transport still reaches it.
TEST_F(BridgeTest, AnRdmDeviceWhoseLastRouteIsGoneGoesSilentUnlessAnotherTransportReachesIt) {
  struct Case {
    const char* name;
    Protocol other;
    uint8_t otherState;
    uint8_t expected;
  };
  // The RDM state follows the other transport: one that answers keeps the device at Answering,
  // while one that is silent itself (state 2) does not.
  for (const Case& c :
       {Case{"Art-Net only", Protocol::UNKNOWN, 0, util::DeviceInfoBase::Silent},
        Case{"LLRP answering", Protocol::LLRP, 1, util::DeviceInfoBase::Answering},
        Case{"RDMnet answering", Protocol::RDMNET, 1, util::DeviceInfoBase::Answering},
        Case{"LLRP silent", Protocol::LLRP, 2, util::DeviceInfoBase::Silent}}) {
    SCOPED_TRACE(c.name);
    controller->clearDevices();
    unified.clear();
    const RdmUid fixture = uidNumber(9);
    reply({.ip = kBridgedNode});
    tod(kBridgedNode, {}, {fixture});
    tod(kBridgedNode, {}, {fixture});  // listed again: a real device
    UnifiedDevice* child = unified.findByRdmUid(fixture);
    ASSERT_NE(child, nullptr);
    util::DeviceInfoBase other;
    other.state = c.otherState;
    if (c.other != Protocol::UNKNOWN) child->addDevice(c.other, &other);

    // An empty table withdraws the route. Because the UID was listed twice before, its entry stays
    // in the node table with no advertisers left, which is what the next checks rely on.
    tod(kBridgedNode, {}, {});  // the port's table no longer lists it
    ArtNetTodEntry route;
    ASSERT_TRUE(controller->nodeTable().findTodEntry(fixture, route));
    EXPECT_TRUE(route.advertisers.empty());
    EXPECT_EQ(unified.findByRdmUid(fixture), child) << "the device stays";
    EXPECT_EQ(child->getDeviceInfo(Protocol::RDM)->state, c.expected);
    // `other` lives on this iteration's stack while the device stays in the model, so the pointer
    // has to be taken out before the scope ends.
    child->removeDeviceInfo(&other);
  }
}

// A UID that one table listed and the next did not was never shown to be real: its device
// leaves the model with its route, unless another transport knows it.
TEST_F(BridgeTest, AnRdmDeviceListedInOneTableOnlyIsForgottenWhenItsRouteGoes) {
  const RdmUid once = uidNumber(31);
  const RdmUid viaLlrp = uidNumber(32);
  reply({.ip = kBridgedNode});
  tod(kBridgedNode, {}, {once, viaLlrp});
  ASSERT_NE(unified.findByRdmUid(once), nullptr);
  util::DeviceInfoBase llrp;
  llrp.state = util::DeviceInfoBase::Answering;
  // With LLRP attached, the second UID has a reason to stay that does not depend on the Art-Net
  // route; the first has none.
  unified.findByRdmUid(viaLlrp)->addDevice(Protocol::LLRP, &llrp);

  tod(kBridgedNode, {}, {});
  EXPECT_EQ(unified.findByRdmUid(once), nullptr);
  ArtNetTodEntry route;
  // The route entry goes too, unlike that of a UID listed twice, which stays behind with an empty
  // list of advertisers.
  EXPECT_FALSE(controller->nodeTable().findTodEntry(once, route));
  ASSERT_NE(unified.findByRdmUid(viaLlrp), nullptr);
  unified.findByRdmUid(viaLlrp)->removeDeviceInfo(&llrp);
}

// A forged node can send its table twice at once: the UIDs it lists stay one datagram's word
// until the node itself is confirmed (heard across a time-out), then they count as real.
TEST_F(BridgeTest, TablesOfANodeNotYetConfirmedConfirmNoRdmDevice) {
  const RdmUid listed = uidNumber(41);
  reply({.ip = kBridgedNode});
  tod(kBridgedNode, {}, {listed});
  tod(kBridgedNode, {}, {listed});
  // A second reply at the same clock time adds nothing: confirmation needs time to pass between
  // two replies, not a number of datagrams.
  reply({.ip = kBridgedNode});
  ASSERT_NE(rdmTable.getRemoteDevice(listed), nullptr);
  EXPECT_TRUE(rdmTable.getRemoteDevice(listed)->unconfirmed);

  // Once the span has passed, the next reply confirms the node, and the UID it listed loses its
  // unconfirmed mark without another table being sent.
  clock.micros += controller->nodeTable().confirmSpanMicros();
  reply({.ip = kBridgedNode});
  EXPECT_FALSE(rdmTable.getRemoteDevice(listed)->unconfirmed);
}

TEST_F(BridgeTest, AnRdmLabelEqualToTheParentsLongNameMergesTheChildIntoTheParent) {
  const RdmUid fixture = uidNumber(21);
  const RdmUid dimmer = uidNumber(22);
  reply({.ip = kBridgedNode, .shortName = "Gate", .defaultResponder = kOwnResponder});
  tod(kBridgedNode, {}, {fixture, dimmer});
  ASSERT_EQ(unified.deviceCount(), 3u);
  UnifiedDevice* gateway = deviceAt(kBridgedNode);
  ASSERT_NE(gateway, nullptr);
  // The record's address is kept so that the merge can be shown to hand over this very record and
  // not a copy of it.
  const util::DeviceInfoBase* fixtureRecord = rdmTable.getRemoteDevice(fixture);

  // Builds a label as a fixed field: longer text is cut at the field size and shorter text is
  // filled up with zeros, so a full field has no closing zero.
  const auto label = [](const std::string& text) {
    RdmLabel field{};
    std::memcpy(field.data(), text.data(), std::min(text.size(), field.size()));
    return field;
  };
  const RdmLabel other = label("Dimmer rack");
  // Four answers that must not merge anything: a different label, an answer without data, a field
  // of zeros, and the matching text under another parameter. Each guards one condition of the
  // merge.
  controller->handleRdmFieldResponse(dimmer, rdm::DEVICE_LABEL, other.data(), other.size());
  controller->handleRdmFieldResponse(fixture, rdm::DEVICE_LABEL, nullptr, 0);
  const RdmLabel empty{};
  controller->handleRdmFieldResponse(fixture, rdm::DEVICE_LABEL, empty.data(), empty.size());
  const RdmLabel same = label("Gate long");
  controller->handleRdmFieldResponse(fixture, rdm::DEVICE_MODEL_DESCRIPTION, same.data(),
                                     same.size());
  EXPECT_EQ(unified.deviceCount(), 3u) << "other labels and PIDs change nothing";

  controller->handleRdmFieldResponse(fixture, rdm::DEVICE_LABEL, same.data(), same.size());
  EXPECT_EQ(unified.deviceCount(), 2u);
  EXPECT_EQ(unified.findByRdmUid(fixture), gateway);
  // The gateway takes over the UID and RDM record of the merged child in place of its own default
  // responder. The other child stays where it was.
  EXPECT_EQ(gateway->getId().getRdmUid(), fixture);
  EXPECT_EQ(gateway->getDeviceInfo(Protocol::RDM), fixtureRecord);
  EXPECT_EQ(unified.findByRdmUid(dimmer)->getParent(), gateway);

  // Later replies and tables re-apply the route without trying to hang the gateway on itself.
  mx::test::CapturedLogLines log;
  reply({.ip = kBridgedNode, .shortName = "Gate", .defaultResponder = kOwnResponder});
  tod(kBridgedNode, {}, {fixture, dimmer});
  EXPECT_EQ(unified.deviceCount(), 2u);
  EXPECT_TRUE(log.linesWith("Failed to attach").empty());
  EXPECT_TRUE(log.linesWith("self-reference").empty());
}

TEST_F(BridgeTest, AnArtDmxSourceIsNamedUntilItAnswersArtPoll) {
  const IPv4 source = IPv4::fromOctets(10, 0, 0, 8);
  // DMX data alone is enough to create a device for its sender, although nothing is known of it
  // but the address.
  receive(source, artDmx(1, 0, 1, 4, 4));
  UnifiedDevice* device = deviceAt(source);
  ASSERT_NE(device, nullptr);
  EXPECT_TRUE(device->hasName());
  // The hint is stored as the device's explicit name, which takes precedence in the display. It
  // has to be removed when the node answers, or it would go on hiding the real long name.
  EXPECT_EQ(device->getName(), "ArtDMX received, but the source did not answer our ArtPoll.");

  reply({.ip = source, .shortName = "Console", .rdm = false});
  EXPECT_EQ(deviceAt(source), device);
  EXPECT_FALSE(device->hasName());
  EXPECT_EQ(device->getDisplayName(), "Console long");
}

TEST_F(BridgeTest, AnAddressProgrammedOverArtIpProgMovesTheDeviceWithItsRecord) {
  reply({.ip = kBridgedNode, .rdm = false});
  UnifiedDevice* device = deviceAt(kBridgedNode);
  ASSERT_NE(device, nullptr);
  // The table is told that a programming request went out to this node before the answer arrives,
  // as a sender of such a request would do.
  controller->nodeTable().noteIpProgSent(kBridgedNode);
  // The answer still comes from the old address and carries the new one inside. The same device
  // object must then be found under the new address, with the old one free.
  receive(kBridgedNode, ipProgReply(kMovedNode, kMask24, IPv4(), false));
  EXPECT_EQ(deviceAt(kMovedNode), device);
  EXPECT_EQ(unified.findByIp(kBridgedNode), nullptr);
  auto guard = controller->nodeTable().lock();
  EXPECT_EQ(device->getDeviceInfo(Protocol::ARTNET),
            static_cast<util::DeviceInfoBase*>(controller->nodeTable().findDeviceByIp(kMovedNode)));
}

TEST_F(BridgeTest, ClearingTheNodeTableLeavesNoDevicePointingIntoIt) {
  reply({.ip = kBridgedNode, .defaultResponder = kOwnResponder});
  tod(kBridgedNode, {}, {uidNumber(3)});
  UnifiedDevice* gateway = deviceAt(kBridgedNode);
  ASSERT_NE(gateway, nullptr);
  // Clearing the table drops the Art-Net record, so deviceAt() would no longer find the device;
  // the UUID still does.
  const Uuid uuid = gateway->getId().getUuid();
  controller->clearDevices();
  UnifiedDevice* kept = unified.findByUuid(uuid);
  ASSERT_NE(kept, nullptr) << "clearing the engine's table keeps the unified devices";
  EXPECT_FALSE(kept->hasProtocol(Protocol::ARTNET));
  EXPECT_FALSE(controller->nodeTable().hasTodEntry(uidNumber(3)));
  // The next reply attaches the new record to the same device.
  reply({.ip = kBridgedNode, .defaultResponder = kOwnResponder});
  // The same object is found again, so a cleared engine table costs the device neither its
  // identity nor its place in the tree.
  EXPECT_EQ(deviceAt(kBridgedNode), kept);
}

TEST(BridgeWithoutRdmEngine, RdmDevicesStillHangUnderTheirGatewayWithoutRdmRecords) {
  ControllerRig rig;
  // The fixture would start the RDM engine, so this rig is built by hand and started without it.
  rig.start(/*open=*/true, /*withRdm=*/false);
  mx::test::CapturedLogLines log;
  rig.receive(kBridgedNode, pollReply({.ip = kBridgedNode, .defaultResponder = kOwnResponder}));
  // The rig is called directly here, so the total of one has to be given by hand; the fixture's
  // tod() would fill it in.
  rig.receive(kBridgedNode, todData({.uidTotal = 1}, {uidNumber(5)}));
  UnifiedDevice* gateway = rig.unified.findByIp(kBridgedNode);
  UnifiedDevice* child = rig.unified.findByRdmUid(uidNumber(5));
  ASSERT_NE(gateway, nullptr);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->getParent(), gateway);
  EXPECT_FALSE(child->hasProtocol(Protocol::RDM));
  EXPECT_FALSE(gateway->hasProtocol(Protocol::RDM));
  EXPECT_EQ(gateway->getId().getRdmUid(), kOwnResponder);
  // The missing engine is logged once for the child, and the hierarchy is built all the same:
  // parent, children and UIDs come from Art-Net, and just the RDM records are left out.
  EXPECT_EQ(log.linesWith("Could not find an RDM manager for UID 7a70:5").size(), 1u);
  EXPECT_EQ(rig.rdmTable.remoteDeviceCount(), 0u);
}

// Intake, expiry, label answers, clears and readers of the model on four threads: the locks
// are taken in one order everywhere, so this ends, and the sanitizers see no stale record.
TEST_F(BridgeTest, IntakeExpiryLabelsClearsAndReadersRunTogether) {
  std::atomic<bool> done{false};
  std::thread intake([&] {
    for (int round = 0; round < 300; ++round) {
      for (uint8_t n = 0; n < 8; ++n) {
        const IPv4 node = IPv4::fromOctets(10, 0, 0, uint8_t(20 + n));
        reply({.ip = node,
               .shortName = "N" + std::to_string(n),
               .defaultResponder = uidNumber(1000 + n)});
        tod(node, {}, {uidNumber(2000 + 10 * n), uidNumber(2001 + 10 * n)});
      }
    }
    done = true;
  });
  std::thread labels([&] {
    // This text is the long name of node 3, and UID number 2030 is the first one that node lists.
    // The answer can therefore merge a child into its gateway while the other threads add, expire
    // and clear the same devices.
    const RdmLabel label{'N', '3', ' ', 'l', 'o', 'n', 'g'};
    while (!done)
      controller->handleRdmFieldResponse(uidNumber(2030), rdm::DEVICE_LABEL, label.data(),
                                         label.size());
  });
  std::thread ticks([&] {
    for (int i = 0; !done; ++i) {
      // Every fiftieth pass looks ten seconds ahead, well past the three-second time-out, so
      // devices expire while replies are still coming in. The clears run at other rhythms, 97 and
      // 7, so the combinations keep changing.
      controller->removeTimeoutedDevices(clock.micros + (i % 50 == 0 ? 10'000'000 : 0));
      if (i % 97 == 0) controller->clearDevices();
      if (i % 7 == 0) rdm.clearDevices();
    }
  });
  std::thread readers([&] {
    while (!done) {
      // The lock is held for the whole loop because it walks references to live devices, which the
      // other threads may change or remove.
      unified.withLock([&] {
        for (const UnifiedDevice& device : unified.getAllDevices()) (void)device.getDisplayName();
      });
      (void)controller->getDeviceLinks();
    }
  });
  for (std::thread* t : {&intake, &labels, &ticks, &readers}) t->join();
  SUCCEED();
}

}  // namespace

namespace {

// A forged gateway kept answering past the confirmation span and listed a table that fills the
// model with RDM children. While it answers, a real node is refused; once it and its children
// time out, the tick frees a place and the real node's next reply is taken.
TEST_F(BridgeTest, AForgedGatewayKeptUpPastConfirmationLeavesRoomOnceItsDevicesTimeOut) {
  const IPv4 forged = IPv4::fromOctets(10, 0, 0, 66);
  const IPv4 real = IPv4::fromOctets(10, 0, 0, 77);
  const int64_t span = controller->nodeTable().confirmSpanMicros();
  const size_t capacity = UnifiedDeviceManager::kUnifiedDeviceCapacity;
  std::vector<RdmUid> listed;
  // Both the step of 200 and the end of each block assume that the size of the list is a multiple
  // of 200; another count would read past its end.
  for (uint32_t n = 1; n <= 400; ++n) listed.push_back(uidNumber(n));
  const auto flood = [&] {
    reply({.ip = forged, .shortName = "Forged"});
    // The table goes out as two blocks of 200. Each datagram carries its block number and the
    // total of the whole table, 400, so the receiver knows that one block is not everything.
    for (size_t first = 0; first < listed.size(); first += 200) {
      std::vector<RdmUid> block(listed.begin() + ptrdiff_t(first),
                                listed.begin() + ptrdiff_t(first + 200));
      receive(forged,
              todData({.uidTotal = uint16_t(listed.size()), .block = uint8_t(first / 200)}, block));
    }
  };
  // The order builds up trust step by step: the first flood makes the gateway known, the one after
  // the span confirms it, and the third lists the UIDs again so that they count as real and cannot
  // simply be dropped.
  flood();
  clock.micros += span;
  flood();
  flood();  // listed again: its UIDs count as real
  ASSERT_EQ(unified.deviceCount(), capacity);

  mx::test::CapturedLogLines log;
  // The real node is heard twice, half a span apart, with an attempt to make room each time.
  // Nothing is freed because no device in the full model has gone silent yet.
  for (int hearing = 0; hearing < 2; ++hearing) {
    reply({.ip = real, .shortName = "Real", .rdm = false});
    unified.makeRoomWhenFull();
    clock.micros += span / 2;
  }
  EXPECT_EQ(deviceAt(real), nullptr) << "the flood's devices still answer";

  // The flood stops; past the time-outs every tick may free one place.
  clock.micros += 2 * span + 1;
  // The time-out check has to run first: it marks the devices as silent, and makeRoomWhenFull()
  // then picks its candidate among those.
  unified.checkDevicesForTimeouts(clock.micros);
  EXPECT_TRUE(unified.makeRoomWhenFull());
  reply({.ip = real, .shortName = "Real", .rdm = false});
  ASSERT_NE(deviceAt(real), nullptr);
  // One device left and one came in, so the model is full again; the single log line below
  // confirms that no more than one was removed.
  EXPECT_EQ(unified.deviceCount(), capacity);
  EXPECT_NE(deviceAt(forged), nullptr)
      << "the silent gateway keeps its place while it has children";
  EXPECT_EQ(log.linesWith("silent longest, removed to make room").size(), 1u);
}

}  // namespace
