// The connection cap and the way quit() lets requests in flight finish.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "HttpCore.h"
#include "OneCpu.h"
#include "RawHttpClient.h"

namespace mx::http::core {
namespace {

using namespace std::chrono_literals;
using test::get;
using test::RawConnection;

class ConnectionsAndQuitTest : public ::testing::Test {
 protected:
  void start(ServerLimits limits) {
    core_ = std::make_unique<HttpCore>(limits, AccessPolicy{});
    auto& router = core_->router();
    router.add({Method::Get}, "/fast", [](const Request&, Reply reply) {
      reply(Response::text(200, "fast", "text/plain"));
    });
    router.add({Method::Get}, "/slow", [this](const Request&, Reply reply) {
      slowStarted_.set_value();
      std::this_thread::sleep_for(300ms);
      reply(Response::text(200, "slow", "text/plain"));
    });
    router.add({Method::Get}, "/kept", [this](const Request&, Reply reply) {
      std::lock_guard lock(keptMutex_);
      kept_.push_back(reply);  // answered by nobody
      keptStarted_.set_value();
    });
    core_->listen("127.0.0.1", 0);
    port_ = core_->localPort();
    runner_ = std::thread([this] {
      core_->run();
      runReturned_ = true;
    });
  }
  void TearDown() override {
    if (core_) core_->quit();
    if (runner_.joinable()) runner_.join();
    {
      std::lock_guard lock(keptMutex_);
      kept_.clear();
    }
    core_.reset();
  }
  // Waits for run() to return; false when it did not within `limit`.
  bool runEndsWithin(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!runReturned_ && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(5ms);
    if (!runReturned_) return false;
    runner_.join();
    return true;
  }

  std::unique_ptr<HttpCore> core_;
  std::thread runner_;
  std::atomic<bool> runReturned_{false};
  std::uint16_t port_ = 0;
  std::promise<void> slowStarted_, keptStarted_;
  std::mutex keptMutex_;
  std::vector<Reply> kept_;
};

TEST_F(ConnectionsAndQuitTest, AtTheCapWithNothingIdleAcceptingWaitsForAClose) {
  ServerLimits limits;
  limits.maxConnections = 2;
  start(limits);
  // Both have begun a request: neither is idle, so neither makes room.
  auto first = std::make_unique<RawConnection>(port_);
  RawConnection second(port_);
  first->send("GET /fast HTTP/1.1\r\n");
  second.send("GET /fast HTTP/1.1\r\n");
  std::this_thread::sleep_for(300ms);  // read by the server by now
  RawConnection third(port_);          // the kernel completes the handshake; we do not accept yet
  third.send(get("/fast", port_));
  EXPECT_FALSE(third.read(300));
  first.reset();
  auto r = third.read(3000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "fast");
}

// 1,024 silent connections took every slot and kept the listener dead; now the oldest silent
// one is closed and the client that speaks is answered at once.
TEST_F(ConnectionsAndQuitTest, AtTheCapTheOldestSilentConnectionMakesRoom) {
  ServerLimits limits;
  limits.maxConnections = 3;
  start(limits);
  RawConnection served(port_);
  served.send(get("/fast", port_));
  ASSERT_TRUE(served.read());  // now waiting between requests: a second choice only
  RawConnection silent1(port_), silent2(port_);
  std::this_thread::sleep_for(100ms);
  std::vector<std::unique_ptr<RawConnection>> speakers;
  for (int i = 0; i < 2; ++i) {
    RawConnection& speaker = *speakers.emplace_back(std::make_unique<RawConnection>(port_));
    const auto sent = std::chrono::steady_clock::now();
    speaker.send(get("/fast", port_));
    auto r = speaker.read(2000);
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->body, "fast");
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s);
    EXPECT_TRUE((i == 0 ? silent1 : silent2).closedByPeer(2000)) << i;
  }
  // With no silent one left, the kept-alive connection goes next.
  RawConnection last(port_);
  last.send(get("/fast", port_));
  ASSERT_TRUE(last.read(2000));
  EXPECT_TRUE(served.closedByPeer(2000));
}

TEST_F(ConnectionsAndQuitTest, OneAddressMakesRoomFromItsOwnSilentConnections) {
  ServerLimits limits;
  limits.maxConnectionsPerAddress = 2;
  start(limits);
  RawConnection silent1(port_), silent2(port_);
  std::this_thread::sleep_for(100ms);
  RawConnection third(port_);
  third.send(get("/fast", port_));
  ASSERT_TRUE(third.read(2000));
  EXPECT_TRUE(silent1.closedByPeer(2000)) << "its oldest silent connection made room";
}

