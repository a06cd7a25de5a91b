#include <gtest/gtest.h>

#include "LlrpCapablePids.h"
#include "LlrpTestSupport.h"
#include "RdmCommandLayer.h"
#include "RdmControllerManager.h"
#include "RdmTestSupport.h"

namespace {

using namespace OV::LLRP;
using namespace rdm;
using rdm_test::kController;
using rdm_test::kDevice;

const IPv4 kCommandTargetIp = IPv4::fromOctets(10, 0, 0, 7);
const AcnCid kOwnCid = llrp_test::cidOf(0x70);

struct HeardAnswer {
  RdmUid uid;
  IPv4 source;
  AcnCid cid;
  std::string label;
};

class RecordingObserver : public ILlrpDiscoveryObserver {
 public:
  bool onProbeReply(const RdmUid&, LlrpRemoteDevice&) override { return false; }
  void onRdmResponse(const RdmUid& uid, const ConnectionInfo& source, RdmDevice& record,
                     const AcnCid& cid) override {
    heard.push_back({uid, source.sourceIp, cid, record.displayName()});
  }
  std::vector<HeardAnswer> heard;
};

// The RDM data of a frame as an LLRP RDM command carries it.
std::vector<uint8_t> dataOf(const RdmFrame& frame) {
  return {frame.bytes.begin() + 1, frame.bytes.begin() + frame.validLength()};
}

std::vector<uint8_t> commandWithData(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> bytes(RDM_COMMAND_OVERHEAD + data.size());
  writeRdmCommand(bytes, {llrp_test::kTargetCid, kOwnCid, 9}, data);
  return bytes;
}

class RdmCommandLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    devices.setLocalUid(RdmUid(0x7FF0, 1));
    table.setLocalIdentity(RdmUid(0x7FF0, 1), kOwnCid);
    handler.setRdmControllerManager(&manager);
    handler.setDiscoveryObserver(&observer);
    handler.setStatisticsReporter(&reporter);
  }
  std::vector<llrp_test::SentDatagram> deliver(const std::vector<uint8_t>& bytes) {
    llrp_test::RecordingScheduler scheduler;
    handler.handle(LlrpLayer(bytes), llrp_test::sourceAt(kCommandTargetIp), scheduler);
    return scheduler.sent();
  }

  rdm_test::ManualProcessClock clock{7'000'000};
  OVConfig config;
  RdmDeviceInfoManager devices;
  RdmControllerManager manager{devices, clock, config};
  LlrpDeviceManager table;
  bool responder = true;
  RdmCommandHandler handler{table, [this] { return responder; }};
  RecordingObserver observer;
  llrp_test::CountingReporter reporter;
};

struct LengthCase {
  const char* name;
  std::vector<uint8_t> datagram;
  const char* warning;
  std::vector<std::pair<std::string, std::string>> fields;
};

