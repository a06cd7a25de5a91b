#include <gtest/gtest.h>

#include <cctype>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "FakeRdmGateway.h"
#include "NullCommandCoordinator.h"
#include "OVLogging.h"
#include "RdmPacketSender.h"
#include "RdmSender.h"
#include "ResolvedDeviceFixture.h"
#include "SenderTestSupport.h"

namespace {

using mx::test::DeviceWorld;
using mx::test::FakeRdmGateway;
using namespace senders_test;
using namespace std::chrono_literals;

// 8-4-4-4-12 lower-case hexadecimal digits.
bool isUuidText(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (text[i] == '-')) return false;
    if (!dash && !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    if (std::isupper(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

const IPv4 kSenderNode = IPv4::fromOctets(10, 0, 0, 20);
const IPv4 kOtherNode = IPv4::fromOctets(10, 0, 0, 21);
const IPv4 kLlrpTarget = IPv4::fromOctets(10, 0, 0, 12);
const signet::Tuid kTuid = {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
constexpr auto ART = RdmTransport::ART_RDM;
constexpr auto LLRP = RdmTransport::LLRP;
constexpr auto SIGNET = RdmTransport::SIGNET;

class RecordingCoordinator : public mx::test::NullCommandCoordinator {
 public:
  CommandResult submit(Command command) override {
    submitted.push_back(std::move(command));
    if (refusal) return Unexpected(*refusal);
    return CommandValue(submitted.back().requestId);
  }
  std::vector<Command> submitted;
  std::optional<CommandError> refusal;
};

// A packet sender whose transports throw, or refuse, as the test says.
class ScriptedPacketSender : public IRdmPacketSender {
 public:
  RdmSendResult sendArtRdmCommand(const RdmRequestPacket& r) override { return answer(ART, r); }
  RdmSendResult sendLlrpRdmCommand(const RdmRequestPacket& r) override { return answer(LLRP, r); }
  RdmSendResult sendSignetRdmCommand(const RdmRequestPacket& r) override {
    return answer(SIGNET, r);
  }
  std::set<RdmTransport> throwing;
  std::set<RdmTransport> accepting;
  std::vector<std::pair<RdmTransport, RdmRequestPacket>> seen;

 private:
  RdmSendResult answer(RdmTransport transport, const RdmRequestPacket& request) {
    seen.emplace_back(transport, request);
    if (throwing.count(transport)) throw std::runtime_error("sender broke");
    if (accepting.count(transport)) return std::optional<std::chrono::steady_clock::time_point>();
    return Unexpected<CommandError>(DeviceError::NotFound);
  }
};

struct Options {
  DevicePropertyType property = DevicePropertyType::rdmDeviceLabel;
  std::optional<RdmTransport> preferred;
  std::optional<std::string> requestId = std::string("req-7");
  std::unique_ptr<CommandCompletionPolicy> completion;
  std::vector<uint8_t> packet;
};

class RdmSenderTest : public ::testing::Test {
 protected:
  std::chrono::system_clock::time_point wallNow{std::chrono::hours(480000)};
  std::chrono::steady_clock::time_point steadyNow{std::chrono::seconds(500)};

  DeviceWorld world;
  FakeRdmGateway gateway;
  RdmPacketSender packets{gateway};
  RecordingCoordinator coordinator;
  RdmSender sender{gateway,
                   gateway,
                   packets,
                   coordinator,
                   [this] { return wallNow; },
                   [this] { return steadyNow; }};

  Expected<Command, CommandError> build(const ResolvedDevice& device, Options options = {}) {
    if (options.packet.empty()) options.packet = rdmRequest(world.uid, 9);
    return sender.buildCommand(device, options.property, std::move(options.packet), 4000,
                               nlohmann::json("old"), nlohmann::json("new"), true, {}, {},
                               std::move(options.completion), options.preferred, options.requestId,
                               "RDM label change timed out");
  }
  std::optional<std::string> keyOf(const ResolvedDevice& device) {
    Expected<Command, CommandError> command = build(device);
    EXPECT_TRUE(command);
    return command ? command->dispatchKey : std::optional<std::string>("<not built>");
  }
};

TEST_F(RdmSenderTest, UnusableDevicesAndTransportsAnswerUnsupportedAndBuildNothing) {
  struct Case {
    std::string name;
    bool rdmRecord = true;
    bool llrpRecord = false;
    bool signet = false;
    bool routeFlag = false;
    std::vector<RdmTransport> transports;
    std::optional<RdmTransport> preferred;
    CommandError error = DeviceError::Unsupported;
  };
  const std::vector<Case> cases = {
      {"no RDM record", false, true, true, true, {ART, LLRP}, std::nullopt},
      {"empty transport list", true, true, true, true, {}, std::nullopt},
      // An explicit preference never falls back, even when Art-RDM would carry it.
      {"preferred LLRP without LLRP record", true, false, false, true, {ART}, LLRP},
      {"preferred Art-RDM without route", true, true, false, false, {LLRP}, ART},
      {"preferred Sig-Net without Sig-Net", true, true, false, true, {ART, LLRP}, SIGNET},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceWorld world;
    if (c.rdmRecord) world.addRdmRecord();
    if (c.llrpRecord) world.addLlrpTarget(kLlrpTarget);
    if (c.signet) world.addSignet(kTuid, 1);
    Options options;
    options.preferred = c.preferred;
    options.packet = rdmRequest(world.uid, 1);
    const auto command = build(world.resolve(c.transports, c.routeFlag), std::move(options));
    ASSERT_FALSE(command);
    EXPECT_EQ(command.error(), c.error);
  }
  EXPECT_EQ(gateway.routeLookups(), 0u);
}

// The one failure that is not the device's: the gateway throws while the key is named.
TEST_F(RdmSenderTest, AGatewayThatThrowsWhileTheKeyIsNamedFailsTheBuildAsAValue) {
  struct ThrowingRoutes : FakeRdmGateway {
    std::optional<ArtNetTodEntry> artRdmRoute(const RdmUid&) override {
      throw std::runtime_error("table gone");
    }
  } throwing;
  RdmSender failing(throwing, throwing, packets, coordinator);
  world.addRdmRecord();
  mx::test::CapturedLogLines log;
  const auto command =
      failing.buildCommand(world.resolve({ART}), DevicePropertyType::identify,
                           rdmRequest(world.uid, 1), 100, {}, {}, false, {}, {}, {}, {}, {}, "");
  ASSERT_FALSE(command);
  EXPECT_EQ(command.error(), CommandError(DeviceError::ScheduleFailed));
  const auto records = recordsWith(log, "Failed to build RDM command");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(member(records[0], "error_message"), "table gone");
  EXPECT_EQ(member(records[0], "device_id"), DeviceWorld::kUuidText);
}

TEST_F(RdmSenderTest, TheCommandCarriesWhatItWasGivenWithTheActionNameAndAPolicy) {
  world.addRdmRecord();
  world.addLlrpTarget(kLlrpTarget);
  bool sentCalled = false;
  bool completeCalled = false;
  auto policy = std::make_unique<CommandCompletionPolicy>();
  CommandCompletionPolicy* given = policy.get();
  for (const auto property : {DevicePropertyType::identify, DevicePropertyType::rdmDeviceLabel}) {
    SCOPED_TRACE(int(property));
    const bool identify = property == DevicePropertyType::identify;
    auto command = sender.buildCommand(
        world.resolve({LLRP}), property, rdmRequest(world.uid, 1), 4000, nlohmann::json("old"),
        nlohmann::json({{"label", "new"}}), true, [&](Command&) { sentCalled = true; },
        [&](const CommandCheckResult&) { completeCalled = true; },
        identify ? std::move(policy) : nullptr, std::nullopt, std::string("req-7"),
        "label change timed out");
    ASSERT_TRUE(command);
    EXPECT_EQ(command->kind, identify ? "api.device.identify" : "api.device.property_change");
    EXPECT_EQ(command->property, property);
    EXPECT_EQ(command->requestId, "req-7");
    EXPECT_EQ(command->commandId, "");
    EXPECT_EQ(command->deviceId, DeviceWorld::kUuidText);
    EXPECT_EQ(command->previousValue.get(), "old");
    EXPECT_EQ(command->expectedValue.get(), (nlohmann::json{{"label", "new"}}));
    EXPECT_EQ(command->timeoutMs, 4000);
    EXPECT_EQ(command->timeoutMessage, "label change timed out");
    EXPECT_EQ(command->targetUid, world.uid);
    ASSERT_NE(command->completion, nullptr);
    if (identify) {
      EXPECT_EQ(command->completion.get(), given);
    } else {
      EXPECT_NE(dynamic_cast<NoopCompletion*>(command->completion.get()), nullptr);
    }
    ASSERT_TRUE(command->send && command->onSent && command->onComplete);
    command->onSent(*command);
    command->onComplete(CommandCheckResult{});
  }
  EXPECT_TRUE(sentCalled && completeCalled);
}

TEST_F(RdmSenderTest, TwoOrMoreTransportsAreNamedInOneDebugRecordWithTheCallersRequestId) {
  world.addRdmRecord();
  world.addLlrpTarget(kLlrpTarget);
  world.addSignet(kTuid, 1);
  struct Case {
    std::vector<RdmTransport> transports;
    std::optional<RdmTransport> preferred;
    std::optional<std::string> requestId;
    std::string count;  // empty: no record
    std::string primary;
    std::string recordRequestId;
  };
  const std::vector<Case> cases = {
      {{LLRP, ART}, std::nullopt, std::string("req-1"), "2", "llrp", "req-1"},
      {{SIGNET, LLRP, ART}, std::nullopt, std::nullopt, "3", "signet", ""},
      {{ART}, std::nullopt, std::string("req-1"), "", "", ""},
      {{LLRP, ART}, LLRP, std::string("req-1"), "", "", ""},
  };
  for (const Case& c : cases) {
    mx::test::CapturedLogLines log;
    Options options;
    options.preferred = c.preferred;
    options.requestId = c.requestId;
    ASSERT_TRUE(build(world.resolve(c.transports, true), std::move(options)));
    const auto records =
        recordsWith(log, "RDM command: multiple transports available, using preferred");
    if (c.count.empty()) {
      EXPECT_TRUE(records.empty());
      continue;
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(member(records[0], "metadata.transportCount"), c.count);
    EXPECT_EQ(member(records[0], "metadata.primary"), c.primary);
    EXPECT_EQ(member(records[0], "request_id"), c.recordRequestId);
    EXPECT_EQ(member(records[0], "device_id"), DeviceWorld::kUuidText);
    EXPECT_EQ(log.records()[0].severity, OVLogging::Severity::debug);
  }
}

TEST_F(RdmSenderTest, TheRequestIdIsTheGivenOneElseTheThreadsContextsElseANewUuid) {
  world.addRdmRecord();
  world.addLlrpTarget(kLlrpTarget);
  const ResolvedDevice device = world.resolve({LLRP});
  const auto requestIdOf = [&](std::optional<std::string> given) {
    Options options;
    options.requestId = std::move(given);
    auto command = build(device, std::move(options));
    return command ? command->requestId : "<not built>";
  };
  EXPECT_EQ(requestIdOf(std::string("req-given")), "req-given");
  const std::string fresh = requestIdOf(std::nullopt);
  EXPECT_TRUE(isUuidText(fresh)) << fresh;
  const std::string forEmpty = requestIdOf(std::string());
  EXPECT_TRUE(isUuidText(forEmpty)) << forEmpty;
  EXPECT_NE(forEmpty, fresh) << "a new one each time";
  {
    OVLogging::LogContext context;
    context.requestId("req-of-the-api-call");
    OVLogging::ScopedLogContext scope(context);
    EXPECT_EQ(requestIdOf(std::string()), "req-of-the-api-call");
    EXPECT_EQ(requestIdOf(std::nullopt), "req-of-the-api-call");
    EXPECT_EQ(requestIdOf(std::string("req-given")), "req-given");
  }
}

TEST_F(RdmSenderTest, DispatchKeysNameTheFirstTransportsDestination) {
  world.addRdmRecord();
  world.addLlrpTarget(kLlrpTarget);
  gateway.routes[world.uid] = FakeRdmGateway::route(kSenderNode, 1, 2);
  const std::string artKey = "rdm:art-rdm:port:10.0.0.20:1:2:";
  const auto art = keyOf(world.resolve({ART, LLRP}, true));
  ASSERT_TRUE(art);
  EXPECT_EQ(art->substr(0, artKey.size()), artKey) << *art;
  const std::string token = art->substr(artKey.size());
  EXPECT_FALSE(token.empty());
  EXPECT_EQ(token.find_first_not_of("0123456789abcdefABCDEF"), std::string::npos) << *art;
  EXPECT_EQ(keyOf(world.resolve({LLRP, ART}, true)), "rdm:llrp:ip:10.0.0.12");
  // Without Sig-Net information the next transport names the destination.
  EXPECT_EQ(keyOf(world.resolve({SIGNET, LLRP})), "rdm:llrp:ip:10.0.0.12");

  // The token: one for every device behind one node, another for another node.
  const auto tokenOf = [&](IPv4 node, uint8_t address, const RdmUid& uid) {
    DeviceWorld other;
    other.uid = uid;
    other.addRdmRecord();
    gateway.routes[uid] = FakeRdmGateway::route(node, 0, address);
    const auto key = keyOf(other.resolve({ART}, true));
    return key ? key->substr(key->rfind(':') + 1) : "<no key>";
  };
  const std::string first = tokenOf(kSenderNode, 1, RdmUid(0x7a70, 1));
  EXPECT_EQ(tokenOf(kSenderNode, 3, RdmUid(0x7a70, 2)), first);
  EXPECT_NE(tokenOf(kOtherNode, 1, RdmUid(0x7a70, 3)), first);

  // A route at address 0 decides: no key, although LLRP could have named one.
  gateway.routes[world.uid] = FakeRdmGateway::route(IPv4(), 1, 2);
  EXPECT_EQ(keyOf(world.resolve({ART, LLRP}, true)), std::nullopt);
  EXPECT_EQ(keyOf(world.resolve({ART}, true)), std::nullopt);

  world.addSignet(kTuid, 1);
  EXPECT_EQ(keyOf(world.resolve({SIGNET, LLRP})), "rdm:signet:endpoint:0a1b2c3d4e5f:1");
  world.signetInfo.node.tuid = {0x00, 0x01, 0x00, 0x0f, 0xa0, 0x00};
  world.signetInfo.node.endpoint = 513;
  EXPECT_EQ(keyOf(world.resolve({SIGNET})), "rdm:signet:endpoint:0001000fa000:513");

  DeviceWorld unnamed;
  unnamed.addRdmRecord();
  unnamed.addLlrpTarget(IPv4());
  EXPECT_EQ(keyOf(unnamed.resolve({LLRP, SIGNET})), std::nullopt) << "an LLRP address 0";
  DeviceWorld nothing;
  nothing.addRdmRecord();
  EXPECT_EQ(keyOf(nothing.resolve({ART, LLRP, SIGNET})), std::nullopt);
}

// Art-RDM has no route, so LLRP carries the packet: both attempts are written in order,
// then one fallback warning.
TEST_F(RdmSenderTest, AttemptsGoInOrderAndAFallbackIsWarnedOnce) {
  world.addRdmRecord();
  world.addLlrpTarget(kLlrpTarget);
  gateway.llrpTargets = {world.uid};
  auto command = build(world.resolve({ART, LLRP}, true));
  ASSERT_TRUE(command);
  mx::test::CapturedLogLines log;
  ASSERT_TRUE(command->send());
  const std::string device = DeviceWorld::kUuidText;
  EXPECT_EQ(plainTexts(log),
            (std::vector<std::string>{
                "RDM command send starting for device " + device +
                    " property=rdmDeviceLabel transports=2",
                "RDM command send attempt for device " + device +
                    " property=rdmDeviceLabel transportIndex=0 transport=ART_RDM sent=0",
                "RDM command send attempt for device " + device +
                    " property=rdmDeviceLabel transportIndex=1 transport=LLRP sent=1",
            }));
  const auto fallbacks =
      recordsWith(log, "RDM send: preferred transport failed, fell back to alternate");
  ASSERT_EQ(fallbacks.size(), 1u);
  EXPECT_EQ(member(fallbacks[0], "metadata.fallbackIndex"), "1");
  EXPECT_EQ(member(fallbacks[0], "metadata.transport"), "llrp");
  EXPECT_EQ(member(fallbacks[0], "request_id"), "req-7");
  ASSERT_EQ(gateway.llrpSends().size(), 1u);
  EXPECT_EQ(gateway.llrpSends()[0].requestId, "req-7");

  // The first transport taking it writes no warning.
  gateway.routes[world.uid] = FakeRdmGateway::route(kSenderNode, 0, 1);
  mx::test::CapturedLogLines again;
  ASSERT_TRUE(command->send());
  EXPECT_TRUE(
      recordsWith(again, "RDM send: preferred transport failed, fell back to alternate").empty());
  EXPECT_EQ(gateway.artRdmSends().size(), 1u);
}

TEST_F(RdmSenderTest, WhenEveryTransportRefusesTheSendFailsWithRdmError1) {
  world.addRdmRecord();
  world.addLlrpTarget(kLlrpTarget);
  world.addSignet(kTuid, 1);
  auto command = build(world.resolve({ART, LLRP, SIGNET, RdmTransport(7)}, true));
  ASSERT_TRUE(command);
  mx::test::CapturedLogLines log;
  const CommandSendResult result = command->send();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), CommandError(RdmError::SendFailed));
  const auto texts = plainTexts(log);
  ASSERT_EQ(texts.size(), 6u);
  EXPECT_NE(texts[3].find("transportIndex=2 transport=SIGNET sent=0"), std::string::npos);
  EXPECT_NE(texts[4].find("transportIndex=3 transport=UNKNOWN sent=0"), std::string::npos);
  EXPECT_EQ(texts[5], std::string("RDM command send failed for device ") + DeviceWorld::kUuidText +
                          " property=rdmDeviceLabel after trying all transports");
  EXPECT_EQ(log.records().back().severity, OVLogging::Severity::warning);
  EXPECT_TRUE(
      recordsWith(log, "RDM send: preferred transport failed, fell back to alternate").empty());
}

// Caught in the packet sender (the gateway) or in the send function (a sender that
// throws): each is one refused attempt, and the next transport is tried.
TEST_F(RdmSenderTest, AnExceptionIsOneRefusedAttemptAndTheNextTransportIsTried) {
  world.addRdmRecord();
  world.addLlrpTarget(kLlrpTarget);
  gateway.routes[world.uid] = FakeRdmGateway::route(kSenderNode, 0, 1);
  gateway.llrpTargets = {world.uid};
  gateway.duringSend = [](const std::string& operation) {
    if (operation == "artRdm") throw std::runtime_error("scheduler gone");
  };
  auto command = build(world.resolve({ART, LLRP}, true));
  ASSERT_TRUE(command);
  mx::test::CapturedLogLines log;
  ASSERT_TRUE(command->send());
  EXPECT_EQ(recordsWith(log, "Failed to schedule Art-Net RDM command").size(), 1u);
  EXPECT_EQ(gateway.llrpSends().size(), 1u);

  ScriptedPacketSender scripted;
  scripted.throwing = {ART};
  scripted.accepting = {LLRP};
  RdmSender throwingSender(gateway, gateway, scripted, coordinator);
  auto second = throwingSender.buildCommand(world.resolve({ART, LLRP}, true),
                                            DevicePropertyType::identify, rdmRequest(world.uid, 2),
                                            100, {}, {}, true, {}, {}, {}, {}, {}, "");
  ASSERT_TRUE(second);
  mx::test::CapturedLogLines caught;
  ASSERT_TRUE(second->send());
  const auto records = recordsWith(caught, "Failed to send RDM packet");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(member(records[0], "error_message"), "sender broke");
  EXPECT_EQ(member(records[0], "metadata.transport"), "art-rdm");
  ASSERT_EQ(scripted.seen.size(), 2u);
  EXPECT_EQ(scripted.seen[1].first, LLRP);
  EXPECT_EQ(scripted.seen[1].second.transportIndex, 1);
  EXPECT_EQ(scripted.seen[1].second.transports.size(), 2u);
  EXPECT_TRUE(scripted.seen[1].second.flag) << "carried unchanged";
}

TEST_F(RdmSenderTest, TheSendRunsInTheCommandsLogContextAndRestoresTheCallersAfterwards) {
  world.addRdmRecord();
  world.addLlrpTarget(kLlrpTarget);
  gateway.llrpTargets = {world.uid};
  gateway.duringSend = [](const std::string&) { OVLOG(2).message("gateway at work"); };
  Options identify;
  identify.property = DevicePropertyType::identify;
  auto command = build(world.resolve({LLRP}), std::move(identify));
  ASSERT_TRUE(command);

  OVLogging::LogContext outer;
  outer.requestId("req-outer").event("tick");
  OVLogging::ScopedLogContext scope(outer);
  mx::test::CapturedLogLines log;
  ASSERT_TRUE(command->send());
  const auto records = recordsWith(log, "gateway at work");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(member(records[0], "event"), "api.device.identify");
  EXPECT_EQ(member(records[0], "request_id"), "req-7");
  EXPECT_EQ(member(records[0], "device_id"), DeviceWorld::kUuidText);
  const OVLogging::LogContext after = OVLogging::LogContext::fromEffective();
  EXPECT_EQ(after.request_id, "req-outer");
  EXPECT_EQ(after.event_, "tick");
  EXPECT_FALSE(after.device_id);
}

// The send function owns its bytes: moved commands, and the commands they were moved from
// going away, change nothing about what each one sends.
TEST_F(RdmSenderTest, ACommandMovedAfterItWasBuiltStillSendsItsOwnBytes) {
  world.addRdmRecord();
  gateway.routes[world.uid] = FakeRdmGateway::route(kSenderNode, 0, 1);
  std::vector<std::vector<uint8_t>> packets;
  std::vector<Command> moved;
  for (uint8_t transaction : {0x11, 0x22, 0x33}) {
    Options options;
    options.packet = rdmRequest(world.uid, transaction);
    packets.push_back(options.packet);
    auto built = std::make_unique<Expected<Command, CommandError>>(
        build(world.resolve({ART}, true), std::move(options)));
    ASSERT_TRUE(*built);
    moved.push_back(std::move(*built).value());
    built.reset();
  }
  Command last = std::move(moved.back());
  moved.pop_back();
  moved.shrink_to_fit();
  ASSERT_TRUE(last.send());
  for (Command& command : moved) ASSERT_TRUE(command.send());
  // A copy of the send function outlives the command it came from.
  std::function<CommandSendResult()> copied = moved.front().send;
  moved.clear();
  ASSERT_TRUE(copied());
  const auto sends = gateway.artRdmSends();
  ASSERT_EQ(sends.size(), 4u);
  const auto payload = [&](size_t i) {
    return std::vector<uint8_t>(packets[i].begin() + 1, packets[i].end());
  };
  EXPECT_EQ(sends[0].rdm, payload(2));
  EXPECT_EQ(sends[1].rdm, payload(0));
  EXPECT_EQ(sends[2].rdm, payload(1));
  EXPECT_EQ(sends[3].rdm, payload(0));
}

TEST_F(RdmSenderTest, SubmitHandsTheBuiltCommandOverAndAnswersTheCoordinatorsResult) {
  world.addRdmRecord();
  world.addLlrpTarget(kLlrpTarget);
  const auto submit = [&](std::vector<RdmTransport> transports) {
    return sender.submitCommand(world.resolve(std::move(transports)),
                                DevicePropertyType::dmxAddress, rdmRequest(world.uid, 1), 100, {},
                                {}, false, {}, {}, {}, {}, std::string("req-9"), "");
  };
  const CommandResult accepted = submit({LLRP});
  ASSERT_TRUE(accepted);
  EXPECT_EQ(std::get<std::string>(accepted.value()), "req-9");
  ASSERT_EQ(coordinator.submitted.size(), 1u);
  EXPECT_EQ(coordinator.submitted[0].dispatchKey, "rdm:llrp:ip:10.0.0.12");

  coordinator.refusal = DeviceError::AlreadyPending;
  const CommandResult refused = submit({LLRP});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CommandError(DeviceError::AlreadyPending));

  const CommandResult unbuilt = submit({});
  ASSERT_FALSE(unbuilt);
  EXPECT_EQ(unbuilt.error(), CommandError(DeviceError::Unsupported));
  EXPECT_EQ(coordinator.submitted.size(), 2u) << "a command that fails to build is not submitted";
}

TEST_F(RdmSenderTest, SendRdmPacketUsesExactlyTheNamedTransportAndAnswersInWallClockTime) {
  world.addRdmRecord();
  gateway.routes[world.uid] = FakeRdmGateway::route(kSenderNode, 0, 1);
  gateway.llrpTargets = {world.uid};
  gateway.signetUids = {world.uid};
  gateway.plannedTime = steadyNow + 250ms;
  const std::vector<uint8_t> bytes = rdmRequest(world.uid, 4);
  const auto send = [&](RdmTransport transport) {
    return sender.sendRdmPacket("dev-1", bytes, DevicePropertyType::identify, transport, 1500);
  };

  for (const RdmTransport transport : {ART, LLRP}) {
    const RdmPacketSendResult sent = send(transport);
    EXPECT_TRUE(sent.sent);
    EXPECT_EQ(sent.plannedSendTime, wallNow + 250ms);
  }
  const RdmPacketSendResult signet = send(SIGNET);
  EXPECT_TRUE(signet.sent);
  EXPECT_FALSE(signet.plannedSendTime);
  ASSERT_EQ(gateway.signetSends().size(), 1u);
  EXPECT_EQ(gateway.signetSends()[0].timeoutMs, 1500);
  EXPECT_EQ(gateway.signetSends()[0].requestId, "");
  ASSERT_EQ(gateway.artRdmSends().size(), 1u);
  EXPECT_EQ(gateway.artRdmSends()[0].requestId, "");
  EXPECT_EQ(gateway.llrpSends().size(), 1u);

  // The wall clock moved on since: the distance is what counts.
  wallNow += 1h;
  steadyNow += 100ms;
  EXPECT_EQ(send(ART).plannedSendTime, wallNow + 150ms);

  gateway.llrpTargets.clear();
  gateway.duringSend = [](const std::string& operation) {
    if (operation == "signet") throw std::runtime_error("support gone");
  };
  for (const RdmTransport transport : {LLRP, SIGNET, RdmTransport(9)}) {
    const RdmPacketSendResult failed = send(transport);
    EXPECT_FALSE(failed.sent);
    EXPECT_FALSE(failed.plannedSendTime);
  }
}

TEST_F(RdmSenderTest, EveryBuilderIsTheGatewaysOwnWithItsArguments) {
  const RdmUid uid(0x7a70, 5);
  std::array<char, 32> label{};
  label[0] = 'A';
  using Build = FakeRdmGateway::Build;
  const std::vector<std::pair<std::function<RdmRequestBytes()>, Build>> cases = {
      {[&] { return sender.buildSetIdentify(uid, true); }, {"buildSetIdentify", uid, {1}}},
      {[&] { return sender.buildSetDeviceLabel(uid, label); },
       {"buildSetDeviceLabel", uid, std::vector<int64_t>(label.begin(), label.end())}},
      {[&] { return sender.buildSetDmxStartAddress(uid, 511); },
       {"buildSetDmxStartAddress", uid, {511}}},
      {[&] { return sender.buildSetDmxPersonality(uid, 3); }, {"buildSetDmxPersonality", uid, {3}}},
      {[&] { return sender.buildGetIdentify(uid); }, {"buildGetIdentify", uid, {}}},
      {[&] { return sender.buildGetDeviceLabel(uid); }, {"buildGetDeviceLabel", uid, {}}},
      {[&] { return sender.buildGetDmxStartAddress(uid); }, {"buildGetDmxStartAddress", uid, {}}},
      {[&] { return sender.buildGetDmxPersonality(uid); }, {"buildGetDmxPersonality", uid, {}}},
      {[&] { return sender.buildGetQueuedMessage(uid, 4); }, {"buildGetQueuedMessage", uid, {4}}},
      {[&] { return sender.buildGetIpv4CurrentAddress(uid, 2); },
       {"buildGetIpv4CurrentAddress", uid, {2}}},
      {[&] { return sender.buildGetIpv4DhcpMode(uid, 3); }, {"buildGetIpv4DhcpMode", uid, {3}}},
      {[&] { return sender.buildResetDevice(uid, 0xFF); }, {"buildResetDevice", uid, {0xFF}}},
      {[&] {
         return sender.buildSetIpv4StaticAddress(uid, IPv4::fromOctets(192, 168, 1, 20), 24, 2);
       },
       {"buildSetIpv4StaticAddress", uid, {0xC0A80114, 24, 2}}},
      {[&] { return sender.buildSetIpv4DhcpMode(uid, false, 6); },
       {"buildSetIpv4DhcpMode", uid, {0, 6}}},
      {[&] { return sender.buildApplyInterfaceConfiguration(uid, 8); },
       {"buildApplyInterfaceConfiguration", uid, {8}}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].second.builder);
    EXPECT_EQ(cases[i].first(), (std::vector<uint8_t>{0xCC, uint8_t(i + 1)}));
    EXPECT_EQ(gateway.builds().at(i), cases[i].second);
  }
  gateway.refuseBuilds = true;
  EXPECT_EQ(sender.buildGetDeviceLabel(uid), std::nullopt);
}

}  // namespace
