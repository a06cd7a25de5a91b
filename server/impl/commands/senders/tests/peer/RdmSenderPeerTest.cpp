// RDM commands built by the RDM sender leave through a thin RDM gateway over the engines the
// controller runs: the Art-Net node table and scheduler to olad's dummy responders, the LLRP
// manager to the python3 LLRP target of the LLRP tests, and a stand-in for the Sig-Net
// support. tshark in the peer's namespace counts what crossed the wire.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "ArtNetControllerIntake.h"
#include "ArtNetPacketLayout.h"
#include "ArtNetScheduler.h"
#include "BoostUdpFactory.h"
#include "LlrpManager.h"
#include "LlrpTestSupport.h"
#include "NetworkNamespace.h"
#include "NullCommandCoordinator.h"
#include "OVBasicNetworkLink.h"
#include "OVSocketManager.h"
#include "OlaArtRdmBench.h"
#include "OlaPeer.h"
#include "ProcessRunner.h"
#include "RdmControllerManager.h"
#include "RdmPacketSender.h"
#include "RdmSender.h"
#include "RdmTestSupport.h"
#include "ResolvedDeviceFixture.h"
#include "SenderTestSupport.h"
#include "SocketLayerFakes.h"
#include "SourceTree.h"
#include "StringFunctions.h"
#include "WaitUntil.h"

namespace {

using namespace std::chrono_literals;
using mx::test::DeviceWorld;
using mx::test::NetnsTestbed;
using mx::test::NetworkNamespace;
using senders_test::member;
using senders_test::recordsWith;

constexpr auto ART = RdmTransport::ART_RDM;
constexpr auto LLRP = RdmTransport::LLRP;
constexpr auto SIGNET = RdmTransport::SIGNET;
constexpr const char* kFallback = "RDM send: preferred transport failed, fell back to alternate";

using mx::test::ThinRdmGateway;
using mx::test::trimmed;
using mx::test::waitUntil;

// A queue that starts every command at once, as an idle coordinator does.
class StartingCoordinator : public mx::test::NullCommandCoordinator {
 public:
  CommandResult submit(Command command) override {
    const CommandSendResult sent = command.send();
    started.push_back(std::move(command));
    if (!sent) return Unexpected(sent.error());
    return CommandValue(started.back().requestId);
  }
  std::vector<Command> started;
};

// tshark on one interface of a namespace, one row of comma-separated fields per datagram.
class Tshark {
 public:
  Tshark(const NetworkNamespace& ns, const std::string& interface, std::vector<std::string> args) {
    std::vector<std::string> argv{"tshark", "-l", "-i", interface};
    argv.insert(argv.end(), args.begin(), args.end());
    for (const char* extra : {"-T", "fields", "-E", "separator=,"}) argv.push_back(extra);
    process_ = ns.spawn(argv);
    // dumpcap says so once packets are really taken.
    EXPECT_TRUE(process_->waitForOutput("Capture started", 15000)) << process_->output();
    std::this_thread::sleep_for(200ms);
  }
  // The rows that equal `row`, once tshark has printed what crossed.
  size_t count(const std::string& row) {
    std::this_thread::sleep_for(500ms);
    output_ = process_->stop().output;
    std::istringstream lines(output_);
    size_t found = 0;
    for (std::string line; std::getline(lines, line);) found += line == row;
    return found;
  }
  const std::string& output() const { return output_; }