TEST_F(RdmCommandLayerTest, MalformedCommandsAreDroppedWithOneWarning) {
  const RdmFrame label = rdm_test::makeAnswer(DEVICE_LABEL, rdm_test::labelBytes("Spot"));
  const auto valid = commandWithData(dataOf(label));
  auto cut = valid;
  cut.pop_back();  // the stated data run one byte past the end
  auto tiny = valid;
  tiny.resize(69);
  auto pduThree = valid;
  pduThree[66] = 0xF0, pduThree[67] = 0, pduThree[68] = 3;
  std::vector<uint8_t> data29(29, 0);
  data29[0] = RDM_SUB_START_CODE;
  data29[1] = 40;
  std::vector<uint8_t> data29short = data29;
  data29short[1] = 20;
  auto badChecksum = dataOf(label);
  badChecksum.back() ^= 1;

  const std::vector<LengthCase> cases = {
      {"69 bytes", tiny, "RdmCommandHandler: invalid RDM data length", {{"len", "0"}}},
      {"PDU length 3", pduThree, "RdmCommandHandler: invalid RDM data length", {{"len", "0"}}},
      {"data past the end",
       cut,
       "RdmCommandHandler: invalid RDM data length",
       {{"len", std::to_string(valid.size() - 70)}}},
      {"24 data bytes",
       commandWithData(std::vector<uint8_t>(24, 1)),
       "RdmCommandHandler: RDM packet too short",
       {{"bytes", "25"}}},
      {"length byte 40 in 29 bytes",
       commandWithData(data29),
       "RdmCommandHandler: RDM length mismatch",
       {{"msgLen", "40"}, {"total", "42"}, {"received", "30"}}},
      {"length byte 20",
       commandWithData(data29short),
       "RdmCommandHandler: RDM length mismatch",
       {{"msgLen", "20"}, {"total", "22"}, {"received", "30"}}},
      {"checksum", commandWithData(badChecksum), "RdmCommandHandler: invalid RDM CRC", {}},
  };
  for (const LengthCase& c : cases) {
    SCOPED_TRACE(c.name);
    mx::test::CapturedLogLines log;
    EXPECT_TRUE(deliver(c.datagram).empty());
    const auto warnings = llrp_test::recordsWith(log, c.warning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].value("event", ""), "protocol.llrp.rdm_request");
    for (const auto& [key, value] : c.fields) EXPECT_EQ(llrp_test::field(warnings[0], key), value);
    EXPECT_EQ(llrp_test::recordsWith(log, "RdmCommandHandler: RDM processing error").size(), 0u);
  }
  EXPECT_EQ(devices.remoteDeviceCount(), 0u);
  EXPECT_TRUE(observer.heard.empty());

  // 25 data bytes: a message without parameter data passes the length checks.
  mx::test::CapturedLogLines log;
  const RdmFrame empty = rdm_test::makeAnswer(0x1000, {});
  ASSERT_EQ(dataOf(empty).size(), 25u);
  deliver(commandWithData(dataOf(empty)));
  for (const char* text : {"invalid RDM data length", "RDM packet too short", "length mismatch"}) {
    EXPECT_TRUE(log.linesWith(text).empty()) << text;
  }
}

TEST_F(RdmCommandLayerTest, AnswerReachesTheOwnersEngineAndTheBridgeWithTheSenderCid) {
  // Made last, this engine is the process-wide one; the answer still goes to the owner's.
  RdmDeviceInfoManager otherDevices;
  RdmControllerManager other(otherDevices, clock, config);
  ASSERT_EQ(RdmControllerManager::processWideManager(), &other);

  mx::test::CapturedLogLines log;
  deliver(
      commandWithData(dataOf(rdm_test::makeAnswer(DEVICE_LABEL, rdm_test::labelBytes("Spot")))));
  const auto record = devices.copyRemoteDevice(kDevice);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->displayName(), "Spot");
  EXPECT_EQ(record->state, util::DeviceInfoBase::Answering);
  EXPECT_EQ(record->lastSeen, 7'000'000);
  EXPECT_EQ(otherDevices.remoteDeviceCount(), 0u);
  ASSERT_EQ(observer.heard.size(), 1u);
  EXPECT_EQ(observer.heard[0].uid, kDevice);
  EXPECT_EQ(observer.heard[0].source, kCommandTargetIp);
  EXPECT_EQ(observer.heard[0].cid, llrp_test::kTargetCid);
  EXPECT_EQ(observer.heard[0].label, "Spot");
  EXPECT_EQ(reporter.count("received-message LLRP RdmCmd"), 1u);
  const auto debug = llrp_test::recordsWith(log, "");
  ASSERT_FALSE(debug.empty());
  EXPECT_EQ(debug[0].value("event", ""), "protocol.llrp.rdm_response");
  EXPECT_EQ(llrp_test::field(debug[0], "uid"), "4d43:abcdef");
  EXPECT_EQ(llrp_test::field(debug[0], "srcIp"), "10.0.0.7");
}

