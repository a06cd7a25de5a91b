#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MessageSenders.h"
#include "ParsedPacket.h"
#include "SendMessage.h"
#include "SignetTestBytes.h"
#include "SignetTestMessages.h"
#include "SocketLayerFakes.h"
#include "TlvCodec.h"
#include "Topic.h"

namespace signet {
namespace {

using test::fromHex;
using test::testKey;
using test::toHex;

const Tuid kManager = {0x7A, 0x70, 0x00, 0x00, 0x00, 0x01};
const Tuid kTarget = {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
const auto kKey = testKey(0x40);

ManagerSetRequest setRequest() {
  ManagerSetRequest request;
  request.senderTuid = kManager;
  request.endpoint = 1;
  request.targetTuid = kTarget;
  request.tlvs = {{0x0605, {0x00, 'B', 'a', 'r'}}};
  request.sessionId = 3;
  request.sequenceNumber = 9;
  request.messageId = 0x0102;
  request.scope = "local";
  return request;
}

ManagerQueryRequest queryRequest(std::vector<uint16_t> tids) {
  ManagerQueryRequest request;
  request.senderTuid = kManager;
  request.endpoint = 0;
  request.targetTuid = kTarget;
  request.tids = std::move(tids);
  request.sessionId = 3;
  request.sequenceNumber = 10;
  request.scope = "local";
  return request;
}

ManagerPollRequest pollRequest() {
  ManagerPollRequest request;
  request.managerTuid = kManager;
  request.manufacturerCode = 0x7A70;
  request.productVariant = 2;
  request.tuidRangeHigh = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  request.targetEndpoint = kPollAllEndpoints;
  request.queryLevel = 3;
  request.sessionId = 4;
  request.sequenceNumber = 1;
  request.scope = "local";
  return request;
}

// Every built message parses to what was built, and verifies with its key only.
void expectRoundTrip(const BuiltPacket& built) {
  ASSERT_LE(built.datagram.size(), kMaxDatagramSize);
  const auto parsed = parsePacket(built.datagram);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->uri, built.uri);
  EXPECT_EQ(toHex(parsed->payload), toHex(built.payload));
  EXPECT_EQ(parsed->security.senderId, built.security.senderId);
  EXPECT_EQ(parsed->security.senderId[6], 0);
  EXPECT_EQ(parsed->security.senderId[7], 0);
  if (built.security.securityMode == kSecurityModeSecure) {
    EXPECT_TRUE(parsed->verify(kKey));
    EXPECT_FALSE(parsed->verify(testKey(0x41)));
  }
}

TEST(MessageSendersTest, SetIsAddressedToTheTargetEndpoint) {
  const auto built = buildManagerSet(setRequest(), kKey);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->uri, "/sig-net/v1/local/manager/0A0B0C0D0E0F/1");
  // Header, then the Uri-Path options: sig-net, v1, local, manager, the TUID and 1.
  const std::string expectedStart =
      toHex(fromHex("50020102 B7 7369672d6e6574 02 7631 05 6c6f63616c 07 6d616e61676572"
                    "0C 304130423043304430453046 01 31"));
  EXPECT_EQ(toHex(built->datagram).substr(0, expectedStart.size()), expectedStart);
  EXPECT_EQ(toHex(built->payload), "0605000400426172");
  EXPECT_EQ(built->security.sessionId, 3u);
  EXPECT_EQ(built->security.sequenceNumber, 9u);
  expectRoundTrip(*built);
}

// A standard node answers nothing for a query that names a type it cannot read, such as its
// identity: only the asked types go out.
TEST(MessageSendersTest, QueryNamesOnlyTheAskedTypesInOrder) {
  const auto built = buildManagerQuery(queryRequest({0x0501}), kKey);
  ASSERT_TRUE(built);
  EXPECT_EQ(toHex(built->payload), "05010000");
  expectRoundTrip(*built);
  const auto labelAndRoles = buildManagerQuery(queryRequest({0x0609, 0x0605}), kKey);
  ASSERT_TRUE(labelAndRoles);
  EXPECT_EQ(toHex(labelAndRoles->payload), "0609000006050000");
}

TEST(MessageSendersTest, SetCarriesItsTokenBehindTheHeader) {
  ManagerSetRequest request = setRequest();
  request.token = {0x40, 0x07};
  const auto built = buildManagerSet(request, kKey);
  ASSERT_TRUE(built);
  EXPECT_EQ(toHex(built->datagram).substr(0, 12), "520201024007");
  const auto parsed = parsePacket(built->datagram);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->tokenLength, 2);
  EXPECT_EQ(parsed->token[0], 0x40);
  EXPECT_EQ(parsed->token[1], 0x07);
  EXPECT_TRUE(parsed->verify(kKey)) << "the token is outside the code";
  request.token.assign(9, 1);
  EXPECT_FALSE(buildManagerSet(request, kKey)) << "RFC 7252 tokens are at most 8 bytes";
}

TEST(MessageSendersTest, PollCarriesOnePollTlv) {
  const auto built = buildPoll(pollRequest(), kKey);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->uri, "/sig-net/v1/local/poll");
  expectRoundTrip(*built);
  const auto parsed = parsePacket(built->datagram);
  const auto poll = readPollRequest(*parsed);
  ASSERT_TRUE(poll);
  EXPECT_EQ(poll->managerTuid, kManager);
  EXPECT_EQ(poll->soem, 0x7A700002u);
  EXPECT_EQ(poll->targetEndpoint, 0xFFFF);
  EXPECT_EQ(poll->queryLevel, 3);
}

