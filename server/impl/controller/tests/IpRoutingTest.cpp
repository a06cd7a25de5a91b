#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ArtNetRemoteDeviceInfo.h"
#include "CapturedLogLines.h"
#include "ControllerTestWorld.h"
#include "OVNetworkLinkManagerInterface.h"
#include "SignetDeviceInfo.h"
#include "StructuredLogRecords.h"
#include "TolvexDeviceInfo.h"
#include "UnifiedDevice.h"

namespace {

using namespace mx::test;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Kind = CommandCheckResult::Kind;
using Scope = DeviceController::IpTransportScope;
using IpUpdate = org::openapitools::server::model::TolvexIpConfigUpdate;

constexpr Uuid kIpRoutingUuid = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x40, 0x61,
                                 0x82, 0x93, 0xa4, 0xb5, 0xc6, 0xd7, 0xe8, 0xf9};
constexpr const char* kIpRoutingId = "0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9";
const IPv4 kIpRoutingAddress = IPv4::fromOctets(10, 0, 0, 7);
const IPv4 kNewAddress = IPv4::fromOctets(10, 0, 0, 50);
const IPv4 kMask = IPv4::fromOctets(255, 255, 255, 0);
const IPv4 kGateway = IPv4::fromOctets(10, 0, 0, 1);
const RdmUid kIpRoutingUid{0x7a70, 0x00c0ffee};

CommandCheckResult check(Kind kind) {
  CommandCheckResult result;
  result.kind = kind;
  result.message = checkKindName(kind);
  return result;
}

std::string requestIdOf(const CommandResult& result) {
  return result ? commandResultText(result) : std::string("refused");
}

// One host link, registered as the process's link manager while it lives.
class OneHostLink : public OVNetworkLinkManagerInterface, public OVNetworkLinkInterface {
 public:
  OneHostLink(IPv4 address, IPv4 mask) : address_(address), mask_(mask) { setInstance(this); }
  ~OneHostLink() override { setInstance(nullptr); }
  LinkList getNetworkLinks() override { return {this}; }
  LinkList getAllLinks() override { return {this}; }
  LinkList getEnabledLinks() override { return {this}; }
  bool setLinkEnabled(const OVNetworkLinkInterface*, bool) override { return true; }
  bool isLinkEnabled(const OVNetworkLinkInterface*) override { return true; }
  void updateNetworkLinks() override {}
  MacAddress getMac() const override { return {}; }
  IPv4 getIp() const override { return address_; }
  IPv4 getSubnetMask() const override { return mask_; }
  void setMac(MacAddress) override {}
  void setIp(IPv4 address) override { address_ = address; }
  void setSubnetMask(IPv4 mask) override { mask_ = mask; }

 private:
  IPv4 address_;
  IPv4 mask_;
};

// A device at kIpRoutingAddress in the unified table with the ways each case gives it; the resolved
// form points at records the world keeps.
class IpRoutingTest : public ::testing::Test {
 protected:
  struct Ways {
    bool artNetNode = false;
    bool artRdmRoute = false;
    bool llrp = false;
    bool tolvex = false;
    std::optional<std::vector<RdmTransport>> rdmTransports = std::nullopt;
    bool signet = false;
  };

  IpRoutingTest() : world([this] { return now; }) {}

