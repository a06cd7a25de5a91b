// Our LLRP manager on two links of namespace "ctl": on link a (10.72.1.0/24) a python3 LLRP
// target written from E1.33's tables (llrp_target.py), on link b (10.72.2.0/24) a target made
// of our own LLRP classes with the responder enabled, in namespace "ours". tshark in each
// peer namespace counts the probe requests. The manager runs on an injected clock; the test
// waits on real time only for datagrams to cross.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "BoostUdpFactory.h"
#include "LlrpManager.h"
#include "LlrpTestSupport.h"
#include "LlrpUnifiedDeviceBridge.h"
#include "NetworkNamespace.h"
#include "OVBasicNetworkLink.h"
#include "OVSocketManager.h"
#include "OVX86NetworkLinkManager.h"
#include "ProcessRunner.h"
#include "RdmControllerManager.h"
#include "RdmTestSupport.h"
#include "RdmUnifiedDeviceBridge.h"
#include "UnifiedDeviceManager.h"
#include "WaitUntil.h"

namespace {

using namespace OV::LLRP;
using namespace rdm;
using namespace std::chrono_literals;

constexpr AcnCid kControllerCid = {0x7A, 0x70, 0xC0, 0xDE, 0x12, 0x34, 0x45, 0x67,
                                   0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67};
const RdmUid kPythonUid(0x4D43, 0x00000101);
const AcnCid kPythonCid = llrp_test::cidOf(0xA0);
const RdmUid kOurUid(0x7FF0, 0x00000202);
const AcnCid kOurCid = llrp_test::cidOf(0xC0);
const IPv4 kOurIp = IPv4::fromOctets(10, 72, 2, 2);

using mx::test::waitUntil;

// The target of our own classes: an LLRP engine with the responder on and an RDM engine with
// its label, on its own socket manager.
struct OurTarget {
  OurTarget() : rdm(devices, clock, config) {
    rdm_test::loadConfig(config, R"({"protocols":{"llrp":{"responder":{"enabled":true}}}})");
    devices.setLocalUid(kOurUid);
    devices.withLock([&] {
      const std::string label = "Our target";
      std::copy(label.begin(), label.end(), devices.getLocalDevice()->deviceLabel.begin());
    });
    LlrpLocalDeviceInfo identity;
    identity.uid = kOurUid;
    identity.cid = kOurCid;
    identity.ipv4 = kOurIp;
    manager.targetTable().setLocalDevice(identity);
    manager.rdmCommandHandler().setRdmControllerManager(&rdm);
    manager.init();
  }
  rdm_test::ManualProcessClock clock;
  OVConfig config;
  RdmDeviceInfoManager devices;
  RdmControllerManager rdm;
  OVBasicNetworkLink link{kOurIp, IPv4::fromOctets(255, 255, 255, 0)};
  llrp_test::OneLink links{link};
  BoostUdpFactory factory;
  OVSocketManager sockets{factory, SocketBindingMode::Direct};
  LlrpManager manager{sockets, clock, config, &links};
};

// The controller's engines, wired as the controller wires them.
struct Controller {
  Controller() : rdm(devices, clock, config) {
    rdm_test::loadConfig(config, R"({"protocols":{"llrp":{"timeout_ms":3000}}})");
    devices.setLocalUid(RdmUid(0x7FF0, 1));
    rdmBridge.setUnifiedDeviceManager(&unified);
    bridge.setUnifiedDeviceManager(&unified);
    bridge.setRdmDeviceTable(&devices);
    bridge.setIpChangedCallback(
        [this](const Uuid&, const std::string& oldIp, const std::string& newIp) {
          std::lock_guard lock(mutex);
          ipChanges.push_back(oldIp + " -> " + newIp);
        });
    manager.probeReplyHandler().setDiscoveryObserver(&bridge);
    manager.rdmCommandHandler().setDiscoveryObserver(&bridge);
    manager.rdmCommandHandler().setRdmControllerManager(&rdm);
    manager.configure(config);
    manager.targetTable().setLocalIdentity(RdmUid(0x7FF0, 1), kControllerCid);
    manager.init();
  }
  std::vector<std::string> changes() {
    std::lock_guard lock(mutex);
    return ipChanges;
  }

