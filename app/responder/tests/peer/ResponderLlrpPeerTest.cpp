// Our LLRP manager against responder-host over a veth pair: its probe finds exactly the
// simulated device's UID and CID, and DEVICE_LABEL read over LLRP is the configured label.
//
// tshark (RDMnet heuristic) decodes the probe reply and the RDM reply when it is installed.
// The manager runs on a clock the test moves; the waits are for responder-host's answers.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "BoostUdpFactory.h"
#include "LlrpManager.h"
#include "NetworkNamespace.h"
#include "OVConfig.h"
#include "OVSocketManager.h"
#include "ProcessRunner.h"
#include "RdmControllerManager.h"
#include "ResponderHostPeer.h"
#include "SocketLayerFakes.h"
#include "WaitUntil.h"

namespace {

using mx::test::NetnsTestbed;
using mx::test::NetworkNamespace;
using namespace OV::LLRP;

const IPv4 kLlrpOurIp = IPv4::fromOctets(10, 67, 0, 2);
const IPv4 kLlrpMask = IPv4::fromOctets(255, 255, 255, 0);
const RdmUid kLlrpPeerRoot(0x7FF0, 0x10000001);
constexpr AcnCid kDeviceCid = {0x5A, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                               0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x01};
constexpr AcnCid kOurCid = {0x7A, 0x70, 0xC0, 0xDE, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

class LlrpSharedClock : public OVSystemTimeInterface {
 public:
  int64_t nowMicros() const override { return micros.load(); }
  std::atomic<int64_t> micros{1'000'000'000};
};

TEST(ResponderLlrpPeerTest, OurManagerProbesTheDeviceAndReadsItsLabel) {
  MX_SKIP_WITHOUT_NETNS();
  NetnsTestbed bed;
  NetworkNamespace& node = bed.addNamespace("rsp");
  NetworkNamespace& ours = bed.addNamespace("mx");
  bed.addVethPair(node, "veth-r", ours, "veth-m");
  node.addAddress("veth-r", "10.67.0.1/24");
  ours.addAddress("veth-m", "10.67.0.2/24");

  responder_test::ResponderHostPeer host("llrp");
  host.start(node, nlohmann::json::parse(R"({
    "network": {"interface": {"name": "veth-r"}},
    "protocols": {"artnet": {"enabled": false},
                  "llrp": {"enabled": true, "responder": {"enabled": true}}},
    "device": {
      "llrp": {"cid": "5a112233-4455-6677-8899-aabbccddee01", "component_type": 2},
      "rdm": {"uid": {"manufacturer": 32752, "device_id": 268435457},
              "device_label": "Balcony rail"}
    }
  })"));

  OVConfig settings;
  LlrpSharedClock clock;
  fakes::FakeLinkManager links;
  links.addLink("veth-m", kLlrpOurIp, kLlrpMask);
  BoostUdpFactory factory;
  OVSocketManager sockets(factory, SocketBindingMode::Direct);
  RdmDeviceInfoManager rdmTable;
  RdmControllerManager rdm(rdmTable, clock, settings);
  // tshark sees both answers on our side of the pair, when it is installed.
  const bool haveTshark = mx::test::programInPath("tshark");
  const std::string pcap = (host.folder() / "llrp.pcap").string();
  std::unique_ptr<mx::test::BackgroundProcess> capture;
  if (haveTshark) {
    capture = ours.spawn({"tshark", "-i", "veth-m", "-f", "udp port 5569", "-w", pcap, "-q"});
    ASSERT_TRUE(capture->waitForOutput("Capture started", 10000)) << capture->output();
  }
  LlrpManager manager(sockets, clock, settings, &links);
  manager.configure(settings);
  manager.targetTable().setLocalIdentity(RdmUid(0x7FF0, 2), kOurCid);
  manager.rdmCommandHandler().setRdmControllerManager(&rdm);
  ours.run([&] { manager.init(); });
  ASSERT_NE(manager.socket(), nullptr);

  auto tickUntil = [&](const std::function<bool()>& done) {
    return mx::test::waitUntil(
        [&] {
          clock.micros += 20'000;
          manager.tick();
          return done();
        },
        std::chrono::milliseconds(10000));
  };
  ASSERT_TRUE(tickUntil([&] { return manager.targetTable().remoteDeviceCount() > 0; }))
      << host.output();
  EXPECT_EQ(manager.targetTable().remoteDeviceCount(), 1u);
  const auto target = manager.targetTable().copyRemoteDevice(kLlrpPeerRoot);
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->info().cid, kDeviceCid);
  EXPECT_EQ(target->info().componentType, 2);

  std::array<uint8_t, 64> buffer{};
  const std::span<uint8_t> request =
      rdm.writeRequest(kLlrpPeerRoot, buffer, rdm::GET_COMMAND, rdm::DEVICE_LABEL, {});
  ASSERT_FALSE(request.empty());
  ASSERT_TRUE(manager.sendRdmCommand(kDeviceCid, 41, request.subspan(1)));
  auto label = [&] {
    const auto record = rdmTable.copyRemoteDevice(kLlrpPeerRoot);
    return record ? record->deviceLabelText() : std::string();
  };
  ASSERT_TRUE(tickUntil([&] { return label() == "Balcony rail"; })) << host.output();
  sockets.closeAll();
  if (!haveTshark) return;
  ::sleep(1);
  capture->stop();
  const mx::test::ProcessResult decoded =
      mx::test::runProcess({"tshark", "-r", pcap, "-V", "--enable-heuristic", "rdmnet_udp"});
  ASSERT_TRUE(decoded.ok()) << decoded.output;
  for (const char* line : {"PDU: Root LLRP, Src: 5a112233-4455-6677-8899-aabbccddee01",
                           "PDU: LLRP probe reply, Dest: 7a70c0de-0000-0000-0000-000000000002",
                           "PDU: LLRP RDM command, Dest: 7a70c0de-0000-0000-0000-000000000002",
                           "Device Label: Balcony rail"}) {
    EXPECT_NE(decoded.output.find(line), std::string::npos) << line << "\n" << decoded.output;
  }
}

}  // namespace