  ResolvedDevice device(const Ways& ways) {
    UnifiedDevice added(
        UnifiedDeviceId(kIpRoutingUuid, kIpRoutingAddress, kIpRoutingUid, AcnCid{}));
    if (ways.tolvex) added.addDevice(UnifiedDevice::Protocol::TOLVEX, &tolvexInfo);
    if (ways.signet) added.addDevice(UnifiedDevice::Protocol::SIGNET, &signetInfo);
    world.managers.unified.addDevice(added);
    ResolvedDevice resolved;
    resolved.deviceId = kIpRoutingId;
    resolved.networkManagers = &world.managers;
    resolved.unifiedDevice = world.managers.unified.findByUuid(kIpRoutingUuid);
    if (ways.artNetNode) resolved.artNetNode = &node;
    resolved.hasArtRdmRoute = ways.artRdmRoute;
    if (ways.llrp) {
      auto lock = world.managers.llrp.lock();
      bool inserted = false;
      world.managers.llrp.getOrInsertRemoteDevice(kIpRoutingUid, inserted)->uid = kIpRoutingUid;
      resolved.llrpDevices = &world.managers.llrp;
      resolved.llrpRef =
          ResolvedDevice::TableRef{kIpRoutingUid, world.managers.llrp.changeCounter()};
    }
    if (ways.tolvex) {
      world.managers.tolvex.addDevice("10.0.0.7", 80, "");
      resolved.tolvexDevice = world.managers.tolvex.getSharedDevice("10.0.0.7");
    }
    resolved.rdmTransports = ways.rdmTransports.value_or(
        std::vector<RdmTransport>{RdmTransport::ART_RDM, RdmTransport::LLRP});
    return resolved;
  }

  std::vector<std::string> order(const ResolvedDevice& resolved, Scope scope, bool artNetFirst) {
    std::vector<std::string> names;
    for (auto transport : world.controller.resolveIpTransports(resolved, scope, artNetFirst))
      names.push_back(DeviceController::ipTransportName(transport));
    return names;
  }

  // The call log without the tick's own housekeeping calls.
  std::vector<std::string> calls() {
    std::vector<std::string> taken = world.log.take();
    std::erase_if(taken, [](const std::string& call) {
      return call == "checkTimeouts" || call.rfind("sweepTimeouts:", 0) == 0 ||
             call.rfind("pruneCompleted:", 0) == 0;
    });
    return taken;
  }

  void completeRequest(const std::string& requestId, RequestStatus status) {
    world.controller.onRequestCompleted(RequestOutcome{requestId, status, ""});
  }

  int64_t now = 1'000'000'000;
  ControllerWorld world;
  ArtNetRemoteDeviceInfo node;
  tolvex::TolvexDeviceInfo tolvexInfo;
  signet::DeviceInfo signetInfo;
};

TEST_F(IpRoutingTest, TransportOrderFollowsTheScopeTheGatewayAndTheRdmOrder) {
  using V = std::vector<std::string>;
  using RT = RdmTransport;
  const V noWay;
  struct Row {
    const char* name;
    Ways ways;
    Scope scope;
    bool artNetFirst;
    V expected;
  };
  const Ways all{.artNetNode = true,
                 .artRdmRoute = true,
                 .llrp = true,
                 .rdmTransports = std::vector<RT>{RT::ART_RDM, RT::LLRP}};
  const std::vector<Row> rows = {
      {"auto, RDM first", all, Scope::Auto, false, {"RDM_ART_RDM", "RDM_LLRP", "ARTNET_IPPROG"}},
      {"auto, gateway given", all, Scope::Auto, true, {"ARTNET_IPPROG", "RDM_ART_RDM", "RDM_LLRP"}},
      {"auto, empty RDM order",
       {.artNetNode = true, .artRdmRoute = true, .llrp = true, .rdmTransports = std::vector<RT>{}},
       Scope::Auto,
       false,
       {"ARTNET_IPPROG", "RDM_LLRP", "RDM_ART_RDM"}},
      {"auto, only SIGNET listed",
       {.artNetNode = true,
        .artRdmRoute = true,
        .llrp = true,
        .rdmTransports = std::vector<RT>{RT::SIGNET}},
       Scope::Auto,
       false,
       {"RDM_LLRP", "RDM_ART_RDM", "ARTNET_IPPROG"}},
      {"auto, LLRP listed first",
       {.artNetNode = true,
        .artRdmRoute = true,
        .llrp = true,
        .rdmTransports = std::vector<RT>{RT::LLRP}},
       Scope::Auto,
       false,
       {"RDM_LLRP", "RDM_ART_RDM", "ARTNET_IPPROG"}},
      {"auto, Art-Net only", {.artNetNode = true}, Scope::Auto, false, {"ARTNET_IPPROG"}},
      {"Art-Net scope", all, Scope::ArtNet, false, {"ARTNET_IPPROG", "RDM_ART_RDM"}},
      {"LLRP scope", all, Scope::Llrp, true, {"RDM_LLRP"}},
      {"LLRP scope without record",
       {.artNetNode = true, .artRdmRoute = true},
       Scope::Llrp,
       false,
       noWay},
      {"nothing", {}, Scope::Auto, false, noWay},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ResolvedDevice resolved = device(row.ways);
    EXPECT_THAT(order(resolved, row.scope, row.artNetFirst), ElementsAreArray(row.expected));
    world.managers.unified.clear();
    {
      auto lock = world.managers.llrp.lock();
      world.managers.llrp.getRemoteDevices().clear();
    }
  }
}

