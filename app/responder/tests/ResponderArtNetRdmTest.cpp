// RDM over Art-Net on a simulated device with two downstream fixtures: one table of
// requests with their answers, journal entries and log lines; the failure rules; queued
// messages; and the line time of the simulated wire.

#include <gtest/gtest.h>

#include "CapturedLogLines.h"
#include "FailureInjection.h"
#include "RdmParameterId.h"
#include "ResponderTestDevice.h"

namespace {

using namespace responder_test;
using namespace rdm;
using nlohmann::json;

constexpr RdmUid kRoot{0x7FF0, 0x10000001};
constexpr RdmUid kFixtureA{0x7FF0, 0x20000001};
constexpr RdmUid kFixtureB{0x7FF0, 0x20000002};
constexpr RdmUid kBroadcast{0xFFFF, 0xFFFFFFFF};
constexpr RdmUid kVendorBroadcast{0x7FF0, 0xFFFFFFFF};
constexpr uint16_t kPort1 = 1;  // net 0, sub-net 0, universe 1

json fixtures(json extra = json::object()) {
  json config = json::parse(R"({
    "device": {
      "names": {"short": "Rack"},
      "rdm": {"uid": {"manufacturer": 32752, "device_id": 268435457}, "dmx_footprint": 4},
      "artnet": {"ports": [{"universe": 1, "rdm_devices": [
        {"uid": {"manufacturer": 32752, "device_id": 536870913}, "device_label": "Fixture A"},
        {"uid": {"manufacturer": 32752, "device_id": 536870914}, "device_label": ""}
      ]}]}
    }
  })");
  config.merge_patch(extra);
  return config;
}

uint16_t startAddress(ResponderApp& app) {
  return app.rdmDevices().withLock(
      [&] { return app.rdmDevices().getLocalDevice()->dmxStartAddress; });
}

TEST(ResponderArtNetRdm, RequestsAndWhatComesBack) {
  struct Row {
    const char* name;
    std::vector<uint8_t> request;
    bool filter;
    size_t replies;
    uint16_t replyPid;
    const char* journalTarget;  // null: no entry
    bool journalPort;
    const char* log;      // null: no "RDM over Art-Net" line
    bool direct = false;  // shorter than any ArtRdm can carry: handed to the node directly
  };
  std::vector<uint8_t> twenty = rdmRequest(kRoot, GET_COMMAND, DEVICE_INFO);
  twenty.resize(20);
  std::vector<uint8_t> answer = rdmRequest(kRoot, GET_COMMAND, DEVICE_INFO);
  answer[19] = GET_COMMAND_RESPONSE;
  answer.back() += GET_COMMAND_RESPONSE - GET_COMMAND;  // keep the checksum right
  const std::vector<Row> rows = {
      {"main", rdmRequest(kRoot, GET_COMMAND, DEVICE_INFO), false, 1, DEVICE_INFO,
       "Rack (7FF0:10000001)", false, "pid=96 answered=yes"},
      {"downstream", rdmRequest(kFixtureA, GET_COMMAND, DEVICE_LABEL), false, 1, DEVICE_LABEL,
       "Fixture A (7FF0:20000001)", true, "pid=130 answered=yes"},
      {"unlabelled downstream", rdmRequest(kFixtureB, GET_COMMAND, DEVICE_INFO), false, 1,
       DEVICE_INFO, "7FF0:20000002", true, "pid=96 answered=yes"},
      {"broadcast", rdmRequest(kBroadcast, SET_COMMAND, IDENTIFY_DEVICE, {1}), false, 0, 0, nullptr,
       false, nullptr},
      {"manufacturer broadcast", rdmRequest(kVendorBroadcast, GET_COMMAND, DEVICE_INFO), false, 0,
       0, nullptr, false, nullptr},
      {"response, filter on", answer, true, 0, 0, nullptr, false, nullptr},
      {"response, filter off", answer, false, 0, 0, "Rack (7FF0:10000001)", false,
       "pid=96 answered=no"},
      {"unknown UID, filter on", rdmRequest(RdmUid(0x1234, 5), GET_COMMAND, DEVICE_INFO), true, 0,
       0, nullptr, false, nullptr},
      {"20-byte frame", twenty, false, 0, 0, nullptr, false, "pid=? answered=no error=2", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestDevice device;
    ASSERT_TRUE(device.start(
        fixtures({{"protocols", {{"artnet", {{"rdm", {{"filter_enabled", row.filter}}}}}}}})));
    mx::test::CapturedLogLines log;
    std::vector<std::vector<uint8_t>> replies;
    if (row.direct) {
      device.app->artNetDevices()->rdmCommandReceived(row.request, ip("10.0.0.9"),
                                                      ArtNetUniverseAddress(kPort1), nullptr);
      device.advance(100'000);
      EXPECT_TRUE(device.takeSent(artnet::OP_RDM).empty());
    } else {
      replies = device.rdm(row.request, kPort1);
    }
    ASSERT_EQ(replies.size(), row.replies);
    if (row.replies > 0) {
      const RdmFrame reply = frameOf(replies[0]);
      EXPECT_EQ(reply.parameterId(), row.replyPid);
      EXPECT_EQ(reply.destinationUid(), kController);
      EXPECT_TRUE(isRdmChecksumValid(reply));
      EXPECT_EQ(replies[0].size(), reply.messageLength() + 1u);
    }
    const auto journal = CommandJournal::instance().entries();
    if (row.journalTarget == nullptr) {
      EXPECT_TRUE(journal.empty());
    } else {
      ASSERT_EQ(journal.size(), 1u);
      EXPECT_EQ(journal[0].transport, "RDM");
      EXPECT_EQ(journal[0].target, row.journalTarget);
      EXPECT_EQ(journal[0].hasPort, row.journalPort);
      if (row.journalPort) {
        EXPECT_EQ(journal[0].port, 1);
      }
    }
    const auto lines = log.linesWith("RDM over Art-Net: from 10.0.0.9");
    if (row.log == nullptr) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(row.log), std::string::npos) << lines[0];
    }
  }
}