 private:
  std::unique_ptr<mx::test::BackgroundProcess> process_;
  std::string output_;
};

using SenderBench = mx::test::RdmDeviceBench<StartingCoordinator>;

std::vector<uint8_t> labelBytes(ThinRdmGateway& gateway, const RdmUid& uid,
                                const std::string& text) {
  std::array<char, 32> label{};
  std::copy(text.begin(), text.end(), label.begin());
  return gateway.buildSetDeviceLabel(uid, label).value_or(std::vector<uint8_t>{});
}

TEST(RdmSenderPeerTest, ASetDeviceLabelLeavesAsOneArtRdmAndOlaShowsTheNewLabel) {
  MX_SKIP_WITHOUT_NETNS();
  MX_SKIP_WITHOUT_PROGRAM("olad");
  MX_SKIP_WITHOUT_PROGRAM("tshark");
  mx::test::OlaArtRdmBench live(118, "veth-m", "veth-o");
  const std::string failure = live.findMovingLight();
  ASSERT_TRUE(failure.empty()) << failure;
  const RdmUid light = live.movingLight;
  NetworkNamespace& peer = *live.peer;
  mx::test::OlaPeer& ola = *live.ola;
  ArtNetScheduler& scheduler = live.scheduler;
  artnet_test::ControllerIntake& intake = live.intake;
  const auto tick = [&] { live.tick(); };

  SenderBench bench(light, RdmUid(0x7ff0, 0x18));
  DeviceWorld& world = bench.world;
  ThinRdmGateway& gateway = bench.gateway;
  StartingCoordinator& coordinator = bench.coordinator;
  RdmSender& sender = bench.sender;
  gateway.nodes = &intake.table;
  gateway.scheduler = &scheduler;
  const std::string label = "Marlix sender";
  std::vector<uint8_t> request = labelBytes(gateway, light, label);
  ASSERT_FALSE(request.empty());

  Tshark capture(peer, "veth-o",
                 {"-f", "udp port 6454", "-e", "ip.src", "-e", "artnet.header.opcode"});
  mx::test::CapturedLogLines log;
  const CommandResult result =
      sender.submitCommand(world.resolve({ART, LLRP}, true), DevicePropertyType::rdmDeviceLabel,
                           std::move(request), 5000, nlohmann::json(), nlohmann::json(label), false,
                           {}, {}, nullptr, std::nullopt, std::string("req-label"), "");
  ASSERT_TRUE(result) << commandErrorMessage(result.error());
  EXPECT_EQ(std::get<std::string>(result.value()), "req-label");
  tick();
  tick();
  const std::string uidText = StringFunctions::rdmUidToString(light);
  EXPECT_TRUE(waitUntil(
      [&] { return trimmed(ola.rdmGet(1, uidText, "device_label").output) == label; }, 5000ms))
      << ola.rdmGet(1, uidText, "device_label").output;

  EXPECT_EQ(capture.count("10.118.0.1,0x8300"), 1u) << capture.output();
  EXPECT_EQ(recordsWith(log, "Art-Net RDM command scheduled").size(), 1u);
  EXPECT_TRUE(recordsWith(log, kFallback).empty());
  ASSERT_EQ(coordinator.started.size(), 1u);
  const std::string key = "rdm:art-rdm:port:10.118.0.2:0:1:";
  EXPECT_EQ(coordinator.started[0].dispatchKey.value_or("").substr(0, key.size()), key);
}

struct LlrpController {
  explicit LlrpController(bool enabled = true) {
    if (!enabled) rdm_test::loadConfig(config, R"({"protocols":{"llrp":{"enabled":false}}})");
    manager.configure(config);
    manager.targetTable().setLocalIdentity(RdmUid(0x7ff0, 0x19), llrp_test::cidOf(0x19));
    manager.init();
  }
  rdm_test::ManualProcessClock clock;
  OVConfig config;
  OVBasicNetworkLink link{IPv4::fromOctets(10, 118, 1, 1), IPv4::fromOctets(255, 255, 255, 0)};
  llrp_test::OneLink links{link};
  BoostUdpFactory factory;
  OVSocketManager sockets{factory, SocketBindingMode::Direct};
  OV::LLRP::LlrpManager manager{sockets, clock, config, &links};
};

// A device whose Art-RDM route is gone but that is an LLRP target: Art-RDM refuses, LLRP
// carries the command. With LLRP switched off in the configuration (its mode still reads
// active) the same device is reached through Sig-Net.
TEST(RdmSenderPeerTest, WithoutArtRdmRouteTheLlrpTargetGetsItAndWithLlrpOffSignetDoes) {
  MX_SKIP_WITHOUT_NETNS();
  MX_SKIP_WITHOUT_PROGRAM("python3");
  MX_SKIP_WITHOUT_PROGRAM("tshark");
  const RdmUid targetUid(0x4d43, 0x00000b0b);
  const AcnCid targetCid = llrp_test::cidOf(0xB0);
  NetnsTestbed bed;
  auto& ctl = bed.addNamespace("ctl");
  auto& py = bed.addNamespace("py");
  bed.addVethPair(ctl, "sndl0", py, "sndl1");
  ctl.addAddress("sndl0", "10.118.1.1/24");
  py.addAddress("sndl1", "10.118.1.2/24");
  auto python = py.spawn(
      {"python3", mx::test::sourceTreePath("lib/LLRP/llrp/tests/peer/llrp_target.py").string(),
       "sndl1", "4d4300000b0b", llrp_test::hex(targetCid), "Python target"});
  ASSERT_TRUE(python->waitForOutput("ready")) << python->output();

  std::unique_ptr<LlrpController> controller =
      ctl.run([] { return std::make_unique<LlrpController>(); });
  OV::LLRP::LlrpManager& manager = controller->manager;
  ctl.run([&] { manager.tick(); });
  ASSERT_TRUE(waitUntil([&] { return manager.targetTable().remoteDeviceCount() == 1; }))
      << python->output();

  SenderBench bench(targetUid, RdmUid(0x7ff0, 0x19));
  DeviceWorld& world = bench.world;
  ThinRdmGateway& gateway = bench.gateway;
  StartingCoordinator& coordinator = bench.coordinator;
  RdmSender& sender = bench.sender;
  gateway.llrp = &manager;
  gateway.llrpTargets = &manager.targetTable();
  const auto resolve = [&](std::vector<RdmTransport> transports) {
    ResolvedDevice device = world.resolve(std::move(transports));
    device.llrpDevices = &manager.targetTable();
    device.llrpRef = ResolvedDevice::TableRef{targetUid, manager.targetTable().changeCounter()};
    return device;
  };
  std::vector<uint8_t> request;
  const auto submit = [&](const ResolvedDevice& device) {
    request = gateway.buildGetDeviceLabel(targetUid).value_or(std::vector<uint8_t>{});
    return ctl.run([&] {
      return sender.submitCommand(device, DevicePropertyType::rdmDeviceLabel, request, 5000, {}, {},
                                  false, {}, {}, nullptr, std::nullopt, std::string("req-llrp"),
                                  "");
    });
  };

  Tshark capture(py, "sndl1",
                 {"-f", "udp port 5569", "--enable-heuristic", "rdmnet_udp", "-e", "ip.src", "-e",
                  "rdmnet.llrp_vector"});
  {
    mx::test::CapturedLogLines log;
    const CommandResult result = submit(resolve({ART, LLRP}));
    ASSERT_TRUE(result) << commandErrorMessage(result.error());
    EXPECT_TRUE(python->waitForOutput("rdm ", 3000)) << python->output();
    const auto fallbacks = recordsWith(log, kFallback);
    ASSERT_EQ(fallbacks.size(), 1u);
    EXPECT_EQ(member(fallbacks[0], "metadata.fallbackIndex"), "1");
    EXPECT_EQ(member(fallbacks[0], "metadata.transport"), "llrp");
    EXPECT_EQ(recordsWith(log, "RDM device not found in TOD entries").size(), 1u);
    EXPECT_EQ(coordinator.started.back().dispatchKey, "rdm:llrp:ip:10.118.1.2");
  }

  // A manager started with LLRP off opens no socket, and its mode still reads active: the
  // target is still known, but nothing leaves.
  std::unique_ptr<LlrpController> off =
      ctl.run([] { return std::make_unique<LlrpController>(false); });
  EXPECT_EQ(off->manager.getMode(), ProtocolMode::Active);
  EXPECT_EQ(off->manager.socket(), nullptr);
  gateway.llrp = &off->manager;
  world.addSignet({0x4d, 0x43, 0x00, 0x00, 0x0b, 0x0b}, 1);
  gateway.signetUids = {targetUid};
  {
    mx::test::CapturedLogLines log;
    const CommandResult result = submit(resolve({ART, LLRP, SIGNET}));
    ASSERT_TRUE(result) << commandErrorMessage(result.error());
    ASSERT_EQ(gateway.signetFrames.size(), 1u);
    EXPECT_EQ(gateway.signetFrames[0], request) << "the whole request, start code included";
    const auto fallbacks = recordsWith(log, kFallback);
    ASSERT_EQ(fallbacks.size(), 1u);
    EXPECT_EQ(member(fallbacks[0], "metadata.fallbackIndex"), "2");
    EXPECT_EQ(member(fallbacks[0], "metadata.transport"), "signet");
  }
  EXPECT_EQ(capture.count("10.118.1.1,3"), 1u) << capture.output();

  ctl.run([&] {
    off.reset();
    controller.reset();
  });
}

}  // namespace
