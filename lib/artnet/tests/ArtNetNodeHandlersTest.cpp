// The node side: an in-process node takes ArtAddress, ArtIpProg, ArtInput and the table of
// devices requests, and answers our own controller's commands.

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ArtNetControllerRig.h"
#include "ArtNetPacketSender.h"
#include "ArtNetSender.h"
#include "ArtNetTestNode.h"
#include "CapturedLogLines.h"

namespace {

using namespace artnet_test;

// The node's address when a test builds it. The datagrams the fixture sends name it as their local
// address, and the address-change cases move the node from here to 10.0.0.6.
const IPv4 kNodeIp = IPv4::fromOctets(10, 0, 0, 5);

// The defaults ask for no change: empty names leave the old ones, unset switches go out without
// the program flag, priority 255 is passed over and command 0 does nothing. A test therefore names
// just the fields it wants changed, and its designated initializers have to follow the order of
// declaration here.
struct AddressSpec {
  uint8_t bindIndex = 1;
  std::vector<uint8_t> shortName{};  // raw field bytes
  std::vector<uint8_t> longName{};
  std::optional<uint8_t> netSwitch{};  // sent with the program flag when set
  std::optional<uint8_t> subSwitch{};
  // Keys are zero-based ports and must stay within 0 to 3. The key is added straight to a packet
  // offset, so swIn key 4 would land on byte 100, the swOut byte of port 0.
  std::map<size_t, uint8_t> swIn{};  // port -> universe, sent with the program flag
  std::map<size_t, uint8_t> swOut{};
  uint8_t acnPriority = 255;
  uint8_t command = 0;
};

std::vector<uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

std::vector<uint8_t> artAddress(const AddressSpec& spec) {
  std::vector<uint8_t> packet = header(artnet::OP_ADDRESS, artnet::ART_ADDRESS_LENGTH);
  // Bit 7 tells the node to take the value, which keeps "set to 0" (0x80) apart from "leave alone"
  // (0x00). Net 0x12 goes out as 0x92.
  packet[12] = spec.netSwitch ? uint8_t(0x80 | *spec.netSwitch) : 0;
  packet[13] = spec.bindIndex;
  // The cap keeps a long name from running into the next field: the short name owns bytes 14 to
  // 31, the long name 32 to 95. A name that fills its field goes out without a terminating zero,
  // which the name-cutting test relies on.
  std::copy_n(spec.shortName.begin(), std::min<size_t>(spec.shortName.size(), 18),
              packet.begin() + 14);
  std::copy_n(spec.longName.begin(), std::min<size_t>(spec.longName.size(), 64),
              packet.begin() + 32);
  // The same flag as for the switches: universe 4 on input port 0 puts 0x84 in byte 96. Ports that
  // aren't in the map get no flag from here.
  for (const auto& [port, universe] : spec.swIn) packet[96 + port] = uint8_t(0x80 | universe);
  for (const auto& [port, universe] : spec.swOut) packet[100 + port] = uint8_t(0x80 | universe);
  packet[104] = spec.subSwitch ? uint8_t(0x80 | *spec.subSwitch) : 0;
  packet[105] = spec.acnPriority;
  packet[106] = spec.command;
  return packet;
}

// The addresses are written whatever the command says, so a test can show that the command bits
// alone decide what gets programmed. Bytes 24 and 25, between mask and gateway, are not set here.
std::vector<uint8_t> artIpProg(uint8_t command, IPv4 ip, IPv4 mask, IPv4 gateway) {
  std::vector<uint8_t> packet = header(artnet::OP_IP_PROG, artnet::ART_IP_PROG_LENGTH);
  packet[14] = command;
  artnet::writeIpv4(&packet[16], ip);
  artnet::writeIpv4(&packet[20], mask);
  artnet::writeIpv4(&packet[26], gateway);
  return packet;
}

// The list follows the 24 fixed bytes, so the packet grows with it. Byte 23 carries the count in a
// single byte, which limits a list to 255 entries. The net applies to the whole list: net 1 with
// address 0x01 means Port-Address 0x0101.
std::vector<uint8_t> artTodRequest(uint8_t net, std::vector<uint8_t> addresses) {
  std::vector<uint8_t> packet = header(artnet::OP_TOD_REQUEST, 24 + addresses.size());
  packet[21] = net;
  packet[23] = uint8_t(addresses.size());
  std::copy(addresses.begin(), addresses.end(), packet.begin() + 24);
  return packet;
}

// Runs a node without network traffic: datagrams go straight into handleDatagram and the answers
// are read from the scheduler's queue. These tests neither tick the node nor move its clock, so
// due times can be compared exactly. build() has to come before send(), queued(), ports() or
// replyView(), because node and devices are null until then.
class NodeHandlersTest : public ::testing::Test {
 protected:
  NodeHandlersTest() { link = &links.addLink("eth0", kNodeIp, kMask24); }
  ~NodeHandlersTest() override { node.reset(); }

