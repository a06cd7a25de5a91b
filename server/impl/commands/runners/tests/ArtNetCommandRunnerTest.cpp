#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ArtIpProgReplyMembers.h"
#include "ArtNetCommandRunner.h"
#include "ArtNetRemoteDeviceInfo.h"
#include "CoordinatorTestSupport.h"
#include "IArtNetSender.h"
#include "OVLogging.h"
#include "UIDeviceRegistry.h"
#include "UnifiedDevice.h"

namespace {

using mx::test::RecordingObserver;
using mx::test::TestClocks;
using nlohmann::json;
using Kind = CommandCheckResult::Kind;

constexpr Uuid kUuid = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x47, 0x88,
                        0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x01};
constexpr const char* kDeviceId = "11223344-5566-4788-99aa-bbccddeeff01";
const IPv4 kArtNetNodeIp = IPv4::fromOctets(10, 0, 0, 5);

// Writes down every request; answers with `error` when one is set.
class FakeArtNetSender : public IArtNetSender {
 public:
  std::vector<std::string> calls;
  std::vector<ArtNetIdentifyRequest> identifies;
  std::vector<ArtNetNameRequest> longNames;
  std::vector<ArtNetPortRequest> ports;
  std::vector<ArtNetIpRequest> ips;
  std::vector<ArtNetDhcpRequest> dhcps;
  std::optional<CommandError> error;

  ArtNetSendResult answer(const char* name) {
    calls.push_back(name);
    return error ? ArtNetSendResult::failure(*error) : ArtNetSendResult::success();
  }
  ArtNetSendResult sendIdentify(const ArtNetIdentifyRequest& r) override {
    identifies.push_back(r);
    return answer("identify");
  }
  ArtNetSendResult sendSetLongName(const ArtNetNameRequest& r) override {
    longNames.push_back(r);
    return answer("longName");
  }
  ArtNetSendResult sendSetShortName(const ArtNetNameRequest&) override {
    return answer("shortName");
  }
  ArtNetSendResult sendSetDmxUniverse(const ArtNetDmxUniverseRequest&) override {
    return answer("universe");
  }
  ArtNetSendResult sendSetPortProtocol(const ArtNetPortProtocolRequest&) override {
    return answer("protocol");
  }
  ArtNetSendResult sendSetPort(const ArtNetPortRequest& r) override {
    ports.push_back(r);
    return answer("port");
  }
  ArtNetSendResult sendSetIpAndSubnet(const ArtNetIpRequest& r) override {
    ips.push_back(r);
    return answer("ip");
  }
  ArtNetSendResult sendEnableDhcp(const ArtNetDhcpRequest& r) override {
    dhcps.push_back(r);
    return answer("dhcp");
  }
};

// Copies of what the coordinator started, for the command table.
struct StartedCommands : ICommandObserver {
  std::vector<json> started;
  void onCommandStarted(const Command& c) override {
    started.push_back({{"property", int(c.property)},
                       {"kind", c.kind},
                       {"timeoutMs", c.timeoutMs},
                       {"timeoutMessage", c.timeoutMessage},
                       {"targetIp", c.targetIp ? c.targetIp->value() : 0u},
                       {"bindIndex", c.bindIndex ? int(*c.bindIndex) : -1},
                       {"dispatchKey", c.dispatchKey.has_value()},
                       {"targetUid", c.targetUid.has_value()},
                       {"previous", c.previousValue.get()},
                       {"expected", c.expectedValue.get()}});
  }
  void onCommandCompleted(const Command&, const CommandCheckResult&) override {}
  void onRequestCompleted(const RequestOutcome&) override {}
};

