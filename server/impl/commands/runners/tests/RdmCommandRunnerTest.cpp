/*
 * Drives the RDM command runner through whole requests while the test plays the device. A runner
 * call makes its frames with the builder below, the fake gateway records each ArtRdm send, and the
 * test turns a recorded frame into a reply and hands it straight to the coordinator. That answer
 * is what releases the next step, so a send has to be answered before the one after it can be
 * looked up. Time comes from test clocks, so a wait or timeout shows up once a test moves the
 * clock and calls checkTimeouts.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "CoordinatorTestSupport.h"
#include "FakeRdmGateway.h"
#include "RdmCommandRunner.h"
#include "RdmDispatchResult.h"
#include "RdmPacketSender.h"
#include "RdmParameterId.h"
#include "RdmSender.h"
#include "ResolvedDeviceFixture.h"

namespace {

using mx::test::DeviceWorld;
using mx::test::FakeRdmGateway;
using mx::test::RecordingObserver;
using mx::test::TestClocks;
using nlohmann::json;

const RdmUid kController(0x7ff0, 0x00000001);
const IPv4 kNode = IPv4::fromOctets(10, 0, 0, 20);

// Real request frames, each with the next transaction number, so that answers can be told
// apart as a device tells them apart.
class FrameBuilder : public IRdmPacketBuilder {
 public:
  std::vector<std::string> built;

  // The builders below all end here, so they share one transaction counter. The post-increment
  // gives the first frame number 1. `data` is taken by value because the request holds only a span
  // over it, which must stay valid until writeRdmRequest returns. The result is a copy of the
  // written part, since `buffer` ends with this call.
  RdmRequestBytes frame(const char* name, const RdmUid& uid, uint8_t commandClass, uint16_t pid,
                        std::vector<uint8_t> data = {}) {
    built.push_back(name);
    std::array<uint8_t, rdm::RDM_FRAME_SIZE> buffer{};
    const auto written = writeRdmRequest(
        buffer, {uid, kController, transaction_++, 0, commandClass, pid, std::span(data)});
    return std::vector<uint8_t>(written.begin(), written.end());
  }
  // Most significant byte first: interface id 3 becomes 00 00 00 03, the prefix the interface
  // requests and their replies carry.
  static std::vector<uint8_t> be32(uint32_t v) {
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  }
  RdmRequestBytes buildSetIdentify(const RdmUid& uid, bool on) override {
    return frame("SET IDENTIFY_DEVICE", uid, rdm::SET_COMMAND, rdm::IDENTIFY_DEVICE, {uint8_t(on)});
  }
  RdmRequestBytes buildSetDeviceLabel(const RdmUid& uid,
                                      const std::array<char, 32>& label) override {
    // Zero padding is cut from the end, so the parameter data is as long as the text. A label that
    // fills all 32 characters keeps 32, and one of zeros only goes out with no data.
    std::vector<uint8_t> data(label.begin(), label.end());
    while (!data.empty() && data.back() == 0) data.pop_back();
    return frame("SET DEVICE_LABEL", uid, rdm::SET_COMMAND, rdm::DEVICE_LABEL, data);
  }
  RdmRequestBytes buildSetDmxStartAddress(const RdmUid& uid, uint16_t address) override {
    return frame("SET DMX_START_ADDRESS", uid, rdm::SET_COMMAND, rdm::DMX_START_ADDRESS,
                 {uint8_t(address >> 8), uint8_t(address)});
  }
  RdmRequestBytes buildSetDmxPersonality(const RdmUid& uid, uint8_t personality) override {
    return frame("SET DMX_PERSONALITY", uid, rdm::SET_COMMAND, rdm::DMX_PERSONALITY, {personality});
  }
  RdmRequestBytes buildGetIdentify(const RdmUid& uid) override {
    return frame("GET IDENTIFY_DEVICE", uid, rdm::GET_COMMAND, rdm::IDENTIFY_DEVICE);
  }
  RdmRequestBytes buildGetDeviceLabel(const RdmUid& uid) override {
    return frame("GET DEVICE_LABEL", uid, rdm::GET_COMMAND, rdm::DEVICE_LABEL);
  }
  RdmRequestBytes buildGetDmxStartAddress(const RdmUid& uid) override {
    return frame("GET DMX_START_ADDRESS", uid, rdm::GET_COMMAND, rdm::DMX_START_ADDRESS);
  }
  RdmRequestBytes buildGetDmxPersonality(const RdmUid& uid) override {
    return frame("GET DMX_PERSONALITY", uid, rdm::GET_COMMAND, rdm::DMX_PERSONALITY);
  }
  RdmRequestBytes buildGetQueuedMessage(const RdmUid& uid, uint8_t statusType) override {
    return frame("GET QUEUED_MESSAGE", uid, rdm::GET_COMMAND, rdm::QUEUED_MESSAGE, {statusType});
  }
  RdmRequestBytes buildGetIpv4CurrentAddress(const RdmUid& uid, uint32_t id) override {
    return frame("GET IPV4_CURRENT_ADDRESS", uid, rdm::GET_COMMAND, rdm::IPV4_CURRENT_ADDRESS,
                 be32(id));
  }
  RdmRequestBytes buildGetIpv4DhcpMode(const RdmUid& uid, uint32_t id) override {
    return frame("GET IPV4_DHCP_MODE", uid, rdm::GET_COMMAND, rdm::IPV4_DHCP_MODE, be32(id));
  }
  RdmRequestBytes buildResetDevice(const RdmUid& uid, uint8_t kind) override {
    return frame("SET RESET_DEVICE", uid, rdm::SET_COMMAND, rdm::RESET_DEVICE, {kind});
  }
  RdmRequestBytes buildSetIpv4StaticAddress(const RdmUid& uid, IPv4 address, uint8_t prefix,
                                            uint32_t id) override {
    // The parameter data is nine bytes: four for the interface id, four for the address, one for
    // the prefix length.
    std::vector<uint8_t> data = be32(id);
    for (uint8_t b : be32(address.value())) data.push_back(b);
    data.push_back(prefix);
    return frame("SET IPV4_STATIC_ADDRESS", uid, rdm::SET_COMMAND, rdm::IPV4_STATIC_ADDRESS, data);
  }
  RdmRequestBytes buildSetIpv4DhcpMode(const RdmUid& uid, bool enable, uint32_t id) override {
    std::vector<uint8_t> data = be32(id);
    data.push_back(enable);
    // On and off share one PID, so only the recorded name tells them apart without looking at the
    // data byte.
    return frame(enable ? "SET IPV4_DHCP_MODE on" : "SET IPV4_DHCP_MODE off", uid, rdm::SET_COMMAND,
                 rdm::IPV4_DHCP_MODE, data);
  }
  RdmRequestBytes buildApplyInterfaceConfiguration(const RdmUid& uid, uint32_t id) override {
    return frame("SET INTERFACE_APPLY_CONFIGURATION", uid, rdm::SET_COMMAND,
                 rdm::INTERFACE_APPLY_CONFIGURATION, be32(id));
  }

 private:
  // Eight bits wide, so the number after 255 is 0. Numbers stay unique within a fixture for its
  // first 256 frames.
  uint8_t transaction_ = 1;
};

// Commands as the coordinator started them.
struct StartedKeys : ICommandObserver {
  // Both lists grow together on each start, so index i in one and in the other describes the same
  // command.
  std::vector<std::string> requestIds;
  std::vector<std::optional<std::string>> dispatchKeys;
  void onCommandStarted(const Command& c) override {
    requestIds.push_back(c.requestId);
    dispatchKeys.push_back(c.dispatchKey);
  }
  void onCommandCompleted(const Command&, const CommandCheckResult&) override {}
  void onRequestCompleted(const RequestOutcome&) override {}
};

// GoogleTest builds a new fixture for each test, so send indexes, transaction numbers and recorded
// results start afresh.
class RdmRunnerTest : public ::testing::Test {
 protected:
  // The observers are registered before a test starts its first command; a start that happened
  // earlier would be missing from `keys` and the counts would be off.
  void SetUp() override {
    world.addRdmRecord();
    gateway.routes[world.uid] = FakeRdmGateway::route(kNode, 0, 1);
    coordinator.addObserver(&observer);
    coordinator.addObserver(&keys);
  }
  ResolvedDevice device() { return world.resolve({RdmTransport::ART_RDM}, true); }
  void addInterface(uint8_t dhcp) {
    world.rdmTable.withLock([&] {
      E137_2::Interface interface;
      interface.interfaceId = 3;
      interface.dhcp = dhcp;
      interface.ipv4Address = IPv4::fromOctets(10, 0, 0, 30).value();
      interface.prefixLength = 8;
      world.rdmTable.getOrCreateRemoteDevice(world.uid, false)->interfaces.add(3, interface);
    });
  }

  // The request frame (start code first) of the n-th ArtRdm send, counting from 0.
  RdmFrame sent(size_t n) {
    const auto sends = gateway.artRdmSends();
    EXPECT_LT(n, sends.size());
    RdmFrame frame;
    // EXPECT_LT records the failure but lets the function go on, and ASSERT_LT can't be used where
    // a value is returned. This guard keeps a missing send from being indexed and returns a blank
    // frame.
    if (n >= sends.size()) return frame;
    std::vector<uint8_t> bytes = sends[n].rdm;
    // ArtRdm carries RDM data without the start code, while the RDM_OFFSET constants used on the
    // frame count from it. Putting 0xCC back in front keeps the offsets right.
    if (bytes.empty() || bytes[0] != rdm::RDM_START_CODE) bytes.insert(bytes.begin(), 0xCC);
    std::copy(bytes.begin(), bytes.end(), frame.bytes.begin());
    return frame;
  }
  size_t sendCount() { return gateway.artRdmSends().size(); }
  uint16_t pidOf(const RdmFrame& f) {
    // The PID is sent high byte first. Both bytes are promoted to int before the shift, so the
    // high one isn't lost.
    return uint16_t(f[rdm::RDM_OFFSET_PARAMETER_ID] << 8 | f[rdm::RDM_OFFSET_PARAMETER_ID + 1]);
  }

  // The device's answer to `request`.
  void answer(const RdmFrame& request, uint8_t type, std::vector<uint8_t> data = {},
              uint16_t nackReason = 0) {
    RdmFrame reply;
    makeRdmResponseHeader(reply, request);
    // In a response this slot holds the response type; the port ID is there only in requests.
    reply.bytes[rdm::RDM_OFFSET_PORT_ID] = type;
    if (type == rdm::RESPONSE_TYPE_NACK_REASON) {
      // A NACK carries nothing but its two-byte reason, so this replaces whatever data the caller
      // passed.
      data = {uint8_t(nackReason >> 8), uint8_t(nackReason)};
    }
    // Both lengths follow from the final data, after the NACK replacement. Data {0x00, 42} gives a
    // parameter length of 2 and a message length of the header plus 2.
    reply.bytes[rdm::RDM_OFFSET_PARAMETER_DATA_LENGTH] = uint8_t(data.size());
    reply.bytes[rdm::RDM_OFFSET_MESSAGE_LENGTH] = uint8_t(rdm::RDM_HEADER_LENGTH + data.size());
    std::copy(data.begin(), data.end(), reply.bytes.begin() + rdm::RDM_OFFSET_PARAMETER_DATA);
    feed(reply, nackReason);
  }
  // Takes the place of the receive path. The NACK reason travels beside the packet as well as
  // inside it, so a caller that feeds a NACK must supply both. `details` points at the caller's
  // frame, which outlives this call.
  void feed(const RdmFrame& reply, uint16_t nackReason = 0) {
    RdmResponseDetails details;
    details.packet = &reply;
    details.nackReason = nackReason;
    coordinator.onRdmResponse(details);
  }
  // `n` counts sends over the whole test, not within one request, and that send must already have
  // happened because the reply is made from its frame.
  void ack(size_t n, std::vector<uint8_t> data = {}) {
    answer(sent(n), rdm::RESPONSE_TYPE_ACK, std::move(data));
  }
  std::string lastResult() {
    if (observer.results.empty()) return "none";
    const CommandCheckResult& r = observer.results.back();
    return std::string(checkKindName(r.kind)) + " " + r.message;
  }
  // Results of single commands and outcomes of whole requests are separate reports; this keeps the
  // events that start with "request ", so a chain of several commands can be checked for ending
  // once.
  std::vector<std::string> requestOutcomes() {
    std::vector<std::string> out;
    for (const auto& e : observer.events)
      if (e.rfind("request ", 0) == 0) out.push_back(e);
    return out;
  }

  // Members are built in the order they are declared, and later ones take earlier ones in their
  // initialisers: the clocks come before the coordinator, and the gateway, packets and coordinator
  // before the sender and runner. Moving one up would hand out an object that isn't constructed
  // yet.
  DeviceWorld world;
  FakeRdmGateway gateway;
  FrameBuilder builder;
  TestClocks clocks;
  CommandCoordinator coordinator{clocks.wallClock(), clocks.steadyClock()};
  RecordingObserver observer;
  StartedKeys keys;
  RdmPacketSender packets{gateway};
  RdmSender sender{builder, gateway, packets, coordinator};
  RdmCommandRunner runner{gateway, sender, coordinator};
};

// A set is two commands: the SET, and a GET that starts on its ACK. The final verdict comes from
// comparing the value read back, here 0x00 0x2A, with the 42 asked for.
TEST_F(RdmRunnerTest, SetThenVerifyingGetRunUnderOneRequestAndOneDispatchKey) {
  const CommandResult result = runner.setDmxStartAddress(device(), 42);
  ASSERT_TRUE(result);
  ASSERT_EQ(sendCount(), 1u);  // the GET waits for the ACK
  EXPECT_EQ(pidOf(sent(0)), rdm::DMX_START_ADDRESS);
  EXPECT_EQ(sent(0).commandClass(), rdm::SET_COMMAND);
  ack(0);
  ASSERT_EQ(sendCount(), 2u);
  EXPECT_EQ(sent(1).commandClass(), rdm::GET_COMMAND);
  EXPECT_TRUE(requestOutcomes().empty());  // the request stays open for the GET
  ack(1, {0x00, 42});
  EXPECT_EQ(lastResult(), "Success Update successful");
  EXPECT_EQ(observer.results.back().observedValue.get(), json(42));

  ASSERT_EQ(keys.requestIds.size(), 2u);
  EXPECT_EQ(keys.requestIds[0], commandResultText(result));
  EXPECT_EQ(keys.requestIds[1], keys.requestIds[0]);
  // Checked first because two absent keys would also compare equal, and the next line would then
  // prove nothing.
  ASSERT_TRUE(keys.dispatchKeys[0]);
  EXPECT_EQ(keys.dispatchKeys[1], keys.dispatchKeys[0]);
  EXPECT_EQ(requestOutcomes(),
            std::vector<std::string>{"request " + keys.requestIds[0] +
                                     " Succeeded Request completed successfully"});
}

TEST_F(RdmRunnerTest, ANackEndsTheRequestWithTheReasonAndNoGet) {
  ASSERT_TRUE(runner.setDmxPersonality(device(), 9));
  answer(sent(0), rdm::RESPONSE_TYPE_NACK_REASON, {}, rdm::NR_DATA_OUT_OF_RANGE);
  EXPECT_EQ(lastResult(), "Failure Device rejected command: DATA_OUT_OF_RANGE");
  EXPECT_EQ(sendCount(), 1u);
  EXPECT_EQ(coordinator.activeCount(), 0u);
  EXPECT_EQ(requestOutcomes().size(), 1u);

  // A NACK to the verifying GET fails the same way.
  ASSERT_TRUE(runner.setDmxPersonality(device(), 2));
  // Send 0 was the rejected SET, so the second request's SET is send 1 and its verifying GET is
  // send 2.
  ack(1);
  answer(sent(2), rdm::RESPONSE_TYPE_NACK_REASON, {}, rdm::NR_UNKNOWN_PID);
  EXPECT_EQ(lastResult(), "Failure Device rejected command: UNKNOWN_PID");
}

TEST_F(RdmRunnerTest, AnswersToAnotherRequestAreNotTaken) {
  ASSERT_TRUE(runner.setDmxStartAddress(device(), 42));
  const RdmFrame request = sent(0);
  struct Case {
    const char* name;
    size_t offset;
    uint8_t value;
  };
  // Each case alters one field of the real request and replies to that altered frame with a NACK.
  // A NACK that was accepted would end the command in Failure, so a result of "none" shows the
  // reply was ignored.
  for (const Case& c : {Case{"transaction", rdm::RDM_OFFSET_TRANSACTION_NUMBER, 0x77},
                        Case{"pid", rdm::RDM_OFFSET_PARAMETER_ID + 1, 0x01},
                        Case{"command class", rdm::RDM_OFFSET_COMMAND_CLASS, rdm::GET_COMMAND}}) {
    RdmFrame other = request;
    other.bytes[c.offset] = c.value;
    answer(other, rdm::RESPONSE_TYPE_NACK_REASON, {}, rdm::NR_FORMAT_ERROR);
    EXPECT_EQ(lastResult(), "none") << c.name;
  }
  // The three foreign NACKs left the command open, so its true ACK is still taken and the GET
  // follows.
  ack(0);
  // The GET reads back another value.
  ack(1, {0x00, 41});
  EXPECT_EQ(lastResult(), "Failure Device reports a different value after the change");
  EXPECT_EQ(observer.results.back().observedValue.get(), json(41));
  EXPECT_EQ(observer.results.back().expectedValue.get(), json(42));
}

TEST_F(RdmRunnerTest, AckTimerWaitsTheEstimateThenJudgesTheQueuedMessage) {
  ASSERT_TRUE(runner.setDmxStartAddress(device(), 7));
  // The estimate counts tenths of a second, so 0x0003 means 300 ms. Until then nothing may be
  // sent.
  answer(sent(0), rdm::RESPONSE_TYPE_ACK_TIMER, {0x00, 0x03});  // 300 ms
  coordinator.checkTimeouts();
  clocks.advanceMs(299);
  coordinator.checkTimeouts();
  EXPECT_EQ(sendCount(), 1u);
  // 299 + 1 ms reaches the estimate exactly, and that is enough: the wait ends at 300 ms, not
  // after it.
  clocks.advanceMs(1);
  coordinator.checkTimeouts();
  ASSERT_EQ(sendCount(), 2u);
  const RdmFrame queued = sent(1);
  EXPECT_EQ(pidOf(queued), rdm::QUEUED_MESSAGE);

  // The queued message is the SET's answer, under the transaction of the queued-message GET.
  RdmFrame reply;
  // The header is made from the queued-message GET to get its transaction number; class and PID
  // are then overwritten to name the SET that is being answered. Matching on the queued GET's own
  // PID would miss this reply.
  makeRdmResponseHeader(reply, queued);
  reply.bytes[rdm::RDM_OFFSET_COMMAND_CLASS] = rdm::SET_COMMAND_RESPONSE;
  reply.bytes[rdm::RDM_OFFSET_PARAMETER_ID] = uint8_t(rdm::DMX_START_ADDRESS >> 8);
  reply.bytes[rdm::RDM_OFFSET_PARAMETER_ID + 1] = uint8_t(rdm::DMX_START_ADDRESS);
  reply.bytes[rdm::RDM_OFFSET_MESSAGE_LENGTH] = rdm::RDM_HEADER_LENGTH;
  reply.bytes[rdm::RDM_OFFSET_PARAMETER_DATA_LENGTH] = 0;
  feed(reply);
  EXPECT_EQ(lastResult(), "Success Update successful");
  ASSERT_EQ(sendCount(), 3u);  // the verifying GET
  EXPECT_EQ(pidOf(sent(2)), rdm::DMX_START_ADDRESS);
}

TEST_F(RdmRunnerTest, ALabelTheDeviceShortenedEndsPartialSuccess) {
  const std::string label = "A label longer than thirty-two characters";
  ASSERT_TRUE(runner.setDeviceLabel(device(), label, "r1"));
  // The text has 41 characters and the parameter holds 32, so the cut is made before sending. The
  // read-back then shows the first 32, which counts as a shortened value and not as a different
  // one.
  EXPECT_EQ(sent(0).parameterDataLength(), 32);
  ack(0);
  const std::vector<uint8_t> shown(label.begin(), label.begin() + 32);
  ack(1, shown);
  EXPECT_EQ(lastResult(), "PartialSuccess Value was truncated by device");
  EXPECT_EQ(keys.requestIds, (std::vector<std::string>{"r1", "r1"}));
}

TEST_F(RdmRunnerTest, StaticAddressOnADhcpInterfaceSwitchesDhcpOffFirst) {
  addInterface(1);
  std::vector<std::string> completions;
  ASSERT_TRUE(runner.setIpAndSubnet(
      device(), IPv4::fromOctets(10, 0, 0, 40), IPv4::fromOctets(255, 255, 0, 0),
      RdmTransport::ART_RDM, false, "r1",
      [&](const CommandCheckResult& r) { completions.push_back(checkKindName(r.kind)); }));
  // Each ACK releases the next step, so send i exists only once send i - 1 has been answered. The
  // fourth send is the read-back and needs data.
  for (size_t i = 0; i < 3; ++i) ack(i);
  ack(3, {0, 0, 0, 3, 10, 0, 0, 40, 16, 0});
  EXPECT_EQ(lastResult(), "Success Update successful");
  std::vector<uint16_t> pids;
  for (size_t i = 0; i < sendCount(); ++i) pids.push_back(pidOf(sent(i)));
  EXPECT_EQ(pids,
            (std::vector<uint16_t>{rdm::IPV4_DHCP_MODE, rdm::IPV4_STATIC_ADDRESS,
                                   rdm::INTERFACE_APPLY_CONFIGURATION, rdm::IPV4_CURRENT_ADDRESS}));
  // Four commands ran, yet the callback and the request outcome each come once, at the end of the
  // chain.
  EXPECT_EQ(completions, std::vector<std::string>{"Success"});
  EXPECT_EQ(requestOutcomes().size(), 1u);
}

TEST_F(RdmRunnerTest, AGatewayThatCannotBeSetMakesTheSuccessPartial) {
  addInterface(0);
  std::vector<std::string> completions;
  ASSERT_TRUE(runner.setIpAndSubnet(
      device(), IPv4::fromOctets(10, 0, 0, 40), IPv4::fromOctets(255, 0, 0, 0), std::nullopt, true,
      std::nullopt, [&](const CommandCheckResult& r) { completions.push_back(r.message); }));
  // Without the DHCP step the chain is one shorter: static address, apply, then the read-back as
  // send 2.
  ack(0);
  ack(1);
  EXPECT_EQ(pidOf(sent(0)), rdm::IPV4_STATIC_ADDRESS);  // no DHCP step on a static interface
  ack(2, {0, 0, 0, 3, 10, 0, 0, 40, 8, 0});
  EXPECT_EQ(lastResult(), "PartialSuccess Address set; the gateway cannot be set over RDM");
  EXPECT_EQ(completions,
            std::vector<std::string>{"Address set; the gateway cannot be set over RDM"});
  EXPECT_EQ(runner
                .setIpAndSubnet(device(), IPv4::fromOctets(10, 0, 0, 40),
                                IPv4::fromOctets(255, 0, 255, 0), std::nullopt, false, std::nullopt,
                                nullptr)
                .error(),
            CommandError(DeviceError::InvalidParameter));
}

TEST_F(RdmRunnerTest, IdentifyCompletesOnceWithTheDecidingResult) {
  std::vector<std::string> completions;
  const auto record = [&](const CommandCheckResult& r) {
    completions.push_back(std::string(checkKindName(r.kind)) + " " + r.message);
  };
  ASSERT_TRUE(runner.identify(device(), 1, "r1", record, RdmTransport::ART_RDM));
  ack(0);
  // The ACK only shows that the SET was accepted. The callback is held back until the GET has
  // confirmed the state.
  EXPECT_TRUE(completions.empty());
  ack(1, {1});
  EXPECT_EQ(completions, std::vector<std::string>{"Success Update successful"});

  completions.clear();
  ASSERT_TRUE(runner.identify(device(), 0, "r2", record, RdmTransport::ART_RDM));
  // This SET is left unanswered, so no GET follows and the timeout itself becomes the deciding
  // result handed to the callback.
  clocks.advanceMs(5001);
  coordinator.checkTimeouts();
  EXPECT_EQ(completions, std::vector<std::string>{"Timeout RDM request timed out"});

  // Reset has no read-back; DHCP ends with its mode read back.
  ASSERT_TRUE(runner.resetDevice(device(), 0x01, std::nullopt));
  // Earlier steps of this test have already sent frames, so the reset is found as the latest send.
  // An unchanged count after its ACK shows that no GET follows.
  const size_t resetAt = sendCount() - 1;
  ack(resetAt);
  EXPECT_EQ(lastResult(), "Success Update successful");
  EXPECT_EQ(sendCount(), resetAt + 1);
  EXPECT_EQ(runner.setDhcp(device(), std::nullopt, std::nullopt, nullptr).error(),
            CommandError(DeviceError::Unsupported));  // no interface known
}

}  // namespace