  void build(size_t ports) {
    // The old node was built on the old devices, so it has to go before they are replaced.
    // Starting afresh also lets a table-driven test call build() for each case without carrying
    // over names, calls or queued packets.
    node.reset();
    devices = std::make_unique<ProgrammableNode>(nodeRecord(kNodeIp, ports));
    node = std::make_unique<TestNode>(*devices, sockets, &links);
    node->init();
  }
  // Plays the controller: sender address, port and link are those the tests expect to find again
  // on the queued replies.
  void send(const std::vector<uint8_t>& bytes) {
    ConnectionInfo connection;
    connection.sourceIp = kControllerIp;
    connection.sourcePort = artnet::ARTNET_PORT;
    connection.localIp = kNodeIp;
    connection.link = link;
    node->handleDatagram(connection, bytes);
  }
  // Returns copies of the matching entries as pairs of due time in microseconds and packet, in the
  // order the scheduler lists them. Other packet types in the queue are left out, so a count
  // covers one kind of reply.
  std::vector<std::pair<uint64_t, ArtNetScheduler::ScheduledPacket>> queued(uint16_t opCode) {
    std::vector<std::pair<uint64_t, ArtNetScheduler::ScheduledPacket>> out;
    for (const auto& entry : node->scheduler().queuedPackets())
      if (artnet::readOpCode(entry.second.bytes()) == opCode) out.push_back(entry);
    return out;
  }
  std::vector<ArtNetPort> ports() {
    std::array<ArtNetPort, 32> all;
    // listPorts fills the array and returns how many entries it used; the unused rest is cut off,
    // so the size of the result is the node's port count.
    const size_t count = devices->localDevice().listPorts(all);
    return {all.begin(), all.begin() + count};
  }
  // The node's replies, decoded as a controller would.
  ArtNetDeviceInfo replyView() {
    std::array<ArtPollReplyMembers, 8> replies;
    const size_t count = devices->buildPollReplies(replies);
    // Starts from an empty device info, so what a test sees here came through the encoded replies
    // and not from the node's own record.
    ArtNetDeviceInfo view;
    for (size_t i = 0; i < count; ++i) view.updateFromPollReply(replies[i]);
    return view;
  }

