#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CapturedLogLines.h"
#include "DemoNetworkHub.h"
#include "DemoNetworkLink.h"
#include "DemoUdpSocketFactory.h"
#include "OVSocketManager.h"
#include "StringFunctions.h"

namespace {

using mx::demo::demoMacAddress;
using mx::demo::DemoNetworkHub;
using mx::demo::DemoNetworkLink;
using mx::demo::DemoUdpSocket;
using mx::demo::DemoUdpSocketFactory;

IPv4 socketIp(const std::string& text) { return StringFunctions::parseIpv4(text); }

const IPv4 kMask = socketIp("255.255.255.0");

struct ReceivedDatagram {
  ConnectionInfo info;
  std::vector<uint8_t> bytes;
};

class DemoSockets : public ::testing::Test {
 protected:
  int64_t now = 1'000'000;
  DemoNetworkHub hub{[this] { return now; }};
  DemoNetworkLink l1{"dev-1", socketIp("10.0.0.1"), kMask, demoMacAddress(1), 2};
  DemoNetworkLink l2{"dev-2", socketIp("10.0.0.2"), kMask, demoMacAddress(2), 3};
  DemoUdpSocketFactory onL1{hub, &l1};
  DemoUdpSocketFactory onL2{hub, &l2};
  std::vector<uint8_t> bytes{1, 2, 3, 4};