TEST_F(RdmCommandLayerTest, RejectedAnswersAndADisabledRdmModeLeaveEverythingAlone) {
  {
    mx::test::CapturedLogLines log;
    deliver(commandWithData(dataOf(rdm_test::makeAnswer(0x7FFF, {1, 2}))));
    const auto errors = llrp_test::recordsWith(log, "RdmCommandHandler: RDM processing error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(llrp_test::field(errors[0], "error"), std::to_string(RDM_DISPATCH_PID_UNKNOWN));
    EXPECT_EQ(devices.remoteDeviceCount(), 0u);
    EXPECT_TRUE(observer.heard.empty());
  }
  manager.setMode(ProtocolMode::Disabled);
  mx::test::CapturedLogLines log;
  deliver(
      commandWithData(dataOf(rdm_test::makeAnswer(DEVICE_LABEL, rdm_test::labelBytes("Spot")))));
  EXPECT_EQ(devices.remoteDeviceCount(), 0u);
  EXPECT_TRUE(log.records().empty());

  handler.setRdmControllerManager(nullptr);
  manager.setMode(ProtocolMode::Active);
  deliver(
      commandWithData(dataOf(rdm_test::makeAnswer(DEVICE_LABEL, rdm_test::labelBytes("Spot")))));
  EXPECT_EQ(devices.remoteDeviceCount(), 0u);
}

TEST_F(RdmCommandLayerTest, RequestOutsideTheLlrpPidsIsNackedToTheAskingManager) {
  const RdmFrame request = rdm_test::makeRequest(DMX_START_ADDRESS, {}, GET_COMMAND, 0x33);
  const auto sent = deliver(commandWithData(dataOf(request)));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, "response");
  const LlrpLayer reply(sent[0].bytes);
  EXPECT_EQ(reply.senderCid(), kOwnCid);
  EXPECT_EQ(reply.destinationCid(), llrp_test::kTargetCid);
  EXPECT_EQ(reply.transactionNumber(), 9u);
  RdmFrame answer;
  answer[0] = RDM_START_CODE;
  std::copy(sent[0].bytes.begin() + 70, sent[0].bytes.end(), answer.bytes.begin() + 1);
  EXPECT_EQ(sent[0].bytes.size(), size_t(answer.messageLength()) + 71);
  EXPECT_TRUE(isRdmChecksumValid(answer));
  EXPECT_EQ(answer.commandClass(), GET_COMMAND_RESPONSE);
  EXPECT_EQ(answer.responseType(), RESPONSE_TYPE_NACK_REASON);
  EXPECT_EQ(readRdmUint16(answer.bytes, 24), NR_UNKNOWN_PID);
  EXPECT_EQ(answer.transactionNumber(), 0x33);
  EXPECT_EQ(answer.destinationUid(), kController);

  responder = false;
  EXPECT_TRUE(deliver(commandWithData(dataOf(request))).empty());
}

TEST_F(RdmCommandLayerTest, RequestsForAnotherTargetsCidAreLeftToIt) {
  // The request group reaches every target on the link; the UID it names is not ours.
  const RdmFrame request =
      rdm_test::makeRequest(DEVICE_LABEL, {}, GET_COMMAND, 0x34, RdmUid(0x4D43, 0x101));
  std::vector<uint8_t> bytes(RDM_COMMAND_OVERHEAD + request.validLength() - 1);
  writeRdmCommand(bytes, {llrp_test::kTargetCid, llrp_test::cidOf(0xA0), 9}, dataOf(request));
  EXPECT_TRUE(deliver(bytes).empty());
  // Addressed to our CID it is answered.
  writeRdmCommand(bytes, {llrp_test::kTargetCid, kOwnCid, 9}, dataOf(request));
  EXPECT_EQ(deliver(bytes).size(), 1u);
}

// The reply's RDM bytes, or empty when nothing was sent.
std::vector<uint8_t> rdmOf(const std::vector<llrp_test::SentDatagram>& sent) {
  if (sent.size() != 1) return {};
  return {sent[0].bytes.begin() + 70, sent[0].bytes.end()};
}

