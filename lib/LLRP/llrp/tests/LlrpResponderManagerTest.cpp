#include <gtest/gtest.h>

#include <optional>

#include "LlrpResponderManager.h"
#include "LlrpTestSupport.h"
#include "OVSocketManager.h"
#include "RdmTestSupport.h"
#include "SocketLayerFakes.h"

namespace {

using namespace OV::LLRP;
using namespace llrp_test;

const IPv4 kResponderMask = IPv4::fromOctets(255, 255, 255, 0);
const IPv4 kManagerIp = IPv4::fromOctets(10, 0, 0, 9);
const RdmUid kLocalUid(0x7FF0, 0x10000001);
const AcnCid kLocalCid = cidOf(0x60);

// A GET or SET from the controller to `destination`, inside an LLRP RDM command.
std::vector<uint8_t> commandTo(const RdmUid& destination, uint16_t pid, uint8_t commandClass,
                               std::vector<uint8_t> data = {}, uint32_t transaction = 0x01020304,
                               const AcnCid& destinationCid = kLocalCid) {
  const RdmFrame frame = rdm_test::makeFrame(destination, rdm_test::kController, commandClass, pid,
                                             data, rdm::RDM_PORT_ID);
  return rdmCommand(frame, kManagerCid, transaction, destinationCid);
}

class LlrpResponderManagerTest : public ::testing::Test {
 protected:
  LlrpResponderManagerTest() {
    factory.keepSockets = true;
    manager.targetTable().setLocalIdentity(kLocalUid, kLocalCid);
    manager.rdmHandler().setLocalResponder([this](const RdmFrame& request, size_t,
                                                  RdmDispatchResult& result) {
      requests.push_back(request.parameterId());
      if (request.destinationUid() == kLocalUid) {
        *result.response =
            rdm_test::makeFrame(request.sourceUid(), kLocalUid, uint8_t(request.commandClass() + 1),
                                request.parameterId(), rdm_test::labelBytes(label));
      }
      result.ready = true;
    });
  }

  fakes::FakeUdpSocket* socket() {
    return static_cast<fakes::FakeUdpSocket*>(sockets.findSocket(LLRP_PORT));
  }
  void receive(std::vector<uint8_t> bytes) { socket()->receive(kManagerIp, std::move(bytes)); }
  std::vector<fakes::SentPacket> sent() {
    std::vector<fakes::SentPacket> all;
    for (auto* created : factory.created)
      all.insert(all.end(), created->sent.begin(), created->sent.end());
    return all;
  }
  std::vector<std::string> llrpLines() {
    std::vector<std::string> lines;
    for (const nlohmann::json& record : recordsWith(log, "")) {
      const std::string text = record.value("message", "");
      if (text.find("LLRP") != std::string::npos) lines.push_back(text);
    }
    return lines;
  }