TEST_F(IpRoutingTest, StaticChainFallsBackUnderOneRequestAndAwaitsTheNewAddress) {
  const ResolvedDevice light = device({.artNetNode = true, .artRdmRoute = true, .llrp = true});
  const CommandResult submitted =
      world.controller.setIpAndSubnet(light, kNewAddress, kMask, std::nullopt);
  const std::string id = requestIdOf(submitted);
  ASSERT_TRUE(submitted);
  EXPECT_THAT(calls(), ElementsAre("rdm.setIpAndSubnet:10.0.0.50:255.255.255.0:ART_RDM:-:" + id));
  world.rdmRunner.completion(check(Kind::Timeout));
  world.controller.tick();
  EXPECT_EQ(calls().front(), "rdm.setIpAndSubnet:10.0.0.50:255.255.255.0:LLRP:-:" + id);
  world.rdmRunner.completion(check(Kind::Success));
  // Nothing is awaited before the request completes.
  EXPECT_FALSE(world.controller.hasPendingNetworkChange(kIpRoutingId));
  completeRequest(id, RequestStatus::Succeeded);
  const auto pending = world.controller.pendingNetworkChange(kIpRoutingId);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->oldIp, "10.0.0.7");
  EXPECT_EQ(pending->newIp, "10.0.0.50");
  EXPECT_EQ(pending->subnetMask, "255.255.255.0");
  EXPECT_FALSE(pending->isDhcp);
  EXPECT_EQ(pending->since, now);
}

TEST_F(IpRoutingTest, RequestStatusDecidesWhetherAStaticChangeIsAwaited) {
  struct Row {
    RequestStatus status;
    bool awaited;
  };
  for (const Row row :
       {Row{RequestStatus::Succeeded, true}, Row{RequestStatus::PartiallySucceeded, true},
        Row{RequestStatus::TimedOut, true}, Row{RequestStatus::Failed, false}}) {
    SCOPED_TRACE(int(row.status));
    world.controller.registerPendingIpChange(kIpRoutingId, "10.0.0.7", "10.0.0.50", "255.0.0.0",
                                             false, false, CommandResult(std::string("R")));
    CapturedLogLines log;
    completeRequest("R", row.status);
    EXPECT_EQ(world.controller.hasPendingNetworkChange(kIpRoutingId), row.awaited);
    EXPECT_EQ(structuredRecords(log, "Clearing pending IP change follow-up: request failed").size(),
              row.awaited ? 0u : 1u);
    // The follow-up is taken once: a second completion finds nothing.
    world.controller.tick();
    now += DeviceController::kPendingNetworkChangeNs + 1;
    world.controller.tick();
    completeRequest("R", RequestStatus::Succeeded);
    EXPECT_FALSE(world.controller.hasPendingNetworkChange(kIpRoutingId));
  }
  // An error registers nothing.
  world.controller.registerPendingIpChange(kIpRoutingId, "", "10.0.0.50", "", false, false,
                                           Unexpected<CommandError>(DeviceError::Unsupported));
  completeRequest("", RequestStatus::Succeeded);
  EXPECT_FALSE(world.controller.hasPendingNetworkChange(kIpRoutingId));
}