// A node with two bind records (1 and 2) of two output ports each, Net 1 and Sub-Net 2.
ArtPollReplyMembers nodeReply(uint8_t bindIndex, uint8_t status1 = 0xC0) {
  ArtPollReplyMembers reply = ArtPollReplyMembers::empty();
  reply.setIp(kArtNetNodeIp);
  reply.data[ArtPollReplyMembers::BIND_INDEX] = bindIndex;
  reply.data[ArtPollReplyMembers::STATUS1] = status1;
  reply.data[ArtPollReplyMembers::NET_SWITCH] = 1;
  reply.data[ArtPollReplyMembers::SUB_SWITCH] = 2;
  reply.setNumPorts(2);
  for (int k = 0; k < 2; ++k) {
    reply.data[ArtPollReplyMembers::PORT_TYPES + k] = ArtPollReplyMembers::PORT_TYPE_OUTPUT;
    reply.data[ArtPollReplyMembers::SW_OUT + k] = uint8_t(k + 4 * (bindIndex - 1));
  }
  reply.setShortName("Old port");
  reply.setLongName("Old long name");
  return reply;
}

struct ArtNetWorld {
  TestClocks clocks;
  CommandCoordinator coordinator{clocks.wallClock(), clocks.steadyClock()};
  RecordingObserver observer;
  StartedCommands commands;
  FakeArtNetSender sender;
  UIDeviceRegistry registry;
  ArtNetRemoteDeviceInfo node;
  UnifiedDevice unified{UnifiedDeviceId(kUuid, kArtNetNodeIp, RdmUid(), AcnCid{})};
  ArtNetCommandRunner runner{sender, coordinator, registry};

  ArtNetWorld() {
    coordinator.addObserver(&observer);
    coordinator.addObserver(&commands);
    node.updateFromPollReply(nodeReply(1));
    node.updateFromPollReply(nodeReply(2));
    node.network.ip = kArtNetNodeIp;
    node.network.mask = IPv4::fromOctets(255, 0, 0, 0);
    node.network.gateway = IPv4::fromOctets(10, 0, 0, 1);
  }
  ResolvedDevice device(bool withNode = true) {
    ResolvedDevice d;
    d.deviceId = kDeviceId;
    d.unifiedDevice = &unified;
    if (withNode) d.artNetNode = &node;
    return d;
  }
  void addUiPort(int32_t index, int32_t universe) {
    auto row = std::make_shared<UIDevice>(kDeviceId);
    UIDevice::Port port;
    port.setIndex(index);
    port.setUniverse(universe);
    row->setPorts({port});
    registry.addDevice(row);
  }
  std::string lastResult() {
    if (observer.results.empty()) return "none";
    const CommandCheckResult& r = observer.results.back();
    return std::string(checkKindName(r.kind)) + " " + r.message;
  }
};

std::string requestIdOf(const CommandResult& result) {
  EXPECT_TRUE(result.has_value());
  return result ? commandResultText(result) : "";
}

