#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "LlrpManager.h"
#include "LlrpTestSupport.h"
#include "OVSocketManager.h"
#include "ProcessRunner.h"
#include "RdmControllerManager.h"
#include "RdmTestSupport.h"
#include "SimplePcapWriter.h"
#include "SocketLayerFakes.h"

// What our LLRP code writes, put in a pcap file and decoded by tshark's RDMnet dissector (its
// LLRP heuristic) with the RDM dissector for the embedded messages.

namespace {

using namespace OV::LLRP;
using namespace rdm;
using json = nlohmann::ordered_json;

constexpr AcnCid kTsharkControllerCid = {0x7A, 0x70, 0xC0, 0xDE, 0x12, 0x34, 0x45, 0x67,
                                         0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67};
const AcnCid kTargetCid = llrp_test::cidOf(0x40);
const IPv4 kControllerIp = IPv4::fromOctets(10, 77, 0, 1);
const IPv4 kTargetIp = IPv4::fromOctets(10, 77, 0, 2);
const RdmUid kControllerUid(0x7FF0, 1);
const RdmUid kTargetUid(0x7FF0, 0x0A0B0C0D);

// Every member named `key` below `node`, in document order.
void collect(const json& node, const std::string& key, std::vector<std::string>& out) {
  if (node.is_object()) {
    for (const auto& [name, child] : node.items()) {
      if (name == key && child.is_string()) out.push_back(child.get<std::string>());
      collect(child, key, out);
    }
  } else if (node.is_array()) {
    for (const auto& child : node) collect(child, key, out);
  }
}
std::string field(const json& packet, const std::string& key, size_t index = 0) {
  std::vector<std::string> values;
  collect(packet, key, values);
  return index < values.size() ? values[index] : "<missing " + key + ">";
}

std::string cidText(const AcnCid& cid) {
  std::string text;
  char part[4];
  for (size_t i = 0; i < cid.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    std::snprintf(part, sizeof part, "%02x", cid[i]);
    text += part;
  }
  return text;
}
std::string rdmBytesText(const RdmUid& uid) {
  char text[24];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", uid.manufacturerId >> 8,
                uid.manufacturerId & 0xFF, uid.deviceId >> 24, (uid.deviceId >> 16) & 0xFF,
                (uid.deviceId >> 8) & 0xFF, uid.deviceId & 0xFF);
  return text;
}

struct Captured {
  IPv4 source;
  IPv4 destination;
  std::vector<uint8_t> bytes;
};