  // Members are destroyed in reverse order, so what the node is built on (links, sockets, devices)
  // has to be declared before it, and the factory before the socket manager that uses it.
  ControlledLinks links;
  OVX86NetworkLink* link = nullptr;
  fakes::FakeUdpSocketFactory factory;
  OVSocketManager sockets{factory, SocketBindingMode::Direct};
  std::unique_ptr<ProgrammableNode> devices;
  std::unique_ptr<TestNode> node;
};

TEST_F(NodeHandlersTest, ArtAddressForAnotherBindIndexIsIgnoredAndBindIndexZeroMeansTheNode) {
  build(2);
  send(artAddress({.bindIndex = 2, .longName = bytesOf("Other")}));
  EXPECT_EQ(devices->localDevice().longNameText(), "Simulated Art-Net node");
  EXPECT_TRUE(node->scheduler().queuedPackets().empty()) << "no reply";

  send(artAddress({.bindIndex = 0, .longName = bytesOf("Renamed")}));
  EXPECT_EQ(devices->localDevice().longNameText(), "Renamed");
  // One ArtPollReply per bind index, to the sender, 10 µs later.
  const auto replies = queued(artnet::OP_POLL_REPLY);
  ASSERT_EQ(replies.size(), 2u);
  for (const auto& [due, packet] : replies) {
    // The clock stands still between send() and this check, so the delay can be compared exactly.
    // Both replies are due at the same moment, with no spacing between them.
    EXPECT_EQ(due, node->nodeClock.micros + 10);
    EXPECT_EQ(packet.destination, kControllerIp);
    EXPECT_EQ(packet.link, link);
    EXPECT_EQ(ArtPollReplyMembers::fromBytes(packet.bytes()).longName(), "Renamed");
  }
}

TEST_F(NodeHandlersTest, ReceivedNamesAreCutToTheirFieldsAndControlCharactersBecomeBlanks) {
  // The last byte of a field is kept for the terminator, so 64 bytes give 63 characters and 18
  // give 17. Blanks replace bytes one for one: the escape in front of "[2J" becomes one blank, and
  // the two UTF-8 bytes of "é" become two. A name sent empty keeps its starting value, which is
  // why each case expects both names.
  struct Case {
    const char* name;
    std::vector<uint8_t> shortName, longName;
    std::string expectedShort, expectedLong;
  };
  for (const Case& c : {
           Case{"64 long-name bytes",
                {},
                std::vector<uint8_t>(64, 'L'),
                "Sim Node",
                std::string(63, 'L')},
           Case{"18 short-name bytes",
                std::vector<uint8_t>(18, 'S'),
                {},
                std::string(17, 'S'),
                "Simulated Art-Net node"},
           Case{"a bell inside", {}, bytesOf("Stage\aLeft"), "Sim Node", "Stage Left"},
           Case{"an escape first", bytesOf("\x1b[2J"), {}, " [2J", "Simulated Art-Net node"},
           Case{"a byte above ASCII", {}, bytesOf("Caf\xc3\xa9"), "Sim Node", "Caf  "},
       }) {
    SCOPED_TRACE(c.name);
    build(1);
    send(artAddress({.shortName = c.shortName, .longName = c.longName}));
    EXPECT_EQ(devices->localDevice().shortNameText(), c.expectedShort);
    EXPECT_EQ(devices->localDevice().longNameText(), c.expectedLong);
  }
}

TEST_F(NodeHandlersTest, PortUniversesAreAppliedOnlyToPortsTheNodeHas) {
  build(2);
  mx::test::CapturedLogLines log;
  send(artAddress({.swIn = {{0, 4}}, .swOut = {{1, 7}, {3, 9}}}));
  // The log records what was asked for, before it is known whether the node has the port: port 3
  // gets its line although this node has just ports 0 and 1.
  EXPECT_EQ(log.linesWith("changeRequested: swIn port 0 universe=4").size(), 1u);
  EXPECT_EQ(log.linesWith("changeRequested: swOut port 1 universe=7").size(), 1u);
  EXPECT_EQ(log.linesWith("changeRequested: swOut port 3 universe=9").size(), 1u);
  const std::vector<ArtNetPort> after = ports();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].swIn, 4);
  // Only the input side of port 0 was flagged, so its output keeps the universe it started with.
  EXPECT_EQ(after[0].swOut, 1);
  EXPECT_EQ(after[1].swOut, 7);
  // The node's own hook runs for the two ports that exist; the request for port 3 doesn't get that
  // far.
  EXPECT_EQ(devices->calls, (std::vector<std::string>{"port 0", "port 1"}));

  // A refused port change leaves the port as it was.
  devices->allowPortChanges = false;
  send(artAddress({.swOut = {{1, 3}}}));
  EXPECT_EQ(ports()[1].swOut, 7);
}

