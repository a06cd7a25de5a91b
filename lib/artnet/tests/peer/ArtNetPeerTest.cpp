// The packets the scheduler sends, checked against peers nobody here wrote: OLA's olad
// answers our ArtPoll, ArtTodRequest and ArtRdm, tshark decodes every image we send, and
// the python3 Art-Net 4 node takes our ArtAddress.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ArtNetControllerHandlers.h"
#include "ArtNetControllerIntake.h"
#include "ArtNetDeviceInfo.h"
#include "ArtNetDeviceInfoManager.h"
#include "ArtNetDispatcher.h"
#include "ArtNetNodePeer.h"
#include "ArtNetPacketImages.h"
#include "ArtNetPacketSender.h"
#include "ArtNetRemoteDeviceManager.h"
#include "ArtNetScheduler.h"
#include "ArtNetSender.h"
#include "ArtPollHandler.h"
#include "BoostUdpFactory.h"
#include "ExternalControllerTracker.h"
#include "NetworkNamespace.h"
#include "OVControllerArtNetDeviceInfoManager.h"
#include "OVSocketManager.h"
#include "OVSystemTimeInterface.h"
#include "OlaPeer.h"
#include "SocketLayerFakes.h"

namespace {

using mx::test::NetnsTestbed;
using mx::test::NetworkNamespace;

constexpr int kReplyTimeoutMs = 3000;
const IPv4 kPeerOurIp = IPv4::fromOctets(10, 61, 0, 1);
const IPv4 kPeerIp = IPv4::fromOctets(10, 61, 0, 2);

struct Datagram {
  IPv4 source;
  std::vector<uint8_t> bytes;
  uint16_t opCode() const { return artnet::readOpCode(bytes); }
};

// What our socket received, for the test thread to wait on.
class Inbox {
 public:
  void push(IPv4 source, std::span<const uint8_t> bytes) {
    {
      std::lock_guard lock(mutex_);
      datagrams_.push_back({source, {bytes.begin(), bytes.end()}});
    }
    changed_.notify_all();
  }
  // The first datagram from `source` with `opCode` that `accept` takes, received after
  // `from` (an index into everything received); empty when none came in time.
  std::optional<Datagram> waitFor(IPv4 source, uint16_t opCode, size_t from = 0,
                                  std::function<bool(const Datagram&)> accept = {}) {
    std::unique_lock lock(mutex_);
    std::optional<Datagram> found;
    changed_.wait_for(lock, std::chrono::milliseconds(kReplyTimeoutMs), [&] {
      for (size_t i = from; i < datagrams_.size(); ++i) {
        const Datagram& d = datagrams_[i];
        if (d.source == source && d.opCode() == opCode && (!accept || accept(d))) {
          found = d;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Waits until `count` datagrams from `source` with `opCode` have come.
  bool waitForCount(IPv4 source, uint16_t opCode, size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(kReplyTimeoutMs), [&] {
      return size_t(std::count_if(datagrams_.begin(), datagrams_.end(), [&](const Datagram& d) {
               return d.source == source && d.opCode() == opCode;
             })) >= count;
    });
  }
  size_t size() {
    std::lock_guard lock(mutex_);
    return datagrams_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Datagram> datagrams_;
};

// The controller's way out for device operations: queue at now + 5 µs, no spacing.
class SchedulingGateway : public IArtNetGateway {
 public:
  SchedulingGateway(ArtNetScheduler& scheduler, OVNetworkLinkInterface* link)
      : scheduler_(scheduler), link_(link) {}
  ArtNetSendResult sendArtAddressPacket(IPv4 node, const ArtAddressMembers::Image& image,
                                        const std::string&) override {
    return queue(node, image);
  }
  ArtNetSendResult sendArtIpProgPacket(IPv4 node, const artnet::ArtIpProgImage& image,
                                       const std::string&) override {
    return queue(node, image);
  }

 private:
  ArtNetSendResult queue(IPv4 node, std::span<const uint8_t> image) {
    if (scheduler_.schedule(scheduler_.now() + 5, image, node, link_))
      return ArtNetSendResult::success();
    return ArtNetSendResult::failure(DeviceError::ScheduleFailed);
  }
  ArtNetScheduler& scheduler_;
  OVNetworkLinkInterface* link_;
};

// Two namespaces joined by a veth pair: ours with the real socket of port 6454 and the
// scheduler on a clock the test moves, the peer's with whatever the test starts there.
class ArtNetPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MX_SKIP_WITHOUT_NETNS();
    bed = std::make_unique<NetnsTestbed>();
    ours = &bed->addNamespace("mx");
    peer = &bed->addNamespace("peer");
    bed->addVethPair(*ours, "veth-m", *peer, "veth-p");
    ours->addAddress("veth-m", "10.61.0.1/24");
    peer->addAddress("veth-p", "10.61.0.2/24");
    link = &links.addLink("veth-m", kPeerOurIp, IPv4::fromOctets(255, 255, 255, 0));
    sockets = std::make_unique<OVSocketManager>(factory, SocketBindingMode::Direct);
    OVUdpSocket* socket = ours->run([this] { return sockets->openUdpSocket(artnet::ARTNET_PORT); });
    ASSERT_NE(socket, nullptr);
    socket->setReceiveHandler([this](ConnectionInfo& info, std::span<const uint8_t> bytes) {
      if (info.sourceIp != kPeerOurIp) inbox.push(info.sourceIp, bytes);
      if (intake) intake(info, bytes);
    });
    scheduler = std::make_unique<ArtNetScheduler>([this] { return clock.load(); }, *sockets, 15,
                                                  nullptr, &links);
  }
  void TearDown() override {
    scheduler.reset();
    if (sockets) sockets->closeAll();
  }

  // Moves the clock and lets the scheduler send what became due.
  void advanceAndTick(int64_t micros) {
    clock += micros;
    scheduler->tick();
  }
  void sendNow(std::span<const uint8_t> image) {
    ASSERT_TRUE(scheduler->schedule(scheduler->now(), image, kPeerIp, link,
                                    ArtNetScheduler::Spacing::PerDestination));
    // Step past the spacing so each packet leaves on its own tick.
    advanceAndTick(0);
    advanceAndTick(15000);
  }

  std::unique_ptr<NetnsTestbed> bed;
  NetworkNamespace* ours = nullptr;
  NetworkNamespace* peer = nullptr;
  fakes::FakeLinkManager links;
  OVNetworkLinkInterface* link = nullptr;
  BoostUdpFactory factory;
  std::unique_ptr<OVSocketManager> sockets;
  std::atomic<int64_t> clock{1'000'000'000};
  std::unique_ptr<ArtNetScheduler> scheduler;
  Inbox inbox;
  // Set before the first datagram can arrive for it; also sees our own broadcasts.
  std::function<void(ConnectionInfo&, std::span<const uint8_t>)> intake;
};

// tshark inside the peer's namespace, writing what crosses the veth to a pcap file.
class Capture {
 public:
  // `probe` sends one datagram to the peer's port 6454; the capture is ready once tshark has
  // seen one (dumpcap attaches its filter a while after "Capturing on").
  Capture(const NetworkNamespace& ns, std::function<void()> probe)
      : probe_(std::move(probe)),
        file_(std::filesystem::temp_directory_path() /
              ("mx-artnet-" + std::to_string(::getpid()) + ".pcap")) {
    process_ = ns.spawn(
        {"tshark", "-i", "veth-p", "-f", "udp port 6454", "-l", "-P", "-w", file_.string()});
    if (!process_->waitForOutput("Capturing on", 10000))
      throw std::runtime_error("tshark did not start: " + process_->output());
    for (int attempt = 0; attempt < 50; ++attempt) {
      probe_();
      if (process_->waitForOutput(kProbeSummary, 100)) return;
    }
    throw std::runtime_error("tshark captured nothing: " + process_->output());
  }
  ~Capture() { std::filesystem::remove(file_); }
  // tshark prints a packet once dumpcap has written it to the file: when a last probe shows,
  // everything sent before it is in the file.
  void stop() {
    const size_t seen = probesSeen();
    for (int attempt = 0; attempt < 50 && probesSeen() == seen; ++attempt) {
      probe_();
      process_->waitForOutput("\x01never", 100);
    }
    stopped_ = process_->stop().output;
  }
  // Every packet captured and what tshark said, for failure messages.
  std::string listing() {
    return stopped_ + mx::test::runProcess({"tshark", "-r", file_.string()}).output;
  }
  // The Art-Net packets we sent, in order, each as its OpCode and `fields` (one tshark run:
  // starting tshark costs seconds).
  std::vector<std::pair<std::string, std::vector<std::string>>> decode(
      const std::vector<std::string>& fields) {
    std::vector<std::string> argv{
        "tshark", "-r", file_.string(), "-Y", "ip.src == 10.61.0.1 && artnet", "-T",
        "fields", "-E", "separator=|",  "-e", "artnet.header.opcode"};
    for (const auto& field : fields) argv.insert(argv.end(), {"-e", field});
    const mx::test::ProcessResult result = mx::test::runProcess(argv);
    std::vector<std::pair<std::string, std::vector<std::string>>> rows;
    std::istringstream in(result.output);
    for (std::string line; std::getline(in, line);) {
      if (line.find('|') == std::string::npos) continue;  // tshark's own remarks
      std::vector<std::string> values;
      std::istringstream cells(line);
      for (std::string cell; std::getline(cells, cell, '|');) values.push_back(cell);
      values.resize(fields.size() + 1);
      rows.emplace_back(values.front(), std::vector<std::string>(values.begin() + 1, values.end()));
    }
    return rows;
  }

 private:
  static constexpr const char* kProbeSummary = "6454 Len=9";  // the 9 bytes of "mx-probe"
  size_t probesSeen() {
    process_->waitForOutput(kProbeSummary, 0);
    size_t count = 0;
    const std::string& output = process_->output();
    for (size_t at = output.find(kProbeSummary); at != std::string::npos;
         at = output.find(kProbeSummary, at + 1))
      ++count;
    return count;
  }

  std::function<void()> probe_;
  std::filesystem::path file_;
  std::unique_ptr<mx::test::BackgroundProcess> process_;
  std::string stopped_;
};

// A datagram that is no Art-Net packet, from an ephemeral port of our namespace.
void sendProbe(NetworkNamespace& ns) {
  ns.run([] {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(artnet::ARTNET_PORT);
    to.sin_addr.s_addr = htonl(kPeerIp.value());
    const char probe[] = "mx-probe";
    ::sendto(fd, probe, sizeof probe, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(fd);
  });
}

std::vector<uint8_t> rdmGetDeviceInfo(const RdmUid& destination, const RdmUid& source) {
  std::vector<uint8_t> rdm = {0x01, 24};
  for (const RdmUid& uid : {destination, source}) {
    rdm.push_back(uint8_t(uid.manufacturerId >> 8));
    rdm.push_back(uint8_t(uid.manufacturerId));
    for (int shift = 24; shift >= 0; shift -= 8) rdm.push_back(uint8_t(uid.deviceId >> shift));
  }
  rdm.insert(rdm.end(), {0x00, 0x01, 0x00, 0x00, 0x00, 0x20, 0x00, 0x60, 0x00});
  uint16_t sum = 0xCC;
  for (uint8_t byte : rdm) sum = uint16_t(sum + byte);
  rdm.push_back(uint8_t(sum >> 8));
  rdm.push_back(uint8_t(sum));
  return rdm;
}

TEST_F(ArtNetPeerTest, OladAnswersOurPollTodRequestAndRdmAndTsharkDecodesEveryImage) {
  MX_SKIP_WITHOUT_PROGRAM("olad");
  MX_SKIP_WITHOUT_PROGRAM("tshark");
  mx::test::OlaPeer ola(*peer);
  ola.patchChecked(mx::test::OlaPeer::kDummyDevice, 0, 1);
  ola.patchChecked(mx::test::OlaPeer::kArtNetDevice, 0, 1, /*input=*/true);
  Capture capture(*peer, [this] { sendProbe(*ours); });

  // The recurring ArtPoll goes to the broadcast address of our one enabled link.
  const ArtNetDeviceInfo own;
  ASSERT_GE(
      scheduler->addRecurringArtPoll(2'900'000, IPv4(), 0, artnet::ART_POLL_DEFAULT_DIAG_PRIORITY,
                                     own.estaManufacturer, own.oem),
      0);
  advanceAndTick(2'900'000);
  const auto reply = inbox.waitFor(kPeerIp, artnet::OP_POLL_REPLY);
  ASSERT_TRUE(reply) << ola.log();
  ArtNetDeviceInfo node;
  ASSERT_TRUE(node.updateFromPollReply(ArtPollReplyMembers::fromBytes(reply->bytes)));
  EXPECT_EQ(node.network.ip, kPeerIp);
  std::array<ArtNetPort, 32> ports;
  const size_t count = node.listPorts(ports);
  bool outputAtOne = false;
  for (size_t i = 0; i < count; ++i)
    outputAtOne |= ports[i].direction == ArtNetPort::Output && ports[i].outputPortAddress() == 1;
  EXPECT_TRUE(outputAtOne) << "olad reports the patched output at Port-Address 1";

  // ArtTodRequest for Port-Address 1: olad lists its dummy responders in ArtTodData.
  const uint8_t addresses[] = {0x01};
  size_t before = inbox.size();
  sendNow(artnet::buildArtTodRequest(0, addresses));
  const auto tod = inbox.waitFor(kPeerIp, artnet::OP_TOD_DATA, before);
  ASSERT_TRUE(tod) << ola.log();
  ASSERT_GE(tod->bytes.size(), 28u);
  const uint8_t uidCount = tod->bytes[27];
  ASSERT_GE(uidCount, 1);
  ASSERT_GE(tod->bytes.size(), 28u + 6u * uidCount);
  std::vector<RdmUid> uids;
  for (size_t i = 0; i < uidCount; ++i) {
    const uint8_t* at = &tod->bytes[28 + 6 * i];
    uids.emplace_back(uint16_t(at[0] << 8 | at[1]),
                      uint32_t(at[2]) << 24 | uint32_t(at[3]) << 16 | uint32_t(at[4]) << 8 | at[5]);
  }
  const RdmUid dimmer(0x7A70, 0xFFFFFF00);
  EXPECT_NE(std::find(uids.begin(), uids.end(), dimmer), uids.end());

  sendNow(artnet::buildArtTodControl(0, artnet::ATC_FLUSH, 0x01));

  // ArtRdm GET DEVICE_INFO to the first responder comes back as a GET_RESPONSE over ArtRdm.
  before = inbox.size();
  ASSERT_TRUE(scheduler->scheduleArtRdmPacket(kPeerIp, link, ArtNetUniverseAddress(1),
                                              rdmGetDeviceInfo(dimmer, own.defaultResponderUid)));
  advanceAndTick(0);
  advanceAndTick(15000);
  const auto rdmReply = inbox.waitFor(kPeerIp, artnet::OP_RDM, before, [](const Datagram& d) {
    return d.bytes.size() >= 46 && d.bytes[43] == 0x21;
  });
  ASSERT_TRUE(rdmReply) << ola.log();
  EXPECT_EQ(rdmReply->bytes[44], 0x00);
  EXPECT_EQ(rdmReply->bytes[45], 0x60);

  // Our own node's ArtPollReply, as the node side sends it.
  ArtNetNetworkIdentity identity;
  identity.ip = kPeerOurIp;
  identity.mask = IPv4::fromOctets(255, 255, 255, 0);
  identity.mac = MacAddress::fromBytes({0x02, 0x4D, 0x58, 0x00, 0x00, 0x01});
  ArtNetDeviceInfoManager local{ArtNetDeviceInfo(identity)};
  ArtNetOutputPort output;
  output.portType = 0x80;
  output.swOut = 5;
  output.portAddressBase = 0x0230;
  ASSERT_TRUE(local.getLocalDevice()->addPort(output, 1));
  local.getLocalDevice()->lowestBindIndex = 1;
  ASSERT_TRUE(local.setShortName("Marlix Controller"));
  ASSERT_TRUE(local.setLongName("Marlix Controller on veth"));
  std::array<ArtPollReplyMembers, ArtNetDeviceInfo::MAX_BIND_INDEXES> ownReplies;
  ASSERT_EQ(local.buildPollReplies(ownReplies), 1u);
  sendNow(ownReplies[0].data);

  // olad ignores ArtAddress and ArtIpProg, but logs that they arrived.
  SchedulingGateway gateway(*scheduler, link);
  ArtNetPacketSender packets(gateway);
  ArtNetSender sender(packets);
  ASSERT_TRUE(sender.sendSetPort({"dev-1", kPeerIp, 2, 1, "Port C", 0x1234, true, "req-1"}).ok());
  advanceAndTick(5);
  ASSERT_TRUE(sender
                  .sendSetIpAndSubnet({"dev-1", kPeerIp, IPv4::fromOctets(10, 61, 0, 9),
                                       IPv4::fromOctets(255, 255, 255, 0),
                                       IPv4::fromOctets(10, 61, 0, 254), "req-2"})
                  .ok());
  advanceAndTick(5);
  EXPECT_TRUE(ola.waitForLog("ArtNet got unknown packet 6000")) << ola.log();
  EXPECT_TRUE(ola.waitForLog("Got ArtIpProgram")) << ola.log();
  capture.stop();

  // Field by field as tshark's Art-Net and RDM dissectors read them.
  const std::vector<std::pair<std::string, std::map<std::string, std::string>>> expected = {
      {"0x2000",
       {{"ip.dst", "10.61.0.255"},
        {"artnet.header.protver", "14"},
        {"artnet.poll.diag_priority", "240"}}},
      {"0x8000",
       {{"artnet.tod_request.net", "0x00"},
        {"artnet.tod_request.command", "0x00"},
        {"artnet.tod_request.ad_count", "1"},
        {"artnet.tod_request.address", "01"}}},
      {"0x8200",
       {{"artnet.tod_control.net", "0x00"},
        {"artnet.tod_control.command", "0x01"},
        {"artnet.tod_control.address", "0x01"}}},
      {"0x8300",
       {{"artnet.rdm.rdmver", "0x01"},
        {"artnet.rdm.net", "0x00"},
        {"artnet.rdm.command", "0x00"},
        {"artnet.rdm.address", "0x01"},
        {"rdm.dst", "7a70ffffff00"},
        {"rdm.cc", "0x20"},
        {"rdm.pid", "0x0060"},
        {"rdm.checksum.status", "1"}}},
      {"0x6000",
       {{"artnet.address.short_name", "Port C"},
        {"artnet.address.netswitch_net", "18"},
        {"artnet.address.subswitch_sub", "3"},
        {"artnet.address.swout_3", "0x84"},
        {"artnet.address.swvideo", "0xff"},  // Art-Net 4's AcnPriority byte: no change
        {"artnet.address.command", "0x72"}}},
      {"0x2100",
       {{"artnet.poll_reply.ip_address", "10.61.0.1"},
        {"artnet.poll_reply.port_nr", "6454"},
        {"artnet.poll_reply.netswitch", "0x02"},
        {"artnet.poll_reply.subswitch", "0x03"},
        {"artnet.poll_reply.oem", "0x5d4e"},
        {"artnet.poll_reply.esta_man", "0x7ff0"},
        {"artnet.poll_reply.short_name", "Marlix Controller"},
        {"artnet.poll_reply.long_name", "Marlix Controller on veth"},
        {"artnet.poll_reply.num_ports", "1"},
        {"artnet.poll_reply.port_types_1", "0x80"},
        {"artnet.poll_reply.swout_1", "0x05"},
        {"artnet.poll_reply.style", "0x01"},
        {"artnet.poll_reply.mac", "02:4d:58:00:00:01"},
        {"artnet.poll_reply.bind_ip_address", "10.61.0.1"},
        {"artnet.poll_reply.bind_index", "0x01"},
        {"artnet.poll_reply.status2", "0x08"}}},
      {"0xf800",
       {{"artnet.ip_prog.command", "0x96"},
        {"artnet.ip_prog.ip", "10.61.0.9"},
        {"artnet.ip_prog.sm", "255.255.255.0"}}},
  };
  std::vector<std::string> fields;
  for (const auto& [opCode, values] : expected)
    for (const auto& [field, value] : values) fields.push_back(field);
  const auto rows = capture.decode(fields);
  std::vector<std::string> opCodes;
  for (const auto& row : rows) opCodes.push_back(row.first);
  EXPECT_EQ(opCodes, (std::vector<std::string>{"0x2000", "0x8000", "0x8200", "0x8300", "0x2100",
                                               "0x6000", "0xf800"}))
      << capture.listing();
  for (const auto& [opCode, values] : expected) {
    SCOPED_TRACE(opCode);
    auto row =
        std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.first == opCode; });
    ASSERT_NE(row, rows.end());
    for (const auto& [field, value] : values) {
      const size_t column = size_t(std::find(fields.begin(), fields.end(), field) - fields.begin());
      EXPECT_EQ(row->second[column], value) << field;
    }
  }
}

TEST_F(ArtNetPeerTest, ThePythonNodeTakesOurArtAddressAndRepliesWithTheNewNames) {
  MX_SKIP_WITHOUT_PROGRAM("python3");
  mx::test::ArtNetNodePeer node(
      *peer,
      {.ip = "10.61.0.2", .shortName = "Before", .longName = "Before long", .universes = {1}});
  SchedulingGateway gateway(*scheduler, link);
  ArtNetPacketSender packets(gateway);
  ArtNetSender sender(packets);

  ASSERT_TRUE(sender.sendSetShortName({"dev-1", kPeerIp, "Stage Left", 1, "req-1"}).ok());
  ASSERT_TRUE(
      sender.sendSetLongName({"dev-1", kPeerIp, "Stage left dimmer rack", 1, "req-2"}).ok());
  ASSERT_TRUE(sender.sendSetDmxUniverse({"dev-1", kPeerIp, 0x0123, 1, "req-3"}).ok());
  advanceAndTick(5);
  ASSERT_TRUE(node.waitForEvent("\"universes\": [3]")) << node.output();
  // The node answers each ArtAddress with an ArtPollReply.
  ASSERT_TRUE(inbox.waitForCount(kPeerIp, artnet::OP_POLL_REPLY, 3)) << node.output();

  // The node's next ArtPollReply carries what we programmed, and its sACN priority is
  // untouched: our ArtAddress asked for no priority change.
  const size_t before = inbox.size();
  sendNow(artnet::buildArtPoll(0, artnet::ART_POLL_DEFAULT_DIAG_PRIORITY, 0x7FF0, 0x5D4E));
  const auto reply = inbox.waitFor(kPeerIp, artnet::OP_POLL_REPLY, before);
  ASSERT_TRUE(reply) << node.output();
  ArtNetDeviceInfo record;
  ASSERT_TRUE(record.updateFromPollReply(ArtPollReplyMembers::fromBytes(reply->bytes)));
  EXPECT_EQ(record.shortNameText(), "Stage Left");
  EXPECT_EQ(record.longNameText(), "Stage left dimmer rack");
  EXPECT_EQ(record.netSwitch(), 1);
  EXPECT_EQ(record.subSwitch(), 2);
  EXPECT_EQ(record.acnPriority, 100);
  std::array<ArtNetPort, 4> ports;
  ASSERT_EQ(record.listPorts(ports), 1u);
  EXPECT_EQ(ports[0].outputPortAddress(), 0x0123);
  EXPECT_EQ(node.events("\"event\": \"ArtAddress\"").size(), 3u);
}

}  // namespace

namespace {

using artnet_test::ControllerIntake;

bool waitUntilMs(const std::function<bool()>& done, int timeoutMs = kReplyTimeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// olad's Art-Net node, with its dummy responders patched to the universe of its output port,
// answers our ArtPoll: one node record with its names and port, its responders as Art-RDM
// routes via ArtTodData; our ArtTodRequest and ArtTodControls leave spaced by 15 ms, and the
// request is repeated once 30 s have passed.
TEST_F(ArtNetPeerTest, OladBecomesOneNodeRecordWithItsRespondersAsRoutes) {
  MX_SKIP_WITHOUT_PROGRAM("olad");
  MX_SKIP_WITHOUT_PROGRAM("tshark");
  mx::test::OlaPeerOptions options;
  options.artnetShortName = "Peer gate";
  options.artnetLongName = "Peer gate in its namespace";
  mx::test::OlaPeer ola(*peer, options);
  ola.patchChecked(mx::test::OlaPeer::kDummyDevice, 0, 1);
  ola.patchChecked(mx::test::OlaPeer::kArtNetDevice, 0, 1, /*input=*/true);
  ControllerIntake controller(*scheduler, clock, sockets->intakeLock(artnet::ARTNET_PORT));
  intake = [&](ConnectionInfo& info, std::span<const uint8_t> bytes) {
    controller.dispatcher.handleBuffer(bytes.data(), bytes.size(), info);
  };
  Capture capture(*peer, [this] { sendProbe(*ours); });

  // Ticks in real time, so that the spacing the scheduler grants shows on the wire.
  const auto drain = [&] {
    for (int i = 0; i < 400 && scheduler->queuedCount() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      advanceAndTick(5000);
    }
  };
  const ArtNetDeviceInfo own;
  ASSERT_GE(
      scheduler->addRecurringArtPoll(2'900'000, IPv4(), 0, artnet::ART_POLL_DEFAULT_DIAG_PRIORITY,
                                     own.estaManufacturer, own.oem),
      0);
  advanceAndTick(2'900'000);
  ASSERT_TRUE(waitUntilMs([&] { return controller.table.findDeviceByIp(kPeerIp) != nullptr; }))
      << ola.log();
  {
    auto guard = controller.table.lock();
    EXPECT_EQ(controller.table.getRemoteDevices().size(), 1u);
    const ArtNetRemoteDeviceInfo& node = *controller.table.findDeviceByIp(kPeerIp);
    EXPECT_EQ(node.shortNameText(), "Peer gate");
    EXPECT_EQ(node.longNameText(), "Peer gate in its namespace");
    EXPECT_EQ(node.state, util::DeviceInfoBase::Answering);
    std::array<ArtNetPort, 32> ports;
    const size_t count = node.listPorts(ports);
    bool outputAtOne = false;
    for (size_t i = 0; i < count; ++i)
      outputAtOne |= ports[i].direction == ArtNetPort::Output && ports[i].outputPortAddress() == 1;
    EXPECT_TRUE(outputAtOne);
  }

  // Its first reply asked for the table of devices; the answer gives the routes.
  ASSERT_TRUE(waitUntilMs([&] { return scheduler->queuedCount() > 0; })) << "no ArtTodRequest";
  drain();
  const RdmUid dimmer(0x7A70, 0xFFFFFF00);
  ASSERT_TRUE(waitUntilMs([&] { return controller.table.hasTodEntry(dimmer); })) << ola.log();
  ArtNetTodEntry route;
  ASSERT_TRUE(controller.table.findTodEntry(dimmer, route));
  EXPECT_EQ(route.gateway, kPeerIp);
  EXPECT_EQ(route.address, 0x01);
  EXPECT_EQ(route.state, util::DeviceInfoBase::Answering);
  EXPECT_GE(controller.routeCount(), 1u);

  // The next reply, within 30 s: flush and incremental-on, 15 ms apart.
  advanceAndTick(2'900'000);
  ASSERT_TRUE(waitUntilMs([&] { return scheduler->queuedCount() >= 2; })) << "no ArtTodControl";
  const auto controls = scheduler->queuedPackets();
  std::string described;
  for (const auto& [due, packet] : controls)
    described += std::to_string(due) + ":" + std::to_string(packet.data[22]) + "/" +
                 std::to_string(packet.data[23]) + " ";
  // olad's node reports the patched output port (address 1) and an unpatched one (address 0).
  EXPECT_EQ(described.substr(described.find(':')), ":1/1 " + std::to_string(controls[1].first) +
                                                       ":3/1 " + std::to_string(controls[2].first) +
                                                       ":1/0 " + std::to_string(controls[3].first) +
                                                       ":3/0 ")
      << described;
  ASSERT_EQ(controls.size(), 4u) << described;
  for (size_t i = 1; i < controls.size(); ++i)
    EXPECT_EQ(controls[i].first - controls[i - 1].first, 15'000u);
  drain();

  // 30 s after the request the next reply asks again.
  clock += 30'000'000;
  advanceAndTick(2'900'000);
  ASSERT_TRUE(waitUntilMs([&] { return scheduler->queuedCount() >= 1; })) << "no repeated request";
  drain();
  ASSERT_TRUE(waitUntilMs([&] {
    auto guard = controller.table.lock();
    return controller.table.findDeviceByIp(kPeerIp)->lastTodData > 0;
  }));
  capture.stop();

  const auto rows = capture.decode({"artnet.tod_request.address", "artnet.tod_control.command",
                                    "artnet.tod_control.address", "frame.time_relative"});
  std::vector<std::string> tod;
  std::vector<double> controlTimes;
  for (const auto& [opCode, values] : rows) {
    if (opCode == "0x8000") tod.push_back("request " + values[0]);
    if (opCode == "0x8200") {
      tod.push_back("control " + values[1] + " " + values[2]);
      controlTimes.push_back(std::stod(values[3]));
    }
  }
  EXPECT_EQ(tod,
            (std::vector<std::string>{"request 0100", "control 0x01 0x01", "control 0x03 0x01",
                                      "control 0x01 0x00", "control 0x03 0x00", "request 0100"}))
      << capture.listing();
  ASSERT_EQ(controlTimes.size(), 4u);
  for (size_t i = 1; i < controlTimes.size(); ++i)
    EXPECT_GE(controlTimes[i] - controlTimes[i - 1], 0.010) << "spaced on the wire too";
}

}  // namespace
