// Our LLRP manager against responder-host over a veth pair: its probe finds exactly the
// simulated device's UID and CID, and DEVICE_LABEL read over LLRP is the configured label.
// Left without a component type the device names itself no RDMnet component, its probe
// reply leaves within E1.33's back-off, and a manager that lost the device's address reads
// the parameter list and the interfaces over LLRP and turns zeroconf on.
//
// tshark (RDMnet heuristic) decodes the probe reply and the RDM reply when it is installed.
// The manager runs on a clock the test moves; the waits are for responder-host's answers.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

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

// responder-host in a namespace of its own with `device` as its device settings, our
// manager in the other, and tshark on our side of the pair when it is installed.
class LlrpPeerBed {
 public:
  void start(const std::string& name, const nlohmann::json& device) {
    NetworkNamespace& node = bed_.addNamespace("rsp");
    ours_ = &bed_.addNamespace("mx");
    bed_.addVethPair(node, "veth-r", *ours_, "veth-m");
    node.addAddress("veth-r", "10.67.0.1/24");
    ours_->addAddress("veth-m", "10.67.0.2/24");
    nlohmann::json config = nlohmann::json::parse(R"({
      "network": {"interface": {"name": "veth-r"}},
      "protocols": {"artnet": {"enabled": false},
                    "llrp": {"enabled": true, "responder": {"enabled": true}}}
    })");
    config["device"] = device;
    host_ = std::make_unique<responder_test::ResponderHostPeer>(name);
    host_->start(node, config);

    links_.addLink("veth-m", kLlrpOurIp, kLlrpMask);
    haveTshark = mx::test::programInPath("tshark");
    pcap_ = (host_->folder() / "llrp.pcap").string();
    if (haveTshark) {
      capture_ = ours_->spawn({"tshark", "-i", "veth-m", "-f", "udp port 5569", "-w", pcap_, "-q"});
      ASSERT_TRUE(capture_->waitForOutput("Capture started", 10000)) << capture_->output();
    }
    manager.configure(settings_);
    manager.targetTable().setLocalIdentity(RdmUid(0x7FF0, 2), kOurCid);
    manager.rdmCommandHandler().setRdmControllerManager(&rdm);
    ours_->run([&] { manager.init(); });
    ASSERT_NE(manager.socket(), nullptr);
  }

  bool tickUntil(const std::function<bool()>& done) {
    return mx::test::waitUntil(
        [&] {
          clock_.micros += 20'000;
          manager.tick();
          return done();
        },
        std::chrono::milliseconds(10000));
  }
  // One RDM request to the device's root over LLRP.
  void send(uint8_t commandClass, uint16_t pid, const std::vector<uint8_t>& data,
            uint32_t transaction) {
    std::array<uint8_t, 64> buffer{};
    const std::span<uint8_t> request =
        rdm.writeRequest(kLlrpPeerRoot, buffer, commandClass, pid, data);
    ASSERT_FALSE(request.empty());
    ASSERT_TRUE(manager.sendRdmCommand(kDeviceCid, transaction, request.subspan(1)));
  }
  std::optional<RdmDevice> record() { return rdmTable.copyRemoteDevice(kLlrpPeerRoot); }
  std::string hostOutput() const { return host_->output(); }
  // Closes our socket, ends the capture and gives tshark's reading of it with `options`.
  mx::test::ProcessResult decode(const std::vector<std::string>& options) {
    sockets_.closeAll();
    ::sleep(1);
    capture_->stop();
    std::vector<std::string> argv = {"tshark", "-r", pcap_, "--enable-heuristic", "rdmnet_udp"};
    argv.insert(argv.end(), options.begin(), options.end());
    return mx::test::runProcess(argv);
  }

  bool haveTshark = false;

 private:
  NetnsTestbed bed_;
  NetworkNamespace* ours_ = nullptr;
  std::unique_ptr<responder_test::ResponderHostPeer> host_;
  std::string pcap_;
  std::unique_ptr<mx::test::BackgroundProcess> capture_;
  OVConfig settings_;
  LlrpSharedClock clock_;
  fakes::FakeLinkManager links_;
  BoostUdpFactory factory_;
  OVSocketManager sockets_{factory_, SocketBindingMode::Direct};

 public:
  RdmDeviceInfoManager rdmTable;
  RdmControllerManager rdm{rdmTable, clock_, settings_};
  LlrpManager manager{sockets_, clock_, settings_, &links_};
};

TEST(ResponderLlrpPeerTest, OurManagerProbesTheDeviceAndReadsItsLabel) {
  MX_SKIP_WITHOUT_NETNS();
  LlrpPeerBed bed;
  ASSERT_NO_FATAL_FAILURE(bed.start("llrp", nlohmann::json::parse(R"({
    "llrp": {"cid": "5a112233-4455-6677-8899-aabbccddee01", "component_type": 2},
    "rdm": {"uid": {"manufacturer": 32752, "device_id": 268435457},
            "device_label": "Balcony rail"}
  })")));

  ASSERT_TRUE(bed.tickUntil([&] { return bed.manager.targetTable().remoteDeviceCount() > 0; }))
      << bed.hostOutput();
  EXPECT_EQ(bed.manager.targetTable().remoteDeviceCount(), 1u);
  const auto target = bed.manager.targetTable().copyRemoteDevice(kLlrpPeerRoot);
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->info().cid, kDeviceCid);
  EXPECT_EQ(target->info().componentType, 2);

  ASSERT_NO_FATAL_FAILURE(bed.send(rdm::GET_COMMAND, rdm::DEVICE_LABEL, {}, 41));
  auto label = [&] {
    const auto record = bed.record();
    return record ? record->deviceLabelText() : std::string();
  };
  ASSERT_TRUE(bed.tickUntil([&] { return label() == "Balcony rail"; })) << bed.hostOutput();
  if (!bed.haveTshark) return;
  const mx::test::ProcessResult decoded = bed.decode({"-V"});
  ASSERT_TRUE(decoded.ok()) << decoded.output;
  for (const char* line : {"PDU: Root LLRP, Src: 5a112233-4455-6677-8899-aabbccddee01",
                           "PDU: LLRP probe reply, Dest: 7a70c0de-0000-0000-0000-000000000002",
                           "PDU: LLRP RDM command, Dest: 7a70c0de-0000-0000-0000-000000000002",
                           "Device Label: Balcony rail"}) {
    EXPECT_NE(decoded.output.find(line), std::string::npos) << line << "\n" << decoded.output;
  }
}