// The programmed net and sub-net show in every reply, so the controller sees the universe it
// set; a port universe set with them forms the full Port-Address.
TEST_F(NodeHandlersTest, AProgrammedNetAndSubNetReachEveryReply) {
  build(2);
  send(artAddress({.netSwitch = 0x12, .subSwitch = 0x03, .swOut = {{0, 0x04}}}));
  const ArtNetDeviceInfo view = replyView();
  std::array<ArtNetPort, 8> seen;
  ASSERT_EQ(view.listPorts(seen), 2u);
  // Net 0x12, sub-net 3 and universe 4 combine as 0x12 << 8 | 3 << 4 | 4 = 0x1234. Port 1 got no
  // universe of its own and keeps 2, yet moves along to 0x1232, because net and sub-net are shared
  // by the ports.
  EXPECT_EQ(seen[0].outputPortAddress(), 0x1234);
  EXPECT_EQ(seen[1].outputPortAddress(), 0x1232);
}

TEST_F(NodeHandlersTest, AcnPriorityIsLoggedButKept) {
  build(1);
  mx::test::CapturedLogLines log;
  // 255 means "no change" and must leave no line. It is sent first, since the second request adds
  // the very line this check looks for.
  send(artAddress({.acnPriority = 255}));
  EXPECT_TRUE(log.linesWith("acnPriority").empty());
  send(artAddress({.acnPriority = 50}));
  EXPECT_EQ(log.linesWith("changeRequested: acnPriority=50").size(), 1u);
  EXPECT_EQ(devices->localDevice().acnPriority, 100);
}

// Each case names a command, the number of ports it needs, a test for the expected change and a
// log line. An empty `changed` means that the poll replies must stay the same.
TEST_F(NodeHandlersTest, ArtAddressCommandsChangeTheNodeOrItsPorts) {
  struct Case {
    uint8_t command;
    size_t nodePorts;
    std::function<bool(const ArtNetDeviceInfo&, const std::vector<ArtNetPort>&)> changed;
    const char* logged;
  };
  // The indicator state sits in the top two bits of status1, so shifting by 6 gives 1, 2 or 3 and
  // ignores the other flags.
  const auto status1 = [](uint8_t bits) {
    return [bits](const ArtNetDeviceInfo& n, const auto&) { return n.status1 >> 6 == bits; };
  };
  // In the port commands the low digit is the port: 0x12 acts on port 2 and so needs the four-port
  // node, while 0x13 names port 3, which a two-port node lacks. Command 0x05 clears the bits 0x74
  // of goodInput on both ports, turning the 0xFF set below into 0x8B.
  const std::vector<Case> cases = {
      {0x04, 1, status1(1), nullptr},  // locate
      {0x03, 1, status1(2), nullptr},  // mute
      {0x02, 1, status1(3), nullptr},  // normal
      {0x06, 1, [](const auto& n, const auto&) { return n.analysisMode; }, nullptr},
      {0x0A, 1, [](const auto& n, const auto&) { return n.status3 >> 6 == 2; }, nullptr},
      {0x05, 2,
       [](const auto&, const auto& p) { return p[0].goodInput == 0x8B && p[1].goodInput == 0x8B; },
       nullptr},
      {0x12, 4, [](const auto&, const auto& p) { return (p[2].goodOutputA & 0x02) != 0; }, nullptr},
      {0xB0, 1, [](const auto&, const auto& p) { return (p[0].goodOutputB & 0x40) != 0; }, nullptr},
      {0xD1, 2, [](const auto&, const auto& p) { return (p[1].goodOutputB & 0x80) != 0; }, nullptr},
      {0x13, 2, nullptr, nullptr},  // port 3 of a two-port node
      {0x00, 1, nullptr, nullptr},
      {0x0D, 1, nullptr, "ArtAddress Command not handled: 0x0d"},
      {0x90, 1, nullptr, "ArtAddress Port Command not handled: 0x90"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "command " << std::hex << int(c.command));
    build(c.nodePorts);
    // Every receive flag set, and RDM enabled on every port.
    for (auto& [bindIndex, reply] : devices->record().bindIndexes) {
      // The starting values make a change visible: flags to be cleared start set, and the
      // goodOutputB bits that 0xB0 and 0xD1 set start at zero.
      reply.data[ArtPollReplyMembers::GOOD_INPUT] = 0xFF;
      reply.data[ArtPollReplyMembers::GOOD_OUTPUT_B] = 0x00;
    }
    // Taken after the flags were forced, so that these don't count as a difference later.
    // buildPollReplies fills the array and returns the count before the vector copies from it; the
    // array's iterators stay valid meanwhile.
    const std::vector<ArtPollReplyMembers> before = [&] {
      std::array<ArtPollReplyMembers, 8> r;
      return std::vector<ArtPollReplyMembers>(r.begin(), r.begin() + devices->buildPollReplies(r));
    }();
    mx::test::CapturedLogLines log;
    send(artAddress({.command = c.command}));
    if (c.changed) {
      EXPECT_TRUE(c.changed(devices->localDevice(), ports()));
    } else {
      std::array<ArtPollReplyMembers, 8> r;
      const std::vector<ArtPollReplyMembers> after(r.begin(),
                                                   r.begin() + devices->buildPollReplies(r));
      EXPECT_EQ(after, before) << "nothing changes";
    }
    if (c.logged) {
      EXPECT_EQ(log.linesWith(c.logged).size(), 1u);
    }
  }
}