  rdm_test::ManualProcessClock clock{1'700'000'000'000'000};
  OVConfig config;
  OVX86NetworkLinkManager links;
  BoostUdpFactory factory;
  OVSocketManager sockets{factory, SocketBindingMode::PerLink};
  RdmDeviceInfoManager devices;
  RdmControllerManager rdm;
  UnifiedDeviceManager unified;
  RdmUnifiedDeviceBridge rdmBridge{&devices};
  LlrpManager manager{sockets, clock, config};
  LlrpUnifiedDeviceBridge bridge{manager.targetTable()};
  std::mutex mutex;
  std::vector<std::string> ipChanges;
};

std::string hexOf(std::span<const uint8_t> bytes) { return llrp_test::hex(bytes); }

// Probe requests from `from` in tshark's output rows "source,destination,llrp vector".
int probesIn(const std::string& output, const std::string& from) {
  std::istringstream lines(output);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    if (line == from + ",239.255.250.133,1") ++count;
  }
  return count;
}

std::unique_ptr<mx::test::BackgroundProcess> capture(mx::test::NetworkNamespace& ns,
                                                     const std::string& interface) {
  auto tshark = ns.spawn({"tshark", "-l", "-i", interface, "-f", "udp port 5569",
                          "--enable-heuristic", "rdmnet_udp", "-T", "fields", "-E", "separator=,",
                          "-e", "ip.src", "-e", "ip.dst", "-e", "rdmnet.llrp_vector"});
  // dumpcap reports "Capture started" once packets are really taken.
  EXPECT_TRUE(tshark->waitForOutput("Capture started", 15000)) << tshark->output();
  std::this_thread::sleep_for(200ms);
  return tshark;
}

TEST(LlrpNetnsPeerTest, ManagerFindsAPythonTargetAndOneOfOurOwnOnTwoLinks) {
  MX_SKIP_WITHOUT_NETNS();
  MX_SKIP_WITHOUT_PROGRAM("python3");
  MX_SKIP_WITHOUT_PROGRAM("tshark");
  const char* source = std::getenv("MARLIX_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const std::string script = std::string(source) + "/lib/LLRP/llrp/tests/peer/llrp_target.py";

  mx::test::NetnsTestbed bed;
  auto& ctl = bed.addNamespace("ctl");
  auto& py = bed.addNamespace("py");
  auto& ours = bed.addNamespace("ours");
  bed.addVethPair(ctl, "llrpa0", py, "llrpa1");
  bed.addVethPair(ctl, "llrpb0", ours, "llrpb1");
  ctl.addAddress("llrpa0", "10.72.1.1/24");
  ctl.addAddress("llrpb0", "10.72.2.1/24");
  py.addAddress("llrpa1", "10.72.1.2/24");
  ours.addAddress("llrpb1", "10.72.2.2/24");

  auto python =
      py.spawn({"python3", script, "llrpa1", "4d4300000101", hexOf(kPythonCid), "Python target"});
  ASSERT_TRUE(python->waitForOutput("ready")) << python->output();
  std::unique_ptr<OurTarget> target = ours.run([] { return std::make_unique<OurTarget>(); });
  auto tsharkA = capture(py, "llrpa1");
  auto tsharkB = capture(ours, "llrpb1");

  std::unique_ptr<Controller> controller = ctl.run([] { return std::make_unique<Controller>(); });
  LlrpManager& manager = controller->manager;
  LlrpDeviceManager& targets = manager.targetTable();
  const auto cycle = [&] {
    controller->clock.advance(15'000'001);
    ctl.run([&] { manager.tick(); });
  };
  ctl.run([&] { manager.tick(); });
  ASSERT_TRUE(waitUntil([&] { return targets.remoteDeviceCount() == 2; }))
      << targets.remoteDeviceCount() << " targets; python: " << python->output();
  cycle();

  // Both targets are unified devices under the root.
  std::this_thread::sleep_for(300ms);
  controller->unified.withLock([&] {
    for (const RdmUid& uid : {kPythonUid, kOurUid}) {
      UnifiedDevice* device = controller->unified.findByRdmUid(uid);
      ASSERT_NE(device, nullptr);
      EXPECT_EQ(device->getParent(), controller->unified.getRootDevice());
      EXPECT_TRUE(device->hasProtocol(UnifiedDevice::Protocol::LLRP));
    }
  });
  EXPECT_EQ(controller->unified.withLock(
                [&] { return controller->unified.findByRdmUid(kPythonUid)->getId().getIp(); }),
            IPv4::fromOctets(10, 72, 1, 2));

  // A GET DEVICE_LABEL to each returns as LLRP into its RDM record.
  for (const auto& [uid, cid] : {std::pair{kPythonUid, kPythonCid}, std::pair{kOurUid, kOurCid}}) {
    std::array<uint8_t, 257> buffer{};
    const auto request = controller->rdm.writeRequest(uid, buffer, GET_COMMAND, DEVICE_LABEL, {});
    ASSERT_TRUE(ctl.run([&] { return manager.sendRdmCommand(cid, 5, request.subspan(1)); }));
  }
  const auto labelOf = [&](const RdmUid& uid) -> std::string {
    auto record = controller->devices.copyRemoteDevice(uid);
    return record ? record->displayName() : "<no record>";
  };
  EXPECT_TRUE(waitUntil([&] {
    return labelOf(kPythonUid) == "Python target" && labelOf(kOurUid) == "Our target";
  })) << labelOf(kPythonUid)
      << ", " << labelOf(kOurUid);
  controller->unified.withLock([&] {
    EXPECT_TRUE(
        controller->unified.findByRdmUid(kPythonUid)->hasProtocol(UnifiedDevice::Protocol::RDM));
  });

  // Re-addressing the python target fires the IP-change callback once.
  py.removeAddress("llrpa1", "10.72.1.2/24");
  py.addAddress("llrpa1", "10.72.1.3/24");
  cycle();
  ASSERT_TRUE(waitUntil([&] { return !controller->changes().empty(); })) << python->output();
  cycle();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(controller->changes(), std::vector<std::string>{"10.72.1.2 -> 10.72.1.3"});

  // Stopped, it times out after protocols.llrp.timeout_ms (3000) while ours stays online.
  python->stop();
  controller->clock.advance(3'000'001 + 15'000'000);
  ctl.run([&] { manager.tick(); });
  std::this_thread::sleep_for(300ms);
  controller->clock.advance(1'000);
  ctl.run([&] { manager.removeTimeoutedDevices(controller->clock.nowMicros()); });
  EXPECT_EQ(targets.copyRemoteDevice(kPythonUid)->state, util::DeviceInfoBase::Silent);
  EXPECT_EQ(targets.copyRemoteDevice(kOurUid)->state, util::DeviceInfoBase::Answering);

  // Each link got one probe per cycle: five cycles.
  std::this_thread::sleep_for(300ms);
  const std::string seenA = tsharkA->stop().output;
  const std::string seenB = tsharkB->stop().output;
  EXPECT_EQ(probesIn(seenA, "10.72.1.1"), 5) << seenA;
  EXPECT_EQ(probesIn(seenB, "10.72.2.1"), 5) << seenB;

  ctl.run([&] { controller.reset(); });
  ours.run([&] { target.reset(); });
}

}  // namespace