TEST(ArtNetCommandRunner, EachOperationBuildsItsCommand) {
  ArtNetWorld w;
  w.addUiPort(3, 9);
  const auto dev = w.device();
  ASSERT_TRUE(w.runner.identify(dev, 1, "r1", nullptr));
  ASSERT_TRUE(w.runner.setLongName(dev, "Stage", "r2"));
  ASSERT_TRUE(w.runner.setPort(dev, 3, "Front", 0x123, true));
  ASSERT_TRUE(w.runner.setIpAndSubnet(dev, IPv4::fromOctets(10, 0, 0, 9),
                                      IPv4::fromOctets(255, 255, 0, 0), std::nullopt, "r4",
                                      nullptr));
  ASSERT_TRUE(w.runner.enableDhcp(dev, "r5", nullptr));
  ASSERT_EQ(w.commands.started.size(), 5u);
  const int ip = int(kArtNetNodeIp.value());
  const json expected[] = {
      {{"property", 0},
       {"kind", "api.device.identify"},
       {"timeoutMs", 10000},
       {"timeoutMessage", "Failed to toggle identify state. It might not be supported."},
       {"targetIp", ip},
       {"bindIndex", 1},
       {"dispatchKey", false},
       {"targetUid", false},
       {"previous", false},
       {"expected", true}},
      {{"property", 1},
       {"kind", "api.device.property_change"},
       {"timeoutMs", 10000},
       {"timeoutMessage", ""},
       {"targetIp", ip},
       {"bindIndex", 1},
       {"dispatchKey", false},
       {"targetUid", false},
       {"previous", "Old long name"},
       {"expected", "Stage"}},
      // Port 3 is the second port of bind record 2.
      {{"property", 8},
       {"kind", "api.device.property_change"},
       {"timeoutMs", 10000},
       {"timeoutMessage", ""},
       {"targetIp", ip},
       {"bindIndex", 2},
       {"dispatchKey", false},
       {"targetUid", false},
       {"previous",
        {{"artNetPort",
          {{"index", 3}, {"portName", "Old port"}, {"universe", 9}, {"protocol", "ArtNet"}}}}},
       {"expected",
        {{"artNetPort",
          {{"index", 3}, {"portName", "Front"}, {"universe", 0x123}, {"protocol", "sACN"}}}}}},
      {{"property", 9},
       {"kind", "api.device.property_change"},
       {"timeoutMs", 5000},
       {"timeoutMessage", "Device did not answer ArtIpProg"},
       {"targetIp", ip},
       {"bindIndex", 1},
       {"dispatchKey", false},
       {"targetUid", false},
       {"previous", {{"ip", "10.0.0.5"}, {"subnetMask", "255.0.0.0"}}},
       {"expected", {{"ip", "10.0.0.9"}, {"subnetMask", "255.255.0.0"}}}},
      {{"property", 10},
       {"kind", "api.device.property_change"},
       {"timeoutMs", 5000},
       {"timeoutMessage", "Device did not answer ArtIpProg"},
       {"targetIp", ip},
       {"bindIndex", 1},
       {"dispatchKey", false},
       {"targetUid", false},
       {"previous", {{"dhcp", false}}},
       {"expected", {{"dhcp", true}}}},
  };
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(w.commands.started[i], expected[i]) << i;

  ASSERT_EQ(w.sender.ports.size(), 1u);
  const ArtNetPortRequest& port = w.sender.ports[0];
  EXPECT_EQ(port.portIndex, 1);  // inside its bind record
  EXPECT_EQ(port.bindIndex, 2);
  EXPECT_EQ(port.portName, "Front");
  EXPECT_EQ(port.universe, 0x123);
  EXPECT_EQ(port.useSacn, true);
  EXPECT_EQ(w.sender.identifies.at(0).requestId, "r1");
  EXPECT_EQ(w.sender.identifies.at(0).nodeIp, kArtNetNodeIp);
  EXPECT_EQ(w.sender.ips.at(0).gateway, std::nullopt);
}

TEST(ArtNetCommandRunner, SetPortChecksInOrder) {
  ArtNetWorld w;
  const auto errorOf = [](const CommandResult& r) {
    return r ? std::string("ok") : std::string(commandErrorMessage(r.error()));
  };
  const std::string invalidParameter(commandErrorMessage(DeviceError::InvalidParameter));
  const std::string unsupported(commandErrorMessage(DeviceError::Unsupported));
  const std::string invalidPort(commandErrorMessage(DeviceError::InvalidPort));
  const std::string notFound(commandErrorMessage(DeviceError::NotFound));
  const std::string noPort(commandErrorMessage(DeviceError::NoPortAtIndex));

  // No field beats the missing node; a bad index beats the missing UI record.
  EXPECT_EQ(errorOf(w.runner.setPort(w.device(false), 0, std::nullopt, std::nullopt, std::nullopt)),
            invalidParameter);
  EXPECT_EQ(errorOf(w.runner.setPortName(w.device(false), 0, "A")), unsupported);
  EXPECT_EQ(errorOf(w.runner.setPortUniverse(w.device(), 4, 1)), invalidPort);
  EXPECT_EQ(errorOf(w.runner.setPortUniverse(w.device(), 0, 1)), notFound);
  EXPECT_TRUE(w.runner.setPortName(w.device(), 0, "A"));  // no registry lookup without universe
  w.addUiPort(2, 0);
  EXPECT_EQ(errorOf(w.runner.setPortUniverse(w.device(), 0, 1)), noPort);
  EXPECT_EQ(w.sender.calls, std::vector<std::string>{"port"});
}

