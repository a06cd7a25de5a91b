// The simulated device's Art-Net node, driven through its socket: the ArtPollReply set,
// targeted polls, intake drops, ArtIpProg with the IP request file and the journal, and the
// table of devices.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "CapturedLogLines.h"
#include "ResponderTestDevice.h"

namespace {

using namespace responder_test;
using nlohmann::json;

json threePorts() {
  json ports = json::array();
  ports.push_back({{"universe", 1}, {"direction", "output"}});
  ports.push_back({{"universe", 2}, {"direction", "INPUT"}});
  ports.push_back({{"universe", 3}, {"direction", "sideways"}});
  return {{"device", {{"artnet", {{"ports", ports}, {"net", 2}, {"subnet", 3}}}}}};
}

std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ResponderArtNetNode, APollIsAnsweredWithOneReplyPerPortWithinItsSpread) {
  TestDevice device;
  ASSERT_TRUE(device.start(threePorts())) << device.errors.str();
  device.receive(artPoll());
  device.advance(99'999);
  EXPECT_TRUE(device.takeSent().empty());
  device.advance(500'000);
  const auto replies = device.takeSent(artnet::OP_POLL_REPLY);
  ASSERT_EQ(replies.size(), 3u);

  const RdmUid root = device.rootUid();
  const uint8_t expectedTypes[] = {0x80, 0x40, 0x80};
  for (size_t i = 0; i < replies.size(); ++i) {
    const ArtPollReplyMembers reply = ArtPollReplyMembers::fromBytes(replies[i]);
    SCOPED_TRACE(i);
    EXPECT_EQ(reply.data[ArtPollReplyMembers::BIND_INDEX], i + 1);
    EXPECT_EQ(reply.numPorts(), 1);
    EXPECT_EQ(reply.ip(), ip("10.0.0.5"));
    EXPECT_EQ(reply.data[ArtPollReplyMembers::PORT_TYPES], expectedTypes[i]);
    EXPECT_EQ(reply.data[ArtPollReplyMembers::NET_SWITCH], 2);
    EXPECT_EQ(reply.data[ArtPollReplyMembers::SUB_SWITCH], 3);
    EXPECT_EQ(reply.data[ArtPollReplyMembers::STATUS1], 0xC2);
    // 15-bit port addresses; no DHCP in use, no RDM through ArtCommand (no handler for it).
    EXPECT_EQ(reply.data[ArtPollReplyMembers::STATUS2], 0x08);
    EXPECT_EQ(reply.data[ArtPollReplyMembers::STATUS3], 0x10);
    EXPECT_EQ(reply.data[ArtPollReplyMembers::STYLE], 0);
    EXPECT_EQ(artnet::readBigEndian16(&reply.data[ArtPollReplyMembers::DEFAULT_RESP_UID]),
              root.manufacturerId);
  }
  EXPECT_EQ(ArtPollReplyMembers::fromBytes(replies[1]).data[ArtPollReplyMembers::SW_IN], 2);
  EXPECT_EQ(ArtPollReplyMembers::fromBytes(replies[2]).data[ArtPollReplyMembers::SW_OUT], 3);
}

TEST(ResponderArtNetNode, StatusBytesFollowTheProtocolSwitches) {
  TestDevice device;
  ASSERT_TRUE(device.start(
      {{"protocols", {{"rdm", {{"enabled", false}}}, {"llrp", {{"enabled", false}}}}}}));
  device.receive(artPoll());
  device.advance(600'000);
  const auto replies = device.takeSent(artnet::OP_POLL_REPLY);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0][ArtPollReplyMembers::STATUS1], 0xC0);
  EXPECT_EQ(replies[0][ArtPollReplyMembers::STATUS2], 0x08);
  EXPECT_EQ(replies[0][ArtPollReplyMembers::STATUS3], 0x00);
}

// Status2's DHCP-used bit says how the address was set, and follows a change to DHCP.
TEST(ResponderArtNetNode, Status2SaysDhcpOnlyWhileTheAddressComesFromDhcp) {
  TestDevice device;
  ASSERT_TRUE(device.start());
  const auto status2 = [&] {
    device.receive(artPoll());
    device.advance(600'000);
    const auto replies = device.takeSent(artnet::OP_POLL_REPLY);
    return replies.empty() ? -1 : int(replies[0][ArtPollReplyMembers::STATUS2]);
  };
  EXPECT_EQ(status2() & 0x02, 0);
  const auto answer = device.rdm(
      rdmRequest(device.rootUid(), rdm::SET_COMMAND, rdm::IPV4_DHCP_MODE, {0, 0, 0, 1, 1}));
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0][16 - 1], rdm::RESPONSE_TYPE_ACK);
  EXPECT_EQ(status2() & 0x02, 0x02);
}