TEST(ResponderArtNetRdm, TheJournalNamesTheParameterAndTheReplyKeepsThePortAddress) {
  TestDevice device;
  ASSERT_TRUE(device.start(fixtures()));
  device.takeSent();
  device.receive(artRdm(0x0101, rdmRequest(kRoot, GET_COMMAND, DEVICE_INFO)));
  device.advance(100'000);
  const auto packets = device.takeSent(artnet::OP_RDM);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0][21], 0x01);
  EXPECT_EQ(packets[0][23], 0x01);
  const auto journal = CommandJournal::instance().entries();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].pid, DEVICE_INFO);
  EXPECT_EQ(journal[0].pidName, "DEVICE_INFO");
  EXPECT_EQ(journal[0].commandClass, "GET");
}

TEST(ResponderArtNetRdm, FailureRules) {
  TestDevice device;
  ASSERT_TRUE(device.start(fixtures()));
  FailureInjectionStore& rules = device.app->failureInjection();
  mx::test::CapturedLogLines log;
  auto setAddress = [&](uint16_t address) {
    return device.rdm(rdmRequest(kRoot, SET_COMMAND, DMX_START_ADDRESS,
                                 {uint8_t(address >> 8), uint8_t(address)}));
  };
  auto getAddress = [&] { return device.rdm(rdmRequest(kRoot, GET_COMMAND, DMX_START_ADDRESS)); };
  auto addRule = [&](const char* body) {
    auto rule = parseFailureInjectionRule(body);
    ASSERT_TRUE(std::holds_alternative<FailureInjectionRule>(rule)) << body;
    rules.add(std::get<FailureInjectionRule>(rule));
  };

  addRule(R"({"target":"rdm:DMX_START_ADDRESS","mode":"no_response"})");
  EXPECT_TRUE(setAddress(20).empty());
  EXPECT_EQ(startAddress(*device.app), 1);  // never reached the device
  EXPECT_EQ(log.linesWith("RDM failure inject: rdm:0x00F0 → no_response").size(), 1u);
  EXPECT_EQ(setAddress(20).size(), 1u);
  EXPECT_EQ(startAddress(*device.app), 20);

  addRule(R"({"target":"rdm:0x00F0","mode":"no_response_after_state"})");
  EXPECT_TRUE(setAddress(30).empty());
  EXPECT_EQ(startAddress(*device.app), 30);
  EXPECT_EQ(log.linesWith("RDM failure inject: pid=240 → no_response_after_state").size(), 1u);

  addRule(R"({"target":"rdm:0x00F0","mode":"ack_no_change"})");
  const auto get = getAddress();
  ASSERT_EQ(get.size(), 1u);
  EXPECT_EQ(frameOf(get[0]).parameterDataLength(), 2);
  ASSERT_EQ(rules.rules().size(), 1u);  // a GET leaves it for the SET
  const auto ack = setAddress(40);
  ASSERT_EQ(ack.size(), 1u);
  const RdmFrame forged = frameOf(ack[0]);
  EXPECT_EQ(forged.commandClass(), SET_COMMAND_RESPONSE);
  EXPECT_EQ(forged.responseType(), RESPONSE_TYPE_ACK);
  EXPECT_EQ(forged.parameterDataLength(), 0);
  EXPECT_TRUE(isRdmChecksumValid(forged));
  EXPECT_EQ(startAddress(*device.app), 30);
  EXPECT_TRUE(rules.rules().empty());

  addRule(R"({"target":"rdm:0x00F0","mode":"no_response","count":3})");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(getAddress().empty()) << i;
  EXPECT_EQ(getAddress().size(), 1u);
  addRule(R"({"target":"rdm:0x00F0","mode":"no_response","count":0})");
  EXPECT_TRUE(getAddress().empty());
  EXPECT_EQ(getAddress().size(), 1u);

  // Lower-case names and digits are stored as given and never match.
  addRule(R"({"target":"rdm:dmx_start_address","mode":"no_response"})");
  addRule(R"({"target":"rdm:0x00f0","mode":"no_response"})");
  EXPECT_EQ(getAddress().size(), 1u);
  EXPECT_EQ(rules.rules().size(), 2u);

  // An HTTP rule taken by RDM is spent and the request answered.
  addRule(R"({"target":"rdm:0x00F0","mode":"http_error"})");
  EXPECT_EQ(getAddress().size(), 1u);
  EXPECT_EQ(rules.rules().size(), 2u);
}

