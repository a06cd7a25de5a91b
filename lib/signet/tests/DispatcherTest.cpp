#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "CapturedLogLines.h"
#include "Dispatcher.h"
#include "SignetTestBytes.h"
#include "SignetTestMessages.h"
#include "SocketLayerFakes.h"
#include "TlvCodec.h"

namespace signet {
namespace {

using OVLogging::Severity;
using test::buildDatagram;
using test::MessageSpec;

const IPv4 kDispatchPeer = IPv4::fromOctets(10, 0, 0, 9);
constexpr const char* kFunction = "signet::Dispatcher::handlePacket";

std::vector<uint8_t> datagramFor(const std::string& uri, std::vector<uint8_t> payload = {}) {
  MessageSpec spec;
  spec.uri = uri;
  spec.payload = std::move(payload);
  return buildDatagram(spec);
}

class DispatcherTest : public testing::Test {
 protected:
  void SetUp() override { socket.open(kSignetPort); }

  // The dispatcher's lines with their severities.
  std::vector<std::pair<Severity, std::string>> lines() const {
    std::vector<std::pair<Severity, std::string>> out;
    for (const auto& record : log.records())
      if (record.function == kFunction) out.emplace_back(record.severity, record.message);
    return out;
  }

  mx::test::CapturedLogLines log;
  fakes::FakeUdpSocket socket;
  Dispatcher dispatcher{socket};
};

TEST_F(DispatcherTest, SubscribersOfTheKindAreCalledInOrderOnceEach) {
  std::vector<std::string> calls;
  auto first = dispatcher.subscribe({TopicKind::Node}, [&](const DispatchContext& context) {
    calls.push_back("first " + context.topic.scope);
    EXPECT_EQ(context.source.sourceIp, kDispatchPeer);
    EXPECT_EQ(context.packet.uri, "/sig-net/v1/local/node/0A0B0C0D0E0F/1");
    EXPECT_EQ(context.datagram.size(), datagramFor(context.packet.uri).size());
  });
  auto twice = dispatcher.subscribe({TopicKind::Node, TopicKind::Node},
                                    [&](const DispatchContext&) { calls.push_back("twice"); });
  auto other = dispatcher.subscribe({TopicKind::Poll},
                                    [&](const DispatchContext&) { calls.push_back("poll"); });
  auto none = dispatcher.subscribe(std::span<const uint8_t>{},
                                   [&](const DispatchContext&) { calls.push_back("none"); });
  EXPECT_EQ(first.id(), 1u);
  EXPECT_EQ(twice.id(), 2u);
  socket.receive(kDispatchPeer, datagramFor("/sig-net/v1/local/node/0A0B0C0D0E0F/1"));
  EXPECT_EQ(calls, (std::vector<std::string>{"first local", "twice"}));
}

TEST_F(DispatcherTest, EmptyCallbackGivesAnEmptyHandleAndBindsNothing) {
  auto handle = dispatcher.subscribe({TopicKind::Node}, {});
  EXPECT_TRUE(handle.empty());
  EXPECT_EQ(handle.id(), 0u);
  EXPECT_FALSE(dispatcher.isBound());
  EXPECT_EQ(dispatcher.subscriptionCount(), 0u);
}

TEST_F(DispatcherTest, HandlesEndTheirSubscription) {
  int calls = 0;
  auto handle = dispatcher.subscribe({TopicKind::Poll}, [&](const DispatchContext&) { ++calls; });
  const auto poll = datagramFor("/sig-net/v1/local/poll");
  socket.receive(kDispatchPeer, poll);
  EXPECT_EQ(calls, 1);

  DispatcherSubscription moved = std::move(handle);
  EXPECT_TRUE(handle.empty());
  socket.receive(kDispatchPeer, poll);
  EXPECT_EQ(calls, 2);

  int others = 0;
  moved = dispatcher.subscribe({TopicKind::Poll}, [&](const DispatchContext&) { ++others; });
  socket.receive(kDispatchPeer, poll);
  EXPECT_EQ(calls, 2);  // the assignment ended the first subscription
  EXPECT_EQ(others, 1);

  moved.reset();
  moved.reset();
  DispatcherSubscription empty;
  empty.reset();
  EXPECT_EQ(dispatcher.subscriptionCount(), 0u);
  socket.receive(kDispatchPeer, poll);
  EXPECT_EQ(others, 1);
}

TEST_F(DispatcherTest, ResetInsideADispatchStopsLaterCallsOfThatDatagram) {
  std::vector<std::string> calls;
  DispatcherSubscription second;
  auto first = dispatcher.subscribe({TopicKind::Poll}, [&](const DispatchContext&) {
    calls.push_back("first");
    second.reset();
  });
  DispatcherSubscription self;
  self = dispatcher.subscribe({TopicKind::Poll}, [&](const DispatchContext&) {
    calls.push_back("self");
    self.reset();  // from inside its own callback: returns at once
  });
  second = dispatcher.subscribe({TopicKind::Poll},
                                [&](const DispatchContext&) { calls.push_back("second"); });
  socket.receive(kDispatchPeer, datagramFor("/sig-net/v1/local/poll"));
  socket.receive(kDispatchPeer, datagramFor("/sig-net/v1/local/poll"));
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "self", "first"}));
}