  mx::test::CapturedLogLines log;
  fakes::FakeUdpSocketFactory factory;
  fakes::FakeLinkManager links;
  OVX86NetworkLink& eth0 = links.addLink("eth0", IPv4::fromOctets(10, 0, 0, 1), kResponderMask);
  OVSocketManager sockets{factory, SocketBindingMode::Direct};
  LlrpResponderManager manager{sockets, &links};
  std::vector<uint16_t> requests;
  std::string label = "Stage Left";
};

struct IntakeCase {
  const char* name;
  std::vector<uint8_t> datagram;
  std::optional<std::string> line;  // the one record it leaves, or none
};

std::vector<IntakeCase> intakeCases() {
  std::vector<IntakeCase> cases;
  const std::vector<uint8_t> good = commandTo(kLocalUid, 0x0082, rdm::GET_COMMAND);
  cases.push_back({"too short", std::vector<uint8_t>(good.begin(), good.begin() + 65),
                   "LLRP: dropping too-short packet"});
  std::vector<uint8_t> badRoot = good;
  badRoot[4] = 'X';
  cases.push_back({"bad root layer", badRoot, "LLRP: dropping invalid root layer"});
  // 66 bytes whose root layer claims more than the 50 that follow it.
  std::vector<uint8_t> truncated(good.begin(), good.begin() + 66);
  cases.push_back({"truncated", truncated, "LLRP: dropping truncated packet"});
  std::vector<uint8_t> probeReplyVector = good;
  probeReplyVector[OFFSET_LLRP_VECTOR + 3] = 2;
  cases.push_back({"vector 2", probeReplyVector, std::nullopt});
  // A message PDU that ends before the datagram does: its length lies.
  std::vector<uint8_t> shortMessage = good;
  shortMessage[OFFSET_INNER_FLAGS_LENGTH + 1] = 0;
  shortMessage[OFFSET_INNER_FLAGS_LENGTH + 2] = 3;
  cases.push_back(
      {"message length 3", shortMessage, "LLRP: dropping packet whose PDU lengths disagree"});
  // Every length agrees, but the message PDU ends at its vector: no RDM data at all.
  std::vector<uint8_t> noData(good.begin(), good.begin() + OFFSET_RDM_DATA);
  for (const size_t offset :
       {OFFSET_ROOT_FLAGS_LENGTH, OFFSET_LLRP_FLAGS_LENGTH, OFFSET_INNER_FLAGS_LENGTH}) {
    const size_t length = noData.size() - offset;
    noData[offset] = uint8_t(0xF0 | (length >> 16));
    noData[offset + 1] = uint8_t(length >> 8);
    noData[offset + 2] = uint8_t(length);
  }
  cases.push_back({"data length 0", noData, "LLRP responder: invalid RDM data length"});
  std::vector<uint8_t> longer = good;
  longer[OFFSET_RDM_DATA + 1] = uint8_t(longer[OFFSET_RDM_DATA + 1] + 4);
  cases.push_back({"length mismatch", longer, "LLRP responder: RDM length mismatch"});
  std::vector<uint8_t> badSum = good;
  badSum.back() ^= 0x01;
  cases.push_back({"bad checksum", badSum, "LLRP responder: invalid RDM CRC"});
  cases.push_back(
      {"response class", commandTo(kLocalUid, 0x0082, rdm::GET_COMMAND_RESPONSE), std::nullopt});
  cases.push_back({"manufacturer broadcast",
                   commandTo(RdmUid(0x7FF0, 0xFFFFFFFF), 0x0082, rdm::GET_COMMAND), std::nullopt});
  cases.push_back(
      {"other UID", commandTo(RdmUid(0x7FF0, 2), 0x0082, rdm::GET_COMMAND), std::nullopt});
  cases.push_back({"wrong destination CID",
                   commandTo(kLocalUid, 0x0082, rdm::GET_COMMAND, {}, 1, cidOf(0x99)),
                   std::nullopt});
  return cases;
}

TEST_F(LlrpResponderManagerTest, IntakeDropsEachFaultyDatagramWithItsRecord) {
  manager.init();
  ASSERT_NE(socket(), nullptr);
  for (const IntakeCase& entry : intakeCases()) {
    SCOPED_TRACE(entry.name);
    log.take();
    receive(entry.datagram);
    std::vector<std::string> expected;
    if (entry.line) expected.push_back(*entry.line);
    EXPECT_EQ(llrpLines(), expected);
    EXPECT_TRUE(requests.empty());
    EXPECT_TRUE(sent().empty());
    if (entry.line && *entry.line == "LLRP: dropping truncated packet") {
      const auto records = recordsWith(log, *entry.line);
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(field(records[0], "len"), "66");
      EXPECT_EQ(field(records[0], "srcIp"), "10.0.0.9");
    }
  }
}

TEST_F(LlrpResponderManagerTest, GetDeviceLabelIsAnsweredToTheResponseGroup) {
  manager.init();
  log.take();
  receive(commandTo(kLocalUid, 0x0082, rdm::GET_COMMAND, {}, 0xA1B2C3D4));
  const auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].destination, LLRP_RESPONSE_GROUP);
  EXPECT_EQ(out[0].port, LLRP_PORT);
  const size_t n = 24 + label.size();
  ASSERT_EQ(out[0].data.size(), n + 71);
  const LlrpLayer reply(out[0].data);
  EXPECT_EQ(reply.vector(), VECTOR_LLRP_RDM_CMD);
  EXPECT_EQ(reply.senderCid(), kLocalCid);
  EXPECT_EQ(reply.destinationCid(), kManagerCid);
  EXPECT_EQ(reply.transactionNumber(), 0xA1B2C3D4u);
  EXPECT_EQ(reply.rootLength(), n + 55);
  EXPECT_EQ(reply.llrpLength(), n + 32);
  EXPECT_EQ(readPduLength(out[0].data, OFFSET_INNER_FLAGS_LENGTH), n + 5);
  EXPECT_EQ(out[0].data[OFFSET_INNER_VECTOR], 0xCC);
  RdmFrame frame;
  frame[0] = rdm::RDM_START_CODE;
  std::copy(out[0].data.begin() + OFFSET_RDM_DATA, out[0].data.end(), frame.bytes.begin() + 1);
  EXPECT_TRUE(isRdmChecksumValid(frame));
  EXPECT_EQ(std::string(frame.bytes.begin() + 24, frame.bytes.begin() + 24 + label.size()), label);
  EXPECT_EQ(llrpLines(), std::vector<std::string>{"RDM over LLRP: answered=yes"});
}

