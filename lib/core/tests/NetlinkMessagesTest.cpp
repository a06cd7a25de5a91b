// The readers of netlink answers on messages built here, cut short where the kernel never
// would: each must read only within the bytes it was given (the sanitizers check).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "HostInterfaces.h"
#include "NeighbourTable.h"
#include "Netlink.h"

namespace {

// One netlink message: header, fixed part and attributes, in storage of exactly its length
// (rounded to 4 bytes) so that a read past it is caught.
class Message {
 public:
  Message(uint16_t type, uint32_t sequence = 1) {
    nlmsghdr header{};
    header.nlmsg_type = type;
    header.nlmsg_seq = sequence;
    append(&header, sizeof header);
  }
  template <class Fixed>
  Message& fixed(const Fixed& part) {
    append(&part, sizeof part);
    return *this;
  }
  Message& attribute(uint16_t type, const void* payload, size_t size) {
    rtattr attribute{static_cast<uint16_t>(RTA_LENGTH(size)), type};
    append(&attribute, sizeof attribute);
    append(payload, size);
    return *this;
  }
  Message& u32(uint16_t type, uint32_t value) { return attribute(type, &value, sizeof value); }
  // The length written into the header; by default the bytes appended.
  Message& claimLength(uint32_t length) {
    claimed = length;
    return *this;
  }
  // The message in storage of its own length; the header's length as claimed.
  std::vector<uint32_t> words() const {
    std::vector<uint32_t> out((bytes.size() + 3) / 4);
    std::memcpy(out.data(), bytes.data(), bytes.size());
    const uint32_t length = claimed ? *claimed : uint32_t(bytes.size());
    std::memcpy(out.data(), &length, sizeof length);
    return out;
  }

