#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <stdexcept>
#include <thread>

#include "FakeRdmGateway.h"
#include "OVBasicNetworkLink.h"
#include "RdmPacketSender.h"
#include "SenderTestSupport.h"

namespace {

using mx::test::FakeRdmGateway;
using namespace senders_test;

const RdmUid kUid(0x7a70, 0x00c0ffee);
const IPv4 kNode = IPv4::fromOctets(10, 0, 0, 20);

RdmRequestPacket requestFor(const std::vector<uint8_t>& bytes) {
  RdmRequestPacket request;
  request.deviceId = "dev-1";
  request.requestId = "req-1";
  request.packet = bytes;
  request.timeoutMs = 2500;
  return request;
}

using Operation = RdmSendResult (RdmPacketSender::*)(const RdmRequestPacket&);

struct Transport {
  const char* name;
  Operation send;
};
const std::vector<Transport> kTransports = {
    {"Art-RDM", &RdmPacketSender::sendArtRdmCommand},
    {"LLRP", &RdmPacketSender::sendLlrpRdmCommand},
    {"Sig-Net", &RdmPacketSender::sendSignetRdmCommand},
};

// What one failure must leave: the error, the one error record (or none) and its fields.
struct FailureCase {
  std::string name;
  std::function<void(FakeRdmGateway&)> arrange;
  Operation send;
  CommandError error;
  std::string record;     // the one record written, empty: none at all
  std::string errorText;  // its error_message, empty: none
};

TEST(RdmPacketSender, FailuresAnswerTheirErrorWithOneRecordOfTheirOwnOrNone) {
  const auto throwing = [](FakeRdmGateway& g) {
    g.duringSend = [](const std::string&) { throw std::runtime_error("socket gone"); };
  };
  const auto routed = [](FakeRdmGateway& g) {
    g.routes[kUid] = FakeRdmGateway::route(kNode, 0, 1);
  };
  const std::vector<FailureCase> cases = {
      {"no route", [](FakeRdmGateway&) {}, &RdmPacketSender::sendArtRdmCommand,
       DeviceError::NotFound, "RDM device not found in TOD entries", ""},
      {"route without advertiser",
       [](FakeRdmGateway& g) {
         g.routes[kUid] = FakeRdmGateway::route(kNode, 0, 1, 0);
         g.hideSilentRoutes = false;
       },
       &RdmPacketSender::sendArtRdmCommand, DeviceError::NotFound,
       "RDM device has no active TOD advertiser", ""},
      {"Art-RDM refused by the gateway",
       [&](FakeRdmGateway& g) {
         routed(g);
         g.artRdmRefusal = DeviceError::ScheduleFailed;
       },
       &RdmPacketSender::sendArtRdmCommand, DeviceError::ScheduleFailed, "", ""},
      {"Art-RDM gateway throws",
       [&](FakeRdmGateway& g) {
         routed(g);
         throwing(g);
       },
       &RdmPacketSender::sendArtRdmCommand, DeviceError::ScheduleFailed,
       "Failed to schedule Art-Net RDM command", "socket gone"},
      {"no LLRP target", [](FakeRdmGateway&) {}, &RdmPacketSender::sendLlrpRdmCommand,
       LlrpError::DeviceNotFound, "", ""},
      {"LLRP gateway throws", throwing, &RdmPacketSender::sendLlrpRdmCommand,
       DeviceError::ScheduleFailed, "Failed to schedule LLRP RDM command", "socket gone"},
      {"no Sig-Net node (the gateway's own record)", [](FakeRdmGateway&) {},
       &RdmPacketSender::sendSignetRdmCommand, DeviceError::ScheduleFailed,
       "Failed to queue Sig-Net RDM command", ""},
      {"Sig-Net gateway throws", throwing, &RdmPacketSender::sendSignetRdmCommand,
       DeviceError::ScheduleFailed, "Failed to schedule Sig-Net RDM command", "socket gone"},
  };
  const std::vector<uint8_t> bytes = rdmRequest(kUid, 7);
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRdmGateway gateway;
    c.arrange(gateway);
    RdmPacketSender sender(gateway);
    mx::test::CapturedLogLines log;
    const RdmSendResult result = (sender.*c.send)(requestFor(bytes));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_TRUE(gateway.artRdmSends().empty() && gateway.llrpSends().empty() &&
                gateway.signetSends().empty());
    const auto records = log.records();
    if (c.record.empty()) {
      EXPECT_TRUE(records.empty()) << records.front().message;
      continue;
    }
    ASSERT_EQ(records.size(), 1u) << records.back().message;
    EXPECT_EQ(records[0].severity, OVLogging::Severity::error);
    const auto found = recordsWith(log, c.record);
    ASSERT_EQ(found.size(), 1u) << records[0].message;
    EXPECT_EQ(member(found[0], "request_id"), "req-1");
    EXPECT_EQ(member(found[0], "metadata.rdmUid"), "7a70:c0ffee");
    // The gateway's own record knows no device id.
    if (c.record != "Failed to queue Sig-Net RDM command") {
      EXPECT_EQ(member(found[0], "device_id"), "dev-1");
    }
    EXPECT_EQ(member(found[0], "error_message"), c.errorText.empty() ? "<none>" : c.errorText);
  }
}