TEST(MessageSendersTest, OpenModeSealsNoCounterAndNoCode) {
  ManagerSetRequest request = setRequest();
  request.securityMode = kSecurityModeOpen;
  const auto built = buildManagerSet(request, kKey);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->security.sessionId, 0u);
  EXPECT_EQ(built->security.sequenceNumber, 0u);
  EXPECT_EQ(built->security.hmacLength, 0u);
  // Option 2236 follows 2204 with an empty value, then the payload marker.
  EXPECT_NE(toHex(built->datagram).find("d013ff"), std::string::npos);
  expectRoundTrip(*built);
}

TEST(MessageSendersTest, RequestsThatCannotBeBuilt) {
  auto set = setRequest();
  set.scope = "";
  EXPECT_FALSE(buildManagerSet(set, kKey));
  set.scope = std::string(33, 'a');
  EXPECT_FALSE(buildManagerSet(set, kKey));
  set.scope = std::string(32, 'a');
  EXPECT_TRUE(buildManagerSet(set, kKey));
  set = setRequest();
  set.tlvs.clear();
  EXPECT_FALSE(buildManagerSet(set, kKey));
  set = setRequest();
  set.securityMode = 2;
  EXPECT_FALSE(buildManagerSet(set, kKey));
  EXPECT_FALSE(buildManagerQuery(queryRequest({}), kKey));
  auto query = queryRequest({0x0605});
  query.scope = "lo/cal";
  EXPECT_FALSE(buildManagerQuery(query, kKey));
  auto poll = pollRequest();
  poll.queryLevel = 4;
  EXPECT_FALSE(buildPoll(poll, kKey));
  poll = pollRequest();
  poll.securityMode = 0xFF;
  EXPECT_FALSE(buildPoll(poll, kKey));
}

TEST(MessageSendersTest, DatagramOf1400BytesBuildsAnd1401DoesNot) {
  auto request = setRequest();
  request.tlvs = {{0x8001, {}}};
  const auto base = buildManagerSet(request, kKey);
  ASSERT_TRUE(base);
  const size_t room = kMaxDatagramSize - base->datagram.size();
  request.tlvs[0].value.assign(room, 0x55);
  const auto exact = buildManagerSet(request, kKey);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->datagram.size(), 1400u);
  expectRoundTrip(*exact);
  request.tlvs[0].value.push_back(0x55);
  EXPECT_FALSE(buildManagerSet(request, kKey));
}

TEST(MessageSendersTest, SenderIdEndsInEndpointZeroWhateverTheTarget) {
  auto set = setRequest();
  set.endpoint = 65280;
  auto query = queryRequest({0x0901});
  query.endpoint = 7;
  for (const auto& built : {buildManagerSet(set, kKey), buildManagerQuery(query, kKey),
                            buildPoll(pollRequest(), kKey)}) {
    ASSERT_TRUE(built);
    EXPECT_EQ(built->security.senderId, (SenderId{0x7A, 0x70, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}));
  }
}

TEST(MessageSendersTest, SendHelperPicksGroupOrNodeAndTtl) {
  fakes::FakeUdpSocket socket;
  const auto set = buildManagerSet(setRequest(), kKey);
  const auto poll = buildPoll(pollRequest(), kKey);
  ASSERT_TRUE(set && poll);
  EXPECT_TRUE(sendMessage(socket, *set, TopicKind::Manager));
  EXPECT_TRUE(sendMessage(socket, *poll, TopicKind::Poll));
  EXPECT_TRUE(sendMessage(socket, *poll, TopicKind::Poll, IPv4::fromOctets(10, 0, 0, 5)));
  ASSERT_EQ(socket.sent.size(), 3u);
  EXPECT_EQ(socket.sent[0].destination, IPv4::fromOctets(239, 254, 255, 251));
  EXPECT_EQ(socket.sent[0].port, kSignetPort);
  EXPECT_EQ(socket.sent[0].ttl, 32);
  EXPECT_EQ(socket.sent[0].data, set->datagram);
  EXPECT_EQ(socket.sent[1].destination, IPv4::fromOctets(239, 254, 255, 252));
  EXPECT_EQ(socket.sent[1].ttl, 32);
  EXPECT_EQ(socket.sent[2].destination, IPv4::fromOctets(10, 0, 0, 5));
  EXPECT_EQ(socket.sent[2].ttl, -1);

  // The URI must name the expected kind and have a group.
  EXPECT_FALSE(sendMessage(socket, *set, TopicKind::Poll));
  EXPECT_FALSE(sendMessage(socket, "/sig-net/v1/local/manager/0a0b0c0d0e0f/1", set->datagram,
                           TopicKind::Manager));
  EXPECT_FALSE(sendMessage(socket, "/not-sig-net", set->datagram, TopicKind::Manager));
  EXPECT_EQ(socket.sent.size(), 3u);
  socket.sendResult = false;
  EXPECT_FALSE(sendMessage(socket, *set, TopicKind::Manager));
}

}  // namespace
}  // namespace signet