TEST_F(IpRoutingTest, GatewayGoesByArtIpProgFirstAndItsSuccessWaitsForTheDeletionHook) {
  const ResolvedDevice light = device({.artNetNode = true, .artRdmRoute = true, .llrp = true});
  const std::string id =
      requestIdOf(world.controller.setIpAndSubnet(light, kNewAddress, kMask, kGateway));
  EXPECT_THAT(calls(), ElementsAre("artnet.setIpAndSubnet:10.0.0.50:255.255.255.0:10.0.0.1:" + id));
  world.artNetRunner.completion(check(Kind::Failure));
  world.controller.tick();
  // RDM cannot set the gateway; the runner is told one was asked for.
  EXPECT_EQ(calls().front(), "rdm.setIpAndSubnet:10.0.0.50:255.255.255.0:ART_RDM:gateway:" + id);

  // A successful ArtIpProg itself registers no follow-up.
  calls();
  world.managers.unified.clear();
  const ResolvedDevice node2 = device({.artNetNode = true});
  const std::string second =
      requestIdOf(world.controller.setIpAndSubnet(node2, kNewAddress, kMask, kGateway));
  world.artNetRunner.completion(check(Kind::Success));
  completeRequest(second, RequestStatus::Succeeded);
  EXPECT_FALSE(world.controller.hasPendingNetworkChange(kIpRoutingId));
}

TEST_F(IpRoutingTest, LlrpRouteNeverCarriesTheGateway) {
  const ResolvedDevice light = device({.llrp = true});
  const std::string id =
      requestIdOf(world.controller.setIpAndSubnetLlrp(light, kNewAddress, kMask, kGateway));
  EXPECT_THAT(calls(), ElementsAre("rdm.setIpAndSubnet:10.0.0.50:255.255.255.0:LLRP:-:" + id));
  const std::string dhcp = requestIdOf(world.controller.enableDhcpLlrp(light));
  EXPECT_THAT(calls(), ElementsAre("rdm.setDhcp:LLRP:" + dhcp));
}

TEST_F(IpRoutingTest, RefusalsNameWhatTheDeviceLacksAndSendNothing) {
  using Op = std::function<CommandResult(DeviceController&, const ResolvedDevice&)>;
  struct Row {
    const char* text;
    Op op;
  };
  const std::vector<Row> rows = {
      {"Device does not support Art-Net IP configuration",
       [](DeviceController& c, const ResolvedDevice& d) {
         return c.setIpAndSubnetArtNet(d, kNewAddress, kMask, std::nullopt);
       }},
      {"Device does not support Art-Net DHCP configuration",
       [](DeviceController& c, const ResolvedDevice& d) { return c.enableDhcpArtNet(d); }},
      {"Device does not support LLRP IP configuration",
       [](DeviceController& c, const ResolvedDevice& d) {
         return c.setIpAndSubnetLlrp(d, kNewAddress, kMask, std::nullopt);
       }},
      {"Device does not support LLRP DHCP configuration",
       [](DeviceController& c, const ResolvedDevice& d) { return c.enableDhcpLlrp(d); }},
      {"Device does not support setting network settings",
       [](DeviceController& c, const ResolvedDevice& d) {
         return c.setIpAndSubnet(d, kNewAddress, kMask, kGateway);
       }},
      {"Device does not support enabling DHCP",
       [](DeviceController& c, const ResolvedDevice& d) { return c.enableDhcp(d); }},
  };
  // An LLRP record that has gone stale counts as none, though the device still lists LLRP.
  ResolvedDevice stale = device({.llrp = true});
  stale.llrpRef->changeCounter += 1;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    CapturedLogLines log;
    const CommandResult result = row.op(world.controller, stale);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), CommandError(DeviceError::Unsupported));
    const auto records = structuredRecords(log, row.text);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].value("device_id", ""), kIpRoutingId) << records[0].dump();
  }
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(world.coordinator.requests.empty());
  ResolvedDevice none;
  EXPECT_FALSE(world.controller.setIpAndSubnet(none, kNewAddress, kMask, std::nullopt));
}