TEST_F(LlrpResponderManagerTest, BroadcastActsWithoutReplyAndUnknownPidsAreRefused) {
  manager.init();
  log.take();
  receive(commandTo(RdmUid(0xFFFF, 0xFFFFFFFF), 0x1000, rdm::SET_COMMAND, {1}));
  EXPECT_EQ(requests, std::vector<uint16_t>{0x1000});
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(llrpLines(), std::vector<std::string>{"RDM over LLRP: answered=no (broadcast)"});

  // DMX_START_ADDRESS is not served over LLRP: the device is not even asked.
  receive(commandTo(kLocalUid, 0x00F0, rdm::GET_COMMAND));
  EXPECT_EQ(requests.size(), 1u);
  const auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  RdmFrame frame;
  frame[0] = rdm::RDM_START_CODE;
  std::copy(out[0].data.begin() + OFFSET_RDM_DATA, out[0].data.end(), frame.bytes.begin() + 1);
  EXPECT_EQ(frame.responseType(), rdm::RESPONSE_TYPE_NACK_REASON);
  EXPECT_EQ(frame[24], 0x00);
  EXPECT_EQ(frame[25], 0x00);  // NR_UNKNOWN_PID
}

TEST_F(LlrpResponderManagerTest, SupportedParametersListsOnlyThePidsLlrpServes) {
  // The device lists DEVICE_LABEL, DMX_START_ADDRESS, IPV4_ZEROCONF_MODE and a
  // manufacturer PID; over LLRP only the first and third can be used.
  manager.rdmHandler().setLocalResponder(
      [](const RdmFrame& request, size_t, RdmDispatchResult& result) {
        *result.response = rdm_test::makeFrame(request.sourceUid(), kLocalUid,
                                               rdm::GET_COMMAND_RESPONSE, request.parameterId(),
                                               {0x00, 0x82, 0x00, 0xF0, 0x07, 0x04, 0x80, 0x01});
        result.ready = true;
      });
  manager.init();
  receive(commandTo(kLocalUid, 0x0050, rdm::GET_COMMAND));
  const auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  RdmFrame frame;
  frame[0] = rdm::RDM_START_CODE;
  std::copy(out[0].data.begin() + OFFSET_RDM_DATA, out[0].data.end(), frame.bytes.begin() + 1);
  EXPECT_TRUE(isRdmChecksumValid(frame));
  EXPECT_EQ(frame.responseType(), rdm::RESPONSE_TYPE_ACK);
  ASSERT_EQ(frame.parameterDataLength(), 4u);
  EXPECT_EQ(std::vector<uint8_t>(frame.bytes.begin() + 24, frame.bytes.begin() + 28),
            (std::vector<uint8_t>{0x00, 0x82, 0x07, 0x04}));
  EXPECT_EQ(out[0].data.size(), OFFSET_RDM_DATA + frame.messageLength() + 1u);
}

TEST_F(LlrpResponderManagerTest, HooksDecideTheAnswerAndTheLine) {
  std::vector<std::string> keys;
  bool lineFree = false;
  manager.rdmHandler().setReplyHook([&](const std::string& key, std::span<const uint8_t> datagram,
                                        RdmCommandResponderHandler::Send send) {
    keys.push_back(key);
    if (lineFree) send(datagram);
    return lineFree;
  });
  int preHookCalls = 0;
  manager.rdmHandler().setPreHook([&](const RdmFrame& request, size_t length, RdmDispatchResult&) {
    ++preHookCalls;
    EXPECT_EQ(length, request.validLength());
    return request.parameterId() == 0x1000;  // swallowed, not answered
  });
  manager.init();
  log.take();

  receive(commandTo(kLocalUid, 0x0082, rdm::GET_COMMAND));
  EXPECT_EQ(keys, std::vector<std::string>{"llrp:32752:268435457"});
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(llrpLines(), std::vector<std::string>{"RDM over LLRP: answered=no wire=busy"});

  lineFree = true;
  log.take();
  receive(commandTo(kLocalUid, 0x0082, rdm::GET_COMMAND));
  EXPECT_EQ(sent().size(), 1u);
  receive(commandTo(kLocalUid, 0x1000, rdm::SET_COMMAND, {1}));
  EXPECT_EQ(preHookCalls, 3);
  EXPECT_EQ(requests.size(), 2u);  // the hook kept IDENTIFY_DEVICE from the device
  EXPECT_EQ(llrpLines(), (std::vector<std::string>{"RDM over LLRP: answered=yes",
                                                   "RDM over LLRP: answered=no"}));
}