  static void collectInto(OVUdpSocket& socket, std::vector<ReceivedDatagram>& into) {
    socket.setReceiveHandler([&into](ConnectionInfo& info, std::span<const uint8_t> data) {
      into.push_back({info, {data.begin(), data.end()}});
    });
  }
};

// ---------------------------------------------------------------------------------------------
// Opening.

struct OpenCase {
  std::string name;
  int defaultLink;        // the factory's: 0 none, 1 or 2
  int openLink;           // -1 open without a link, 0 a null link, 1 or 2
  bool portHeldOnL1;      // another socket holds 10.0.0.1:6454
  bool boundTo7000First;  // the socket is bound to 10.0.0.1:7000 before this open
  std::string error;      // empty: the open succeeds
  uint16_t portAfter;     // the socket's port afterwards, 0 when closed
  int linkAfter = 0;
};

class OpenErrors : public DemoSockets, public ::testing::WithParamInterface<OpenCase> {
 protected:
  DemoNetworkLink* link(int number) { return number == 1 ? &l1 : number == 2 ? &l2 : nullptr; }
};

TEST_P(OpenErrors, BindsTheRightLinkOrFailsWithItsText) {
  const OpenCase& c = GetParam();
  DemoUdpSocketFactory factory(hub, link(c.defaultLink));
  if (c.portHeldOnL1) onL1.createSocket().open(6454);
  DemoUdpSocket& socket = factory.createSocket();
  if (c.boundTo7000First) socket.open(7000, &l1);

  try {
    if (c.openLink < 0) {
      socket.open(6454);
    } else {
      socket.open(6454, link(c.openLink));
    }
    EXPECT_TRUE(c.error.empty()) << "opened";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), c.error);
  }
  EXPECT_EQ(socket.isBound(), c.portAfter != 0);
  EXPECT_EQ(socket.boundPort(), c.portAfter);
  EXPECT_EQ(socket.boundLink(), link(c.linkAfter));
  if (c.boundTo7000First && c.portAfter != 7000) {
    EXPECT_NO_THROW(onL1.createSocket().open(7000)) << "the earlier binding was released";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, OpenErrors,
    ::testing::Values(OpenCase{"AnotherLinkThanTheDefault", 1, 2, false, false,
                               "DemoUdpSocket bound to a different link than requested", 0},
                      OpenCase{"TheDefaultLinkItself", 1, 1, false, false, "", 6454, 1},
                      OpenCase{"NoLinkBindsTheDefault", 1, -1, false, false, "", 6454, 1},
                      OpenCase{"ANullLinkBindsTheDefault", 1, 0, false, false, "", 6454, 1},
                      OpenCase{"NoDefaultAndNoLink", 0, -1, false, false,
                               "DemoUdpSocket has no link to bind to", 0},
                      OpenCase{"NoDefaultTakesTheGivenLink", 0, 2, false, false, "", 6454, 2},
                      OpenCase{"AddressInUse", 1, -1, true, false,
                               "DemoUdpSocket address already in use: 10.0.0.1:6454", 0},
                      OpenCase{"ReopenOntoAPortInUseLeavesTheSocketClosed", 1, -1, true, true,
                               "DemoUdpSocket address already in use: 10.0.0.1:6454", 0},
                      OpenCase{"ReopenMovesTheBinding", 1, 1, false, true, "", 6454, 1},
                      OpenCase{"AWrongLinkLeavesTheBindingAlone", 1, 2, false, true,
                               "DemoUdpSocket bound to a different link than requested", 7000, 1}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Groups, sending and what a receiver is told.

TEST_F(DemoSockets, GroupsJoinedWhileClosedAreKeptAcrossCloseAndOpen) {
  DemoUdpSocket& sender = onL1.createSocket();
  sender.open(5568);
  DemoUdpSocket& member = onL2.createSocket();
  std::vector<ReceivedDatagram> received;
  collectInto(member, received);
  const IPv4 universe1 = socketIp("239.255.0.1"), universe2 = socketIp("239.255.0.2");
  member.subscribeMulticast(universe1);
  member.subscribeMulticast(universe2);
  member.subscribeMulticast(universe1);
  EXPECT_EQ(member.memberships(), (std::vector<IPv4>{universe1, universe2}));

  auto sendToBoth = [&] {
    sender.sendPacket(universe1, 5568, bytes);
    sender.sendPacket(universe2, 5568, bytes);
    return onL2.pollSockets();
  };
  member.open(5568);
  EXPECT_EQ(sendToBoth(), 2u);
  member.close();
  EXPECT_EQ(member.memberships().size(), 2u);
  EXPECT_EQ(sendToBoth(), 0u) << "a closed socket receives nothing";
  member.open(5568);
  EXPECT_EQ(sendToBoth(), 2u) << "groups rejoined at open";
  member.unsubscribeMulticast(universe1);
  EXPECT_EQ(sendToBoth(), 1u);
  EXPECT_EQ(member.memberships(), (std::vector<IPv4>{universe2}));
}

TEST_F(DemoSockets, SendsAreRefusedTo0000WithAWarningAndOnAClosedSocketSilently) {
  mx::test::CapturedLogLines log;
  DemoUdpSocket& socket = onL1.createSocket();
  EXPECT_FALSE(socket.sendPacket(IPv4(), 6454, bytes));
  EXPECT_EQ(log.linesWith("DemoUdpSocket refusing to send packet to 0.0.0.0 port 6454").size(), 1u);
  log.take();
  EXPECT_FALSE(socket.sendPacket(socketIp("10.0.0.2"), 6454, bytes));
  EXPECT_TRUE(log.linesWith("DemoUdpSocket").empty()) << log.linesWith("DemoUdpSocket")[0];

  socket.open(6454);
  EXPECT_TRUE(socket.sendPacket(socketIp("10.0.0.99"), 6454, bytes))
      << "reaching nobody is no error";
  EXPECT_FALSE(socket.sendPacket(IPv4(), 6454, bytes));
}

TEST_F(DemoSockets, TheReceiverIsToldTheSourceItsLocalAddressPortAndLink) {
  DemoUdpSocket& sender = onL1.createSocket();
  sender.open(7000);
  DemoUdpSocket& receiver = onL2.createSocket();
  receiver.open(6454);
  std::vector<ReceivedDatagram> received;
  collectInto(receiver, received);

  hub.setConditions({2000, 0, 0.0});
  ASSERT_TRUE(sender.sendPacket(socketIp("10.0.0.2"), 6454, bytes));
  EXPECT_EQ(onL2.pollSockets(), 0u) << "not due yet";
  now += 2'000'000;
  ASSERT_EQ(onL2.pollSockets(), 1u);
  ASSERT_EQ(received.size(), 1u);
  const ConnectionInfo& info = received[0].info;
  EXPECT_EQ(info.sourceIp, socketIp("10.0.0.1"));
  EXPECT_EQ(info.sourcePort, 7000);
  EXPECT_EQ(info.localIp, socketIp("10.0.0.2"));
  EXPECT_FALSE(info.localIpKnown);
  EXPECT_EQ(info.localPort, 6454);
  EXPECT_EQ(info.link, &l2);
  EXPECT_EQ(received[0].bytes, bytes);

  // A handler may reply on its own socket, and close it.
  receiver.setReceiveHandler([&](ConnectionInfo& from, std::span<const uint8_t> data) {
    receiver.sendPacket(from.sourceIp, from.sourcePort, data);
    receiver.close();
  });
  received.clear();
  collectInto(sender, received);
  sender.sendPacket(socketIp("10.0.0.2"), 6454, bytes);
  sender.sendPacket(socketIp("10.0.0.2"), 6454, bytes);
  now += 2'000'000;
  EXPECT_EQ(onL2.pollSockets(), 1u) << "the second datagram went with the closed binding";
  EXPECT_FALSE(receiver.isBound());
  now += 2'000'000;
  EXPECT_EQ(onL1.pollSockets(), 1u);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].info.sourcePort, 6454);
}