TEST_F(IpRoutingTest, SignetNodeTakesTheIpv4TlvsWithTheGatewayItReported) {
  signetInfo.node.supportedTids = {0x0502, 0x0503, 0x0504, 0x0505};
  signet::NodeNetworkData network;
  network.ipv4Mode = 0;
  network.ipv4Gateway = IPv4::fromOctets(10, 0, 0, 254).value();
  signetInfo.node.network = network;
  Ways ways{.artNetNode = true, .artRdmRoute = true, .llrp = true};
  ways.signet = true;
  const ResolvedDevice node = device(ways);
  using Bytes = std::vector<uint8_t>;
  struct Row {
    std::optional<IPv4> gateway;
    Bytes gatewayBytes;
  };
  for (const Row& row :
       {Row{std::nullopt, Bytes{10, 0, 0, 254}}, Row{kGateway, Bytes{10, 0, 0, 1}}}) {
    world.managers.signetSets.clear();
    ASSERT_TRUE(world.controller.setIpAndSubnet(node, kNewAddress, kMask, row.gateway));
    ASSERT_EQ(world.managers.signetSets.size(), 0u);  // sent when the command starts
    ASSERT_FALSE(world.coordinator.submitted.empty());
    Command& command = world.coordinator.submitted.back();
    EXPECT_EQ(command.property, DevicePropertyType::ipConfig);
    EXPECT_EQ(command.previousValue, nlohmann::json({{"ip", "10.0.0.7"}}));
    EXPECT_EQ(command.expectedValue,
              nlohmann::json({{"ip", "10.0.0.50"}, {"subnetMask", "255.255.255.0"}}));
    ASSERT_TRUE(command.send());
    const auto& tlvs = world.managers.signetSets.back().tlvs;
    ASSERT_EQ(tlvs.size(), 4u);
    EXPECT_EQ(tlvs[0].type, 0x0502);
    EXPECT_EQ(tlvs[0].value, Bytes{0});
    EXPECT_EQ(tlvs[1].type, 0x0503);
    EXPECT_EQ(tlvs[1].value, (Bytes{10, 0, 0, 50}));
    EXPECT_EQ(tlvs[2].type, 0x0504);
    EXPECT_EQ(tlvs[2].value, (Bytes{255, 255, 255, 0}));
    EXPECT_EQ(tlvs[3].type, 0x0505);
    EXPECT_EQ(tlvs[3].value, row.gatewayBytes);
  }
  ASSERT_TRUE(world.controller.enableDhcp(node));
  Command& dhcp = world.coordinator.submitted.back();
  EXPECT_EQ(dhcp.previousValue, nlohmann::json({{"ipMode", "static"}}));
  EXPECT_EQ(dhcp.expectedValue, nlohmann::json({{"ipMode", "dhcp"}}));
  ASSERT_TRUE(dhcp.send());
  ASSERT_EQ(world.managers.signetSets.back().tlvs.size(), 1u);
  EXPECT_EQ(world.managers.signetSets.back().tlvs[0].value, Bytes{1});
  // The Sig-Net route leaves nothing to follow up and no runner was asked.
  EXPECT_FALSE(world.controller.hasPendingNetworkChange(kIpRoutingId));
  EXPECT_TRUE(calls().empty());

  // Without 0x0505 the static change takes the chain; DHCP still goes by Sig-Net.
  signetInfo.node.supportedTids = {0x0502, 0x0503, 0x0504};
  const size_t commands = world.coordinator.submitted.size();
  ASSERT_TRUE(world.controller.setIpAndSubnet(node, kNewAddress, kMask, std::nullopt));
  EXPECT_EQ(world.coordinator.submitted.size(), commands);
  EXPECT_EQ(calls().front().rfind("rdm.setIpAndSubnet:", 0), 0u);
}