TEST_F(DispatcherTest, DropsLogTheirExactLines) {
  int calls = 0;
  auto node = dispatcher.subscribe({TopicKind::Node}, [&](const DispatchContext&) { ++calls; });

  // 1400 bytes are processed, 1401 dropped even when valid.
  auto sized = [](size_t total) {
    const size_t base =
        datagramFor("/sig-net/v1/local/node/0A0B0C0D0E0F/1", test::tlvBytes(0x8001, {})).size();
    return datagramFor("/sig-net/v1/local/node/0A0B0C0D0E0F/1",
                       test::tlvBytes(0x8001, std::vector<uint8_t>(total - base, 0x11)));
  };
  socket.receive(kDispatchPeer, sized(1400));
  EXPECT_EQ(calls, 1);
  socket.receive(kDispatchPeer, sized(1401));
  EXPECT_EQ(calls, 1);

  socket.receive(kDispatchPeer, {0x50, 0x02, 0x00});
  socket.receive(kDispatchPeer, datagramFor("/sig-net/v1/lo\tcal/poll"));
  socket.receive(kDispatchPeer, datagramFor("/sig-net/v1/local/poll"));

  const std::string uriProblem = describeUriProblem("/sig-net/v1/lo\tcal/poll");
  EXPECT_FALSE(uriProblem.empty());
  const std::vector<std::pair<Severity, std::string>> expected = {
      {Severity::debug,
       "SigNet: dispatcher discarded oversized packet from 10.0.0.9:6454, bytes=1401"},
      {Severity::debug,
       "SigNet: dispatcher discarded packet from 10.0.0.9:6454 because packet parsing failed, "
       "bytes=3"},
      {Severity::debug,
       "SigNet: dispatcher discarded packet from 10.0.0.9:6454 "
       "uri=/sig-net/v1/lo\\x09cal/poll because URI parsing failed: " +
           uriProblem},
      {Severity::verbose,
       "SigNet: dispatcher ignored packet from 10.0.0.9:6454 "
       "uri=/sig-net/v1/local/poll because no subscriber accepts this URI "
       "class"},
  };
  EXPECT_EQ(lines(), expected);
}

TEST_F(DispatcherTest, SignedDebugWarningsRaiseDropsAndReportNonCanonicalPaths) {
  std::vector<std::string> delivered;
  auto node = dispatcher.subscribe({TopicKind::Node}, [&](const DispatchContext& context) {
    delivered.push_back(context.packet.uri);
  });
  const std::string lower = "/sig-net/v1/local/node/abcdef012345/1";
  socket.receive(kDispatchPeer, datagramFor(lower));
  EXPECT_TRUE(lines().empty());

  dispatcher.signedDebugWarningsEnabled = true;
  socket.receive(kDispatchPeer, datagramFor(lower));
  socket.receive(kDispatchPeer, {0x50, 0x02, 0x00, 0x01, 0xFF});
  socket.receive(kDispatchPeer, std::vector<uint8_t>(1401, 0));
  EXPECT_EQ(delivered, (std::vector<std::string>{lower, lower}));
  const auto got = lines();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].first, Severity::warning);
  EXPECT_EQ(got[0].second, "SigNet: dispatcher accepted non-canonical URI from 10.0.0.9:6454 uri=" +
                               lower + ": " + tuidSegmentProblem(lower));
  EXPECT_TRUE(got[0].second.ends_with("; canonical form would be ABCDEF012345")) << got[0].second;
  EXPECT_EQ(got[1].first, Severity::warning);
  EXPECT_EQ(got[1].second,
            "SigNet: dispatcher discarded packet from 10.0.0.9:6454 because packet parsing "
            "failed, bytes=5");
  EXPECT_EQ(got[2].first, Severity::debug);  // the size limit stays at debug
}

TEST(DispatcherLogTest, LinesBelowTheThresholdAreNotWritten) {
  fakes::FakeUdpSocket socket;
  Dispatcher dispatcher(socket);
  mx::test::CapturedLogLines log;
  OVLogging::Logger::get()->setMaxSeverity(Severity::info);
  dispatcher.handlePacket(*std::make_unique<ConnectionInfo>(), std::vector<uint8_t>{1, 2, 3});
  EXPECT_TRUE(log.messages().empty());
}

TEST(DispatcherEscapeTest, ControlAndHighBytesAreHexEscaped) {
  EXPECT_EQ(escapeForLog(asBytes("a b~")), "a b~");
  EXPECT_EQ(escapeForLog(test::fromHex("09 1F 7F 80 FF 41")), "\\x09\\x1F\\x7F\\x80\\xFFA");
}

