// The controller's Sig-Net support on a fake socket layer and clock: what works before and
// after initialisation, the settings turned into the manager's configuration and keys, and
// tables of devices and RDM answers from a node reaching the controller's callbacks.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "EnabledControllerSupport.h"
#include "KeyDerivation.h"
#include "ManagerServiceTestSupport.h"
#include "ManagerTestSupport.h"
#include "MonitorTestSupport.h"
#include "OVDiscoveryCoordinator.h"
#include "OVSocketManager.h"
#include "RdmDeviceInfoManager.h"
#include "SignetSettings.h"
#include "UnifiedDevice.h"
#include "UnifiedDeviceManager.h"
#include "UniverseInput.h"

namespace ovcontroller::signet_support {
namespace {

using namespace signet::test;

// Its six bytes are told apart by position: InitializeWiresTheManagerOnTheSharedPort expects them
// in the starting TUID as 7F F0 01 02 03 04.
constexpr RdmUid kLocalUid(0x7FF0, 0x01020304);
constexpr IPv4 kNodeIp = IPv4::fromOctets(10, 0, 0, 20);

// The one key set is derived from seed 11, the seed nodeSays uses for its messages, so a change
// here has to be made there too. Scopes, open security and the active keys are not set; the
// fallback tests fill them in.
SignetSettings studioSettings() {
  SignetSettings settings;
  settings.managerTuid = kManagerTuid;
  settings.managerSessionId = 4;
  settings.manufacturerCode = 0x7FF0;
  settings.productVariantId = 3;
  settings.scope = "local";
  settings.keySets.push_back(derivedKeySet(11, "studio"));
  return settings;
}

// Gives the support its collaborators and notes what its two callbacks report in found and frames.
// The callbacks capture this, so a bench has to stay where it was built.
struct SupportBench {
  explicit SupportBench(bool initialize = true, signet_monitor::ServiceOptions monitor = {})
      : support(std::move(monitor)) {
    // Leaves the support constructed but without any collaborator, the state
    // NothingWorksBeforeInitialize looks at.
    if (!initialize) return;
    support.initialize(
        clock, sockets, unified, coordinator, rdmDevices,
        [this](const RdmUid& uid) { found.push_back(uid); },
        [this](std::span<const uint8_t> frame) { frames.emplace_back(frame.begin(), frame.end()); },
        kLocalUid);
  }

  // The socket the factory made last, or null while it has made none.
  fakes::FakeUdpSocket* socket() {
    return factory.created.empty() ? nullptr : factory.created.back();
  }

  // Signs the message with the citizen key of the studio set and numbers it, 1 for the bench's
  // first message, 2 for the next. The message is taken by value, so the caller's copy keeps its
  // own key and sequence. Needs a socket to exist, as socket() is dereferenced unchecked.
  void nodeSays(NodeMessage message) {
    const signet::KeySet keys = derivedKeySet(11, "studio");
    std::copy(keys.citizenKey.bytes().begin(), keys.citizenKey.bytes().end(), message.key.begin());
    message.sequence = ++sequence;
    socket()->receive(kNodeIp, nodeDatagram(message), signet::kNodeGroup);
  }

