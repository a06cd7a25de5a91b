// The controller's Art-Net engine against OLA's olad, an Art-Net node nobody here wrote, in a
// network namespace of its own: olad becomes one unified device with its ports, its dummy RDM
// responders hang under it, the modes start and stop polling and the socket, and olad stopped
// by its process id goes silent with its routes.
//
// The engine runs on a clock the test moves; the waits are for olad's answers only.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ArtNetControllerManager.h"
#include "ArtNetTestPackets.h"
#include "BoostUdpFactory.h"
#include "CapturedLogLines.h"
#include "ExternalControllerTracker.h"
#include "NetworkNamespace.h"
#include "OVConfig.h"
#include "OVControllerArtNetDeviceInfoManager.h"
#include "OVSocketManager.h"
#include "ObservedUniverseRegistry.h"
#include "OlaPeer.h"
#include "RdmControllerManager.h"
#include "RdmFrame.h"
#include "SocketLayerFakes.h"
#include "StringFunctions.h"
#include "UnifiedDeviceManager.h"

namespace {

using mx::test::NetnsTestbed;
using mx::test::NetworkNamespace;
using Protocol = UnifiedDevice::Protocol;

const IPv4 kOurIp = IPv4::fromOctets(10, 63, 0, 1);
const IPv4 kOlaIp = IPv4::fromOctets(10, 63, 0, 2);
const IPv4 kMask = IPv4::fromOctets(255, 255, 255, 0);
constexpr int64_t kInterval = 2'900'000;
constexpr int kWaitMs = 5000;
// Two of the responders of olad's dummy device.
const RdmUid kDimmer(0x7A70, 0xFFFFFF00);
const RdmUid kSecondResponder(0x7A70, 0xFFFFFF01);

bool waitUntil(const std::function<bool()>& done, int timeoutMs = kWaitMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Whether a socket without address reuse can take UDP 6454 in the namespace: only when no
// socket of ours holds the port.
bool port6454IsFree(NetworkNamespace& ns) {
  return ns.run([] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(artnet::ARTNET_PORT);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
  });
}

// The test's clock; datagram threads read it while the test moves it.
class SharedClock : public OVSystemTimeInterface {
 public:
  int64_t nowMicros() const override { return micros.load(); }
  std::atomic<int64_t> micros{1'000'000'000};
};

// Sees the ArtPolls we send where olad receives them: a packet socket on olad's side of the
// veth pair, noting our clock as each one passes.
class ArtPollSniffer {
 public:
  ArtPollSniffer(NetworkNamespace& ns, const std::string& interface, const SharedClock& clock)
      : clock_(clock) {
    fd_ = ns.run([&] {
      const int fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
      sockaddr_ll address{};
      address.sll_family = AF_PACKET;
      address.sll_protocol = htons(ETH_P_IP);
      address.sll_ifindex = int(::if_nametoindex(interface.c_str()));
      if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
      }
      return fd;
    });
    if (fd_ < 0) throw std::runtime_error("no packet socket on " + interface);
    reader_ = std::thread([this] { read(); });
  }
  ~ArtPollSniffer() {
    stop_ = true;
    reader_.join();
    ::close(fd_);
  }
  std::vector<int64_t> polls() {
    std::lock_guard lock(mutex_);
    return polls_;
  }
  // The polls seen once a datagram in flight has had time to arrive.
  std::vector<int64_t> settled() {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return polls();
  }

 private:
  void read() {
    std::array<uint8_t, 2048> buffer;
    while (!stop_) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (got < 20) continue;
      const size_t ipHeader = size_t(buffer[0] & 0x0F) * 4;
      if (buffer[9] != IPPROTO_UDP || size_t(got) < ipHeader + 8 + 10) continue;
      const uint8_t* udp = buffer.data() + ipHeader;
      const IPv4 source = artnet::readIpv4(&buffer[12]);
      const uint16_t port = uint16_t(udp[2] << 8 | udp[3]);
      const uint16_t opCode = uint16_t(udp[8 + 8] | udp[8 + 9] << 8);
      if (source != kOurIp || port != artnet::ARTNET_PORT || opCode != artnet::OP_POLL) continue;
      std::lock_guard lock(mutex_);
      polls_.push_back(clock_.nowMicros());
    }
  }

  const SharedClock& clock_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::mutex mutex_;
  std::vector<int64_t> polls_;
};

class ArtNetControllerPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MX_SKIP_WITHOUT_NETNS();
    MX_SKIP_WITHOUT_PROGRAM("olad");
    std::ostringstream out;
    const std::string configPath =
        ::testing::TempDir() + "mx-artnet-peer-" + std::to_string(::getpid()) + ".json";
    // A short time-out, so that olad stopped goes silent within the test; two ArtPoll
    // intervals, so that an answer still on its way never lets olad time out.
    std::ofstream(configPath) << R"({"protocols": {"artnet": {"timeout_ms": 6000}}})";
    ASSERT_TRUE(config.loadFromFile(configPath, out)) << out.str();
    std::remove(configPath.c_str());

    bed = std::make_unique<NetnsTestbed>();
    ours = &bed->addNamespace("mx");
    peer = &bed->addNamespace("ola");
    bed->addVethPair(*ours, "veth-m", *peer, "veth-o");
    ours->addAddress("veth-m", "10.63.0.1/24");
    peer->addAddress("veth-o", "10.63.0.2/24");
    links.addLink("veth-m", kOurIp, kMask);

    ArtNetNetworkIdentity identity;
    identity.ip = kOurIp;
    identity.mask = kMask;
    identity.broadcast = IPv4::broadcastFor(kOurIp, kMask);
    local = std::make_unique<OVControllerArtNetDeviceInfoManager>(ArtNetDeviceInfo(identity));
    sockets = std::make_unique<OVSocketManager>(factory, SocketBindingMode::Direct);
    rdmTable.setUnifiedDeviceManager(&unified);
    rdm = std::make_unique<RdmControllerManager>(rdmTable, clock, config);

    ArtNetControllerOptions options;
    options.config = &config;
    options.links = &links;
    options.tracker = &tracker;
    options.observed = &observed;
    controller = std::make_unique<ArtNetControllerManager>(*local, clock, *sockets, options);
    // The wiring the controller core does.
    local->setRemoteDeviceManager(&controller->nodeTable());
    local->setRdmEngine(rdm.get());
    unified.addProtocolManager(rdm.get());
    unified.addProtocolManager(controller.get());
    controller->setUnifiedDeviceManager(&unified);
    rdmTable.setFieldChangedCallback(
        [this](const RdmUid& uid, rdm::RDMParameterID pid, const void* data, size_t size) {
          controller->handleRdmFieldResponse(uid, pid, data, size);
        });
    controller->nodeTable().addArtPollReplyListener(
        [this](const ArtPollReplyMembers&) { ++repliesSeen; });
    inNamespace([this] { controller->init(); });
    ASSERT_TRUE(controller->isOpen());
  }
  void TearDown() override {
    if (controller) inNamespace([this] { controller->setUnifiedDeviceManager(nullptr); });
    controller.reset();
    if (sockets) sockets->closeAll();
  }

  // Socket changes happen where the socket lives.
  void inNamespace(const std::function<void()>& work) { ours->run(work); }
  void setMode(ProtocolMode mode) {
    inNamespace([&] { controller->setMode(mode); });
  }
  void advanceAndTick(int64_t micros) {
    clock.micros += micros;
    controller->tick();
  }
  // Moves the clock in small steps, so that spaced packets leave one by one.
  void tickFor(int64_t micros, int64_t step = 20'000) {
    for (int64_t done = 0; done < micros; done += step) {
      advanceAndTick(std::min(step, micros - done));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  size_t replyCount() { return repliesSeen.load(); }
  // Waits for olad while our clock runs at about twice real time, so that what olad sends
  // arrives well within the intervals and time-outs of our clock.
  bool tickUntil(const std::function<bool()>& done) {
    return waitUntil([&] {
      advanceAndTick(20'000);
      return done();
    });
  }
  bool routedVia(const RdmUid& uid) {
    ArtNetTodEntry route;
    return controller->nodeTable().findTodEntry(uid, route) && !route.advertisers.empty();
  }
  uint8_t rdmStateOf(const RdmUid& uid) {
    const auto record = rdmTable.copyRemoteDevice(uid);
    return record ? record->state : uint8_t(util::DeviceInfoBase::NeverHeard);
  }
  UnifiedDevice* olaDevice() {
    UnifiedDevice* device = unified.findByIp(kOlaIp);
    return device != nullptr && device->hasProtocol(Protocol::ARTNET) ? device : nullptr;
  }
  // GET DEVICE_LABEL over ArtRdm to a responder behind olad's port of Port-Address 1.
  void askLabel(const RdmUid& uid) {
    std::array<uint8_t, 64> buffer{};
    const std::span<uint8_t> request =
        rdm->writeRequest(uid, buffer, rdm::GET_COMMAND, rdm::DEVICE_LABEL, {});
    ASSERT_FALSE(request.empty());
    ASSERT_TRUE(controller->scheduler().scheduleArtRdmPacket(
        kOlaIp, nullptr, ArtNetUniverseAddress(1), request.subspan(1)));
  }
  std::string labelOf(const RdmUid& uid) {
    const auto record = rdmTable.copyRemoteDevice(uid);
    return record ? record->deviceLabelText() : std::string();
  }

  OVConfig config;
  std::unique_ptr<NetnsTestbed> bed;
  NetworkNamespace* ours = nullptr;
  NetworkNamespace* peer = nullptr;
  SharedClock clock;
  fakes::FakeLinkManager links;
  BoostUdpFactory factory;
  std::unique_ptr<OVSocketManager> sockets;
  ExternalControllerTracker tracker;
  ObservedUniverseRegistry observed;
  UnifiedDeviceManager unified;
  RdmDeviceInfoManager rdmTable;
  std::unique_ptr<RdmControllerManager> rdm;
  std::unique_ptr<OVControllerArtNetDeviceInfoManager> local;
  std::unique_ptr<ArtNetControllerManager> controller;
  std::atomic<size_t> repliesSeen{0};
};

TEST_F(ArtNetControllerPeerTest, OladIsOneDeviceWithItsRespondersAndFollowsTheModes) {
  mx::test::OlaPeerOptions options;
  options.artnetShortName = "OLA gate";
  options.artnetLongName = "OLA gate in its namespace";
  mx::test::OlaPeer ola(*peer, options);
  // Two universes: the dummy responders on universe 1, nothing on universe 2.
  ola.patchChecked(mx::test::OlaPeer::kDummyDevice, 0, 1);
  ola.patchChecked(mx::test::OlaPeer::kArtNetDevice, 0, 1, /*input=*/true);
  ola.patchChecked(mx::test::OlaPeer::kArtNetDevice, 1, 2, /*input=*/true);
  ArtPollSniffer sniffer(*peer, "veth-o", clock);
  const int64_t start = clock.nowMicros();

  // The first ArtPoll leaves one interval after start, the next one interval later; olad
  // answers them.
  tickFor(kInterval - 20'000, 100'000);
  EXPECT_TRUE(sniffer.settled().empty()) << "no ArtPoll before the interval";
  advanceAndTick(start + kInterval - clock.nowMicros());
  ASSERT_TRUE(waitUntil([&] { return sniffer.polls().size() == 1; }));
  ASSERT_TRUE(waitUntil([&] { return olaDevice() != nullptr; })) << ola.log();
  advanceAndTick(kInterval - 1);
  EXPECT_EQ(sniffer.settled().size(), 1u) << "no second ArtPoll before its time";
  advanceAndTick(1);
  ASSERT_TRUE(waitUntil([&] { return sniffer.polls().size() == 2; }));
  EXPECT_EQ(sniffer.polls(), (std::vector<int64_t>{start + kInterval, start + 2 * kInterval}));

  // One unified device under the root, named by olad, with an output port per universe.
  EXPECT_EQ(unified.getRootDevice()->getPorts().size(), 1u);
  UnifiedDevice* gate = olaDevice();
  ASSERT_NE(gate, nullptr);
  EXPECT_EQ(gate->getParent(), unified.getRootDevice());
  EXPECT_EQ(gate->getDisplayName(), "OLA gate in its namespace");
  std::vector<uint16_t> outputs;
  for (const auto& [number, port] : gate->getPorts())
    if (port.isOutput()) outputs.push_back(port.getUniverse());
  EXPECT_NE(std::find(outputs.begin(), outputs.end(), 1), outputs.end());
  EXPECT_NE(std::find(outputs.begin(), outputs.end(), 2), outputs.end());

  // Its table of devices: the dummy responders hang under it, on the port of universe 1.
  ASSERT_TRUE(tickUntil([&] {
    return unified.findByRdmUid(kDimmer) != nullptr && unified.findByRdmUid(kSecondResponder);
  })) << ola.log();
  for (const RdmUid& uid : {kDimmer, kSecondResponder}) {
    SCOPED_TRACE(StringFunctions::rdmUidToString(uid));
    UnifiedDevice* responder = unified.findByRdmUid(uid);
    ASSERT_NE(responder, nullptr);
    EXPECT_EQ(responder->getParent(), gate);
    EXPECT_TRUE(responder->hasProtocol(Protocol::RDM));
    bool onUniverseOne = false;
    for (const auto& [number, port] : gate->getPorts())
      onUniverseOne |= port.getTargetDevice() == responder && port.getUniverse() == 1;
    EXPECT_TRUE(onUniverseOne);
  }
  // Every UID of olad's table is a child: none is olad's own responder.
  size_t routed = 0;
  controller->nodeTable().forEachTodEntry([&](const RdmUid&, const ArtNetTodEntry& route) {
    routed += route.hasPreferred && route.gateway == kOlaIp;
    return true;
  });
  EXPECT_GE(routed, 2u);
  EXPECT_EQ(unified.withLock([&] { return gate->getChildren().size(); }), routed);
  const std::vector<DeviceLink> links = controller->getDeviceLinks();
  EXPECT_NE(std::find_if(links.begin(), links.end(),
                         [](const DeviceLink& link) { return link.childId == "31344:4294967040"; }),
            links.end());

  // Their labels over ArtRdm name them in the status tree.
  for (const RdmUid& uid : {kDimmer, kSecondResponder}) askLabel(uid);
  ASSERT_TRUE(tickUntil([&] {
    return !labelOf(kDimmer).empty() && !labelOf(kSecondResponder).empty();
  })) << ola.log();
  {
    mx::test::CapturedLogLines log;
    unified.printStatus();
    const auto tree = log.linesWith("Port topology:");
    ASSERT_EQ(tree.size(), 1u);
    EXPECT_NE(tree[0].find("OLA gate in its namespace [IP: 10.63.0.2"), std::string::npos)
        << tree[0];
    for (const RdmUid& uid : {kDimmer, kSecondResponder})
      EXPECT_NE(tree[0].find(labelOf(uid) + " [IP: 10.63.0.2"), std::string::npos) << tree[0];
  }

  // Answering our polls across a whole time-out, olad's node is confirmed: a silence now makes
  // it silent instead of forgotten as a forged one-off would be.
  ASSERT_TRUE(tickUntil([&] {
    auto guard = controller->nodeTable().lock();
    const ArtNetRemoteDeviceInfo* node = controller->nodeTable().findDeviceByIp(kOlaIp);
    return node != nullptr && !node->unconfirmed;
  })) << ola.log();

  // Passive, for longer than the time-out and the 30 s after which a node is asked for its
  // table again: no ArtPoll and no expiry.
  setMode(ProtocolMode::Passive);
  const size_t pollsBefore = sniffer.settled().size();
  tickFor(31'000'000, 1'000'000);
  EXPECT_EQ(sniffer.settled().size(), pollsBefore) << "passive mode sends no ArtPoll";
  {
    auto guard = controller->nodeTable().lock();
    EXPECT_EQ(controller->nodeTable().findDeviceByIp(kOlaIp)->state,
              util::DeviceInfoBase::Answering)
        << "passive mode expires nothing";
  }
  EXPECT_TRUE(routedVia(kDimmer));

  // Disabled: port 6454 is closed; active again: it is open and polling resumes one interval
  // after the switch. olad, long unheard, is silent until it answers, then is asked for its
  // table again and routes its responders anew.
  EXPECT_FALSE(port6454IsFree(*ours));
  setMode(ProtocolMode::Disabled);
  EXPECT_TRUE(port6454IsFree(*ours));
  setMode(ProtocolMode::Active);
  EXPECT_FALSE(port6454IsFree(*ours));
  advanceAndTick(kInterval);
  ASSERT_TRUE(waitUntil([&] { return sniffer.polls().size() == pollsBefore + 1; }));
  ASSERT_TRUE(tickUntil([&] { return routedVia(kDimmer); })) << ola.log();
  askLabel(kDimmer);
  ASSERT_TRUE(tickUntil([&] { return rdmStateOf(kDimmer) == util::DeviceInfoBase::Answering; }));

  // olad stopped by its process id: the node goes silent after the configured time-out and
  // its routes expire with it; its devices stay in the model, the responders offline.
  ola.stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // what olad sent has arrived
  int64_t lastSeen = 0;
  {
    auto guard = controller->nodeTable().lock();
    lastSeen = controller->nodeTable().findDeviceByIp(kOlaIp)->lastSeen;
  }
  advanceAndTick(std::max<int64_t>(0, lastSeen + 6'000'000 - clock.nowMicros()));
  {
    auto guard = controller->nodeTable().lock();
    EXPECT_EQ(controller->nodeTable().findDeviceByIp(kOlaIp)->state,
              util::DeviceInfoBase::Answering)
        << "not before the time-out";
  }
  advanceAndTick(1);
  {
    auto guard = controller->nodeTable().lock();
    EXPECT_EQ(controller->nodeTable().findDeviceByIp(kOlaIp)->state, util::DeviceInfoBase::Silent);
  }
  ArtNetTodEntry route;
  ASSERT_TRUE(controller->nodeTable().findTodEntry(kDimmer, route));
  EXPECT_TRUE(route.advertisers.empty());
  EXPECT_EQ(route.state, util::DeviceInfoBase::Silent);
  UnifiedDevice* dimmer = unified.findByRdmUid(kDimmer);
  ASSERT_NE(dimmer, nullptr);
  EXPECT_EQ(dimmer->getParent(), gate);
  EXPECT_EQ(dimmer->getDeviceInfo(Protocol::RDM)->state, util::DeviceInfoBase::Silent);
  EXPECT_EQ(olaDevice(), gate);
}

}  // namespace