TEST(ResponderArtNetRdm, ADelayedLabelIsAcknowledgedLaterAndWithheldFromOtherControllers) {
  TestDevice device;
  ASSERT_TRUE(device.start(fixtures(
      {{"protocols",
        {{"rdm", {{"queued_messages", {{{"pid", "DEVICE_LABEL"}, {"delay_ms", 1500}}}}}}}}})));
  const auto timer = device.rdm(rdmRequest(kRoot, SET_COMMAND, DEVICE_LABEL, {'N', 'e', 'w'}));
  ASSERT_EQ(timer.size(), 1u);
  const RdmFrame ackTimer = frameOf(timer[0]);
  EXPECT_EQ(ackTimer.responseType(), RESPONSE_TYPE_ACK_TIMER);
  EXPECT_EQ(readRdmUint16(ackTimer.bytes, RDM_OFFSET_PARAMETER_DATA), 15);

  const RdmUid other(0x4F4C, 2);
  const auto forOther = device.rdm(rdmRequest(kRoot, GET_COMMAND, QUEUED_MESSAGE, {0x04}, other));
  ASSERT_EQ(forOther.size(), 1u);
  // Nothing is queued for the other controller: STATUS_MESSAGES without messages.
  const RdmFrame nothing = frameOf(forOther[0]);
  EXPECT_EQ(nothing.responseType(), RESPONSE_TYPE_ACK);
  EXPECT_EQ(nothing.parameterId(), STATUS_MESSAGES);
  EXPECT_EQ(nothing.parameterDataLength(), 0);

  device.advance(1'500'000);
  const auto withheld = device.rdm(rdmRequest(kRoot, GET_COMMAND, QUEUED_MESSAGE, {0x04}));
  ASSERT_EQ(withheld.size(), 1u);
  const RdmFrame response = frameOf(withheld[0]);
  EXPECT_EQ(response.responseType(), RESPONSE_TYPE_ACK);
  EXPECT_EQ(response.commandClass(), SET_COMMAND_RESPONSE);
  EXPECT_EQ(response.parameterId(), DEVICE_LABEL);
  EXPECT_TRUE(isRdmChecksumValid(response));
}

TEST(ResponderArtNetRdm, TheWireHoldsAReplyForItsLineTimeAndCorruptsOnACollision) {
  TestDevice device;
  ASSERT_TRUE(device.start(fixtures(
      {{"simulation", {{"wire", {{"enabled", true}, {"collision_policy", "corrupt_current"}}}}}})));
  device.takeSent();
  // One data byte: 26 bytes from the sub-start code to the checksum.
  const auto request = rdmRequest(kRoot, GET_COMMAND, IDENTIFY_DEVICE);
  device.receive(artRdm(kPort1, request));
  device.advance(1507);
  EXPECT_TRUE(device.takeSent(artnet::OP_RDM).empty());
  device.advance(1);  // the line hands it to the node's scheduler, which sends it next tick
  device.advance(0);
  ASSERT_EQ(device.takeSent(artnet::OP_RDM).size(), 1u);

  mx::test::CapturedLogLines log;
  device.receive(artRdm(kPort1, request));
  device.receive(artRdm(kPort1, request));
  device.advance(2000);
  device.advance(20'000);  // past the scheduler's spacing to one address
  const auto sent = device.takeSent(artnet::OP_RDM);
  ASSERT_EQ(sent.size(), 1u);
  const RdmFrame corrupted = frameOf({sent[0].begin() + 24, sent[0].end()});
  EXPECT_FALSE(isRdmChecksumValid(corrupted));
  EXPECT_EQ(log.linesWith("answered=no wire=busy").size(), 1u);
}

}  // namespace