TEST_F(IpRoutingTest, DhcpOverArtIpProgDeletesTheDeviceAndThenWaitsForIt) {
  const ResolvedDevice node = device({.artNetNode = true});
  CapturedLogLines log;
  const std::string id = requestIdOf(world.controller.enableDhcp(node));
  EXPECT_THAT(calls(), ElementsAre("artnet.enableDhcp:" + id));
  // The runner tells of the accepted change before it reports the result.
  world.artNetRunner.deviceCallback(kIpRoutingId);
  world.artNetRunner.completion(check(Kind::Success));
  EXPECT_TRUE(world.controller.hasPendingNetworkChange(kIpRoutingId));
  world.controller.tick();
  EXPECT_EQ(world.managers.unified.findByUuid(kIpRoutingUuid), nullptr);
  const auto seen = calls();
  EXPECT_EQ(seen.front(), "setConnectionStatus:" + std::string(kIpRoutingId) + ":1");
  EXPECT_THAT(seen, ::testing::Contains("removeDevice:" + std::string(kIpRoutingId)));
  EXPECT_EQ(structuredRecords(log, "Deleted device after IP change (will be rediscovered)").size(),
            1u);
  // Nobody shows up under the id: the wait ends after 60 s with the DHCP type.
  now += DeviceController::kPendingNetworkChangeNs + 1;
  world.controller.tick();
  EXPECT_FALSE(world.controller.hasPendingNetworkChange(kIpRoutingId));
  const auto timedOut = structuredRecords(log, "Pending network change timed out");
  ASSERT_EQ(timedOut.size(), 1u);
  EXPECT_EQ(timedOut[0]["metadata"].value("type", ""), "DHCP");
}

TEST_F(IpRoutingTest, TolvexNodeOffTheHostSubnetsIsConfiguredOverLlrp) {
  Ways ways{.llrp = true, .tolvex = true};
  const ResolvedDevice node = device(ways);
  IpUpdate staticUpdate;
  staticUpdate.setIpAddress("10.0.0.50");
  staticUpdate.setSubnetMask("255.255.255.0");
  staticUpdate.setGateway("10.0.0.1");
  IpUpdate dhcp;
  dhcp.setIsDhcp(true);
  {
    OneHostLink link(IPv4::fromOctets(192, 168, 1, 2), IPv4::fromOctets(255, 255, 255, 0));
    const std::string id = requestIdOf(world.controller.setIpConfig(node, staticUpdate));
    // The gateway the request held cannot go over LLRP: the runner is told it was asked.
    EXPECT_THAT(calls(),
                ElementsAre("rdm.setIpAndSubnet:10.0.0.50:255.255.255.0:LLRP:gateway:" + id));
    const std::string dhcpId = requestIdOf(world.controller.setIpConfig(node, dhcp));
    EXPECT_THAT(calls(), ElementsAre("rdm.setDhcp:LLRP:" + dhcpId));
    IpUpdate noMask;
    noMask.setIpAddress("10.0.0.50");
    const CommandResult refused = world.controller.setIpConfig(node, noMask);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), CommandError(DeviceError::InvalidParameter));
  }
  {
    OneHostLink link(IPv4::fromOctets(10, 0, 0, 2), IPv4::fromOctets(255, 255, 255, 0));
    ASSERT_TRUE(world.controller.setIpConfig(node, staticUpdate));
    EXPECT_THAT(calls(), ElementsAre("tolvex.setIpConfig:" + std::string(kIpRoutingId)));
    EXPECT_FALSE(world.controller.hasPendingNetworkChange(kIpRoutingId));
    ASSERT_TRUE(world.controller.setIpConfig(node, dhcp));
    const auto pending = world.controller.pendingNetworkChange(kIpRoutingId);
    ASSERT_TRUE(pending);
    EXPECT_TRUE(pending->isDhcp);
    EXPECT_TRUE(pending->isTolvex);
    EXPECT_EQ(pending->oldIp, "10.0.0.7");
  }
  // No link manager: the node's own HTTP interface.
  calls();
  ASSERT_TRUE(world.controller.setIpConfig(node, staticUpdate));
  EXPECT_THAT(calls(), ElementsAre("tolvex.setIpConfig:" + std::string(kIpRoutingId)));
}

