/*
 * Checks how a socket manager opens, shares, closes and forgets UDP sockets by port, and which
 * source addresses count as the controller's own. Fakes stand in for the sockets and the link
 * manager, and the factory records what it made, so ownership and the number of closes can be read
 * afterwards. In Direct mode the manager takes over the factory's socket; in PerLink mode it wraps
 * sockets bound to each link, or uses the factory's own when there is no link manager. The address
 * checks find the link manager without being given it, so it matters when a test creates one.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "CapturedLogLines.h"
#include "OVSocketManager.h"
#include "SocketLayerFakes.h"

namespace {

using fakes::FakeUdpSocket;

IPv4 socketIp(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return IPv4::fromOctets(a, b, c, d); }

// The members are destroyed in reverse order, so the manager goes first, while the factory it
// refers to and the log still exist.
class DirectSocketManager : public ::testing::Test {
 protected:
  mx::test::CapturedLogLines log;
  fakes::FakeUdpSocketFactory factory;
  OVSocketManager manager{factory, SocketBindingMode::Direct};
};

TEST_F(DirectSocketManager, TakesOneFactorySocketPerPortAndOwnsIt) {
  OVUdpSocket* artnet = manager.openUdpSocket(6454);
  ASSERT_NE(artnet, nullptr);
  // The cast holds because Direct mode hands out the factory's socket itself, without a wrapper.
  auto* fake = static_cast<FakeUdpSocket*>(artnet);
  // One open with a null link: the socket is not tied to any interface.
  EXPECT_EQ(fake->opens,
            (std::vector<std::pair<uint16_t, OVNetworkLinkInterface*>>{{6454, nullptr}}));
  EXPECT_TRUE(factory.owned.empty()) << "the manager did not take the socket over";

  // The second open is refused before the factory is asked, and the first socket stays in place;
  // callers that want to share a port use findSocket.
  EXPECT_EQ(manager.openUdpSocket(6454), nullptr) << "a port opened twice";
  EXPECT_EQ(manager.findSocket(6454), artnet);
  EXPECT_EQ(factory.created.size(), 1u);

  int received = 0;
  artnet->setReceiveHandler([&](ConnectionInfo&, std::span<const uint8_t>) { received++; });
  manager.closeUdpSocket(6454);
  EXPECT_EQ(manager.findSocket(6454), nullptr);
  // Destruction alone is not enough: the manager has to close the socket exactly once before
  // letting it go.
  EXPECT_EQ(factory.closesBeforeDestruction(fake), 1);

  ASSERT_NE(manager.openUdpSocket(6454), nullptr) << "a closed port could not be opened again";
}

// The Sig-Net services share UDP 5683 and the demo responder opens it only when absent: each
// looks the port up and opens it when it is not there, then installs its handler.
TEST_F(DirectSocketManager, EnginesSharingAPortFindTheOpenSocket) {
  auto shareOrOpen = [&](uint16_t port) {
    OVUdpSocket* socket = manager.findSocket(port);
    return socket ? socket : manager.openUdpSocket(port);
  };
  OVUdpSocket* manager5683 = shareOrOpen(5683);
  OVUdpSocket* monitor5683 = shareOrOpen(5683);
  EXPECT_EQ(manager5683, monitor5683);
  for (uint16_t port : {6454, 5569}) ASSERT_NE(manager.openUdpSocket(port), nullptr);
  EXPECT_EQ(shareOrOpen(5683), manager5683);
  EXPECT_EQ(factory.created.size(), 3u);

  std::vector<uint16_t> ports;
  for (const auto& [port, socket] : manager.sockets()) ports.push_back(port);
  // The map is walked in ascending port order, whatever the order of opening; here 5683 was opened
  // first.
  EXPECT_EQ(ports, (std::vector<uint16_t>{5569, 5683, 6454}));

  manager.closeAll();
  EXPECT_TRUE(manager.sockets().empty());
  for (auto* socket : factory.created) EXPECT_EQ(factory.closesBeforeDestruction(socket), 1);
}

TEST_F(DirectSocketManager, ASocketThatCannotBindIsLoggedReportedAndForgotten) {
  std::vector<std::pair<uint16_t, std::string>> failures;
  manager.setBindFailureCallback(
      [&](uint16_t port, const std::string& text) { failures.emplace_back(port, text); });
  // A returned text makes the open fail with that text, which must reach both the log and the
  // callback unchanged.
  factory.failOpen = [](OVNetworkLinkInterface*) { return "Address already in use"; };

  EXPECT_EQ(manager.openUdpSocket(5568), nullptr);
  EXPECT_EQ(fakes::countLines(log,
                              "OVSocketManager could not bind UDP socket for port 5568: "
                              "Address already in use"),
            1u);
  EXPECT_EQ(failures,
            (std::vector<std::pair<uint16_t, std::string>>{{5568, "Address already in use"}}));
  EXPECT_EQ(manager.findSocket(5568), nullptr);
  // The failed socket was already taken from the factory, so the manager has to destroy it itself.
  EXPECT_TRUE(factory.wasDestroyed(factory.created[0]));
}

// Here no socket is made at all, which differs from a failed bind: the caller gets null and
// nothing is logged.
TEST_F(DirectSocketManager, RefusingFactoryGivesNoSocketAndNoLog) {
  factory.canCreate = false;
  EXPECT_EQ(manager.openUdpSocket(6454), nullptr);
  EXPECT_TRUE(factory.created.empty());
  EXPECT_EQ(fakes::countLines(log, "6454"), 0u);
}

TEST_F(DirectSocketManager, EachPortKeepsOneIntakeLockAcrossReopening) {
  // Asked for before the port is open, so the lock belongs to the port and not to a socket, and it
  // outlives a close.
  std::shared_ptr<IntakeLock> early = manager.intakeLock(6454);
  OVUdpSocket* socket = manager.openUdpSocket(6454);
  EXPECT_EQ(socket->intakeLock(), early);
  manager.closeUdpSocket(6454);
  EXPECT_EQ(manager.openUdpSocket(6454)->intakeLock(), early);
  EXPECT_NE(manager.intakeLock(5568), early);

  // One engine on two ports: both handlers under one lock.
  OVUdpSocket* second = manager.openUdpSocket(5568);
  // Set while the port is already open: the existing socket has to change over to the shared lock
  // too.
  manager.setIntakeLock(5568, early);
  EXPECT_EQ(second->intakeLock(), early);
}

// A holder of an intake lock may call the manager (the tick lock takes the ports' intake locks
// one after another, each looked up here), so a close that waits for that lock to clear the
// handler must not hold the manager's mutex meanwhile.
TEST_F(DirectSocketManager, ACloseWaitingForTheIntakeLockLeavesTheManagerFree) {
  auto* artnet = static_cast<FakeUdpSocket*>(manager.openUdpSocket(6454));
  ASSERT_NE(artnet, nullptr);
  ASSERT_NE(manager.openUdpSocket(5568), nullptr);
  std::promise<void> closed;
  // Signals from inside the close, so the test knows that the closer has got that far without
  // having to sleep.
  artnet->onClose = [&] { closed.set_value(); };

  // Has to be held before the closer starts, or the close could finish without ever waiting.
  std::unique_lock intake(*manager.intakeLock(6454));
  std::thread closer([&] { manager.closeUdpSocket(6454); });
  closed.get_future().wait();  // the closer now waits for the intake lock we hold
  // Runs on its own thread so that a blocked manager shows up as a time-out of 2 s and does not
  // hang the test.
  auto lookUp = std::async(std::launch::async, [&] { return manager.findSocket(5568); });
  const bool answered = lookUp.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  // Released before the join, since the closer needs this lock to finish.
  intake.unlock();
  closer.join();
  EXPECT_TRUE(answered) << "the manager stayed locked while the close waited";
  EXPECT_NE(lookUp.get(), nullptr);
  EXPECT_EQ(manager.findSocket(6454), nullptr);
}

TEST(PerLinkSocketManager, WithoutALinkManagerTheFactoryKeepsItsSocket) {
  fakes::FakeUdpSocketFactory factory;
  OVSocketManager manager(factory, SocketBindingMode::PerLink);
  OVUdpSocket* socket = manager.openUdpSocket(6454);
  ASSERT_NE(socket, nullptr);
  // The factory still owns the socket in this case, so closing the port only closes it and the
  // object can be read afterwards.
  EXPECT_EQ(factory.owned.size(), 1u);
  EXPECT_EQ(socket, factory.created[0]);
  manager.closeUdpSocket(6454);
  EXPECT_FALSE(factory.created[0]->isOpen);
}

TEST(PerLinkSocketManager, HandsOutInterfaceAwareSocketsWithTheCallbacks) {
  mx::test::CapturedLogLines log;
  fakes::FakeLinkManager links;
  auto& eth = links.addLink("eth0", socketIp(10, 0, 0, 1), socketIp(255, 255, 255, 0));
  fakes::FakeUdpSocketFactory factory;
  int64_t now = 0;
  // The clock is injected, so the test decides how much time passes between two refreshes.
  OVSocketManager manager(factory, SocketBindingMode::PerLink, [&] { return now; });
  std::vector<std::string> events;
  manager.setBindFailureCallback([&](uint16_t port, const std::string&) {
    events.push_back("failed " + std::to_string(port));
  });
  manager.setBindRecoveredCallback(
      [&](uint16_t port) { events.push_back("recovered " + std::to_string(port)); });
  factory.failOpen = [](OVNetworkLinkInterface*) { return "No such device"; };

  OVUdpSocket* socket = manager.openUdpSocket(6454);
  // Unlike Direct mode, a failed bind still returns a socket here, because the binding can recover
  // in a later refresh.
  ASSERT_NE(dynamic_cast<InterfaceAwareUdpSocket*>(socket), nullptr);
  EXPECT_EQ(events, std::vector<std::string>{"failed 6454"});

  // Installed after the port was opened, and it must still reach that socket.
  manager.setPortSharedCallback([&](uint16_t port, bool shared) {
    events.push_back((shared ? "shared " : "alone ") + std::to_string(port));
  });
  factory.failOpen = {};
  now = 1'000'000'000;
  manager.refreshBindings();
  ASSERT_NE(factory.socketFor(&eth), nullptr);
  factory.socketFor(&eth)->shared = true;
  manager.refreshBindings();
  EXPECT_EQ(events, (std::vector<std::string>{"failed 6454", "recovered 6454", "shared 6454"}));

  manager.closeUdpSocket(6454);
  // Closing a port reported as shared takes the report back, so a listener is not left with an old
  // state.
  EXPECT_EQ(events.back(), "alone 6454");
  EXPECT_EQ(manager.findSocket(6454), nullptr);
}

TEST(LocalOrIgnoredAddress, OwnAndUnusableSourcesAreIgnored) {
  struct Case {
    IPv4 source;
    IPv4 extra;
    bool ignored;
  };
  {
    // No link manager exists yet, so only the unspecified address, loopback and the extra address
    // passed in can be ignored.
    const Case withoutLinks[] = {
        {socketIp(0, 0, 0, 0), IPv4(), true},
        {socketIp(127, 0, 0, 5), IPv4(), true},
        {socketIp(10, 0, 0, 7), socketIp(10, 0, 0, 7), true},
        {socketIp(10, 0, 0, 7), IPv4(), false},
        {socketIp(10, 0, 0, 7), socketIp(10, 0, 0, 8), false},
    };
    for (const auto& c : withoutLinks) {
      EXPECT_EQ(isLocalOrIgnoredAddress(c.source, c.extra), c.ignored) << c.source.value();
    }
  }
  fakes::FakeLinkManager links;
  auto& disabled = links.addLink("eth1", socketIp(10, 0, 0, 7), socketIp(255, 0, 0, 0));
  links.disable(&disabled);  // a known link counts whether enabled or not
  EXPECT_TRUE(isLocalOrIgnoredAddress(socketIp(10, 0, 0, 7), IPv4()));
  EXPECT_FALSE(isLocalOrIgnoredAddress(socketIp(10, 0, 0, 8), IPv4()));
}

// The engines behind a socket check a datagram's source at several layers: while it is
// delivered the link manager is asked once per source, and again for the next datagram.
TEST(LocalOrIgnoredAddress, TheLinkManagerIsAskedOncePerSourceOfADatagram) {
  // Counts the questions and passes them on, so the answers stay those of the fake.
  struct CountingLinks : fakes::FakeLinkManager {
    bool hasLinkAddress(IPv4 address) override {
      ++asked;
      return FakeLinkManager::hasLinkAddress(address);
    }
    int asked = 0;
  } links;
  auto& eth = links.addLink("eth0", socketIp(10, 0, 0, 7), socketIp(255, 0, 0, 0));
  fakes::FakeUdpSocket socket;
  std::vector<bool> answers;
  socket.setReceiveHandler([&](ConnectionInfo& info, std::span<const uint8_t>) {
    // Two sources, each checked twice: the repeats must be answered from memory, so four checks
    // cost two questions.
    for (IPv4 source : {info.sourceIp, info.sourceIp, socketIp(10, 0, 0, 9), socketIp(10, 0, 0, 9)})
      answers.push_back(isLocalOrIgnoredAddress(source, IPv4()));
  });
  socket.receive(socketIp(10, 0, 0, 7), {1});
  EXPECT_EQ(answers, (std::vector<bool>{true, true, false, false}));
  EXPECT_EQ(links.asked, 2);

  // The answers swap and the count rises by two more, which shows that nothing remembered outlives
  // its datagram.
  eth.setIp(socketIp(10, 0, 0, 9));  // readdressed between two datagrams
  answers.clear();
  socket.receive(socketIp(10, 0, 0, 7), {1});
  EXPECT_EQ(answers, (std::vector<bool>{false, false, true, true}));
  EXPECT_EQ(links.asked, 4);

  // Outside a delivery every check asks.
  EXPECT_TRUE(isLocalOrIgnoredAddress(socketIp(10, 0, 0, 9), IPv4()));
  EXPECT_TRUE(isLocalOrIgnoredAddress(socketIp(10, 0, 0, 9), IPv4()));
  // Both checks were asked, 4 + 2 = 6: without a delivery there is no point at which a remembered
  // answer would be dropped.
  EXPECT_EQ(links.asked, 6);
}

}  // namespace