TEST(ArtNetCommandRunner, NamesTheNodeShortenedEndAsPartialSuccess) {
  ArtNetWorld w;
  const std::string portName = "ABCDEFGHIJKLMNOPQR";  // 18 characters
  ASSERT_TRUE(w.runner.setPortName(w.device(), 0, portName));
  EXPECT_EQ(w.sender.ports.at(0).portName, portName);  // the sender cuts it
  ArtPollReplyMembers reply = nodeReply(1);
  reply.setShortName(portName);  // keeps 17
  w.coordinator.onArtPollReply(reply);
  EXPECT_EQ(w.lastResult(), "PartialSuccess Value was truncated by device");

  const std::string longName(70, 'x');
  ASSERT_TRUE(w.runner.setLongName(w.device(), longName, std::nullopt));
  reply.setLongName(longName);  // keeps 63
  w.coordinator.onArtPollReply(reply);
  EXPECT_EQ(w.lastResult(), "PartialSuccess Value was truncated by device");
  EXPECT_EQ(w.observer.results.back().observedValue.get(), json(std::string(63, 'x')));
  EXPECT_EQ(w.observer.results.back().expectedValue.get(), json(longName));
}

TEST(ArtNetCommandRunner, UniverseReadsNetSubNetAndTheRecordsOwnPortSwitch) {
  ArtNetWorld w;
  w.addUiPort(3, 0x120);
  // Port 3 is port 1 of bind record 2: Net 1, Sub-Net 2, SwOut[1].
  ASSERT_TRUE(w.runner.setPortUniverse(w.device(), 3, 0x127));
  ArtPollReplyMembers other = nodeReply(1);
  other.data[ArtPollReplyMembers::SW_OUT + 1] = 7;  // another bind record: not counted
  for (int i = 0; i < 5; ++i) w.coordinator.onArtPollReply(other);
  EXPECT_EQ(w.lastResult(), "none");
  ArtPollReplyMembers reply = nodeReply(2);
  reply.data[ArtPollReplyMembers::SW_OUT + 0] = 7;  // the wrong port of the record
  w.coordinator.onArtPollReply(reply);
  reply.data[ArtPollReplyMembers::SW_OUT + 1] = 0xF7;  // only the low nibble counts
  w.coordinator.onArtPollReply(reply);
  EXPECT_EQ(w.lastResult(), "Success Update successful");
  EXPECT_EQ(w.observer.results.back().observedValue.get(),
            json({{"artNetPort", {{"index", 3}, {"universe", 0x127}}}}));

  // A node that never shows the change fails on the third reply.
  ASSERT_TRUE(w.runner.setPortProtocol(w.device(), 3, true));
  for (int i = 0; i < 3; ++i) w.coordinator.onArtPollReply(nodeReply(2));
  EXPECT_EQ(w.lastResult(),
            "Failure Art-Net port configuration did not change after multiple polls");
}

TEST(ArtNetCommandRunner, IdentifyIsRecordedAsOnOrOffAndOffMeansNormal) {
  ArtNetWorld w;
  w.node.status1 = 0x40;  // locate
  std::vector<std::string> completions;
  ASSERT_TRUE(w.runner.identify(w.device(), 0, "r1", [&](const CommandCheckResult& r) {
    completions.push_back(checkKindName(r.kind));
  }));
  w.coordinator.onArtPollReply(nodeReply(1, 0x80));  // mute is not off
  w.coordinator.onArtPollReply(nodeReply(1, 0xC0));
  EXPECT_EQ(w.lastResult(), "Success Update successful");
  EXPECT_EQ(w.observer.results.back().observedValue.get(), json(false));  // "stopped"
  EXPECT_EQ(w.commands.started.back()["previous"], json(true));
  EXPECT_EQ(completions, std::vector<std::string>{"Success"});

  // Still locating after the tenth reply.
  ASSERT_TRUE(w.runner.identify(w.device(), 0, "r2", nullptr));
  for (int i = 0; i < 9; ++i) w.coordinator.onArtPollReply(nodeReply(1, 0x40));
  EXPECT_EQ(w.coordinator.activeCount(), 1u);
  w.coordinator.onArtPollReply(nodeReply(1, 0x40));
  EXPECT_EQ(w.lastResult(), "Failure Failed to toggle identify state. It might not be supported.");

  // A silent node ends at the deadline with the same text.
  ASSERT_TRUE(w.runner.identify(w.device(), 7, "r3", nullptr));
  w.clocks.advanceMs(10001);
  w.coordinator.checkTimeouts();
  EXPECT_EQ(w.lastResult(), "Timeout Failed to toggle identify state. It might not be supported.");
  EXPECT_TRUE(w.sender.identifies.back().identify);
}