// An empty request, or one too short to name its device and transaction, sends nothing on
// any transport.
TEST(RdmPacketSender, RequestsWithoutTheirHeaderAreInvalidEverywhere) {
  FakeRdmGateway gateway;
  gateway.routes[kUid] = FakeRdmGateway::route(kNode, 0, 1);
  gateway.llrpTargets = {kUid};
  gateway.signetUids = {kUid};
  RdmPacketSender sender(gateway);
  const std::vector<uint8_t> full = rdmRequest(kUid, 7);
  for (const size_t length : {size_t(0), size_t(1), size_t(15)}) {
    const std::vector<uint8_t> cut(full.begin(), full.begin() + length);
    for (const Transport& transport : kTransports) {
      SCOPED_TRACE(std::string(transport.name) + " with " + std::to_string(length) + " bytes");
      mx::test::CapturedLogLines log;
      const RdmSendResult result = (sender.*transport.send)(requestFor(cut));
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), CommandError(DeviceError::InvalidParameter));
      if (transport.send == &RdmPacketSender::sendSignetRdmCommand) {
        EXPECT_TRUE(log.records().empty());
        continue;
      }
      const std::string text =
          std::string("Invalid requestPacket parameter for ") +
          (transport.send == &RdmPacketSender::sendArtRdmCommand ? "sendArtRdmCommand"
                                                                 : "sendLlrpRdmCommand");
      const auto found = recordsWith(log, text);
      ASSERT_EQ(found.size(), 1u);
      EXPECT_EQ(member(found[0], "device_id"), "dev-1");
      EXPECT_EQ(member(found[0], "request_id"), "req-1");
    }
  }
  EXPECT_EQ(gateway.routeLookups(), 0u);
  EXPECT_TRUE(gateway.artRdmSends().empty() && gateway.llrpSends().empty() &&
              gateway.signetSends().empty());
  ASSERT_TRUE(sender.sendLlrpRdmCommand(requestFor(full)));
  EXPECT_EQ(gateway.llrpSends().size(), 1u);
}