  fakes::FakeUdpSocketFactory factory;
  OVSocketManager sockets{factory, SocketBindingMode::Direct};
  ManualClock clock;
  UnifiedDeviceManager unified;
  OVDiscoveryCoordinator coordinator;
  RdmDeviceInfoManager rdmDevices;
  std::vector<RdmUid> found;
  std::vector<std::vector<uint8_t>> frames;
  uint32_t sequence = 0;
  // Declared last so that it is destroyed first, while the clock, the sockets, the managers and
  // the vectors its callbacks write to still exist.
  EnabledControllerSupport support;
};

TEST(EnabledControllerSupportTest, NothingWorksBeforeInitialize) {
  SupportBench bench(false);
  // Settings and ticks are taken without a manager and change nothing: the manager is still null
  // afterwards.
  bench.support.applySettings(studioSettings());
  bench.support.tick();
  EXPECT_EQ(bench.support.protocolManager(), nullptr);
  EXPECT_FALSE(bench.support.isActive());
  EXPECT_FALSE(bench.support.sendRdmNow(kLocalUid, rdmFrame(), 1));
  EXPECT_FALSE(bench.support.sendRdm(kLocalUid, rdmFrame(), 1, 100));
  bool called = false;
  SignetSetRequest request;
  request.tlvs.push_back({0x0605, textValue("X")});
  // A refused SET answers through the return value alone; its completion must stay uncalled.
  EXPECT_FALSE(bench.support.submitSet(request, [&](bool, const std::string&) { called = true; }));
  EXPECT_FALSE(called);
  UniverseInput input;
  EXPECT_FALSE(bench.support.subscribeLevels(1, input));
  EXPECT_FALSE(bench.support.subscribePreview(1, input));
  EXPECT_FALSE(bench.support.unsubscribeLevels(1));
  EXPECT_FALSE(bench.support.unsubscribePreview(1));
}

TEST(EnabledControllerSupportTest, InitializeWiresTheManagerOnTheSharedPort) {
  SupportBench bench;
  signet::ProtocolManager* manager = bench.support.protocolManager();
  ASSERT_NE(manager, nullptr);
  ASSERT_NE(bench.support.dispatcher(), nullptr);
  // The dispatcher works on the socket that the socket manager holds for the port, so other users
  // of that port share it instead of opening a second one.
  EXPECT_EQ(&bench.support.dispatcher()->socket(), bench.sockets.findSocket(signet::kSignetPort));
  EXPECT_EQ(manager->dispatcher(), bench.support.dispatcher());
  const signet::ManagerConfig& config = manager->configuration();
  // The starting TUID is the local UID on the wire: 0x7FF0 gives 7F F0 and 0x01020304 gives 01 02
  // 03 04. The manufacturer code is the same upper half.
  EXPECT_EQ(config.tuid, (signet::Tuid{0x7F, 0xF0, 0x01, 0x02, 0x03, 0x04}));
  EXPECT_EQ(config.manufacturerCode, 0x7FF0);
  EXPECT_EQ(config.productVariant, 0);
  EXPECT_EQ(config.defaultScope, "local");
  EXPECT_EQ(config.roleCode, 0u);
  EXPECT_TRUE(config.deviceLabel.empty());
  EXPECT_EQ(bench.unified.getProtocolManager(UnifiedDevice::Protocol::SIGNET), manager);
  EXPECT_TRUE(bench.support.isActive());
  // A mode set on the manager ends up in the coordinator, under the SIGNET protocol. Passive
  // already makes the support inactive, not just Disabled.
  manager->setMode(ProtocolMode::Passive);
  EXPECT_EQ(bench.coordinator.protocolMode(uint8_t(UnifiedDevice::Protocol::SIGNET)),
            ProtocolMode::Passive);
  EXPECT_FALSE(bench.support.isActive());
  manager->setMode(ProtocolMode::Disabled);
  EXPECT_FALSE(bench.support.isActive());
}

TEST(EnabledControllerSupportTest, UidWireBytesRoundTrip) {
  const RdmUid uid(0x1234, 0x89ABCDEF);
  const signet::RdmUidBytes bytes = rdmUidWireBytes(uid);
  // The literal pins the byte order. The round trip below would also pass if both directions
  // swapped bytes in the same way.
  EXPECT_EQ(bytes, (signet::RdmUidBytes{0x12, 0x34, 0x89, 0xAB, 0xCD, 0xEF}));
  EXPECT_EQ(rdmUidFromWireBytes(bytes), uid);
}

TEST(EnabledControllerSupportTest, SettingsBecomeTheManagersConfigurationAndKeys) {
  SupportBench bench;
  bench.support.applySettings(studioSettings());
  // The reference is used again after the second applySettings, so new settings have to update
  // this manager in place and not replace it.
  signet::ProtocolManager& manager = *bench.support.protocolManager();
  const signet::ManagerConfig& config = manager.configuration();
  EXPECT_EQ(config.tuid, kManagerTuid);
  EXPECT_EQ(config.sessionId, 4u);
  EXPECT_EQ(config.productVariant, 3);
  // studioSettings sets neither a role nor a label nor a model description, and before settings
  // arrive the role is 0 and the label empty.
  EXPECT_EQ(config.roleCode, 12u);
  EXPECT_EQ(config.deviceLabel, "Marlix");
  EXPECT_EQ(config.modelDescription, "Marlix");
  EXPECT_EQ(config.securityMode, signet::kSecurityModeSecure);
  // With no list of scopes given, the single scope becomes a list of one.
  EXPECT_EQ(manager.scopes(), (std::vector<std::string>{"local"}));
  ASSERT_EQ(manager.keySets().size(), 1u);
  EXPECT_EQ(manager.keySets()[0].name, "studio");

  const signet::KeySet studio = derivedKeySet(11, "studio");

  // Without key sets the active keys make one named "default"; a zero K0 gives no sender key.
  SignetSettings fallback = studioSettings();
  fallback.keySets.clear();
  // A list of scopes takes the place of the single scope: settings.scope is still "local" here,
  // yet the manager ends up with "north" and "south" only.
  fallback.scopes = {"north", "south"};
  fallback.openSecurity = true;
  fallback.activeK0 = signet::SecretKey(signet::Bytes32View(std::array<uint8_t, 32>{}));
  fallback.activeManagerGlobalKey = studio.managerGlobalKey.copy();
  fallback.activeCitizenKey = studio.citizenKey.copy();
  bench.support.applySettings(fallback);
  ASSERT_EQ(manager.keySets().size(), 1u);
  EXPECT_EQ(manager.keySets()[0].name, "default");
  EXPECT_EQ(manager.keySets()[0].label, "Default");
  EXPECT_EQ(manager.scopes(), (std::vector<std::string>{"north", "south"}));
  EXPECT_EQ(manager.configuration().securityMode, signet::kSecurityModeOpen);
}

// The monitor verifies level data with the sender key derived from each key set's K0 and
// node announcements with the key set's citizen key.
TEST(EnabledControllerSupportTest, TheMonitorTakesTheKeysOfEveryKeySet) {
  const signet::KeySet studio = derivedKeySet(11, "studio");
  // Level senders seal with this derived key. The settings carry only K0, so the level datagram is
  // accepted only if the support makes the same derivation.
  const signet::SecretKey senderKey = *signet::deriveRoleKey(studio.k0, signet::KeyRole(0));
  // Both datagrams of a case carry sequence 1. Each case builds its own bench, so the second
  // case's monitor has not seen these numbers before.
  auto sealedWith = [](signet_monitor::test::MessageSpec spec, const signet::SecretKey& key) {
    std::copy(key.bytes().begin(), key.bytes().end(), spec.key.begin());
    spec.sequence = 1;
    return signet::test::buildDatagram(spec);
  };
  const auto announce = signet_monitor::test::announcementTlv(4, 1, IPv4(), 1);
  const auto levels = signet_monitor::test::levelsTlv({1, 2});
  // The two expectations separate the keys: the node's universe count depends on the citizen key
  // and the frame on the sender key. In the second case only the frame is lost.
  struct Case {
    const char* what;
    bool zeroK0;
    size_t nodeUniverses;
    std::vector<uint8_t> frame;
  } cases[] = {{"the studio keys", false, 1, {1, 2}},
               {"a zero K0: no sender key, the citizen key still", true, 1, {}}};
  for (const Case& c : cases) {
    SupportBench bench;
    SignetSettings settings = studioSettings();
    if (c.zeroK0) {
      settings.keySets.clear();
      settings.activeK0 = signet::SecretKey(signet::Bytes32View(std::array<uint8_t, 32>{}));
      settings.activeCitizenKey = studio.citizenKey.copy();
    }
    bench.support.applySettings(settings);
    UniverseInput input;
    // The subscription comes before the datagrams, so the levels have an input to land in.
    ASSERT_TRUE(bench.support.subscribeLevels(1, input)) << c.what;
    bench.socket()->receive(kNodeIp,
                            sealedWith(signet_monitor::test::levelFrom(2, 1, levels), senderKey));
    bench.socket()->receive(
        kNodeIp, sealedWith(signet_monitor::test::nodeFrom(7, announce), studio.citizenKey));
    EXPECT_EQ(bench.support.monitor()->nodeUniverseCount(), c.nodeUniverses) << c.what;
    const SlotBuffer frame = input.frameSnapshot();
    // Just the slots within the frame's length are compared, so an input that took no levels has
    // length 0 and gives the empty vector of the second case.
    EXPECT_EQ(std::vector<uint8_t>(frame.data.begin(), frame.data.begin() + frame.length), c.frame)
        << c.what;
    // The input is declared after the bench and is destroyed before it, so the subscription ends
    // here while the input still exists.
    EXPECT_TRUE(bench.support.unsubscribeLevels(1));
  }
}

// The tick expires the monitor's senders on the support's steady clock.
TEST(EnabledControllerSupportTest, TheTickExpiresSilentLevelSenders) {
  int64_t steady = 100 * signet_monitor::test::kSecond;
  ObservedUniverseRegistry registry;
  // The monitor reads steady through a reference and writes to the registry; both are declared
  // before the bench and outlive it.
  SupportBench bench(true, signet_monitor::ServiceOptions{&registry, [&] { return steady; }});
  SignetSettings settings = studioSettings();
  settings.openSecurity = true;
  bench.support.applySettings(settings);
  UniverseInput input;
  ASSERT_TRUE(bench.support.subscribeLevels(1, input));
  EXPECT_EQ(input.dataTimeout(), 3'000'000);
  signet_monitor::test::MessageSpec open =
      signet_monitor::test::levelFrom(2, 1, signet_monitor::test::levelsTlv({9}));
  // No key is copied into this message: it goes out in open mode, which the settings above allow.
  open.mode = signet::kSecurityModeOpen;
  bench.socket()->receive(kNodeIp, signet::test::buildDatagram(open));
  EXPECT_EQ(bench.support.monitor()->levelSourceCount(1), 1u);
  // The levels arrived at 100 kSecond. A tick at 103 kSecond less one unit keeps the sender, and a
  // tick at exactly 103 kSecond drops it, so the limit itself counts as expired.
  steady += 3 * signet_monitor::test::kSecond - 1;
  bench.support.tick();
  EXPECT_EQ(bench.support.monitor()->levelSourceCount(1), 1u);
  steady += 1;
  bench.support.tick();
  EXPECT_EQ(bench.support.monitor()->levelSourceCount(1), 0u);
  // The universe's entry outlives the expired sender, and finding it here shows that the monitor
  // used the registry it was given, not the process's.
  ASSERT_EQ(registry.snapshot(60).signet.size(), 1u);
}

TEST(EnabledControllerSupportTest, TablesOfDevicesAndAnswersReachTheController) {
  SupportBench bench;
  bench.support.applySettings(studioSettings());
  bench.support.tick();
  // nodeSays needs the socket, so a missing one ends the test here instead of in a null
  // dereference.
  ASSERT_NE(bench.socket(), nullptr);
  bench.nodeSays(summaryMessage());
  bench.nodeSays(endpointMessage(1, {{0x0901, u16be(7)}, {0x0904, u32be(0x0C)}, {0x0905, {0x04}}}));
  // The third UID has another manufacturer id than the manager's 0x7FF0 and has to be reported
  // like the others.
  const std::vector<RdmUid> uids = {RdmUid(0x7FF0, 1), RdmUid(0x7FF0, 2), RdmUid(0x4D50, 3)};
  // Two leading bytes, then six wire bytes for each UID: 2 + 3 * 6 = 20 bytes for this table.
  std::vector<uint8_t> tod{1, 1};
  for (const RdmUid& uid : uids) {
    const signet::RdmUidBytes bytes = rdmUidWireBytes(uid);
    tod.insert(tod.end(), bytes.begin(), bytes.end());
  }
  // Moves the clock between the endpoint's description and its table, so lastSeen can match only
  // if it was taken when the table arrived.
  bench.clock.advanceMillis(250);
  bench.nodeSays(endpointMessage(1, {{0x0304, tod}}));
  // Comparing the whole vector also checks that each UID is reported once and in the table's
  // order.
  EXPECT_EQ(bench.found, uids);
  for (const RdmUid& uid : uids) {
    const RdmDevice* device = bench.rdmDevices.getRemoteDevice(uid);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->state, util::DeviceInfoBase::Answering);
    EXPECT_EQ(device->lastSeen, bench.clock.now);
  }

  // Two RDM answers travel in one datagram and have to come out as two callbacks, in the order
  // they stand in it.
  bench.nodeSays(
      endpointMessage(1, {{0x0302, rdmFrame(2)}, {0x0302, rdmFrame()}, {0x0306, {2, 1}}}));
  ASSERT_EQ(bench.frames.size(), 2u);
  EXPECT_EQ(bench.frames[0], rdmFrame(2));
  EXPECT_EQ(bench.frames[1], rdmFrame());
  // With the route's credit reported, an RDM request to a listed UID goes out at once.
  EXPECT_TRUE(bench.support.sendRdmNow(uids[1], rdmFrame(), 5));
}

}  // namespace
}  // namespace ovcontroller::signet_support