TEST(LlrpTsharkTest, ProbesRdmCommandAndATargetsAnswerDecodeFieldByField) {
  MX_SKIP_WITHOUT_PROGRAM("tshark");
  fakes::FakeUdpSocketFactory factory;
  factory.keepSockets = true;
  fakes::FakeLinkManager links;
  links.addLink("eth0", kControllerIp, IPv4::fromOctets(255, 255, 255, 0));
  OVSocketManager sockets{factory, SocketBindingMode::Direct};
  rdm_test::ManualProcessClock clock;
  OVConfig config;

  // The controller's manager writes the probe request and the RDM command.
  LlrpManager manager{sockets, clock, config, &links};
  manager.targetTable().setLocalIdentity(kControllerUid, kTsharkControllerCid);
  manager.init();
  manager.tick();
  RdmDeviceInfoManager devices;
  devices.setLocalUid(kControllerUid);
  RdmControllerManager rdmManager(devices, clock, config);
  std::array<uint8_t, 257> request{};
  const auto queued = rdmManager.writeQueuedMessageRequest(kTargetUid, request, 0x04);
  ASSERT_EQ(queued.size(), 27u);
  ASSERT_TRUE(manager.sendRdmCommand(kTargetCid, 0x01020304, queued.subspan(1)));
  auto* socket = static_cast<fakes::FakeUdpSocket*>(sockets.findSocket(LLRP_PORT));
  ASSERT_EQ(socket->sent.size(), 2u);
  std::vector<Captured> packets;
  for (const auto& sent : socket->sent)
    packets.push_back({kControllerIp, sent.destination, sent.data});

  // A target of our own classes answers the probe and a GET DEVICE_LABEL.
  LlrpDeviceManager targetTable;
  LlrpLocalDeviceInfo identity;
  identity.uid = kTargetUid;
  identity.cid = kTargetCid;
  identity.hardwareAddress = {0x02, 0x00, 0x5E, 0x10, 0x20, 0x30};
  identity.componentType = 0x01;
  targetTable.setLocalDevice(identity);
  RdmDeviceInfoManager targetDevices;
  targetDevices.setLocalUid(kTargetUid);
  const std::string label = "Marlix target";
  targetDevices.withLock([&] {
    std::copy(label.begin(), label.end(), targetDevices.getLocalDevice()->deviceLabel.begin());
  });
  RdmControllerManager targetRdm(targetDevices, clock, config);
  ProbeRequestHandler probeRequests(targetTable);
  RdmCommandHandler commands(targetTable, [] { return true; });
  commands.setRdmControllerManager(&targetRdm);
  LlrpDispatcher<2> target({&probeRequests, &commands});
  llrp_test::RecordingScheduler answers;
  target.handleBuffer(packets[0].bytes.data(), uint16_t(packets[0].bytes.size()),
                      llrp_test::sourceAt(kControllerIp), answers);
  const RdmFrame labelRequest = rdm_test::makeFrame(kTargetUid, kControllerUid, GET_COMMAND,
                                                    DEVICE_LABEL, {}, RDM_PORT_ID, 5);
  const auto labelCommand =
      llrp_test::rdmCommand(labelRequest, kTsharkControllerCid, 77, kTargetCid);
  target.handleBuffer(labelCommand.data(), uint16_t(labelCommand.size()),
                      llrp_test::sourceAt(kControllerIp), answers);
  ASSERT_EQ(answers.sent().size(), 2u);
  for (const auto& sent : answers.sent()) {
    packets.push_back({kTargetIp, LLRP_RESPONSE_GROUP, sent.bytes});
  }

  ASSERT_EQ(packets[0].bytes.size(), 84u);
  ASSERT_EQ(packets[1].bytes.size(), 96u);
  ASSERT_EQ(packets[2].bytes.size(), 83u);
  ASSERT_EQ(packets[3].bytes.size(), 24u + label.size() + 71u);

  const std::string path =
      (std::filesystem::temp_directory_path() / ("mx-llrp-" + std::to_string(::getpid()) + ".pcap"))
          .string();
  {
    SimplePcapWriter writer;
    ASSERT_TRUE(writer.open(path));
    uint64_t time = 1'700'000'000'000'000;
    for (const Captured& packet : packets) {
      writer.writePacket(packet.source.value(), packet.destination.value(), LLRP_PORT, LLRP_PORT,
                         packet.bytes, 1, time += 1000);
    }
  }
  const mx::test::ProcessResult run = mx::test::runProcess(
      {"tshark", "-r", path, "--enable-heuristic", "rdmnet_udp", "-T", "json"});
  if (!std::getenv("MX_KEEP_PCAP")) std::filesystem::remove(path);
  ASSERT_TRUE(run.ok()) << run.output;
  const size_t start = run.output.find('[');
  ASSERT_NE(start, std::string::npos) << run.output;
  const json decoded = json::parse(run.output.substr(start));
  ASSERT_EQ(decoded.size(), 4u);

  for (size_t i = 0; i < decoded.size(); ++i) {
    SCOPED_TRACE("packet " + std::to_string(i) + ": " + decoded[i].dump().substr(0, 4000));
    EXPECT_EQ(field(decoded[i], "rdmnet.preamble_size"), "16");
    EXPECT_EQ(field(decoded[i], "rdmnet.postamble_size"), "0");
  }
  const json& probe = decoded[0];
  {
    SCOPED_TRACE(probe.dump().substr(0, 4000));
    EXPECT_EQ(field(probe, "rdmnet.cid"), cidText(kTsharkControllerCid));
    EXPECT_EQ(field(probe, "rdmnet.llrp.destination_cid"), cidText(LLRP_BROADCAST_CID));
    EXPECT_EQ(field(probe, "rdmnet.llrp.transaction_number"), "0");
    EXPECT_EQ(field(probe, "rdmnet.llrp.probe_request.lower_uid"), rdmBytesText(RdmUid(0, 0)));
    EXPECT_EQ(field(probe, "rdmnet.llrp.probe_request.upper_uid"),
              rdmBytesText(RdmUid(0xFFFF, 0xFFFFFFFF)));
    // tshark shows the filter word itself as 0x0000 but decodes its bits.
    EXPECT_EQ(field(probe, "rdmnet.llrp.probe_request.filter_client_tcp_inactive"), "1");
    EXPECT_EQ(field(probe, "rdmnet.llrp.probe_request.filter_brokers_only"), "0");
    EXPECT_EQ(field(probe, "rdmnet.pdu.length", 0), "68");
    EXPECT_EQ(field(probe, "rdmnet.pdu.length", 1), "45");
    EXPECT_EQ(field(probe, "rdmnet.llrp.probe_request.pdu.length"), "18");
  }
  const json& command = decoded[1];
  {
    SCOPED_TRACE(command.dump().substr(0, 4000));
    EXPECT_EQ(field(command, "rdmnet.llrp.destination_cid"), cidText(kTargetCid));
    EXPECT_EQ(field(command, "rdmnet.llrp.transaction_number"), std::to_string(0x01020304));
    EXPECT_EQ(field(command, "rdm.dst"), rdmBytesText(kTargetUid));
    EXPECT_EQ(field(command, "rdm.src"), rdmBytesText(kControllerUid));
    EXPECT_EQ(field(command, "rdm.pid"), "0x0020");
    EXPECT_EQ(field(command, "rdmnet.pdu.length", 0), "80");
    EXPECT_EQ(field(command, "rdmnet.pdu.length", 1), "57");
    EXPECT_EQ(field(command, "rdm.checksum.status"), "1");
  }
  const json& reply = decoded[2];
  {
    SCOPED_TRACE(reply.dump().substr(0, 4000));
    EXPECT_EQ(field(reply, "rdmnet.cid"), cidText(kTargetCid));
    EXPECT_EQ(field(reply, "rdmnet.llrp.destination_cid"), cidText(kTsharkControllerCid));
    EXPECT_EQ(field(reply, "rdmnet.llrp.transaction_number"), "0");
    EXPECT_EQ(field(reply, "rdmnet.llrp.probe_reply.uid"), rdmBytesText(kTargetUid));
    EXPECT_EQ(field(reply, "rdmnet.llrp.probe_reply.hardware_address"), "02:00:5e:10:20:30");
    EXPECT_EQ(field(reply, "rdmnet.llrp.probe_reply.component_type"), "1");
    EXPECT_EQ(field(reply, "rdmnet.pdu.length", 0), "67");
    EXPECT_EQ(field(reply, "rdmnet.pdu.length", 1), "44");
  }
  const json& answer = decoded[3];
  {
    SCOPED_TRACE(answer.dump().substr(0, 4000));
    EXPECT_EQ(field(answer, "rdmnet.cid"), cidText(kTargetCid));
    EXPECT_EQ(field(answer, "rdmnet.llrp.destination_cid"), cidText(kTsharkControllerCid));
    EXPECT_EQ(field(answer, "rdmnet.llrp.transaction_number"), "77");
    EXPECT_EQ(field(answer, "rdm.src"), rdmBytesText(kTargetUid));
    EXPECT_EQ(field(answer, "rdm.dst"), rdmBytesText(kControllerUid));
    EXPECT_EQ(field(answer, "rdm.tn"), "5");
    EXPECT_EQ(field(answer, "rdm.cc"), "0x21");
    EXPECT_EQ(field(answer, "rdm.pd.device_label"), label);
    EXPECT_EQ(field(answer, "rdm.checksum.status"), "1");
  }
}

}  // namespace
