// An RDM request sent through the RDM gateway to the python3 LLRP target (written from
// E1.33's tables) leaves as one LLRP RDM command, as tshark in the target's namespace decodes
// it; a controller with LLRP switched off in its configuration refuses it with DeviceError 6.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BoostUdpFactory.h"
#include "LiveController.h"
#include "NetworkNamespace.h"
#include "OVConcreteSystemTime.h"
#include "OVConfig.h"
#include "OvRdmGateway.h"
#include "ProcessRunner.h"
#include "SocketLayerFakes.h"
#include "WaitUntil.h"

namespace {

using gateway_peer::LiveController;
using mx::test::NetnsTestbed;
using mx::test::NetworkNamespace;

const RdmUid kTargetUid(0x4d43, 0x00000101);
const char* kTargetCidHex = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";

// LLRP RDM commands (vector 3) from `from` with that RDM transaction number, in tshark's
// rows "source,llrp vector,llrp transaction,rdm transaction": the poller's own requests to
// the target carry other numbers.
int rdmCommandsIn(const std::string& output, const std::string& from, uint8_t rdmTransaction) {
  const std::string prefix = from + ",3,";
  const std::string suffix = "," + std::to_string(int(rdmTransaction));
  std::istringstream lines(output);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    count += line.starts_with(prefix) && line.ends_with(suffix) &&
             line.size() > prefix.size() + suffix.size();
  }
  return count;
}

// The LLRP transaction numbers `from` used more than once, over probes and RDM commands.
std::vector<std::string> reusedLlrpTransactions(const std::string& output,
                                                const std::string& from) {
  std::map<std::string, int> seen;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> fields;
    std::istringstream row(line);
    for (std::string field; std::getline(row, field, ',');) fields.push_back(field);
    if (fields.size() >= 3 && fields[0] == from && !fields[2].empty()) ++seen[fields[2]];
  }
  std::vector<std::string> reused;
  for (const auto& [number, count] : seen) {
    if (count > 1) reused.push_back(number);
  }
  return reused;
}

// The process configuration for one controller's construction, restored afterwards.
void loadConfiguration(const std::string& json) {
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("mx-gateway-llrp-" + std::to_string(::getpid()));
  std::ofstream(path) << json;
  std::ostringstream ignored;
  ASSERT_TRUE(OVConfig::instance().loadFromFile(path.string(), ignored)) << ignored.str();
  std::filesystem::remove(path);
}

TEST(OvRdmGatewayLlrpPeerTest, RequestLeavesAsOneLlrpRdmCommandUnlessLlrpIsOff) {
  MX_SKIP_WITHOUT_NETNS();
  MX_SKIP_WITHOUT_PROGRAM("python3");
  MX_SKIP_WITHOUT_PROGRAM("tshark");
  const char* source = std::getenv("MARLIX_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const std::string script = std::string(source) + "/lib/LLRP/llrp/tests/peer/llrp_target.py";

  NetnsTestbed bed;
  NetworkNamespace& ours = bed.addNamespace("mxl");
  NetworkNamespace& peer = bed.addNamespace("pyl");
  bed.addVethPair(ours, "veth-ml", peer, "veth-pl");
  ours.addAddress("veth-ml", "10.74.0.1/24");
  peer.addAddress("veth-pl", "10.74.0.2/24");
  auto python = peer.spawn({"python3", script, "veth-pl", "4d4300000101", kTargetCidHex, "Py"});
  ASSERT_TRUE(python->waitForOutput("ready")) << python->output();
  std::vector<std::string> capture = {
      "tshark",     "-l", "-i",     "veth-pl", "-f",         "udp port 5569", "--enable-heuristic",
      "rdmnet_udp", "-T", "fields", "-E",      "separator=,"};
  for (const char* field :
       {"ip.src", "rdmnet.llrp_vector", "rdmnet.llrp.transaction_number", "rdm.tn"}) {
    capture.insert(capture.end(), {"-e", field});
  }
  auto tshark = peer.spawn(capture);
  ASSERT_TRUE(tshark->waitForOutput("Capture started", 15000)) << tshark->output();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  fakes::FakeLinkManager links;
  links.addLink("veth-ml", IPv4::fromOctets(10, 74, 0, 1), IPv4::fromOctets(255, 255, 255, 0));
  OVConcreteSystemTime time;
  BoostUdpFactory factory;
  {
    LiveController live(ours, time, factory);
    OvRdmGateway gateway(live.get());
    ASSERT_TRUE(mx::test::waitUntil([&] { return live.get()->isKnownLlrpTarget(kTargetUid); },
                                    std::chrono::seconds(20)))
        << python->output();
    const RdmRequestBytes frame = gateway.buildGetDeviceLabel(kTargetUid);
    ASSERT_TRUE(frame.has_value());
    const RdmSendResult sent = gateway.sendLlrpRdmByUid(kTargetUid, *frame, "peer-llrp");
    ASSERT_TRUE(sent.has_value());
    EXPECT_TRUE(mx::test::waitUntil(
        [&] {
          tshark->waitForOutput("\x01", 50);
          return rdmCommandsIn(tshark->output(), "10.74.0.1", (*frame)[15]) >= 1;
        },
        std::chrono::seconds(10)))
        << tshark->output();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    tshark->waitForOutput("\x01", 50);
    EXPECT_EQ(rdmCommandsIn(tshark->output(), "10.74.0.1", (*frame)[15]), 1) << tshark->output();
    // Probes, polls and this command count in one series: no number goes out twice.
    EXPECT_EQ(reusedLlrpTransactions(tshark->output(), "10.74.0.1"), std::vector<std::string>{})
        << tshark->output();
  }

  // LLRP off in the configuration: no socket, so nothing can leave, even to a known target.
  loadConfiguration(R"({"protocols":{"llrp":{"enabled":false}}})");
  {
    LiveController live(ours, time, factory);
    OvRdmGateway gateway(live.get());
    OV::LLRP::LlrpDeviceManager& targets = live.get()->llrp().targetTable();
    targets.withLock([&] {
      bool inserted = false;
      OV::LLRP::LlrpRemoteDevice* target = targets.getOrInsertRemoteDevice(kTargetUid, inserted);
      target->uid = kTargetUid;
      target->ipv4 = IPv4::fromOctets(10, 74, 0, 2);
    });
    const RdmRequestBytes frame = gateway.buildGetDeviceLabel(kTargetUid);
    ASSERT_TRUE(frame.has_value());
    const RdmSendResult refused = gateway.sendLlrpRdmByUid(kTargetUid, *frame, "peer-off");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), CommandError(DeviceError::ScheduleFailed));
  }
  loadConfiguration("{}");
}

}  // namespace