 private:
  void append(const void* data, size_t size) {
    const auto* p = static_cast<const char*>(data);
    bytes.insert(bytes.end(), p, p + size);
    while (bytes.size() % 4 != 0) bytes.push_back(0);
  }
  std::vector<char> bytes;
  std::optional<uint32_t> claimed;
};

const nlmsghdr& headerOf(const std::vector<uint32_t>& words) {
  return *reinterpret_cast<const nlmsghdr*>(words.data());
}

rtmsg defaultRoute(unsigned char family = AF_INET) {
  rtmsg route{};
  route.rtm_family = family;
  route.rtm_table = RT_TABLE_MAIN;
  route.rtm_type = RTN_UNICAST;
  return route;
}

TEST(NetlinkAnswers, ErrorAnswersAreReadOnlyWhenTheyHoldTheirCode) {
  auto scan = [](const Message& message, int& error) {
    const auto words = message.words();
    int calls = 0;
    auto outcome = netlink::scanAnswerBlock(
        std::span<const char>(reinterpret_cast<const char*>(words.data()), words.size() * 4), 1,
        [&](const nlmsghdr&) { return ++calls, false; }, error);
    EXPECT_EQ(calls, 0);
    return outcome;
  };
  struct Case {
    const char* name;
    Message message;
    netlink::BlockOutcome outcome;
    int error;
  };
  const int32_t ok = 0, refused = -EPERM, positive = 5, lowest = INT32_MIN;
  const Case cases[] = {
      {"acknowledgement", Message(NLMSG_ERROR).fixed(ok), netlink::BlockOutcome::Ended, 0},
      {"refusal", Message(NLMSG_ERROR).fixed(refused), netlink::BlockOutcome::Refused, EPERM},
      {"header only", Message(NLMSG_ERROR), netlink::BlockOutcome::Refused, EIO},
      {"positive code", Message(NLMSG_ERROR).fixed(positive), netlink::BlockOutcome::Refused, EIO},
      {"INT_MIN", Message(NLMSG_ERROR).fixed(lowest), netlink::BlockOutcome::Refused, EIO},
      {"other request's error", Message(NLMSG_ERROR, 7), netlink::BlockOutcome::NeedMore, 0},
      {"length beyond the block", Message(NLMSG_ERROR).fixed(ok).claimLength(64),
       netlink::BlockOutcome::NeedMore, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int error = 0;
    EXPECT_EQ(scan(c.message, error), c.outcome);
    EXPECT_EQ(error, c.error);
  }
}

TEST(NetlinkAnswers, RouteMessagesGiveGatewaysOnlyFromWholeAttributes) {
  const uint32_t gateway = htonl(0x0A000001);  // 10.0.0.1
  const uint8_t gateway6[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const uint16_t shortPayload = 7;

  DefaultGateways gateways;
  addDefaultRoute(headerOf(Message(RTM_NEWROUTE)
                               .fixed(defaultRoute())
                               .u32(RTA_OIF, 3)
                               .attribute(RTA_GATEWAY, &gateway, 4)
                               .words()),
                  gateways);
  addDefaultRoute(headerOf(Message(RTM_NEWROUTE)
                               .fixed(defaultRoute(AF_INET6))
                               .u32(RTA_OIF, 4)
                               .attribute(RTA_GATEWAY, gateway6, 16)
                               .words()),
                  gateways);
  ASSERT_EQ(gateways.ipv4.size(), 1u);
  EXPECT_EQ(gateways.ipv4.at(3), IPv4(0x0A000001));
  EXPECT_EQ(gateways.ipv6.at(4), "fe80::1");

  // Each of these would make the reader take bytes the message does not hold.
  const std::vector<std::vector<uint32_t>> broken = {
      Message(RTM_NEWROUTE).words(),  // no rtmsg at all
      Message(RTM_NEWROUTE).fixed(uint32_t{0}).words(),
      Message(RTM_NEWROUTE)
          .fixed(defaultRoute())
          .u32(RTA_OIF, 5)
          .attribute(RTA_GATEWAY, &shortPayload, 2)
          .words(),
      Message(RTM_NEWROUTE)
          .fixed(defaultRoute(AF_INET6))
          .u32(RTA_OIF, 5)
          .attribute(RTA_GATEWAY, &gateway, 4)
          .words(),
      Message(RTM_NEWROUTE)
          .fixed(defaultRoute())
          .attribute(RTA_OIF, &shortPayload, 2)
          .attribute(RTA_GATEWAY, &gateway, 4)
          .words(),
      Message(RTM_NEWROUTE)
          .fixed(defaultRoute())
          .attribute(RTA_TABLE, &shortPayload, 1)
          .u32(RTA_OIF, 5)
          .attribute(RTA_GATEWAY, &shortPayload, 2)
          .words(),
  };
  for (const auto& words : broken) {
    DefaultGateways none;
    addDefaultRoute(headerOf(words), none);
    EXPECT_TRUE(none.ipv4.empty());
    EXPECT_TRUE(none.ipv6.empty());
  }
}

TEST(NetlinkAnswers, RouteNextHopsGiveGatewaysOnlyFromWholeAttributes) {
  const uint32_t gateway = htonl(0x0A000002);
  const uint16_t shortPayload = 7;
  auto hops = [&](bool wholeSecond) {
    std::vector<char> payload;
    auto addHop = [&](int index, const void* address, size_t size) {
      rtnexthop hop{};
      hop.rtnh_len = static_cast<unsigned short>(RTNH_LENGTH(RTA_SPACE(size)));
      hop.rtnh_ifindex = index;
      rtattr attribute{static_cast<uint16_t>(RTA_LENGTH(size)), RTA_GATEWAY};
      const auto* h = reinterpret_cast<const char*>(&hop);
      payload.insert(payload.end(), h, h + sizeof hop);
      const auto* a = reinterpret_cast<const char*>(&attribute);
      payload.insert(payload.end(), a, a + sizeof attribute);
      const auto* p = static_cast<const char*>(address);
      payload.insert(payload.end(), p, p + size);
      while (payload.size() % 4 != 0) payload.push_back(0);
    };
    addHop(8, &gateway, 4);
    if (wholeSecond) {
      addHop(9, &gateway, 4);
    } else {
      addHop(9, &shortPayload, 2);
    }
    return payload;
  };
  for (bool whole : {true, false}) {
    const std::vector<char> payload = hops(whole);
    DefaultGateways gateways;
    addDefaultRoute(headerOf(Message(RTM_NEWROUTE)
                                 .fixed(defaultRoute())
                                 .attribute(RTA_MULTIPATH, payload.data(), payload.size())
                                 .words()),
                    gateways);
    EXPECT_EQ(gateways.ipv4.size(), whole ? 2u : 1u);
    EXPECT_EQ(gateways.ipv4.at(8), IPv4(0x0A000002));
  }
}

TEST(NetlinkAnswers, NeighbourMessagesAreReadOnlyWhenWhole) {
  ndmsg neighbour{};
  neighbour.ndm_family = AF_INET;
  neighbour.ndm_ifindex = 2;
  neighbour.ndm_state = NUD_REACHABLE;
  const uint32_t destination = htonl(0x0A000005);
  const uint8_t mac[6] = {2, 0, 0, 0, 0, 9};
  const IPv4 address(0x0A000005);

  auto entry = neighbourEntryOf(headerOf(Message(RTM_NEWNEIGH)
                                             .fixed(neighbour)
                                             .attribute(NDA_DST, &destination, 4)
                                             .attribute(NDA_LLADDR, mac, 6)
                                             .words()),
                                address);
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->confirmed());
  EXPECT_EQ(entry->interfaceIndex, 2);
  EXPECT_EQ(entry->mac->toString(), "02:00:00:00:00:09");

  EXPECT_FALSE(neighbourEntryOf(headerOf(Message(RTM_NEWNEIGH).words()), address));
  EXPECT_FALSE(
      neighbourEntryOf(headerOf(Message(RTM_NEWNEIGH).fixed(uint32_t{AF_INET}).words()), address));
  auto noMac = neighbourEntryOf(headerOf(Message(RTM_NEWNEIGH)
                                             .fixed(neighbour)
                                             .attribute(NDA_DST, &destination, 4)
                                             .attribute(NDA_LLADDR, mac, 4)
                                             .words()),
                                address);
  ASSERT_TRUE(noMac);
  EXPECT_FALSE(noMac->mac);
}

}  // namespace