// The receive thread floods the dispatcher while another thread creates subscribers, resets
// their handles and destroys them at once. Once a reset has returned, the subscriber's
// callback must neither be running nor start again (AddressSanitizer sees any use after the
// delete).
TEST(DispatcherFloodTest, SubscriberResetAndDestroyedDuringAFlood) {
  fakes::FakeUdpSocket socket;
  socket.open(kSignetPort);
  Dispatcher dispatcher(socket);

  struct Subscriber {
    std::atomic<bool> gone{false};
    std::atomic<int> calls{0};
    std::vector<int> scratch = std::vector<int>(64, 0);
    DispatcherSubscription handle;
  };
  std::atomic<int> callsAfterReset{0};
  std::atomic<bool> stop{false};
  // One subscriber that lives throughout keeps the dispatcher bound and busy.
  std::atomic<int> steadyCalls{0};
  auto steady =
      dispatcher.subscribe({TopicKind::Node}, [&](const DispatchContext&) { ++steadyCalls; });

  const auto datagram = datagramFor("/sig-net/v1/local/node/0A0B0C0D0E0F/1");
  std::thread flood([&] {
    while (!stop.load()) socket.receive(kDispatchPeer, datagram);
  });
  std::thread direct([&] {
    ConnectionInfo info;
    info.sourceIp = kDispatchPeer;
    while (!stop.load()) dispatcher.handlePacket(info, datagram);
  });

  std::mt19937 random(22);
  for (int round = 0; round < 300; ++round) {
    auto subscriber = std::make_unique<Subscriber>();
    Subscriber* raw = subscriber.get();
    subscriber->handle =
        dispatcher.subscribe({TopicKind::Node}, [raw, &callsAfterReset](const DispatchContext&) {
          if (raw->gone.load()) ++callsAfterReset;
          raw->scratch[size_t(raw->calls++) % raw->scratch.size()] += 1;
          std::this_thread::yield();
        });
    for (unsigned spin = random() % 200; spin > 0; --spin) std::this_thread::yield();
    subscriber->handle.reset();
    subscriber->gone = true;
    subscriber.reset();
  }
  stop = true;
  flood.join();
  direct.join();
  EXPECT_EQ(callsAfterReset.load(), 0);
  EXPECT_GT(steadyCalls.load(), 0);
  EXPECT_EQ(dispatcher.subscriptionCount(), 1u);
}

TEST(DispatcherLifetimeTest, DestroyedDispatcherLeavesNoHandlerBehind) {
  fakes::FakeUdpSocket socket;
  socket.open(kSignetPort);
  int calls = 0;
  {
    Dispatcher dispatcher(socket);
    auto handle = dispatcher.subscribe({TopicKind::Poll}, [&](const DispatchContext&) { ++calls; });
    socket.receive(kDispatchPeer, datagramFor("/sig-net/v1/local/poll"));
  }
  socket.receive(kDispatchPeer, datagramFor("/sig-net/v1/local/poll"));
  EXPECT_EQ(calls, 1);
}

// Random, truncated and mutated datagrams through the intake: no crash, no read past the
// bytes, and a subscriber sees only what parses.
TEST(DispatcherFuzzTest, SeededRandomDatagramsThroughTheIntake) {
  fakes::FakeUdpSocket socket;
  socket.open(kSignetPort);
  Dispatcher dispatcher(socket);
  dispatcher.signedDebugWarningsEnabled = true;
  mx::test::CapturedLogLines log;
  int delivered = 0;
  std::vector<uint8_t> kinds;
  for (int k = 0; k <= 11; ++k) kinds.push_back(uint8_t(k));
  auto all = dispatcher.subscribe(std::span<const uint8_t>(kinds), [&](const DispatchContext& c) {
    ++delivered;
    EXPECT_TRUE(parsePacket(c.datagram));
  });
  const std::vector<std::vector<uint8_t>> seeds = {
      datagramFor("/sig-net/v1/local/node/0A0B0C0D0E0F/1", test::tlvBytes(0x0602, {0, 3})),
      datagramFor("/sig-net/v1/local/poll"),
      datagramFor("/sig-net/v1/local/level/1", test::tlvBytes(0x0101, {1, 2, 3})),
      datagramFor("/sig-net/v1/local/node_lost/0a0B0C0D0E0F"),
  };
  std::mt19937 random(0x22);
  for (int round = 0; round < 20000; ++round) {
    std::vector<uint8_t> bytes = seeds[random() % seeds.size()];
    switch (random() % 4) {
      case 0:
        bytes.resize(random() % (bytes.size() + 1));
        break;
      case 1:
        for (int flips = 1 + random() % 4; flips > 0; --flips)
          bytes[random() % bytes.size()] ^= uint8_t(1 + random() % 255);
        break;
      case 2:
        bytes.resize(random() % 1500);
        for (auto& b : bytes) b = uint8_t(random());
        break;
      default:
        bytes.insert(bytes.begin() + long(random() % bytes.size()), uint8_t(random()));
    }
    socket.receive(kDispatchPeer, bytes);
  }
  EXPECT_GT(delivered, 0);
}

}  // namespace
}  // namespace signet