// Bit 7 of the command enables programming: 0x86 sets address and mask, while 0x06 changes
// nothing. Bit 6 turns DHCP on and outranks the rest, so 0xC6 leaves the address alone although
// its address and mask bits are set. 0x9E adds reset and gateway, which run before address and
// mask.
TEST_F(NodeHandlersTest, ArtIpProgProgramsWhatItsCommandAsksAndAlwaysAnswers) {
  const IPv4 newIp = IPv4::fromOctets(10, 0, 0, 6);
  const IPv4 newMask = IPv4::fromOctets(255, 255, 0, 0);
  const IPv4 gateway = IPv4::fromOctets(10, 0, 0, 254);
  struct Case {
    const char* name;
    uint8_t command;
    bool dhcpBefore;
    // Makes the device stay on DHCP when told to leave it. The address and mask are then not
    // applied, and the reply still reports DHCP with status 0x40.
    bool keepDhcp;
    std::vector<std::string> calls;
    IPv4 ip, mask;
    uint8_t status;
  };
  for (const Case& c : {
           Case{"query", 0x00, false, false, {}, kNodeIp, kMask24, 0x00},
           Case{"enable DHCP", 0xC6, false, false, {"dhcp on", "finished"}, kNodeIp, kMask24, 0x40},
           Case{"address and mask",
                0x86,
                false,
                false,
                {"ip 10.0.0.6", "mask 255.255.0.0", "finished"},
                newIp,
                newMask,
                0x00},
           Case{"everything, in order",
                0x9E,
                false,
                false,
                {"reset", "gateway 10.0.0.254", "ip 10.0.0.6", "mask 255.255.0.0", "finished"},
                newIp,
                newMask,
                0x00},
           Case{"off DHCP first",
                0x86,
                true,
                false,
                {"dhcp off", "ip 10.0.0.6", "mask 255.255.0.0", "finished"},
                newIp,
                newMask,
                0x00},
           Case{
               "DHCP stays on", 0x86, true, true, {"dhcp off", "finished"}, kNodeIp, kMask24, 0x40},
           Case{"no enable bit", 0x06, false, false, {}, kNodeIp, kMask24, 0x00},
       }) {
    SCOPED_TRACE(c.name);
    build(1);
    devices->record().network.dhcp = c.dhcpBefore;
    devices->keepDhcp = c.keepDhcp;
    send(artIpProg(c.command, newIp, newMask, gateway));
    EXPECT_EQ(devices->calls, c.calls);
    const auto replies = queued(artnet::OP_IP_PROG_REPLY);
    ASSERT_EQ(replies.size(), 1u);
    const auto& [due, packet] = replies.front();
    // Due at once, unlike the ArtPollReply that follows an ArtAddress 10 µs later.
    EXPECT_EQ(due, node->nodeClock.micros);
    EXPECT_EQ(packet.destination, kControllerIp);
    const auto bytes = packet.bytes();
    ASSERT_EQ(bytes.size(), 34u);
    // The reply carries the values in force after programming, not those requested: a query gets
    // the old address back although the packet held a new one.
    EXPECT_EQ(artnet::readIpv4(&bytes[16]), c.ip);
    EXPECT_EQ(artnet::readIpv4(&bytes[20]), c.mask);
    // The two bytes form 0x1936, which is 6454, the Art-Net port, high byte first.
    EXPECT_EQ(bytes[24], 0x19);
    EXPECT_EQ(bytes[25], 0x36);
    EXPECT_EQ(bytes[26], c.status);
    // Only 0x9E carries the gateway bit, so in the other cases the gateway stays unset.
    EXPECT_EQ(artnet::readIpv4(&bytes[28]), c.command == 0x9E ? gateway : IPv4())
        << "the node's gateway";
  }
}