TEST_F(IpRoutingTest, FailedTolvexWriteIsRetriedOverRdmUnderItsRequest) {
  IpUpdate update;
  update.setIpAddress("10.0.0.50");
  update.setSubnetMask("255.255.255.0");
  const ResolvedDevice node = device({.llrp = true, .tolvex = true});
  ASSERT_TRUE(world.controller.setIpConfig(node, update));
  calls();
  auto& failed = world.tolvexRunner.callbacks.onIpChangeFailed;
  ASSERT_TRUE(failed);
  for (auto result : {tolvex::HttpResult::InvalidResponse, tolvex::HttpResult::NotFound,
                      tolvex::HttpResult::DeviceError}) {
    SCOPED_TRACE(int(result));
    world.coordinator.requests.clear();
    CapturedLogLines log;
    // The answer comes at once; the request stays open until the retry is submitted.
    EXPECT_TRUE(failed(kIpRoutingId, update, result, "R1"));
    EXPECT_THAT(world.coordinator.requests, ElementsAre("open:R1"));
    EXPECT_TRUE(calls().empty());
    const auto retrying = structuredRecords(
        log, "Retrying Tolvex IP config via generic transport after TOLVEX HTTP failure");
    ASSERT_EQ(retrying.size(), 1u);
    EXPECT_EQ(retrying[0]["metadata"].value("httpResult", ""), std::to_string(int(result)));
    world.controller.tick();
    EXPECT_THAT(calls(), ElementsAre("rdm.setIpAndSubnet:10.0.0.50:255.255.255.0:-:-:R1"));
    EXPECT_THAT(world.coordinator.requests, ElementsAre("open:R1", "close:R1"));
    completeRequest("R1", RequestStatus::Succeeded);
    const auto pending = world.controller.pendingNetworkChange(kIpRoutingId);
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->newIp, "10.0.0.50");
    EXPECT_TRUE(pending->isTolvex);
  }
  // A device setIpConfig never saw with another route: the runner's failure stands.
  EXPECT_FALSE(failed("11111111-2222-4333-8444-555555555555", update,
                      tolvex::HttpResult::DeviceError, "R2"));
  world.controller.tick();
  EXPECT_TRUE(calls().empty());
}

TEST_F(IpRoutingTest, RetryWithoutAnAddressFailsAndStillClosesTheRequest) {
  IpUpdate update;
  update.setGateway("10.0.0.1");
  const ResolvedDevice node = device({.llrp = true, .tolvex = true});
  ASSERT_TRUE(world.controller.setIpConfig(node, update));
  calls();
  CapturedLogLines log;
  EXPECT_TRUE(world.tolvexRunner.callbacks.onIpChangeFailed(kIpRoutingId, update,
                                                            tolvex::HttpResult::DeviceError, "R3"));
  world.controller.tick();
  EXPECT_THAT(world.coordinator.requests, ElementsAre("open:R3", "close:R3"));
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(structuredRecords(
                log, "Cannot fall back Tolvex IP config: static IP or subnet mask is missing")
                .size(),
            1u);
  EXPECT_FALSE(world.controller.hasPendingNetworkChange(kIpRoutingId));
}

}  // namespace
