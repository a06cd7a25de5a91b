/*
 * Exercises InterfaceAwareUdpSocket with fake links, fake sockets and a clock set by hand, so
 * binding, retry, sending and delivery run without a network. A test changes the links, the
 * factory's behaviour or the clock, then calls open, syncBindings or a send, which brings the
 * bindings in line with the links. It then inspects the fake socket of a link, the captured log
 * and the callback reports gathered by the fixture. Datagrams are injected through a fake socket's
 * receive, which runs the handler on the calling thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "CapturedLogLines.h"
#include "InterfaceAwareUdpSocket.h"
#include "SocketLayerFakes.h"

namespace {

using fakes::FakeUdpSocket;
using Links = std::vector<OVNetworkLinkInterface*>;

constexpr uint16_t kPort = 6454;
// The fixture's clock counts nanoseconds, so this is one second of it.
constexpr int64_t kSecond = 1'000'000'000;

IPv4 ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return IPv4::fromOctets(a, b, c, d); }
const IPv4 kMask24 = ip(255, 255, 255, 0);

class InterfaceAwareSocket : public ::testing::Test {
 protected:
  // Time stands still until a test assigns `now`, which lets a test stop one nanosecond short of a
  // deadline.
  InterfaceAwareSocket() : socket(factory, kPort, [this] { return now; }) {
    socket.setBindFailureCallback(
        [this](uint16_t port, const std::string& text) { failures.emplace_back(port, text); });
    socket.setBindRecoveredCallback([this](uint16_t port) { recoveries.push_back(port); });
    socket.setPortSharedCallback(
        [this](uint16_t port, bool shared) { sharedReports.emplace_back(port, shared); });
  }

  // Looks the socket up anew on each call, with null for the wildcard binding. Ask again after a
  // rebind, since a pointer taken earlier still names the replaced socket.
  FakeUdpSocket* socketOf(OVNetworkLinkInterface* link) { return factory.socketFor(link); }

  // The log, links, factory and clock are declared ahead of the socket, so they exist before it is
  // constructed and are destroyed after it.
  mx::test::CapturedLogLines log;
  fakes::FakeLinkManager links;
  fakes::FakeUdpSocketFactory factory;
  int64_t now = 0;
  InterfaceAwareUdpSocket socket;
  std::vector<std::pair<uint16_t, std::string>> failures;
  std::vector<uint16_t> recoveries;
  std::vector<std::pair<uint16_t, bool>> sharedReports;
};

TEST_F(InterfaceAwareSocket, BindsTheWildcardUntilALinkHasAnAddressThenTheLink) {
  // Links without a usable address and mask are no targets.
  links.addLink("no-mask", ip(10, 0, 0, 9), IPv4());
  links.addLink("no-address", IPv4(), kMask24);
  links.addLink("all-ones", IPv4(0xFFFFFFFF), kMask24);
  socket.open(kPort);
  // A null link stands for the wildcard binding, the fallback while no link is usable.
  ASSERT_EQ(socket.boundLinks(), Links{nullptr});
  FakeUdpSocket* wildcard = socketOf(nullptr);
  ASSERT_NE(wildcard, nullptr);
  EXPECT_EQ(wildcard->openPort, kPort);

  auto& eth = links.addLink("eth0", ip(10, 0, 0, 1), kMask24);
  socket.syncBindings();
  EXPECT_EQ(socket.boundLinks(), Links{&eth});
  ASSERT_NE(socketOf(&eth), nullptr);
  EXPECT_EQ(socketOf(&eth)->opens.back(), std::make_pair(kPort, (OVNetworkLinkInterface*)&eth));
  // The wildcard socket has been replaced by now, so its close count is asked of the factory and
  // not read through the old pointer.
  EXPECT_EQ(factory.closesBeforeDestruction(wildcard), 1);

  // open(port, link) binds every enabled link, not only the one named.
  auto& second = links.addLink("eth1", ip(10, 0, 1, 1), kMask24);
  socket.close();
  socket.open(kPort, &eth);
  EXPECT_EQ(socket.boundLinks(), (Links{&eth, &second}));
}

TEST_F(InterfaceAwareSocket, ReaddressedLinkGetsANewBindingWhileMaskOrNameChangesKeepIt) {
  auto& eth = links.addLink("eth0", ip(192, 168, 1, 10), kMask24);
  socket.open(kPort);
  FakeUdpSocket* first = socketOf(&eth);

  eth.setSubnetMask(ip(255, 255, 0, 0));
  eth.name = "renamed";
  socket.syncBindings();
  EXPECT_EQ(socketOf(&eth), first);
  EXPECT_EQ(first->closes, 0);

  eth.setIp(ip(192, 168, 1, 11));
  socket.syncBindings();
  FakeUdpSocket* second = socketOf(&eth);
  EXPECT_NE(second, first);
  EXPECT_EQ(factory.closesBeforeDestruction(first), 1);
  EXPECT_TRUE(second->isOpen);
  EXPECT_EQ(socket.boundLinks(), Links{&eth});
}

TEST_F(InterfaceAwareSocket, FailedBindsAreLoggedOncePerSeriesRetriedAfterASecondAndRecover) {
  auto& a = links.addLink("a", ip(10, 0, 1, 1), kMask24);
  auto& b = links.addLink("b", ip(10, 0, 2, 1), kMask24);
  auto& c = links.addLink("c", ip(10, 0, 3, 1), kMask24);
  bool failing = true;
  // failOpen returns the error text, or null to let the open succeed. Here c can always bind,
  // which shows that working links are not held back by failing ones.
  factory.failOpen = [&](OVNetworkLinkInterface* link) -> const char* {
    return failing && link != &c ? "Address already in use" : nullptr;
  };
  socket.open(kPort);
  EXPECT_EQ(socket.boundLinks(), Links{&c});
  EXPECT_EQ(fakes::countLines(log,
                              "OVSocketManager deferred UDP bind for port 6454 and link 10.0.1.1: "
                              "Address already in use"),
            1u);
  // Links a and b both fail, but the log gets one line for the whole series, naming the first of
  // them. The failure callback is told about each link, hence two entries below.
  EXPECT_EQ(fakes::countLines(log, "deferred UDP bind"), 1u);
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[1], std::make_pair(kPort, std::string("Address already in use")));
  FakeUdpSocket* bound = socketOf(&c);
  size_t created = factory.created.size();

  // One nanosecond before the retry is due, so no socket may be created.
  now = kSecond - 1;
  socket.syncBindings();
  EXPECT_EQ(factory.created.size(), created) << "retried within the second";

  now = kSecond;
  socket.syncBindings();
  // Only a and b are tried again, which gives two new sockets; c keeps its own. The callback count
  // grows from 2 to 4 while the log stays at one line.
  EXPECT_EQ(factory.created.size(), created + 2);
  EXPECT_EQ(fakes::countLines(log, "deferred UDP bind"), 1u) << "logged again within the series";
  EXPECT_EQ(failures.size(), 4u);
  EXPECT_TRUE(recoveries.empty());

  failing = false;
  now = 2 * kSecond;
  socket.syncBindings();
  EXPECT_EQ(socket.boundLinks(), (Links{&a, &b, &c}));
  EXPECT_EQ(socketOf(&c), bound);
  EXPECT_EQ(bound->closes, 0);
  // The series ends with one recovery report for the port, not one for each link that came back.
  EXPECT_EQ(recoveries, std::vector<uint16_t>{kPort});

  now = 4 * kSecond;
  socket.syncBindings();
  EXPECT_EQ(recoveries.size(), 1u);
}

TEST_F(InterfaceAwareSocket, EveryTargetFailingKeepsTheOldBindingsUntilTheRetry) {
  auto& eth = links.addLink("eth0", ip(10, 0, 0, 1), kMask24);
  socket.open(kPort);
  FakeUdpSocket* old = socketOf(&eth);
  factory.failOpen = [](OVNetworkLinkInterface*) { return "No such device"; };

  eth.setIp(ip(10, 0, 0, 2));
  socket.syncBindings();
  EXPECT_EQ(socket.boundLinks(), Links{&eth});
  EXPECT_TRUE(old->isOpen);
  size_t created = factory.created.size();

  // Half a second after the failed attempt both a sync and a send pass through, and neither may
  // try the target again.
  now = kSecond / 2;
  socket.syncBindings();
  socket.sendPacket(ip(10, 0, 0, 255), kPort, std::vector<uint8_t>{1});
  EXPECT_EQ(factory.created.size(), created) << "a failed target was retried before its time";
  EXPECT_EQ(old->sent.size(), 1u) << "the old binding stopped sending";

  factory.failOpen = {};
  // The failed attempt was at time 0, so 1.5 seconds is past the one-second wait. Only once the
  // new socket is open does the old one get closed.
  now = kSecond + kSecond / 2;
  socket.syncBindings();
  EXPECT_NE(socketOf(&eth), old);
  EXPECT_EQ(factory.closesBeforeDestruction(old), 1);
  EXPECT_EQ(recoveries.size(), 1u);
}

TEST_F(InterfaceAwareSocket, RefusingFactoryIsLoggedOnEveryAttemptButNotReported) {
  links.addLink("eth0", ip(10, 0, 0, 1), kMask24);
  // The factory hands out no socket at all here, unlike a socket whose open fails. The attempts at
  // 0 and at one second each write a line, and the failure callback stays silent.
  factory.canCreate = false;
  socket.open(kPort);
  now = kSecond;
  socket.syncBindings();
  EXPECT_EQ(fakes::countLines(log,
                              "OVSocketManager could not create UDP socket for port 6454 and link "
                              "10.0.0.1"),
            2u);
  EXPECT_TRUE(failures.empty());
  EXPECT_TRUE(socket.boundLinks().empty());
}

TEST_F(InterfaceAwareSocket, SendsGoThroughTheNamedLinkOrEveryBinding) {
  const std::vector<uint8_t> bytes{1, 2, 3};
  EXPECT_FALSE(socket.sendPacket(ip(10, 0, 0, 255), kPort, bytes)) << "closed socket sent";

  auto& a = links.addLink("a", ip(10, 0, 1, 1), kMask24);
  auto& b = links.addLink("b", ip(10, 0, 2, 1), kMask24);
  // Has an address but is not among the manager's links, so a send naming it must return false
  // instead of going out through another link.
  OVX86NetworkLink stranger;
  stranger.setIp(ip(10, 0, 9, 1));
  socket.open(kPort);

  EXPECT_TRUE(socket.sendPacket(ip(10, 0, 1, 2), 6455, bytes, &a));
  ASSERT_EQ(socketOf(&a)->sent.size(), 1u);
  EXPECT_EQ(socketOf(&a)->sent[0].link, &a);
  EXPECT_EQ(socketOf(&a)->sent[0].data, bytes);
  EXPECT_TRUE(socketOf(&b)->sent.empty());
  EXPECT_FALSE(socket.sendPacket(ip(10, 0, 9, 2), kPort, bytes, &stranger));

  struct Case {
    bool aSends, bSends, result;
  };
  // The result is true when at least one binding sent: false for a and true for b gives true. A
  // failure or success on a must not end the loop, because b has to be tried in each case.
  for (Case c : {Case{true, true, true}, Case{false, true, true}, Case{false, false, false}}) {
    // The fake records an attempt in `sent` even when it is told to report failure, which is what
    // lets the counts below prove that both were tried.
    socketOf(&a)->sendResult = c.aSends;
    socketOf(&b)->sendResult = c.bSends;
    socketOf(&a)->sent.clear();
    socketOf(&b)->sent.clear();
    EXPECT_EQ(socket.sendPacketWithMulticastTtl(ip(239, 255, 0, 1), 5568, bytes, 4), c.result);
    ASSERT_EQ(socketOf(&a)->sent.size(), 1u) << "every binding is tried";
    ASSERT_EQ(socketOf(&b)->sent.size(), 1u);
    EXPECT_EQ(socketOf(&a)->sent[0].link, &a);
    EXPECT_EQ(socketOf(&b)->sent[0].link, &b);
    EXPECT_EQ(socketOf(&b)->sent[0].ttl, 4);
  }
}

TEST_F(InterfaceAwareSocket, SubscriptionsFollowTheBindingsAndSurviveClose) {
  auto& a = links.addLink("a", ip(10, 0, 1, 1), kMask24);
  auto& b = links.addLink("b", ip(10, 0, 2, 1), kMask24);
  links.disable(&b);
  const IPv4 everyLink = ip(239, 255, 0, 1);
  const IPv4 onB = ip(239, 255, 0, 2);
  socket.open(kPort);
  socket.subscribeMulticast(everyLink);
  // A repeated subscription is kept once: b later joins the group a single time, and one
  // unsubscribe removes it everywhere.
  socket.subscribeMulticast(everyLink);
  // Names b while b has no binding, so the request is only remembered. It must not leak to a, and
  // b joins the group when it gets bound.
  socket.subscribeMulticast(onB, &b);
  EXPECT_EQ(socketOf(&a)->joins.back(), std::make_pair(everyLink, (OVNetworkLinkInterface*)&a));
  for (const auto& join : socketOf(&a)->joins) EXPECT_NE(join.first, onB);

  links.enabled.push_back(&b);
  socket.syncBindings();
  using Join = std::pair<IPv4, OVNetworkLinkInterface*>;
  EXPECT_EQ(socketOf(&b)->joins, (std::vector<Join>{{everyLink, &b}, {onB, &b}}));

  socket.unsubscribeMulticast(everyLink);
  EXPECT_EQ(socketOf(&a)->leaves, (std::vector<Join>{{everyLink, &a}}));
  EXPECT_EQ(socketOf(&b)->leaves, (std::vector<Join>{{everyLink, &b}}));

  socket.close();
  // Reopening makes fresh sockets that join what is still subscribed. That is onB for b without
  // another subscribe call, and nothing for a, as everyLink was unsubscribed before the close.
  socket.open(kPort);
  EXPECT_TRUE(socketOf(&a)->joins.empty());
  EXPECT_EQ(socketOf(&b)->joins, (std::vector<Join>{{onB, &b}}));
}

TEST_F(InterfaceAwareSocket, PortSharingIsAskedEveryThreeSecondsAndReportedOnChange) {
  auto& eth = links.addLink("eth0", ip(10, 0, 0, 1), kMask24);
  socket.open(kPort);
  FakeUdpSocket* bound = socketOf(&eth);
  bound->shared = true;
  socket.syncBindings();
  EXPECT_EQ(sharedReports, (std::vector<std::pair<uint16_t, bool>>{{kPort, true}}));
  EXPECT_TRUE(socket.isPortShared());

  int refreshes = bound->sharedRefreshes;
  // The fake changes its answer, but one nanosecond before three seconds it is not asked, so the
  // cached true stands. It is set back before the next question, so the socket never sees the
  // false.
  bound->shared = false;
  now = 3 * kSecond - 1;
  socket.syncBindings();
  EXPECT_EQ(bound->sharedRefreshes, refreshes);
  EXPECT_TRUE(socket.isPortShared());

  bound->shared = true;
  now = 3 * kSecond;
  EXPECT_TRUE(socket.refreshPortShared());
  EXPECT_EQ(sharedReports.size(), 1u) << "an unchanged answer was reported";

  std::vector<bool> late;
  socket.setPortSharedCallback([&](uint16_t, bool shared) { late.push_back(shared); });
  EXPECT_EQ(late, std::vector<bool>{true}) << "a new callback is told the current state";
  // A closed socket counts as not shared, so closing while shared is a change and is reported.
  socket.close();
  EXPECT_EQ(late, (std::vector<bool>{true, false}));
}

TEST_F(InterfaceAwareSocket, DatagramsReachTheHandlerWithTheirLinkOneAtATime) {
  auto& a = links.addLink("a", ip(10, 0, 1, 1), kMask24);
  auto& b = links.addLink("b", ip(10, 0, 2, 1), kMask24);
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  int fromA = 0;
  int fromB = 0;
  socket.setReceiveHandler([&](ConnectionInfo& info, std::span<const uint8_t> data) {
    // fetch_add returns the count before the call, so anything but 0 means the other thread is in
    // the handler too.
    if (inside.fetch_add(1) != 0) overlaps++;
    // The lengths 1 and 2 tie each datagram to the socket it came in on, so one delivered with the
    // wrong link is not counted. The counters are plain ints because deliveries must be
    // serialised; they are read after both joins.
    if (info.link == &a && info.localIp == a.getIp() && data.size() == 1) fromA++;
    if (info.link == &b && info.localIp == b.getIp() && data.size() == 2) fromB++;
    // Yielding stretches the time spent inside, so an overlap would have a good chance to show.
    for (int i = 0; i < 20; ++i) std::this_thread::yield();
    inside.fetch_sub(1);
  });
  socket.open(kPort);
  FakeUdpSocket* onA = socketOf(&a);
  FakeUdpSocket* onB = socketOf(&b);
  std::thread first([&] {
    for (int i = 0; i < 300; ++i) onA->receive(ip(10, 0, 1, 2), {1});
  });
  std::thread second([&] {
    for (int i = 0; i < 300; ++i) onB->receive(ip(10, 0, 2, 2), {1, 2});
  });
  first.join();
  second.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(fromA, 300);
  EXPECT_EQ(fromB, 300);
}

// eth0 carries two links (an alias), eth1 one. The host gives a unicast datagram for any
// address of eth0 to one of its sockets, and a broadcast or group datagram to each that
// listens: every datagram must reach the engine once, for the link it belongs to.
TEST_F(InterfaceAwareSocket, LinksSharingAnInterfaceEachGetTheirDatagramsOnce) {
  auto& a = links.addLink("eth0", ip(10, 0, 1, 1), kMask24);
  auto& b = links.addLink("eth0:1", ip(2, 0, 0, 10), ip(255, 0, 0, 0));
  auto& c = links.addLink("eth1", ip(10, 0, 2, 1), kMask24);
  // The null expectation marks rows whose datagram must not reach the handler.
  OVNetworkLinkInterface* dropped = nullptr;
  const IPv4 everyLink = ip(239, 255, 0, 1);
  const IPv4 onB = ip(239, 255, 0, 2);
  std::vector<std::pair<OVNetworkLinkInterface*, IPv4>> delivered;
  socket.setReceiveHandler([&](ConnectionInfo& info, std::span<const uint8_t>) {
    delivered.emplace_back(info.link, info.localIp);
  });
  socket.open(kPort);
  socket.subscribeMulticast(everyLink);
  socket.subscribeMulticast(onB, &b);
  // Joined after higher groups, and one group by two links.
  const IPv4 onA = ip(239, 255, 0, 0);
  const IPv4 onBoth = ip(239, 254, 0, 9);
  socket.subscribeMulticast(onA, &a);
  socket.subscribeMulticast(onBoth, &b);
  socket.subscribeMulticast(onBoth, &a);

  // receivedBy is the link whose socket gets the datagram, deliveredFor the link the handler must
  // see. They differ when the host hands a unicast for one link to its sibling's socket.
  struct Case {
    const char* what;
    OVNetworkLinkInterface* receivedBy;
    IPv4 source;
    IPv4 destination;
    bool local;
    OVNetworkLinkInterface* deliveredFor;
  };
  const IPv4 limited(0xFFFFFFFF);
  const Case cases[] = {
      {"own unicast", &a, ip(10, 0, 1, 2), a.getIp(), true, &a},
      {"sibling's unicast", &a, ip(2, 0, 0, 50), b.getIp(), true, &b},
      {"sibling's unicast", &b, ip(10, 0, 1, 2), a.getIp(), true, &a},
      {"unicast for no link", &a, ip(10, 0, 1, 2), ip(10, 0, 1, 77), true, dropped},
      {"another interface's unicast", &a, ip(10, 0, 1, 2), c.getIp(), true, dropped},
      {"directed broadcast", &a, ip(10, 0, 1, 2), ip(2, 255, 255, 255), false, dropped},
      {"directed broadcast", &b, ip(10, 0, 1, 2), ip(2, 255, 255, 255), false, &b},
      {"limited broadcast", &a, ip(2, 0, 0, 50), limited, false, dropped},
      {"limited broadcast", &b, ip(2, 0, 0, 50), limited, false, &b},
      {"limited broadcast from no subnet", &a, ip(192, 168, 7, 7), limited, false, &a},
      {"limited broadcast from no subnet", &b, ip(192, 168, 7, 7), limited, false, dropped},
      {"group", &a, ip(10, 0, 1, 2), everyLink, false, &a},
      {"group", &b, ip(10, 0, 1, 2), everyLink, false, dropped},
      {"group only B joined", &b, ip(10, 0, 1, 2), onB, false, &b},
      {"group only A joined", &a, ip(2, 0, 0, 50), onA, false, &a},
      {"group only A joined", &b, ip(2, 0, 0, 50), onA, false, dropped},
      {"group both joined, from A's subnet", &a, ip(10, 0, 1, 2), onBoth, false, &a},
      {"group both joined, from A's subnet", &b, ip(10, 0, 1, 2), onBoth, false, dropped},
      {"group both joined, from B's subnet", &b, ip(2, 0, 0, 50), onBoth, false, &b},
      {"group both joined, from B's subnet", &a, ip(2, 0, 0, 50), onBoth, false, dropped},
      {"alone on its interface", &c, ip(192, 168, 7, 7), limited, false, &c},
      {"destination unknown", &a, ip(2, 0, 0, 50), IPv4(), false, &a},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.what);
    delivered.clear();
    socketOf(row.receivedBy)->receive(row.source, {1}, row.destination, row.local);
    if (!row.deliveredFor) {
      EXPECT_TRUE(delivered.empty());
      continue;
    }
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].first, row.deliveredFor);
    // The local address must be that of the link delivered for, which for a sibling's unicast is
    // not the one the receiving socket is bound to.
    EXPECT_EQ(delivered[0].second, row.deliveredFor->getIp());
  }

  // Once B is gone, every link is alone on its interface: A takes what was B's, and B's
  // address is no longer anyone's.
  links.disable(&b);
  socket.syncBindings();
  // The source is still from b's former subnet and the first three destinations were b's, yet a
  // gets them all: with one link on the interface there is no other to sort between.
  for (const auto& [destination, local] :
       {std::pair{ip(2, 255, 255, 255), false}, std::pair{limited, false}, std::pair{onB, false},
        std::pair{everyLink, false}, std::pair{a.getIp(), true}}) {
    delivered.clear();
    socketOf(&a)->receive(ip(2, 0, 0, 50), {1}, destination, local);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].first, &a);
    EXPECT_EQ(delivered[0].second, a.getIp());
  }
  // Unicast is still checked against the link's own address, even when the link is alone on its
  // interface.
  for (const IPv4 destination : {b.getIp(), c.getIp(), ip(10, 0, 1, 77)}) {
    delivered.clear();
    socketOf(&a)->receive(ip(2, 0, 0, 50), {1}, destination, true);
    EXPECT_TRUE(delivered.empty());
  }
}

TEST_F(InterfaceAwareSocket, HandlerReplacedFromInsideItselfServesTheNextDatagram) {
  auto& eth = links.addLink("eth0", ip(10, 0, 0, 1), kMask24);
  std::vector<std::string> seen;
  socket.open(kPort);
  std::string name(64, 'x');  // long enough to live on the heap
  auto token = std::make_shared<int>(0);
  // After token.reset() below, the closure holds the only strong reference, so this pointer
  // expires exactly when the closure is destroyed.
  std::weak_ptr<int> firstClosure = token;
  bool aliveAfterReplacing = false;
  socket.setReceiveHandler([&, name, token](ConnectionInfo&, std::span<const uint8_t>) {
    socket.setReceiveHandler(
        [&](ConnectionInfo&, std::span<const uint8_t>) { seen.push_back("second"); });
    aliveAfterReplacing = !firstClosure.expired();
    seen.push_back(name.substr(0, 5));  // the replaced closure is still alive here
  });
  token.reset();
  socketOf(&eth)->receive(ip(10, 0, 0, 2), {1});
  EXPECT_TRUE(aliveAfterReplacing);
  EXPECT_TRUE(firstClosure.expired()) << "kept alive for its own call only";
  socketOf(&eth)->receive(ip(10, 0, 0, 2), {1});
  EXPECT_EQ(seen, (std::vector<std::string>{"xxxxx", "second"}));

  // An empty handler switches delivery off; the datagram is dropped without a call.
  socket.setReceiveHandler({});
  socketOf(&eth)->receive(ip(10, 0, 0, 2), {1});
  EXPECT_EQ(seen.size(), 2u);
}

// The intake lock shared anew while a datagram's handler runs under the old one: a handler
// replaced under the new lock must outlive the call that is still running it.
TEST_F(InterfaceAwareSocket, HandlerReplacedUnderANewIntakeLockOutlivesTheCallRunningIt) {
  auto& eth = links.addLink("eth0", ip(10, 0, 0, 1), kMask24);
  socket.open(kPort);
  std::atomic<bool> inside{false};
  std::atomic<bool> release{false};
  auto token = std::make_shared<int>(7);
  std::weak_ptr<int> firstClosure = token;
  int seenByTheRunningCall = 0;
  socket.setReceiveHandler([&, token](ConnectionInfo&, std::span<const uint8_t>) {
    inside = true;
    while (!release) std::this_thread::yield();
    // Reads through the closure's own copy after the handler was replaced, so the closure has to
    // be alive until here.
    seenByTheRunningCall = *token;
  });
  token.reset();
  std::thread receiver([&] { socketOf(&eth)->receive(ip(10, 0, 0, 2), {1}); });
  while (!inside) std::this_thread::yield();
  // The receiver is known to be inside the first handler and holds the old lock. Replacing the
  // handler under the new lock therefore does not wait for that call, so the lock alone cannot
  // keep the closure alive. `release` is set only after the replacement, so a setReceiveHandler
  // that waited for the call would hang the test.
  socket.setIntakeLock(std::make_shared<IntakeLock>());
  int secondCalls = 0;
  socket.setReceiveHandler([&](ConnectionInfo&, std::span<const uint8_t>) { ++secondCalls; });
  EXPECT_FALSE(firstClosure.expired()) << "freed while its call still runs";
  release = true;
  receiver.join();
  EXPECT_EQ(seenByTheRunningCall, 7);
  EXPECT_TRUE(firstClosure.expired()) << "released once the call ended";
  socketOf(&eth)->receive(ip(10, 0, 0, 2), {1});
  EXPECT_EQ(secondCalls, 1);
}

TEST_F(InterfaceAwareSocket, BindingReconciledAwayInsideItsOwnHandlerIsDestroyedLater) {
  auto& a = links.addLink("a", ip(10, 0, 1, 1), kMask24);
  auto& b = links.addLink("b", ip(10, 0, 2, 1), kMask24);
  socket.open(kPort);
  FakeUdpSocket* onA = socketOf(&a);
  FakeUdpSocket* onB = socketOf(&b);
  // Starts as true so that the test also fails if the handler never runs.
  bool destroyedDuringHandler = true;
  socket.setReceiveHandler([&](ConnectionInfo&, std::span<const uint8_t>) {
    a.setIp(ip(10, 0, 1, 5));
    links.disable(&b);
    // The send is what reconciles here: a has a new address and b is gone, so both old sockets are
    // given up. The one for a is closed at once but must not be destroyed, because its receive is
    // still on the stack; the later syncBindings frees it.
    socket.sendPacket(ip(10, 0, 1, 255), kPort, std::vector<uint8_t>{1});
    EXPECT_EQ(onA->closes, 1);
    EXPECT_TRUE(factory.wasDestroyed(onB)) << "another link's binding can go at once";
    destroyedDuringHandler = factory.wasDestroyed(onA);
  });
  onA->receive(ip(10, 0, 1, 2), {1});
  EXPECT_FALSE(destroyedDuringHandler);
  EXPECT_FALSE(factory.wasDestroyed(onA));
  socket.syncBindings();
  EXPECT_TRUE(factory.wasDestroyed(onA));
  EXPECT_EQ(socket.boundLinks(), Links{&a});
}

TEST_F(InterfaceAwareSocket, DeliveryWaitingForTheIntakeLockGivesUpWhenTheSocketCloses) {
  auto& eth = links.addLink("eth0", ip(10, 0, 0, 1), kMask24);
  factory.keepSockets = true;  // the binding's socket outlives the close
  socket.open(kPort);
  std::atomic<bool> called{false};
  socket.setReceiveHandler([&](ConnectionInfo&, std::span<const uint8_t>) { called = true; });
  FakeUdpSocket* bound = socketOf(&eth);

  // An engine holding its intake lock closes the socket while a datagram waits for the lock:
  // the close must not wait for that delivery, and the delivery must not reach the handler.
  std::shared_ptr<IntakeLock> intake = socket.intakeLock();
  // This thread plays the engine and keeps the lock until the receiver has been joined. A delivery
  // that went on waiting for the lock would make that join hang.
  std::unique_lock hold(*intake);
  std::thread receiver([&] { bound->receive(ip(10, 0, 0, 2), {1}); });
  // Nothing orders the close against the receiver thread, so the delivery may be waiting already
  // or not yet begun. In both cases it has to end without calling the handler.
  socket.close();
  receiver.join();
  hold.unlock();
  EXPECT_FALSE(called.load());
}

}  // namespace