TEST(ResponderArtNetNode, ATargetedPollIsAnsweredOnlyWhenItsRangeHoldsAPort) {
  TestDevice device;
  ASSERT_TRUE(device.start(threePorts()));
  const uint16_t first = 2 << 8 | 3 << 4 | 1;  // net 2, sub-net 3, universe 1
  struct Row {
    uint16_t bottom, top;
    size_t replies;
  };
  for (const Row& row : {Row{first + 3, 0x7FFF, 0u}, Row{0, first - 1, 0u}, Row{first, first, 3u},
                         Row{first + 2, first + 9, 3u}}) {
    device.receive(artPoll(0x20, row.top, row.bottom));
    device.advance(600'000);
    EXPECT_EQ(device.takeSent(artnet::OP_POLL_REPLY).size(), row.replies)
        << row.bottom << ".." << row.top;
  }
}

TEST(ResponderArtNetNode, IntakeDropsWhatItCannotRead) {
  struct Row {
    std::vector<uint8_t> packet;
    const char* log;  // null: nothing logged
  };
  std::vector<uint8_t> shortRdm = artRdm(0, std::vector<uint8_t>(30, 0));
  shortRdm[25] = 30;
  shortRdm.resize(54);
  std::vector<uint8_t> nine = artPoll();
  nine.resize(9);
  const std::vector<Row> rows = {
      {nine, nullptr},
      {artRdm(0, {0x01}), "Truncated ArtRdm from src=10.0.0.9 len=25 expected>=26"},
      {shortRdm, "Truncated ArtRdm from src=10.0.0.9 len=54 expected>=55"},
      {[] {
         std::vector<uint8_t> tod(28, 0);
         artnet::writeArtNetHeader(tod, artnet::OP_TOD_DATA);
         return tod;
       }(),
       "ArtNetDispatcher::handle: OpCode not found for src=10.0.0.9"},
      {[] {
         std::vector<uint8_t> reply(239, 0);
         artnet::writeArtNetHeader(reply, artnet::OP_POLL_REPLY);
         return reply;
       }(),
       nullptr},
  };
  for (const Row& row : rows) {
    // A node of its own per row: refusal records of one kind are written once per interval.
    TestDevice device;
    ASSERT_TRUE(device.start());
    mx::test::CapturedLogLines log;
    device.receive(row.packet);
    device.advance(600'000);
    EXPECT_TRUE(device.takeSent().empty());
    if (row.log == nullptr) {
      EXPECT_TRUE(log.linesWith("ArtNet").empty() && log.linesWith("ArtRdm").empty())
          << row.packet.size();
    } else {
      EXPECT_EQ(log.linesWith(row.log).size(), 1u) << row.log;
    }
  }
}

TEST(ResponderArtNetNode, ArtIpProgTakesTheAddressIntoEveryRecordAndTheRequestFile) {
  TestDevice device;
  ASSERT_TRUE(device.start(threePorts()));
  device.takeSent();
  device.receive(artIpProg(0x84, ip("10.0.7.20"), IPv4()));
  device.advance(100'000);
  const auto replies = device.takeSent(artnet::OP_IP_PROG_REPLY);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].size(), 34u);
  EXPECT_EQ(artnet::readIpv4(&replies[0][16]), ip("10.0.7.20"));
  EXPECT_EQ(artnet::readIpv4(&replies[0][20]), ip("255.255.255.0"));
  EXPECT_EQ(fileText(device.folder / "ip"), "10.0.7.20\n255.255.255.0\n");

  const ArtNetNetworkIdentity& network = device.app->artNetDevices()->localDevice().network;
  EXPECT_EQ(network.broadcast, ip("10.0.7.255"));  // follows the address, not only the mask
  const E137_2::Interface interface = device.app->rdmDevices().withLock(
      [&] { return *device.app->rdmDevices().getLocalDevice()->interfaces.findValue(1); });
  EXPECT_EQ(interface.ipv4Address, ip("10.0.7.20").value());
  EXPECT_EQ(interface.prefixLength, 24);

  device.receive(artPoll());
  device.advance(600'000);
  for (const auto& reply : device.takeSent(artnet::OP_POLL_REPLY)) {
    EXPECT_EQ(ArtPollReplyMembers::fromBytes(reply).ip(), ip("10.0.7.20"));
  }
  const auto journal = CommandJournal::instance().entries();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].transport, "Art-Net");
  EXPECT_EQ(journal[0].commandClass, "ArtIPProg");
  EXPECT_EQ(journal[0].target, "Tamsel");

  // Without the enable bit only the reply comes back.
  device.receive(artIpProg(0x00, ip("10.0.9.9"), IPv4()));
  device.advance(100'000);
  EXPECT_EQ(device.takeSent(artnet::OP_IP_PROG_REPLY).size(), 1u);
  EXPECT_EQ(CommandJournal::instance().entries().size(), 1u);
  EXPECT_EQ(fileText(device.folder / "ip"), "10.0.7.20\n255.255.255.0\n");
}

// A poll that arrives on the device's link is answered with the node's own address once that
// was changed while the device runs, as its ArtIpProgReply is, though the link keeps its own.
TEST(ResponderArtNetNode, PollRepliesAnnounceAnAddressChangedAtRunTime) {
  struct Case {
    const char* name;
    std::function<void(TestDevice&)> change;
    const char* announced;
  };
  const std::vector<Case> cases = {
      {"no change", [](TestDevice&) {}, "10.0.0.5"},
      {"ArtIpProg",
       [](TestDevice& device) { device.receive(artIpProg(0x84, ip("10.0.7.20"), IPv4())); },
       "10.0.7.20"},
      {"Tolvex save_info",
       [](TestDevice& device) {
         device.app->handleTolvexHttpRequest("POST", "/save_info",
                                             "application/x-www-form-urlencoded",
                                             "ipaddress=10.0.7.21&netmask=255.255.255.0", "");
       },
       "10.0.7.21"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDevice device;
    ASSERT_TRUE(device.start({{"protocols", {{"tolvex", {{"enabled", true}}}}}}));
    c.change(device);
    device.advance(100'000);
    device.takeSent();
    device.artNetSocket()->openLink = device.link;
    device.receive(artPoll());
    device.advance(600'000);
    const auto replies = device.takeSent(artnet::OP_POLL_REPLY);
    ASSERT_FALSE(replies.empty());
    for (const auto& reply : replies) {
      EXPECT_EQ(ArtPollReplyMembers::fromBytes(reply).ip(), ip(c.announced));
      EXPECT_EQ(ArtPollReplyMembers::fromBytes(reply).bindIp(), ip(c.announced));
    }
    EXPECT_EQ(device.link->getIp(), ip("10.0.0.5"));
  }
}

TEST(ResponderArtNetNode, ARefusedRequestFileRevertsTheAddressBeforeTheReply) {
  TestDevice device;
  ASSERT_TRUE(device.start({{"integration", {{"ip_request_file_path", ""}}}}));
  mx::test::CapturedLogLines log;
  device.receive(artIpProg(0x86, ip("10.0.7.20"), ip("255.255.0.0")));
  device.advance(100'000);
  const auto replies = device.takeSent(artnet::OP_IP_PROG_REPLY);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(artnet::readIpv4(&replies[0][16]), ip("10.0.0.5"));
  EXPECT_EQ(artnet::readIpv4(&replies[0][20]), ip("255.255.255.0"));
  EXPECT_EQ(
      log.linesWith("Art-Net IP request persistence failed, reverting to previous values").size(),
      1u);
  EXPECT_EQ(device.app->artNetDevices()->localDevice().network.broadcast, ip("10.0.0.255"));
}

TEST(ResponderArtNetNode, TheTableOfDevicesGoesOutIn85UidBlocksPerPort) {
  TestDevice device;
  ASSERT_TRUE(device.start(threePorts()));
  ArtTodControllerOutputGateway& tod = device.app->artNetNode()->gateway();
  ASSERT_EQ(tod.todSize(), 1u);  // the root device
  for (uint32_t n = 1; n < 200; ++n) tod.addTodEntry(1, RdmUid(0x7A70, n));
  device.takeSent();

  const uint16_t net = 2;
  const uint8_t firstOutput = 3 << 4 | 1;
  device.receive(artTodRequest(net, {firstOutput}));
  device.advance(1);
  const auto packets = device.takeSent(artnet::OP_TOD_DATA);
  ASSERT_EQ(packets.size(), 5u);  // three for port 1, one each for ports 2 and 3
  const size_t counts[] = {85, 85, 30, 0, 0};
  const uint8_t bindIndexes[] = {1, 1, 1, 2, 3};
  const uint16_t totals[] = {200, 200, 200, 0, 0};
  const uint8_t blocks[] = {0, 1, 2, 0, 0};
  for (size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(packets[i].size(), 28 + 6 * counts[i]);
    EXPECT_EQ(packets[i][20], bindIndexes[i]);
    EXPECT_EQ(packets[i][21], net);
    EXPECT_EQ(artnet::readBigEndian16(&packets[i][24]), totals[i]);
    EXPECT_EQ(packets[i][26], blocks[i]);
    EXPECT_EQ(packets[i][27], counts[i]);
  }
  EXPECT_EQ(packets[0][23], firstOutput);

  // A flush is answered as a request is, for any address; a request naming no output is not.
  device.receive(artTodControl(artnet::ATC_FLUSH, 9, 77));
  device.advance(1);
  EXPECT_EQ(device.takeSent(artnet::OP_TOD_DATA).size(), 5u);
  device.receive(artTodRequest(net, {3 << 4 | 2}));  // the input port
  device.receive(artTodRequest(0, {firstOutput}));
  device.advance(1);
  EXPECT_TRUE(device.takeSent(artnet::OP_TOD_DATA).empty());
}

TEST(CommandJournalTest, KeepsTheNewestFive) {
  CommandJournal::instance().clear();
  for (int i = 0; i < 6; ++i) recordArtNetCommand("ArtIPProg", "node " + std::to_string(i));
  const auto entries = CommandJournal::instance().entries();
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries.front().target, "node 1");
  EXPECT_EQ(entries.back().target, "node 5");
  EXPECT_GT(entries.back().timestampMs, 1'600'000'000'000);
  EXPECT_FALSE(entries.back().hasPort);
  CommandJournal::instance().clear();
}

}  // namespace