TEST_F(LlrpResponderManagerTest, InitLogsWhyItDoesNotStart) {
  manager.setEnabled(false, true);
  manager.init();
  manager.setEnabled(true, false);
  manager.init();
  EXPECT_EQ(socket(), nullptr);
  EXPECT_EQ(llrpLines(),
            (std::vector<std::string>{"LLRP is disabled", "LLRP responder is disabled"}));
}

TEST(LlrpResponderManagerStart, WithoutLinkManagerTheSocketStaysClosedUntilSetModeRetries) {
  mx::test::CapturedLogLines log;
  fakes::FakeUdpSocketFactory factory;
  factory.keepSockets = true;
  OVSocketManager sockets{factory, SocketBindingMode::Direct};
  LlrpResponderManager manager{sockets, nullptr};
  manager.init();
  EXPECT_EQ(manager.socket(), nullptr);
  EXPECT_EQ(sockets.findSocket(LLRP_PORT), nullptr);
  EXPECT_EQ(recordsWith(log,
                        "LLRP responder could not start because no network link manager "
                        "is available")
                .size(),
            1u);

  fakes::FakeLinkManager links;  // becomes the process's link manager
  OVX86NetworkLink& eth0 = links.addLink("eth0", IPv4::fromOctets(10, 0, 0, 1), kResponderMask);
  manager.setMode(ProtocolMode::Disabled);
  manager.setMode(ProtocolMode::Active);
  ASSERT_NE(manager.socket(), nullptr);
  auto* socket = static_cast<fakes::FakeUdpSocket*>(sockets.findSocket(LLRP_PORT));
  ASSERT_NE(socket, nullptr);
  EXPECT_EQ(socket->joins,
            (std::vector<std::pair<IPv4, OVNetworkLinkInterface*>>{{LLRP_REQUEST_GROUP, &eth0}}));
  EXPECT_EQ(recordsWith(log, "LLRP is enabled (responder)").size(), 1u);

  manager.setMode(ProtocolMode::Disabled);
  EXPECT_EQ(manager.socket(), nullptr);
  EXPECT_EQ(sockets.findSocket(LLRP_PORT), nullptr);
}

TEST_F(LlrpResponderManagerTest, ALinkThatGainsAnAddressJoinsAtTheNextRefresh) {
  OVX86NetworkLink& eth1 = links.addLink("eth1", IPv4(), kResponderMask);
  manager.init();
  ASSERT_NE(socket(), nullptr);
  EXPECT_EQ(manager.subscribedAddresses(), std::vector<IPv4>{eth0.getIp()});
  manager.refreshMulticastMemberships();
  EXPECT_EQ(socket()->joins.size(), 1u);  // nothing changed, nothing joined

  eth1.setIp(IPv4::fromOctets(192, 168, 1, 5));
  manager.refreshMulticastMemberships();
  EXPECT_EQ(manager.subscribedAddresses(), (std::vector<IPv4>{eth0.getIp(), eth1.getIp()}));
  ASSERT_EQ(socket()->joins.size(), 3u);
  EXPECT_EQ(socket()->joins[2],
            (std::pair<IPv4, OVNetworkLinkInterface*>{LLRP_REQUEST_GROUP, &eth1}));
}

TEST_F(LlrpResponderManagerTest, ABoundLinkIsTheOnlyOneJoinedAndDisabledModeIgnoresDatagrams) {
  OVX86NetworkLink& eth1 = links.addLink("eth1", IPv4::fromOctets(192, 168, 1, 5), kResponderMask);
  manager.setBoundLink(&eth1);
  manager.init();
  ASSERT_NE(socket(), nullptr);
  EXPECT_EQ(socket()->joins,
            (std::vector<std::pair<IPv4, OVNetworkLinkInterface*>>{{LLRP_REQUEST_GROUP, &eth1}}));
  receive(commandTo(kLocalUid, 0x0082, rdm::GET_COMMAND));
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].link, &eth1);

  fakes::FakeUdpSocket* open = socket();
  manager.setMode(ProtocolMode::Disabled);
  open->receive(kManagerIp, commandTo(kLocalUid, 0x0082, rdm::GET_COMMAND));
  EXPECT_EQ(requests.size(), 1u);
}

}  // namespace