TEST_F(NodeHandlersTest, ArtIpProgRepliesToOneControllerAreSpaced) {
  build(1);
  send(artIpProg(0, {}, {}, {}));
  send(artIpProg(0, {}, {}, {}));
  const auto replies = queued(artnet::OP_IP_PROG_REPLY);
  ASSERT_EQ(replies.size(), 2u);
  // Both requests arrive at the same clock time, so the whole 15 ms come from the spacing rule and
  // not from elapsed time.
  EXPECT_EQ(replies[1].first - replies[0].first, 15'000u);
}

// The two-port node has outputs 0x01 and 0x02 on net 0. One match is enough to pass the request
// on, and then with the full list, including addresses that aren't the node's. Address 0x01 on net
// 1 is Port-Address 0x0101 and so doesn't match.
TEST_F(NodeHandlersTest, ATodRequestReachesTheNodeOnlyWhenItNamesOneOfItsOutputs) {
  struct Case {
    const char* name;
    uint8_t net;
    std::vector<uint8_t> addresses;
    bool forwarded;
  };
  for (const Case& c : {
           Case{"second address is an output", 0, {0x05, 0x02}, true},
           Case{"both are outputs", 0, {0x01, 0x02}, true},
           Case{"none is", 0, {0x05}, false},
           Case{"another net", 1, {0x01}, false},
       }) {
    SCOPED_TRACE(c.name);
    build(2);
    send(artTodRequest(c.net, c.addresses));
    ASSERT_EQ(node->tod.requests.size(), c.forwarded ? 1u : 0u);
    if (c.forwarded) {
      EXPECT_EQ(node->tod.requests[0].source, kControllerIp);
      EXPECT_EQ(node->tod.requests[0].addresses, c.addresses) << "the whole list, once";
    }
  }
  // Goes to the node left over from the last case. The control packet is passed on with address
  // 0x07, which is neither of that node's outputs, so the filter for requests doesn't apply to it.
  std::vector<uint8_t> control = header(artnet::OP_TOD_CONTROL, artnet::ART_TOD_CONTROL_LENGTH);
  control[21] = 0;
  control[22] = artnet::ATC_FLUSH;
  control[23] = 0x07;
  send(control);
  ASSERT_EQ(node->tod.controls.size(), 1u);
  EXPECT_EQ(node->tod.controls[0].command, artnet::ATC_FLUSH);
  EXPECT_EQ(node->tod.controls[0].address, 0x07);
}

// Our controller's gateway for device commands: queue at now + 5 without spacing; an
// ArtIpProg lets the node's reply move its record.
class EngineGateway : public IArtNetGateway {
 public:
  explicit EngineGateway(ArtNetControllerManager& engine) : engine_(engine) {}
  ArtNetSendResult sendArtAddressPacket(IPv4 node, const ArtAddressMembers::Image& image,
                                        const std::string&) override {
    return queue(node, image);
  }
  ArtNetSendResult sendArtIpProgPacket(IPv4 node, const artnet::ArtIpProgImage& image,
                                       const std::string&) override {
    // Noted before the packet is queued, so the mark is in place by the time an answer can arrive.
    engine_.nodeTable().noteIpProgSent(node);
    return queue(node, image);
  }

 private:
  // Looks up the link under the table's lock and copies it out, because the record may be used
  // only while the lock is held. The inner block releases the lock before scheduling. For an
  // address the table doesn't know, the link stays null and the packet is still offered to the
  // scheduler, whose refusal is reported as ScheduleFailed.
  ArtNetSendResult queue(IPv4 node, std::span<const uint8_t> image) {
    OVNetworkLinkInterface* link = nullptr;
    {
      auto guard = engine_.nodeTable().lock();
      if (const ArtNetRemoteDeviceInfo* record = engine_.nodeTable().findDeviceByIp(node))
        link = record->connection().link;
    }
    ArtNetScheduler& scheduler = engine_.scheduler();
    if (scheduler.schedule(scheduler.now() + 5, image, node, link))
      return ArtNetSendResult::success();
    return ArtNetSendResult::failure(DeviceError::ScheduleFailed);
  }
  ArtNetControllerManager& engine_;
};

// Our controller and an in-process node exchange datagrams through their fake sockets.
class NodeAndControllerTest : public ::testing::Test, public ControllerRig {
 protected:
  NodeAndControllerTest() {
    start();
    devices = std::make_unique<ProgrammableNode>(nodeRecord(kNodeIp, 2));
    node = std::make_unique<TestNode>(*devices, nodeSockets, &links);
    node->init();
  }
  ~NodeAndControllerTest() override { node.reset(); }

  // Lets both sides tick `rounds` times and on until neither has a packet queued (replies
  // queued before a command would otherwise arrive after its answer).
  void exchange(int64_t step = 20'000, int rounds = 60) {
    // Runs at least `rounds` rounds, then goes on while a queue holds packets, up to 600 in all so
    // that a side which keeps queueing can't hang the test. The defaults cover 60 × 20 ms = 1.2 s
    // of simulated time.
    for (int round = 0;
         round < rounds || (round < 600 && (node->scheduler().queuedCount() > 0 ||
                                            controller->scheduler().queuedCount() > 0));
         ++round) {
      clock.micros += step;
      controller->tick();
      // The node's clock moves before the controller's packets are handed over, so replies are
      // scheduled from the current round's time. Both clocks take the same step and stay in step
      // with each other.
      node->nodeClock.micros += step;
      deliver(*socket(), controllerSent, [&](const fakes::SentPacket& packet) {
        // The node hears what is sent to its present address or to the subnet's broadcast address.
        // Anything else is dropped, including packets for an address it has left.
        if (packet.destination != nodeSource &&
            packet.destination != IPv4::fromOctets(10, 0, 0, 255))
          return;
        // The node's side knows no links of its own: the controller's link is not the node's.
        ConnectionInfo connection;
        connection.sourceIp = kControllerIp;
        connection.sourcePort = artnet::ARTNET_PORT;
        node->handleDatagram(connection, packet.data);
      });
      node->tick();
      deliver(*nodeFactory.created.back(), nodeSent, [&](const fakes::SentPacket& packet) {
        if (packet.destination != kControllerIp) return;
        receive(nodeSource, packet.data);
        // A node answers ArtIpProg from where it was, then moves to what it was given.
        if (artnet::readOpCode(packet.data) == artnet::OP_IP_PROG_REPLY)
          nodeSource = devices->localDevice().network.ip;
      });
    }
  }
  // Sent packets stay in the fake socket, so `seen` remembers across calls how many have been
  // handed over and keeps each from being delivered twice. It advances for packets the receiver
  // ignores, too.
  void deliver(fakes::FakeUdpSocket& from, size_t& seen,
               const std::function<void(const fakes::SentPacket&)>& to) {
    while (seen < from.sent.size()) to(from.sent[seen++]);
  }

  fakes::FakeUdpSocketFactory nodeFactory;
  OVSocketManager nodeSockets{nodeFactory, SocketBindingMode::Direct};
  std::unique_ptr<ProgrammableNode> devices;
  std::unique_ptr<TestNode> node;
  size_t controllerSent = 0;
  size_t nodeSent = 0;
  // The source address the controller sees on the node's packets. It is kept apart from the node's
  // record because the ArtIpProg answer must still come from the old address when the record
  // already holds the new one.
  IPv4 nodeSource = kNodeIp;
};

TEST_F(NodeAndControllerTest, TheNodeAnswersOurArtAddressAndArtIpProg) {
  // Discovery: our ArtPoll, the node's ArtPollReplies (within 600 ms).
  exchange(100'000);
  // This pointer is kept for the whole test. Finding the same one under the new address later
  // shows that the device was moved and not created again.
  UnifiedDevice* device = unified.findByIp(kNodeIp);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->getDisplayName(), "Simulated Art-Net node");

  EngineGateway gateway(*controller);
  ArtNetPacketSender packets(gateway);
  ArtNetSender sender(packets);
  // The four commands are queued without an exchange between them, so the node has to cope with
  // them close together and the checks below see their combined result.
  ASSERT_TRUE(sender.sendSetShortName({"dev-1", kNodeIp, "Stage Left", 1, "req-1"}).ok());
  ASSERT_TRUE(
      sender.sendSetLongName({"dev-1", kNodeIp, "Stage left dimmer rack", 1, "req-2"}).ok());
  // 0x0123 spans net 1, sub-net 2 and universe 3, so the node must take all three parts for the
  // port to report it.
  ASSERT_TRUE(sender.sendSetDmxUniverse({"dev-1", kNodeIp, 0x0123, 1, "req-3"}).ok());
  ASSERT_TRUE(sender.sendIdentify({"dev-1", kNodeIp, true, 1, "req-4"}).ok());
  exchange();
  {
    // The record pointer is valid only under this lock. The block ends before the next command,
    // because EngineGateway::queue takes the same lock.
    auto guard = controller->nodeTable().lock();
    const ArtNetRemoteDeviceInfo* record = controller->nodeTable().findDeviceByIp(kNodeIp);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->shortNameText(), "Stage Left");
    EXPECT_EQ(record->longNameText(), "Stage left dimmer rack");
    EXPECT_EQ(record->status1 >> 6, 1) << "locating";
  }
  EXPECT_EQ(device->getDisplayName(), "Stage left dimmer rack");
  ASSERT_NE(device->getPort(0), nullptr);
  EXPECT_EQ(device->getPort(0)->getUniverse(), 0x0123);
  EXPECT_EQ(device->getPort(0)->getName(), "Stage Left");

  // A new address: the node answers with it, and our record and device move there.
  const IPv4 moved = IPv4::fromOctets(10, 0, 0, 6);
  ASSERT_TRUE(
      sender.sendSetIpAndSubnet({"dev-1", kNodeIp, moved, kMask24, std::nullopt, "req-5"}).ok());
  exchange();
  EXPECT_EQ(devices->localDevice().network.ip, moved);
  // One device under the new address and a total of one together rule out a leftover entry for the
  // old address.
  EXPECT_EQ(unified.findByIp(moved), device);
  EXPECT_EQ(unified.deviceCount(), 1u);

  // DHCP: the node takes it and says so in its reply.
  ASSERT_TRUE(sender.sendEnableDhcp({"dev-1", moved, "req-6"}).ok());
  exchange();
  EXPECT_TRUE(devices->localDevice().network.dhcp);
  // Held to the end of the test, which is fine here because no further command or exchange follows
  // that would need the table.
  auto guard = controller->nodeTable().lock();
  EXPECT_TRUE(controller->nodeTable().findDeviceByIp(moved)->network.dhcp);
}

}  // namespace
