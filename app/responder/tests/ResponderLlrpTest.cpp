// The device's LLRP target: RDM requests answered through the device, the failure rules of
// the LLRP path, the simulated line, and the port-conflict list.

#include <gtest/gtest.h>

#include <algorithm>

#include "CapturedLogLines.h"
#include "FailureInjection.h"
#include "LlrpMessage.h"
#include "ProbeRequestLayer.h"
#include "RdmParameterId.h"
#include "ResponderTestDevice.h"
#include "StructuredLogRecords.h"

namespace {

using namespace responder_test;
using namespace rdm;
using namespace OV::LLRP;
using nlohmann::json;

// The same UID appears in decimal in `llrpDevice`: 32752 is 0x7FF0 and 268435457 is 0x10000001.
// Change both together.
constexpr RdmUid kLlrpRoot{0x7FF0, 0x10000001};
// With all bits set, the UID addresses devices of all manufacturers.
constexpr RdmUid kLlrpBroadcast{0xFFFF, 0xFFFFFFFF};
constexpr AcnCid kManagerCid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// These are the bytes of the `cid` text in `llrpDevice`; the two must stay equal for the sender
// check to hold.
constexpr AcnCid kDeviceCid = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                               0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};

// The extra settings are laid over the base as a JSON merge patch: nested objects are merged key
// by key, other values replace the base's, and null removes a key. A test can thus add one setting
// without repeating the rest.
json llrpDevice(json extra = json::object()) {
  json config = json::parse(R"({
    "protocols": {"llrp": {"enabled": true, "responder": {"enabled": true}}},
    "device": {
      "names": {"short": "Rack"},
      "llrp": {"cid": "a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf", "component_type": 2},
      "rdm": {"uid": {"manufacturer": 32752, "device_id": 268435457}, "device_label": "Truss 3"}
    }
  })");
  config.merge_patch(extra);
  return config;
}

class LlrpDevice : public TestDevice {
 public:
  using TestDevice::TestDevice;
  // The socket is looked up by port on each call, so the result follows a target that was closed
  // and opened again, and is null while it is closed. The cast relies on the test's factory, which
  // makes fake sockets.
  fakes::FakeUdpSocket* llrpSocket() {
    return static_cast<fakes::FakeUdpSocket*>(app->socketManager().findSocket(LLRP_PORT));
  }
  // The RDM request is built first because its size sets the size of the datagram. It is then
  // wrapped with the manager as sender and handed to the socket as if it came from 10.0.0.9.
  // Nothing is returned; `replies` collects the outcome.
  void send(const RdmUid& destination, uint8_t commandClass, uint16_t pid,
            std::vector<uint8_t> data = {}, uint32_t transaction = 77) {
    const std::vector<uint8_t> rdm = rdmRequest(destination, commandClass, pid, std::move(data));
    std::vector<uint8_t> datagram(RDM_COMMAND_OVERHEAD + rdm.size());
    writeRdmCommand(datagram, {kManagerCid, kDeviceCid, transaction}, rdm);
    llrpSocket()->receive(ip("10.0.0.9"), datagram);
  }
  // The replies sent since the last call.
  std::vector<fakes::SentPacket> replies() {
    // One pass of the device loop runs before the copy, so replies still waiting for it are
    // included.
    app->tickOnce();
    std::vector<fakes::SentPacket> sent = llrpSocket()->sent;
    llrpSocket()->sent.clear();
    return sent;
  }
  // The RDM bytes start at a fixed offset behind the LLRP layers and run to the end of the packet,
  // so the packet must be at least that long.
  static RdmFrame rdmOf(const fakes::SentPacket& packet) {
    return frameOf({packet.data.begin() + OFFSET_RDM_DATA, packet.data.end()});
  }
  std::string label() {
    return app->rdmDevices().withLock(
        [&] { return app->rdmDevices().getLocalDevice()->deviceLabelText(); });
  }
  uint8_t identify() {
    return app->rdmDevices().withLock([&] { return app->rdmDevices().getLocalDevice()->identify; });
  }
  // Parsing yields either a rule or an error. A failed assertion leaves this helper but not the
  // calling test, which would go on without the rule.
  void addRule(const char* body) {
    auto rule = parseFailureInjectionRule(body);
    ASSERT_TRUE(std::holds_alternative<FailureInjectionRule>(rule)) << body;
    app->failureInjection().add(std::get<FailureInjectionRule>(rule));
  }
};