// The E1.37-2 interface number as a request carries it.
std::vector<uint8_t> interfaceBytes(uint32_t id, std::vector<uint8_t> rest = {}) {
  std::vector<uint8_t> bytes = {uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8),
                                uint8_t(id)};
  bytes.insert(bytes.end(), rest.begin(), rest.end());
  return bytes;
}

TEST(ResponderLlrpPeerTest, ANonRdmnetTargetWaitsItsBackoffAndHandsOverItsAddressSettings) {
  MX_SKIP_WITHOUT_NETNS();
  LlrpPeerBed bed;
  ASSERT_NO_FATAL_FAILURE(bed.start("llrp-zeroconf", nlohmann::json::parse(R"({
    "llrp": {"cid": "5a112233-4455-6677-8899-aabbccddee01"},
    "rdm": {"uid": {"manufacturer": 32752, "device_id": 268435457}}
  })")));

  ASSERT_TRUE(bed.tickUntil([&] { return bed.manager.targetTable().remoteDeviceCount() > 0; }))
      << bed.hostOutput();
  const auto target = bed.manager.targetTable().copyRemoteDevice(kLlrpPeerRoot);
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->info().componentType, 0xFF);

  ASSERT_NO_FATAL_FAILURE(bed.send(rdm::GET_COMMAND, rdm::SUPPORTED_PARAMETERS, {}, 51));
  ASSERT_TRUE(bed.tickUntil([&] {
    const auto record = bed.record();
    return record && !record->supportedParameters.empty();
  })) << bed.hostOutput();
  const std::vector<uint16_t> listed = bed.record()->supportedParameters;
  auto lists = [&](uint16_t pid) {
    return std::find(listed.begin(), listed.end(), pid) != listed.end();
  };
  for (uint16_t pid : {rdm::LIST_INTERFACES, rdm::IPV4_ZEROCONF_MODE, rdm::IPV4_DHCP_MODE,
                       rdm::INTERFACE_APPLY_CONFIGURATION}) {
    EXPECT_TRUE(lists(pid)) << pid;
  }
  EXPECT_FALSE(lists(rdm::DMX_START_ADDRESS)) << "not served over LLRP";

  ASSERT_NO_FATAL_FAILURE(bed.send(rdm::GET_COMMAND, rdm::LIST_INTERFACES, {}, 52));
  ASSERT_TRUE(bed.tickUntil([&] {
    const auto record = bed.record();
    return record && !record->interfaces.empty();
  })) << bed.hostOutput();
  const uint32_t id = bed.record()->interfaces.begin()->first;
  ASSERT_NO_FATAL_FAILURE(
      bed.send(rdm::SET_COMMAND, rdm::IPV4_ZEROCONF_MODE, interfaceBytes(id, {1}), 53));
  ASSERT_NO_FATAL_FAILURE(
      bed.send(rdm::GET_COMMAND, rdm::IPV4_ZEROCONF_MODE, interfaceBytes(id), 54));
  EXPECT_TRUE(bed.tickUntil([&] {
    const auto record = bed.record();
    const E137_2::Interface* found = record ? record->interfaces.findValue(id) : nullptr;
    return found != nullptr && found->zeroconfMode == 1;
  })) << bed.hostOutput();
  if (!bed.haveTshark) return;

  // Every probe reply leaves within the back-off of the request it answers.
  const mx::test::ProcessResult fields = bed.decode(
      {"-T", "fields", "-E", "separator=,", "-e", "frame.time_relative", "-e", "rdmnet.llrp_vector",
       "-e", "rdmnet.llrp.transaction_number", "-e", "rdmnet.llrp.probe_reply.component_type"});
  ASSERT_TRUE(fields.ok()) << fields.output;
  std::map<uint32_t, double> requested;
  int replies = 0;
  std::istringstream lines(fields.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || !std::isdigit(static_cast<unsigned char>(line[0]))) continue;  // notes
    std::vector<std::string> cells;
    std::istringstream row(line);
    for (std::string cell; std::getline(row, cell, ',');) cells.push_back(cell);
    if (cells.size() < 3 || cells[1].empty()) continue;
    const double at = std::stod(cells[0]);
    const unsigned long vector = std::stoul(cells[1], nullptr, 0);
    const uint32_t transaction = uint32_t(std::stoul(cells[2], nullptr, 0));
    if (vector == VECTOR_LLRP_PROBE_REQUEST) requested.emplace(transaction, at);
    if (vector != VECTOR_LLRP_PROBE_REPLY) continue;
    ++replies;
    ASSERT_GE(cells.size(), 4u) << line;
    EXPECT_EQ(std::stoul(cells[3], nullptr, 0), 0xFFu) << line;
    ASSERT_EQ(requested.count(transaction), 1u) << line << "\n" << fields.output;
    EXPECT_LE(at - requested[transaction], 1.5 + 0.1) << line << "\n" << fields.output;
  }
  EXPECT_GE(replies, 1) << fields.output;
}

}  // namespace