TEST(ArtNetCommandRunner, DeviceCallbackRunsOnceBeforeTheCallersAfterASuccessfulIpChange) {
  ArtNetWorld w;
  std::vector<std::string> calls;
  w.runner.setCallback([&](const std::string& id) { calls.push_back("device " + id); });
  const auto caller = [&](const CommandCheckResult& r) {
    calls.push_back(std::string("caller ") + checkKindName(r.kind));
  };
  const IPv4 newIp = IPv4::fromOctets(10, 0, 0, 9), mask = IPv4::fromOctets(255, 0, 0, 0);
  ASSERT_TRUE(w.runner.setIpAndSubnet(w.device(), newIp, mask, IPv4::fromOctets(10, 0, 0, 2), "r1",
                                      caller));
  ArtIpProgReplyMembers reply;
  reply.setProgIp(newIp);
  reply.setProgSm(mask);
  reply.setProgDg(IPv4::fromOctets(10, 0, 0, 1));  // the gateway asked for is compared
  w.coordinator.onArtIpProgReply(reply, kArtNetNodeIp);
  EXPECT_TRUE(calls.empty());
  reply.setProgDg(IPv4::fromOctets(10, 0, 0, 2));
  w.coordinator.onArtIpProgReply(reply, kArtNetNodeIp);
  EXPECT_EQ(calls,
            (std::vector<std::string>{"device " + std::string(kDeviceId), "caller Success"}));

  calls.clear();
  ASSERT_TRUE(w.runner.enableDhcp(w.device(), "r2", caller));
  w.clocks.advanceMs(5001);
  w.coordinator.checkTimeouts();
  EXPECT_EQ(calls, std::vector<std::string>{"caller Timeout"});
  EXPECT_EQ(w.lastResult(), "Timeout Device did not answer ArtIpProg");
}

TEST(ArtNetCommandRunner, RefusalsAndSendErrorsComeBackFromTheOperation) {
  ArtNetWorld w;
  const ResolvedDevice bare = w.device(false);
  bool called = false;
  const auto flag = [&](const CommandCheckResult&) { called = true; };
  for (const CommandResult& r :
       {w.runner.identify(bare, 1, std::nullopt, flag), w.runner.setLongName(bare, "x", {}),
        w.runner.setIpAndSubnet(bare, kArtNetNodeIp, kArtNetNodeIp, std::nullopt, {}, flag),
        w.runner.enableDhcp(bare, {}, flag)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CommandError(DeviceError::Unsupported));
  }
  EXPECT_TRUE(w.sender.calls.empty());

  w.sender.error = ArtNetError::SendFailed;
  const CommandResult failed = w.runner.identify(w.device(), 1, "r1", flag);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), CommandError(ArtNetError::SendFailed));
  EXPECT_TRUE(called);  // finished as a Failure, so the caller hears of it
  EXPECT_EQ(w.coordinator.activeCount(), 0u);
}

TEST(ArtNetCommandRunner, RequestIdComesFromTheCallerTheLogContextOrIsNew) {
  ArtNetWorld w;
  EXPECT_EQ(requestIdOf(w.runner.setLongName(w.device(), "a", "given")), "given");
  {
    OVLogging::ScopedLogContext scope(OVLogging::LogContext().requestId("from-scope"));
    EXPECT_EQ(requestIdOf(w.runner.setLongName(w.device(), "b", "")), "from-scope");
    EXPECT_EQ(requestIdOf(w.runner.setPortName(w.device(), 0, "c")), "from-scope");
  }
  const std::string fresh = requestIdOf(w.runner.setLongName(w.device(), "d", std::nullopt));
  EXPECT_EQ(fresh.size(), 36u);
  EXPECT_EQ(w.sender.longNames.back().requestId, fresh);
}

}  // namespace