// ArtRdm carries the request from its sub-start code on, to the Net and Address of the
// route, through the route's link or else the link the node was last heard on.
TEST(RdmPacketSender, ArtRdmTakesTheRequestWithoutStartCodeToTheRoutesPort) {
  OVBasicNetworkLink routeLink(IPv4::fromOctets(10, 0, 0, 1), IPv4::fromOctets(255, 0, 0, 0));
  OVBasicNetworkLink heardOn(IPv4::fromOctets(10, 0, 0, 2), IPv4::fromOctets(255, 0, 0, 0));
  FakeRdmGateway gateway;
  gateway.nodeLinks[kNode] = &heardOn;
  const std::vector<uint8_t> bytes = rdmRequest(kUid, 0x5a);
  for (OVBasicNetworkLink* link : {&routeLink, static_cast<OVBasicNetworkLink*>(nullptr)}) {
    ArtNetTodEntry route = FakeRdmGateway::route(kNode, 0x12, 0x34);
    route.routeLink = link;
    gateway.routes[kUid] = route;
    RdmPacketSender sender(gateway);
    mx::test::CapturedLogLines log;
    const RdmSendResult result = sender.sendArtRdmCommand(requestFor(bytes));
    ASSERT_TRUE(result);
    EXPECT_EQ(result.value(), gateway.plannedTime);
    const auto scheduled = recordsWith(log, "Art-Net RDM command scheduled");
    ASSERT_EQ(scheduled.size(), 1u);
    EXPECT_EQ(member(scheduled[0], "device_id"), "dev-1");
    EXPECT_EQ(member(scheduled[0], "metadata.rdmUid"), "7a70:c0ffee");
    EXPECT_EQ(member(scheduled[0], "metadata.transactionNumber"), "90");
  }
  const auto sends = gateway.artRdmSends();
  ASSERT_EQ(sends.size(), 2u);
  for (const auto& send : sends) {
    EXPECT_EQ(send.node, kNode);
    EXPECT_EQ(send.net, 0x12);
    EXPECT_EQ(send.address, 0x34);
    EXPECT_EQ(send.requestId, "req-1");
    EXPECT_EQ(send.rdm, std::vector<uint8_t>(bytes.begin() + 1, bytes.end()));
    EXPECT_EQ(send.rdm.front(), 0x01);
  }
  EXPECT_EQ(sends[0].link, &routeLink);
  EXPECT_EQ(sends[1].link, &heardOn);
}

// The LLRP transaction number is not the sender's: the gateway takes it from the series of
// the LLRP manager's CID, which its probes and polls share.
TEST(RdmPacketSender, LlrpTakesTheWholeRequestAndLogsItsRdmTransaction) {
  FakeRdmGateway gateway;
  gateway.llrpTargets = {kUid};
  RdmPacketSender sender(gateway);
  const std::vector<uint8_t> bytes = rdmRequest(kUid, 3);
  mx::test::CapturedLogLines log;
  ASSERT_TRUE(sender.sendLlrpRdmCommand(requestFor(bytes)));
  ASSERT_TRUE(sender.sendLlrpRdmCommand(requestFor(bytes)));
  ASSERT_EQ(gateway.llrpSends().size(), 2u);
  EXPECT_EQ(gateway.llrpSends().at(0).frame, bytes) << "the start code travels too";
  const auto scheduled = recordsWith(log, "LLRP RDM command scheduled");
  ASSERT_EQ(scheduled.size(), 2u);
  EXPECT_EQ(member(scheduled[0], "metadata.transactionNumber"), "3");
}

TEST(RdmPacketSender, SignetTakesTheWholeRequestAndTimeOutAndPlansNoTime) {
  FakeRdmGateway gateway;
  gateway.signetUids = {kUid};
  RdmPacketSender sender(gateway);
  const std::vector<uint8_t> bytes = rdmRequest(kUid, 3);
  mx::test::CapturedLogLines log;
  const RdmSendResult result = sender.sendSignetRdmCommand(requestFor(bytes));
  ASSERT_TRUE(result);
  EXPECT_FALSE(result.value());
  ASSERT_EQ(gateway.signetSends().size(), 1u);
  EXPECT_EQ(gateway.signetSends()[0].frame, bytes);
  EXPECT_EQ(gateway.signetSends()[0].timeoutMs, 2500);
  EXPECT_EQ(gateway.signetSends()[0].requestId, "req-1");
  EXPECT_TRUE(log.records().empty());
}

}  // namespace