TEST_F(ConnectionsAndQuitTest, OneAddressWhoseConnectionsAreAllBusyIsRefused) {
  ServerLimits limits;
  limits.maxConnectionsPerAddress = 2;
  start(limits);
  // Two that have begun requests cannot be closed for a third: the third is refused.
  RawConnection busy1(port_), busy2(port_);
  busy1.send("GET /fast HTTP/1.1\r\n");
  busy2.send("GET /fast HTTP/1.1\r\n");
  std::this_thread::sleep_for(300ms);  // read by the server by now
  RawConnection refused(port_);
  EXPECT_TRUE(refused.closedByPeer(2000));
  // Both are still served.
  busy1.send("Host: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n");
  auto r = busy1.read(2000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "fast");
}

TEST_F(ConnectionsAndQuitTest, UnderPressureANewConnectionMustSpeakSooner) {
  ServerLimits limits;
  limits.pressureConnections = 2;
  limits.pressureHeaderTimeout = 200ms;
  start(limits);
  RawConnection early(port_);  // alone: the usual 30 s
  std::this_thread::sleep_for(100ms);
  RawConnection late(port_);
  EXPECT_TRUE(late.closedByPeer(2000));
  early.send(get("/fast", port_));
  ASSERT_TRUE(early.read(2000));
}

TEST_F(ConnectionsAndQuitTest, QuitAnswersRequestsInFlightAndClosesIdleConnections) {
  start(ServerLimits{});
  std::atomic<bool> timerRan{false};
  core_->timers().runAfter(10s, [&] { timerRan = true; });
  RawConnection idle(port_);
  idle.send(get("/fast", port_));
  ASSERT_TRUE(idle.read());
  RawConnection busy(port_);
  busy.send(get("/slow", port_));
  slowStarted_.get_future().wait();
  core_->quit();
  EXPECT_TRUE(idle.closedByPeer(1000));
  auto r = busy.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "slow");
  EXPECT_EQ(r->header("connection"), "close");
  EXPECT_TRUE(runEndsWithin(2s));
  EXPECT_FALSE(timerRan);
  EXPECT_THROW(RawConnection late(port_), std::runtime_error);  // no longer listening
  EXPECT_THROW(core_->workers().submit([](const std::stop_token&) {}), std::system_error);
}

TEST_F(ConnectionsAndQuitTest, ARequestPastTheGraceIsClosed) {
  ServerLimits limits;
  limits.quitReplyGrace = 200ms;
  start(limits);
  RawConnection c(port_);
  c.send(get("/kept", port_));
  keptStarted_.get_future().wait();
  auto asked = std::chrono::steady_clock::now();
  core_->quit();
  EXPECT_TRUE(c.closedByPeer(2000));
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 150ms);
  EXPECT_TRUE(runEndsWithin(2s));
  std::lock_guard lock(keptMutex_);
  kept_.front()(Response(200));  // after the end: dropped quietly
}

TEST_F(ConnectionsAndQuitTest, WorkerJobsGetAStopRequestAndAreNotWaitedForForever) {
  ServerLimits limits;
  limits.quitWorkerGrace = 100ms;
  start(limits);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> stopSeen{false};
  auto done = std::make_shared<std::atomic<bool>>(false);
  core_->workers().submit([&stopSeen](const std::stop_token& token) {
    while (!token.stop_requested()) std::this_thread::sleep_for(1ms);
    stopSeen = true;
  });
  core_->workers().submit([released, done](const std::stop_token&) {
    released.wait();  // ignores its stop token
    *done = true;
  });
  std::this_thread::sleep_for(20ms);
  core_->quit();
  EXPECT_TRUE(runEndsWithin(2s));
  EXPECT_TRUE(stopSeen);
  EXPECT_FALSE(*done);
  release.set_value();  // the job left behind finishes on its own
  for (int i = 0; i < 200 && !*done; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(*done);
}

// A signal's thread calls quit() while run() returns as soon as the loops have stopped, and the
// owner destroys the core at once. The quitting thread runs at idle priority on the same CPU as
// the loops, so it is preempted as soon as its first post wakes the I/O thread and resumes only
// once the core is gone: whatever quit() touches after that post must still be alive.
TEST(HttpCoreQuitTest, AQuitFromAnotherThreadMayOutliveTheCore) {
  mx::test::ScopedOneCpu oneCpu;
  ASSERT_TRUE(oneCpu.pinned());
  for (int round = 0; round < 5; ++round) {
    auto core = std::make_unique<HttpCore>(ServerLimits{}, AccessPolicy{});
    core->listen("127.0.0.1", 0);
    HttpCore* raw = core.get();
    std::thread quitter([raw] {
      mx::test::runAtIdlePriority();
      raw->quit();
    });
    core->run();
    core.reset();
    quitter.join();
  }
}

}  // namespace
}  // namespace mx::http::core