TEST_F(RdmCommandLayerTest, TheLlrpPidsReachTheLocalResponderAndNoOthers) {
  std::vector<uint16_t> pids;
  for (const LlrpCapablePid& entry : llrpCapablePids) {
    if (entry.pid != SUPPORTED_PARAMETERS) pids.push_back(entry.pid);
  }
  ASSERT_EQ(pids.size(), 20u);
  const std::vector<uint16_t> others = {DMX_START_ADDRESS, 0x00E0, 0x0120, 0x0200, 0x1002};
  RdmFrame nackUnknown;
  for (uint16_t pid : pids) {
    SCOPED_TRACE(pid);
    const RdmFrame request = rdm_test::makeRequest(pid, {}, GET_COMMAND);
    RdmFrame direct;
    RdmDispatchResult result;
    result.response = &direct;
    ASSERT_TRUE(manager.handleRequest(request, request.validLength(), result, RdmTransport::LLRP));
    EXPECT_EQ(rdmOf(deliver(commandWithData(dataOf(request)))), dataOf(direct));
  }
  for (uint16_t pid : others) {
    SCOPED_TRACE(pid);
    const RdmFrame request = rdm_test::makeRequest(pid, {}, GET_COMMAND);
    makeRdmNackResponse(nackUnknown, request, NR_UNKNOWN_PID);
    appendRdmChecksum(nackUnknown);
    EXPECT_EQ(rdmOf(deliver(commandWithData(dataOf(request)))), dataOf(nackUnknown));
  }
  // DMX_START_ADDRESS has a handler: only the LLRP filter refuses it.
  const RdmFrame request = rdm_test::makeRequest(DMX_START_ADDRESS, {}, GET_COMMAND);
  RdmFrame direct;
  RdmDispatchResult result;
  result.response = &direct;
  manager.handleRequest(request, request.validLength(), result, RdmTransport::LLRP);
  EXPECT_EQ(direct.responseType(), RESPONSE_TYPE_ACK);
}

TEST_F(RdmCommandLayerTest, SupportedParametersOverLlrpListsOnlyWhatLlrpServes) {
  const RdmFrame request = rdm_test::makeRequest(SUPPORTED_PARAMETERS, {}, GET_COMMAND, 0x35);
  RdmFrame direct;
  RdmDispatchResult result;
  result.response = &direct;
  ASSERT_TRUE(manager.handleRequest(request, request.validLength(), result, RdmTransport::LLRP));
  ASSERT_EQ(direct.responseType(), RESPONSE_TYPE_ACK);
  std::vector<uint16_t> expected;
  bool directListsOthers = false;
  for (size_t i = 0; i < direct.parameterDataLength() / 2u; ++i) {
    const uint16_t pid = readRdmUint16(direct.bytes, RDM_OFFSET_PARAMETER_DATA + 2 * i);
    if (findLlrpCapablePid(pid)) {
      expected.push_back(pid);
    } else {
      directListsOthers = true;
    }
  }
  ASSERT_TRUE(directListsOthers);
  ASSERT_FALSE(expected.empty());

  RdmFrame answer;
  answer[0] = RDM_START_CODE;
  const std::vector<uint8_t> bytes = rdmOf(deliver(commandWithData(dataOf(request))));
  ASSERT_FALSE(bytes.empty());
  std::copy(bytes.begin(), bytes.end(), answer.bytes.begin() + 1);
  EXPECT_TRUE(isRdmChecksumValid(answer));
  EXPECT_EQ(answer.responseType(), RESPONSE_TYPE_ACK);
  EXPECT_EQ(answer.transactionNumber(), 0x35);
  std::vector<uint16_t> listed;
  for (size_t i = 0; i < answer.parameterDataLength() / 2u; ++i) {
    listed.push_back(readRdmUint16(answer.bytes, RDM_OFFSET_PARAMETER_DATA + 2 * i));
  }
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(bytes.size(), size_t(answer.messageLength()) + 1);
}

TEST_F(RdmCommandLayerTest, AnswersToAnotherManagersCommandsAreNotOurs) {
  const RdmFrame answer = rdm_test::makeAnswer(DEVICE_LABEL, rdm_test::labelBytes("Spot"));
  std::vector<uint8_t> bytes(RDM_COMMAND_OVERHEAD + dataOf(answer).size());
  writeRdmCommand(bytes, {llrp_test::kTargetCid, llrp_test::cidOf(0xA1), 9}, dataOf(answer));
  deliver(bytes);
  EXPECT_EQ(devices.remoteDeviceCount(), 0u);
  EXPECT_TRUE(observer.heard.empty());

  writeRdmCommand(bytes, {llrp_test::kTargetCid, LLRP_BROADCAST_CID, 9}, dataOf(answer));
  deliver(bytes);
  EXPECT_EQ(devices.remoteDeviceCount(), 1u);
  EXPECT_EQ(observer.heard.size(), 1u);
}

}  // namespace
