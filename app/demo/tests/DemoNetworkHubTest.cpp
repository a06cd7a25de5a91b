#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CapturedLogLines.h"
#include "DemoNetworkHub.h"
#include "OVX86NetworkLink.h"
#include "StringFunctions.h"

namespace {

using mx::demo::Datagram;
using mx::demo::DemoNetworkConditions;
using mx::demo::DemoNetworkEndpoint;
using mx::demo::DemoNetworkHub;

IPv4 ip(const std::string& text) { return StringFunctions::parseIpv4(text); }

std::unique_ptr<OVX86NetworkLink> makeLink(const std::string& name, const std::string& address,
                                           const std::string& mask) {
  auto link = std::make_unique<OVX86NetworkLink>();
  link->name = name;
  link->setIp(ip(address));
  link->setSubnetMask(ip(mask));
  return link;
}

// A hub on a clock the test moves.
class HubFixture {
 protected:
  int64_t now = 1'000'000'000;
  DemoNetworkHub hub{[this] { return now; }};
};

// ---------------------------------------------------------------------------------------------
// Which endpoints a datagram reaches.

struct EndpointSpec {
  std::string name;
  std::string link;
  uint16_t port;
  std::vector<std::string> groups = {};
};

struct DeliveryCase {
  std::string name;
  std::vector<EndpointSpec> endpoints;
  std::vector<std::string> offlineLinks;
  std::string sender;
  std::string destination;
  uint16_t port;
  std::vector<std::string> receivers;  // in bind order
};

class HubDelivery : public HubFixture, public ::testing::TestWithParam<DeliveryCase> {
 protected:
  HubDelivery() {
    links["l1"] = makeLink("l1", "10.0.0.1", "255.255.255.0");
    links["l2"] = makeLink("l2", "10.0.0.2", "255.255.255.0");
    links["l3"] = makeLink("l3", "10.0.1.3", "255.255.255.0");  // another subnet
    links["l4"] = makeLink("l4", "10.0.0.4", "0.0.0.0");        // no mask
  }
  std::map<std::string, std::unique_ptr<OVX86NetworkLink>> links;
};

TEST_P(HubDelivery, ReachesExactlyTheExpectedEndpoints) {
  const DeliveryCase& c = GetParam();
  std::vector<std::pair<std::string, std::shared_ptr<DemoNetworkEndpoint>>> endpoints;
  const DemoNetworkEndpoint* sender = nullptr;
  for (const EndpointSpec& spec : c.endpoints) {
    auto endpoint = hub.bind(links.at(spec.link).get(), spec.port);
    ASSERT_NE(endpoint, nullptr) << spec.name;
    for (const std::string& group : spec.groups) endpoint->joinGroup(ip(group));
    if (spec.name == c.sender) sender = endpoint.get();
    endpoints.emplace_back(spec.name, endpoint);
  }
  ASSERT_NE(sender, nullptr);
  for (const std::string& link : c.offlineLinks) hub.setLinkOffline(links.at(link).get(), true);

  const std::vector<uint8_t> payload{1, 2, 3};
  const uint64_t queued =
      hub.deliver(sender, sender->address(), 7000, ip(c.destination), c.port, payload);

  std::vector<std::string> reached;
  for (const auto& [name, endpoint] : endpoints) {
    std::vector<Datagram> got;
    endpoint->setReceiveCallback([&](const Datagram& datagram) { got.push_back(datagram); });
    endpoint->deliverDue();
    if (got.empty()) continue;
    reached.push_back(name);
    ASSERT_EQ(got.size(), 1u) << name;
    EXPECT_EQ(got[0].sourceIp, sender->address());
    EXPECT_EQ(got[0].destinationIp, ip(c.destination));
    EXPECT_EQ(got[0].sourcePort, 7000);
    EXPECT_EQ(got[0].destinationPort, c.port);
    EXPECT_EQ(got[0].payload, payload);
  }
  EXPECT_EQ(reached, c.receivers);
  EXPECT_EQ(queued, c.receivers.size());
}

const std::vector<EndpointSpec> kFourOnOnePort{
    {"a", "l1", 6454}, {"b", "l2", 6454}, {"c", "l3", 6454}, {"z", "l4", 6454}, {"p", "l2", 6455}};

INSTANTIATE_TEST_SUITE_P(
    Table, HubDelivery,
    ::testing::Values(
        DeliveryCase{"UnicastToTheSenderItself", kFourOnOnePort, {}, "a", "10.0.0.1", 6454, {"a"}},
        DeliveryCase{"UnicastToAnotherEndpointOnThatPortOnly",
                     kFourOnOnePort,
                     {},
                     "a",
                     "10.0.0.2",
                     6454,
                     {"b"}},
        DeliveryCase{"UnicastToAnAddressNobodyHas", kFourOnOnePort, {}, "a", "10.0.0.9", 6454, {}},
        DeliveryCase{"UnicastToAPortNobodyHas", kFourOnOnePort, {}, "a", "10.0.0.2", 9999, {}},
        DeliveryCase{"LimitedBroadcastReachesEveryLinkButNotTheSender",
                     kFourOnOnePort,
                     {},
                     "a",
                     "255.255.255.255",
                     6454,
                     {"b", "c", "z"}},
        DeliveryCase{"DirectedBroadcastReachesItsSubnetButNotTheSenderNorMaskZero",
                     kFourOnOnePort,
                     {},
                     "a",
                     "10.0.0.255",
                     6454,
                     {"b"}},
        DeliveryCase{
            "DirectedBroadcastToAnotherSubnet", kFourOnOnePort, {}, "b", "10.0.1.255", 6454, {"c"}},
        DeliveryCase{"MulticastReachesMembersOnThePortTheSenderIncluded",
                     {{"a", "l1", 6454, {"239.255.0.1"}},
                      {"b", "l2", 6454, {"239.255.0.2", "239.255.0.1"}},
                      {"c", "l3", 6454, {"239.255.0.2"}},
                      {"z", "l4", 6454},
                      {"p", "l2", 6455, {"239.255.0.1"}}},
                     {},
                     "a",
                     "239.255.0.1",
                     6454,
                     {"a", "b"}},
        DeliveryCase{"MulticastFromANonMember",
                     {{"a", "l1", 6454}, {"b", "l2", 6454, {"239.255.0.1"}}},
                     {},
                     "a",
                     "239.255.0.1",
                     6454,
                     {"b"}},
        DeliveryCase{
            "NothingLeavesAnOfflineLink", kFourOnOnePort, {"l1"}, "a", "255.255.255.255", 6454, {}},
        DeliveryCase{"NothingLeavesAnOfflineLinkEvenToItself",
                     kFourOnOnePort,
                     {"l1"},
                     "a",
                     "10.0.0.1",
                     6454,
                     {}},
        DeliveryCase{"AnOfflineLinkReceivesNothing",
                     kFourOnOnePort,
                     {"l2", "l4"},
                     "a",
                     "255.255.255.255",
                     6454,
                     {"c"}},
        DeliveryCase{
            "AnOfflineLinkReceivesNoUnicast", kFourOnOnePort, {"l2"}, "a", "10.0.0.2", 6454, {}},
        DeliveryCase{"AnOfflineMemberReceivesNoMulticast",
                     {{"a", "l1", 6454, {"239.255.0.1"}}, {"b", "l2", 6454, {"239.255.0.1"}}},
                     {"l2"},
                     "a",
                     "239.255.0.1",
                     6454,
                     {"a"}}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Binding, offline marks and unbinding.

class Hub : public HubFixture, public ::testing::Test {
 protected:
  std::unique_ptr<OVX86NetworkLink> l1 = makeLink("l1", "10.0.0.1", "255.255.255.0");
  std::unique_ptr<OVX86NetworkLink> l2 = makeLink("l2", "10.0.0.2", "255.255.255.0");
  std::vector<uint8_t> bytes{0xAA};

  uint64_t send(const std::shared_ptr<DemoNetworkEndpoint>& from, IPv4 to,
                std::vector<uint8_t> payload = {0xAA}) {
    return hub.deliver(from.get(), from->address(), from->port(), to, from->port(), payload);
  }
};

TEST_F(Hub, AnAddressIsInUseAcrossLinkObjectsAndFreeAgainAfterUnbind) {
  auto sameAddress = makeLink("other", "10.0.0.1", "255.0.0.0");
  auto first = hub.bind(l1.get(), 6454);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(hub.bind(sameAddress.get(), 6454), nullptr);
  EXPECT_EQ(hub.bind(l1.get(), 6454), nullptr);
  EXPECT_NE(hub.bind(sameAddress.get(), 6455), nullptr) << "another port is free";
  EXPECT_NE(hub.bind(l2.get(), 6454), nullptr) << "another address is free";

  hub.unbind(first);
  EXPECT_NE(hub.bind(sameAddress.get(), 6454), nullptr);

  // Without a link the address is 0.0.0.0, in use like any other.
  EXPECT_NE(hub.bind(nullptr, 6454), nullptr);
  EXPECT_EQ(hub.bind(nullptr, 6454), nullptr);
}

TEST_F(Hub, OfflineMarksAreByLinkIdentity) {
  auto sameAddress = makeLink("l1", "10.0.0.1", "255.255.255.0");
  EXPECT_FALSE(hub.isLinkOffline(nullptr));
  hub.setLinkOffline(l1.get(), true);
  hub.setLinkOffline(l1.get(), true);
  EXPECT_TRUE(hub.isLinkOffline(l1.get()));
  EXPECT_FALSE(hub.isLinkOffline(sameAddress.get()));
  hub.setLinkOffline(nullptr, true);
  EXPECT_FALSE(hub.isLinkOffline(nullptr)) << "a null link is never offline";

  auto a = hub.bind(l1.get(), 6454);
  auto b = hub.bind(l2.get(), 6454);
  EXPECT_EQ(send(b, ip("10.0.0.1")), 0u);
  hub.setLinkOffline(l1.get(), false);
  EXPECT_FALSE(hub.isLinkOffline(l1.get()));
  EXPECT_EQ(send(b, ip("10.0.0.1")), 1u) << "back online";
}

TEST_F(Hub, UnbindingDiscardsQueuedDatagramsAndARunningPollHandsOverNoMore) {
  auto a = hub.bind(l1.get(), 6454);
  auto b = hub.bind(l2.get(), 6454);
  for (int i = 0; i < 3; ++i) send(a, ip("10.0.0.2"));
  ASSERT_EQ(b->queuedCount(), 3u);

  // The callback unbinds its own endpoint at the first datagram, as a socket closed from its
  // handler does; the poll keeps the endpoint alive and stops there.
  int calls = 0;
  std::shared_ptr<DemoNetworkEndpoint> held = std::move(b);
  held->setReceiveCallback([&](const Datagram&) {
    ++calls;
    hub.unbind(held);
  });
  EXPECT_EQ(held->deliverDue(), 1u);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(held->queuedCount(), 0u);
  EXPECT_FALSE(held->isBound());
  EXPECT_EQ(hub.endpointCount(), 1u);
  EXPECT_EQ(send(a, ip("10.0.0.2")), 0u) << "an unbound endpoint receives nothing";
}

TEST_F(Hub, DueTimeIsNowPlusLatencyAndALateDatagramHoldsBackTheOnesBehindIt) {
  auto a = hub.bind(l1.get(), 6454);
  auto b = hub.bind(l2.get(), 6454);
  std::vector<uint8_t> order;
  b->setReceiveCallback([&](const Datagram& datagram) { order.push_back(datagram.payload[0]); });

  const int64_t start = now;
  hub.setConditions({1000, 0, 0.0});
  send(a, ip("10.0.0.2"), {1});
  hub.setConditions({0, 0, 0.0});
  send(a, ip("10.0.0.2"), {2});
  now += 100;
  send(a, ip("10.0.0.2"), {3});
  EXPECT_EQ(b->queuedDueTimes(), (std::vector<int64_t>{start + 1'000'000, start, start + 100}));

  now = start + 500'000;
  EXPECT_EQ(b->deliverDue(), 0u) << "datagrams 2 and 3 are due but wait behind 1";
  now = start + 1'000'000;
  EXPECT_EQ(b->deliverDue(), 3u);
  EXPECT_EQ(order, (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(Hub, APollWithoutACallbackEmptiesWhatIsDueAndReturnsZero) {
  auto a = hub.bind(l1.get(), 6454);
  auto b = hub.bind(l2.get(), 6454);
  send(a, ip("10.0.0.2"));
  send(a, ip("10.0.0.2"));
  hub.setConditions({50, 0, 0.0});
  send(a, ip("10.0.0.2"));
  EXPECT_EQ(b->deliverDue(), 0u);
  EXPECT_EQ(b->queuedCount(), 1u) << "only the one not yet due stays";

  int calls = 0;
  b->setReceiveCallback([&](const Datagram&) { ++calls; });
  now += 50'000;
  EXPECT_EQ(b->deliverDue(), 1u);
  EXPECT_EQ(calls, 1);
}

TEST_F(Hub, LossOneDropsEverythingAndLossZeroNothing) {
  auto a = hub.bind(l1.get(), 6454);
  auto b = hub.bind(l2.get(), 6454);
  hub.setConditions({0, 0, 1.0});
  EXPECT_EQ(send(a, ip("10.0.0.2")), 0u);
  hub.setConditions({0, 0, 7.5});
  EXPECT_EQ(send(a, ip("10.0.0.2")), 0u);
  hub.setConditions({0, 0, -1.0});
  for (int i = 0; i < 100; ++i) EXPECT_EQ(send(a, ip("10.0.0.2")), 1u);
  EXPECT_EQ(b->queuedCount(), 100u);
}

TEST_F(Hub, ExtremeConditionsSaturateTheDueTime) {
  auto a = hub.bind(l1.get(), 6454);
  auto b = hub.bind(l2.get(), 6454);
  hub.setConditions({INT64_MAX, INT64_MAX, 0.0});
  send(a, ip("10.0.0.2"));
  hub.setConditions({INT64_MIN, 0, 0.0});
  send(a, ip("10.0.0.2"));
  EXPECT_EQ(b->queuedDueTimes(), (std::vector<int64_t>{INT64_MAX, INT64_MIN + now}));
}

// A mailbox nobody polls stops growing at its capacity; the copies it refuses still take their
// draws, so another receiver sees the same delays as in a hub where that mailbox is drained.
TEST_F(Hub, AFullMailboxDropsCopiesAfterTheirDrawsWithOneRateLimitedWarning) {
  mx::test::CapturedLogLines log;
  constexpr size_t kExtra = 100;
  constexpr size_t kSends = DemoNetworkEndpoint::kMailboxCapacity + kExtra;
  constexpr int64_t kEverythingDue = INT64_MAX;

  int64_t referenceNow = now;
  DemoNetworkHub reference{[&] { return referenceNow; }};
  auto l3 = makeLink("l3", "10.0.0.3", "255.255.255.0");
  auto sender = hub.bind(l3.get(), 6454);
  auto unpolled = hub.bind(l1.get(), 6454);
  auto other = hub.bind(l2.get(), 6454);
  auto referenceSender = reference.bind(l3.get(), 6454);
  auto drained = reference.bind(l1.get(), 6454);
  auto referenceOther = reference.bind(l2.get(), 6454);
  const DemoNetworkConditions jittery{0, 5000, 0.0};
  hub.setConditions(jittery);
  reference.setConditions(jittery);

  uint64_t queued = 0;
  std::vector<int64_t> delays, referenceDelays;
  for (size_t i = 0; i < kSends; ++i) {
    const int64_t sentAt = now + 1000;
    now = referenceNow = sentAt;
    queued += send(sender, ip("255.255.255.255"));
    reference.deliver(referenceSender.get(), referenceSender->address(), 6454,
                      ip("255.255.255.255"), 6454, bytes);
    ASSERT_EQ(other->queuedCount(), 1u);
    delays.push_back(other->queuedDueTimes()[0] - sentAt);
    referenceDelays.push_back(referenceOther->queuedDueTimes()[0] - sentAt);
    now = referenceNow = kEverythingDue;
    other->deliverDue();
    referenceOther->deliverDue();
    drained->deliverDue();
    now = sentAt;
  }
  EXPECT_EQ(unpolled->queuedCount(), DemoNetworkEndpoint::kMailboxCapacity);
  EXPECT_EQ(queued, 2 * kSends - kExtra);
  EXPECT_EQ(delays, referenceDelays);

  const auto warnings = log.linesWith("mailbox full");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("10.0.0.1:6454"), std::string::npos) << warnings[0];

  now += DemoNetworkEndpoint::kOverflowWarningIntervalNanos;
  EXPECT_EQ(send(sender, ip("10.0.0.1")), 0u);
  const auto later = log.linesWith("mailbox full");
  ASSERT_EQ(later.size(), 2u);
  EXPECT_NE(later[1].find("(" + std::to_string(kExtra - 1) + " similar warnings suppressed)"),
            std::string::npos)
      << later[1];

  now = kEverythingDue;
  EXPECT_EQ(unpolled->deliverDue(), 0u);
  EXPECT_EQ(unpolled->queuedCount(), 0u);
  EXPECT_EQ(send(sender, ip("10.0.0.1")), 1u) << "room again";
}

}  // namespace