TEST(ResponderLlrp, RequestsAreAnsweredToTheResponseGroupAndBroadcastsSilently) {
  LlrpDevice device;
  ASSERT_TRUE(device.start(llrpDevice())) << device.errors.str();
  ASSERT_NE(device.llrpSocket(), nullptr);
  // The whole list is compared: one join, to the request group, on the device's own link.
  EXPECT_EQ(
      device.llrpSocket()->joins,
      (std::vector<std::pair<IPv4, OVNetworkLinkInterface*>>{{LLRP_REQUEST_GROUP, device.link}}));
  EXPECT_EQ(device.app->llrp()->targetTable().copyLocalDevice().uid, kLlrpRoot);
  mx::test::CapturedLogLines log;

  device.send(kLlrpRoot, GET_COMMAND, DEVICE_LABEL, {}, 0xCAFE0001);
  auto sent = device.replies();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].destination, LLRP_RESPONSE_GROUP);
  EXPECT_EQ(sent[0].port, LLRP_PORT);
  // The RDM header takes 24 bytes and "Truss 3" takes 7; the other 71 are the LLRP layers and the
  // two-byte RDM checksum.
  ASSERT_EQ(sent[0].data.size(), 24u + 7 + 71);
  const LlrpLayer reply(sent[0].data);
  // The two identifiers change places in the reply, and the transaction number comes back
  // unchanged so that the manager can match it to its request.
  EXPECT_EQ(reply.destinationCid(), kManagerCid);
  EXPECT_EQ(reply.senderCid(), kDeviceCid);
  EXPECT_EQ(reply.transactionNumber(), 0xCAFE0001u);
  const RdmFrame label = LlrpDevice::rdmOf(sent[0]);
  // Parameter data starts at byte 24 of the RDM frame, so the seven label characters are bytes 24
  // to 30.
  EXPECT_EQ(std::string(label.bytes.begin() + 24, label.bytes.begin() + 31), "Truss 3");

  device.send(kLlrpBroadcast, SET_COMMAND, IDENTIFY_DEVICE, {1});
  EXPECT_TRUE(device.replies().empty());
  // Silence alone could mean the request was dropped; the identify state shows that it was carried
  // out.
  EXPECT_EQ(device.identify(), 1);

  // Served over Art-Net, not over LLRP.
  device.send(kLlrpRoot, GET_COMMAND, DMX_START_ADDRESS);
  sent = device.replies();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(LlrpDevice::rdmOf(sent[0]).responseType(), RESPONSE_TYPE_NACK_REASON);
  EXPECT_EQ(mx::test::structuredRecords(log, "RDM over LLRP: answered=no (broadcast)").size(), 1u);
  // A NACK counts as answered too: the two records are the label request and the refused start
  // address.
  EXPECT_EQ(mx::test::structuredRecords(log, "RDM over LLRP: answered=yes").size(), 2u);
}

// What a manager that lost the device's address asks over LLRP: the list of what it may use
// there, then the address settings.
TEST(ResponderLlrp, AManagerCanRecoverTheAddressSettingsOverLlrp) {
  LlrpDevice device;
  ASSERT_TRUE(device.start(llrpDevice())) << device.errors.str();
  device.send(kLlrpRoot, GET_COMMAND, SUPPORTED_PARAMETERS);
  auto sent = device.replies();
  ASSERT_EQ(sent.size(), 1u);
  const RdmFrame list = LlrpDevice::rdmOf(sent[0]);
  ASSERT_EQ(list.responseType(), RESPONSE_TYPE_ACK);
  std::vector<uint16_t> pids;
  // The data length is in bytes and each PID takes two, so half of it is the number of entries.
  for (size_t i = 0; i < list.parameterDataLength() / 2u; ++i) {
    pids.push_back(readRdmUint16(list.bytes, RDM_OFFSET_PARAMETER_DATA + 2 * i));
  }
  for (uint16_t pid : {uint16_t(0x0700), uint16_t(0x0703), uint16_t(0x0704), uint16_t(0x0705),
                       uint16_t(0x0706), uint16_t(0x0709)}) {
    EXPECT_NE(std::find(pids.begin(), pids.end(), pid), pids.end()) << pid;
  }
  // The start address is refused over LLRP, so the list must not offer it. The list and the
  // refusals have to agree.
  EXPECT_EQ(std::find(pids.begin(), pids.end(), uint16_t(DMX_START_ADDRESS)), pids.end());

  for (uint16_t pid : pids) {
    SCOPED_TRACE(pid);
    if (pid == 0x0708 || pid == 0x0709 || pid == 0x1001 || pid == 0x0090) continue;  // SET only
    std::vector<uint8_t> data;
    if (pid >= 0x0701 && pid <= 0x0706) data = {0, 0, 0, 1};  // per interface
    device.send(kLlrpRoot, GET_COMMAND, pid, data);
    sent = device.replies();
    ASSERT_EQ(sent.size(), 1u);
    const RdmFrame answer = LlrpDevice::rdmOf(sent[0]);
    EXPECT_TRUE(isRdmChecksumValid(answer));
    // The address settings from 0x0700 to 0x070C must succeed. Other listed PIDs may be refused,
    // but not as unknown, because the device has just listed them.
    if (pid >= 0x0700 && pid <= 0x070C) {
      EXPECT_EQ(answer.responseType(), RESPONSE_TYPE_ACK);
    } else if (answer.responseType() == RESPONSE_TYPE_NACK_REASON) {
      EXPECT_NE(readRdmUint16(answer.bytes, RDM_OFFSET_PARAMETER_DATA), NR_UNKNOWN_PID);
    }
  }
}