// ---------------------------------------------------------------------------------------------
// The factory.

TEST_F(DemoSockets, TheLimitCountsLivingSocketsButNeverRefuses) {
  std::vector<DemoUdpSocket*> sockets;
  for (int i = 0; i < 16; ++i) {
    EXPECT_TRUE(onL1.canCreateSocket()) << i;
    sockets.push_back(&onL1.createSocket());
  }
  EXPECT_FALSE(onL1.canCreateSocket());
  DemoUdpSocket& seventeenth = onL1.createSocket();
  EXPECT_EQ(onL1.liveSocketCount(), 17u);

  std::unique_ptr<OVUdpSocket> released = onL1.releaseSocket(seventeenth);
  ASSERT_EQ(released.get(), &seventeenth);
  EXPECT_EQ(onL1.releaseSocket(seventeenth), nullptr) << "no longer owned";
  EXPECT_EQ(onL2.releaseSocket(*sockets[0]), nullptr) << "another factory's socket";
  EXPECT_FALSE(onL1.canCreateSocket()) << "a released socket still counts";

  // ... and is still polled.
  seventeenth.open(6454);
  DemoUdpSocket& sender = onL2.createSocket();
  sender.open(6454);
  std::vector<ReceivedDatagram> received;
  collectInto(seventeenth, received);
  sender.sendPacket(socketIp("10.0.0.1"), 6454, bytes);
  EXPECT_EQ(onL1.pollSockets(), 1u);
  EXPECT_EQ(received.size(), 1u);

  auto second = onL1.releaseSocket(*sockets[3]);
  released.reset();
  EXPECT_FALSE(onL1.canCreateSocket()) << "16 still live";
  second.reset();
  EXPECT_TRUE(onL1.canCreateSocket());
  EXPECT_EQ(onL1.liveSocketCount(), 15u);
}

TEST_F(DemoSockets, AReleasedSocketOutlivesItsFactory) {
  auto factory = std::make_unique<DemoUdpSocketFactory>(hub, &l1);
  DemoUdpSocket& kept = factory->createSocket();
  factory->createSocket().open(6455);
  auto released = factory->releaseSocket(kept);
  kept.open(6454);
  EXPECT_EQ(hub.endpointCount(), 2u);

  factory.reset();
  EXPECT_EQ(hub.endpointCount(), 1u) << "the owned socket closed with its factory";

  DemoUdpSocket& peer = onL2.createSocket();
  peer.open(6454);
  std::vector<ReceivedDatagram> received;
  collectInto(peer, received);
  EXPECT_TRUE(kept.sendPacket(socketIp("10.0.0.2"), 6454, bytes));
  EXPECT_EQ(onL2.pollSockets(), 1u);
  EXPECT_EQ(kept.poll(), 0u);
  released.reset();  // must not call back into the destroyed factory
  EXPECT_EQ(hub.endpointCount(), 1u);
}