TEST(ResponderLlrp, ProbeRepliesWaitTheBackoffAndNameANonRdmnetComponent) {
  LlrpDevice device;
  json config = llrpDevice();
  // With no component type configured, the probe reply has to fall back to 0xFF, checked at the
  // end.
  config["device"]["llrp"].erase("component_type");
  ASSERT_TRUE(device.start(config)) << device.errors.str();
  std::vector<uint8_t> request(PROBE_REQUEST_LENGTH);
  // The range runs from the lowest UID to the highest and the list of known UIDs is empty, so the
  // device is asked for and not excluded.
  writeProbeRequest(request, {kManagerCid, LLRP_BROADCAST_CID, 5},
                    {RdmUid(0, 0), RdmUid(0xFFFF, 0xFFFFFFFF), 0, {}});
  device.llrpSocket()->receive(ip("10.0.0.9"), request);
  // The reply may already be out, so the first look comes before the clock moves.
  std::vector<fakes::SentPacket> sent = device.llrpSocket()->sent;
  int64_t waited = 0;
  // The wait is not known beforehand, so time moves in steps of 10,000 microseconds until a reply
  // appears. The loop may take one step past the limit; a reply found there leaves `waited` too
  // large, and the check below fails.
  while (sent.empty() && waited <= ProbeRequestHandler::kStandardBackoffMicros) {
    device.advance(10'000);
    waited += 10'000;
    sent = device.llrpSocket()->sent;
  }
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_LE(waited, ProbeRequestHandler::kStandardBackoffMicros);
  EXPECT_EQ(sent[0].destination, LLRP_RESPONSE_GROUP);
  const LlrpLayer reply(sent[0].data);
  EXPECT_EQ(reply.vector(), VECTOR_LLRP_PROBE_REPLY);
  EXPECT_EQ(reply.destinationCid(), kManagerCid);
  EXPECT_EQ(reply.transactionNumber(), 5u);
  EXPECT_EQ(readRdmUid(sent[0].data, OFFSET_TARGET_UID), kLlrpRoot);
  EXPECT_EQ(sent[0].data[OFFSET_COMPONENT_TYPE], 0xFF);
}

TEST(ResponderLlrp, FailureRulesOfTheLlrpPath) {
  LlrpDevice device;
  ASSERT_TRUE(device.start(llrpDevice())) << device.errors.str();
  mx::test::CapturedLogLines log;

  // This mode concerns a SET. The GET that comes first is answered in full and leaves the rule in
  // place for the SET after it.
  device.addRule(R"({"target":"rdm:DEVICE_LABEL","mode":"ack_no_change"})");
  device.send(kLlrpRoot, GET_COMMAND, DEVICE_LABEL);
  auto sent = device.replies();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(LlrpDevice::rdmOf(sent[0]).parameterDataLength(), 7);  // answered normally
  EXPECT_EQ(device.app->failureInjection().rules().size(), 1u);    // and the rule waits
  device.send(kLlrpRoot, SET_COMMAND, DEVICE_LABEL, {'N', 'e', 'w'});
  sent = device.replies();
  ASSERT_EQ(sent.size(), 1u);
  const RdmFrame ack = LlrpDevice::rdmOf(sent[0]);
  EXPECT_EQ(ack.commandClass(), SET_COMMAND_RESPONSE);
  EXPECT_EQ(ack.responseType(), RESPONSE_TYPE_ACK);
  // A message length of 24 is the bare header: the acknowledgement carries no data.
  EXPECT_EQ(ack.messageLength(), 24);
  EXPECT_EQ(ack.destinationUid(), kController);
  EXPECT_TRUE(isRdmChecksumValid(ack));
  // The manager was told the SET succeeded, yet the label is still the old one, which is the point
  // of this mode.
  EXPECT_EQ(device.label(), "Truss 3");
  EXPECT_EQ(log.linesWith("RDM failure inject (LLRP): rdm:0x0082 → ack_no_change (state "
                          "unchanged)")
                .size(),
            1u);

  device.addRule(R"({"target":"rdm:DEVICE_LABEL","mode":"no_response"})");
  device.send(kLlrpRoot, GET_COMMAND, DEVICE_LABEL);
  EXPECT_TRUE(device.replies().empty());
  EXPECT_EQ(log.linesWith("RDM failure inject (LLRP): rdm:0x0082 → no_response").size(), 1u);
  EXPECT_EQ(mx::test::structuredRecords(log, "RDM over LLRP: answered=no").size(), 1u);

  // No response after the state change is left to the other paths: untouched here.
  device.addRule(R"({"target":"rdm:DEVICE_LABEL","mode":"no_response_after_state"})");
  device.send(kLlrpRoot, GET_COMMAND, DEVICE_LABEL);
  EXPECT_EQ(device.replies().size(), 1u);
  // The one rule left is the one just added, so both earlier rules were used up by the requests
  // they matched.
  EXPECT_EQ(device.app->failureInjection().rules().size(), 1u);
  // The waiting rule would otherwise still be listed and spoil the final check for an empty list.
  device.app->failureInjection().clear();

  // A rule that means nothing here is used up by the first request, answered normally.
  device.addRule(R"({"target":"rdm:DEVICE_LABEL","mode":"http_error"})");
  device.send(kLlrpRoot, GET_COMMAND, DEVICE_LABEL);
  EXPECT_EQ(device.replies().size(), 1u);
  EXPECT_TRUE(device.app->failureInjection().rules().empty());
}

TEST(ResponderLlrp, ABusyLineRefusesTheReply) {
  LlrpDevice device;
  ASSERT_TRUE(device.start(llrpDevice({{"simulation", {{"wire", {{"enabled", true}}}}}})))
      << device.errors.str();
  mx::test::CapturedLogLines log;
  device.send(kLlrpRoot, GET_COMMAND, DEVICE_LABEL);
  // Two requests arrive with no time between them. The reply to the first occupies the simulated
  // line, so the second finds it busy and gets no answer.
  device.send(kLlrpRoot, GET_COMMAND, DEVICE_LABEL);
  EXPECT_EQ(mx::test::structuredRecords(log, "RDM over LLRP: answered=no wire=busy").size(), 1u);
  // Enough time passes for the line to finish. A single reply shows that the refused one was
  // dropped and not queued.
  device.advance(100'000);
  EXPECT_EQ(device.replies().size(), 1u);
}

TEST(ResponderLlrp, PortConflictsNameTheProtocolsWhosePortIsShared) {
  // The device keeps a pointer to the factory, so the factory has to be declared first.
  SharedPortFactory factory;
  LlrpDevice device{&factory};
  ASSERT_TRUE(device.start(llrpDevice())) << device.errors.str();
  EXPECT_EQ(device.app->protocolPortConflicts(),
            (std::vector<PortConflictInfo>{{"artnet", 6454}, {"llrp", 5569}}));
  factory.shared = false;
  // Each existing socket carries its own flag, so changing the factory alone is not enough. The
  // list then becomes empty without a restart, because it reflects the sockets' present state.
  for (auto* socket : factory.created) socket->shared = false;
  EXPECT_TRUE(device.app->protocolPortConflicts().empty());
}

TEST(ResponderLlrp, SetModeClosesAndReopensTheTarget) {
  LlrpDevice device;
  ASSERT_TRUE(device.start(llrpDevice())) << device.errors.str();
  device.app->llrp()->setMode(ProtocolMode::Disabled);
  EXPECT_EQ(device.llrpSocket(), nullptr);
  device.app->llrp()->setMode(ProtocolMode::Passive);
  // The target is open again in passive mode, and the request below shows that it still answers
  // there.
  ASSERT_NE(device.llrpSocket(), nullptr);
  device.send(kLlrpRoot, GET_COMMAND, DEVICE_LABEL);
  EXPECT_EQ(device.replies().size(), 1u);
}

}  // namespace