TEST_F(DemoSockets, AHandlerThatDestroysALaterSocketOfItsFactoryStopsItsPoll) {
  DemoUdpSocket& first = onL1.createSocket();
  first.open(6454);
  std::unique_ptr<OVUdpSocket> second = onL1.releaseSocket(onL1.createSocket());
  second->open(6455);
  first.setReceiveHandler([&](ConnectionInfo&, std::span<const uint8_t>) { second.reset(); });
  DemoUdpSocket& sender = onL2.createSocket();
  sender.open(6454);
  sender.sendPacket(socketIp("10.0.0.1"), 6454, bytes);
  sender.sendPacket(socketIp("10.0.0.1"), 6455, bytes);
  EXPECT_EQ(onL1.pollSockets(), 1u);
  EXPECT_EQ(second, nullptr);
}

// ---------------------------------------------------------------------------------------------
// The socket layer over demo sockets.

TEST_F(DemoSockets, DirectSocketManagerDeliversUnderThePortsIntakeLock) {
  OVSocketManager manager(onL1, SocketBindingMode::Direct);
  OVUdpSocket* socket = manager.openUdpSocket(6454);
  ASSERT_NE(socket, nullptr);
  EXPECT_EQ(static_cast<DemoUdpSocket*>(socket)->boundLink(), &l1);
  std::shared_ptr<IntakeLock> intake = manager.intakeLock(6454);
  int handled = 0;
  socket->setReceiveHandler([&](ConnectionInfo&, std::span<const uint8_t>) {
    const bool free = std::async(std::launch::async, [&] {
                        if (!intake->try_lock()) return false;
                        intake->unlock();
                        return true;
                      }).get();
    EXPECT_FALSE(free) << "the handler ran outside the intake lock";
    ++handled;
  });
  DemoUdpSocket& sender = onL2.createSocket();
  sender.open(6454);
  sender.sendPacket(socketIp("255.255.255.255"), 6454, bytes);
  EXPECT_EQ(onL1.pollSockets(), 1u);
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(onL1.liveSocketCount(), 1u) << "the manager took the socket over; it still counts";
  manager.closeUdpSocket(6454);
  EXPECT_EQ(onL1.liveSocketCount(), 0u) << "destroyed";
}

// A thread holding the intake lock sends on a socket while another polls it and its handler
// waits for that lock: the poll must hold no lock the send needs.
TEST_F(DemoSockets, SendingUnderTheIntakeLockWhileAPollWaitsForItDoesNotDeadlock) {
  DemoUdpSocket& receiver = onL1.createSocket();
  receiver.open(6454);
  auto intake = std::make_shared<IntakeLock>();
  receiver.setIntakeLock(intake);
  std::atomic<int> handled{0};
  receiver.setReceiveHandler([&](ConnectionInfo&, std::span<const uint8_t>) { ++handled; });
  DemoUdpSocket& sender = onL2.createSocket();
  sender.open(6454);
  sender.sendPacket(socketIp("10.0.0.1"), 6454, bytes);

  std::unique_lock tick(*intake);
  std::thread poller([&] { onL1.pollSockets(); });
  // Give the poller time to reach the intake lock; the outcome does not depend on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto sent = std::async(std::launch::async,
                         [&] { return receiver.sendPacket(socketIp("10.0.0.2"), 6454, bytes); });
  if (sent.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "deadlock: the send waits for a lock the poll holds";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  EXPECT_TRUE(sent.get());
  EXPECT_EQ(handled.load(), 0);
  tick.unlock();
  poller.join();
  EXPECT_EQ(handled.load(), 1);
}

}  // namespace
