#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "CapturedLogLines.h"
#include "INetworkLiveProvider.h"
#include "IWsBroadcaster.h"
#include "NetworkApiFakes.h"
#include "NetworkLivePublisher.h"
#include "NetworkRefreshScheduler.h"
#include "ServerStatusPublisher.h"
#include "WsSubscriptionStore.h"

namespace mx::ws {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using LiveDataResponse = org::openapitools::server::model::LiveDataResponse;

// Time that moves only when a test or a fake moves it.
struct FakeTime {
  std::atomic<int64_t> ms{1000000};
  PublisherNow now() {
    return [this] { return PublisherClock::time_point(std::chrono::milliseconds(ms.load())); };
  }
};

class RefreshingController : public mx::test::FakeNetworkController {
 public:
  void refreshNetwork() override {
    ++refreshes;
    if (time) time->ms += refreshTakesMs;
    if (throwStd) throw std::runtime_error("graph walk failed");
    if (throwOther) throw 7;
  }
  std::atomic<int> refreshes{0};
  FakeTime* time = nullptr;
  int64_t refreshTakesMs = 0;
  bool throwStd = false;
  bool throwOther = false;
};

class CountingBroadcaster : public IWsBroadcaster {
 public:
  void broadcast(const std::vector<std::string>& ids, const std::string& text) override {
    std::lock_guard lock(mutex);
    sent.emplace_back(ids, text);
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return sent.size();
  }
  std::mutex mutex;
  std::vector<std::pair<std::vector<std::string>, std::string>> sent;
};

class FakeLiveProvider : public INetworkLiveProvider {
 public:
  std::shared_ptr<const LiveDataResponse> getLiveData() override {
    ++reads;
    if (time) time->ms += readTakesMs;
    if (fail) throw std::runtime_error("cache gone");
    auto reply = std::make_shared<LiveDataResponse>();
    reply->setSessionId("session-1");
    return reply;
  }
  std::atomic<int> reads{0};
  FakeTime* time = nullptr;
  int64_t readTakesMs = 0;
  bool fail = false;
};

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 3s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Whether a thread of this process carries the name, as the system shows it.
bool threadNamed(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string text;
    if (std::getline(comm, text) && text == name) return true;
  }
  return false;
}

TEST(NetworkRefreshSchedulerTest, OnePassRefreshesRebuildsAndReportsSlowOrFailedRefreshes) {
  struct Case {
    const char* name;
    int64_t takesMs;
    bool throwStd, throwOther, active;
    int refreshes, rebuilds;
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {"2000 ms is slow",
       2000,
       false,
       false,
       true,
       1,
       1,
       {"network-refresh: refreshNetwork was slow"}},
      {"1999 ms is not", 1999, false, false, true, 1, 1, {}},
      {"standard exception",
       2500,
       true,
       false,
       true,
       1,
       0,
       {"network-refresh: refresh error", "network-refresh: refreshNetwork was slow"}},
      {"other exception",
       0,
       false,
       true,
       true,
       1,
       0,
       {"network-refresh: refresh error (unknown exception)"}},
      {"runtime inactive", 0, false, false, false, 0, 0, {}},
  };
  for (const auto& c : cases) {
    FakeTime time;
    RefreshingController controller;
    controller.time = &time;
    controller.refreshTakesMs = c.takesMs;
    controller.throwStd = c.throwStd;
    controller.throwOther = c.throwOther;
    int rebuilds = 0;
    NetworkRefreshScheduler scheduler(
        controller, 1000, [&] { ++rebuilds; }, [&] { return c.active; }, time.now());
    mx::test::CapturedLogLines lines;
    scheduler.runPass();
    EXPECT_EQ(controller.refreshes, c.refreshes) << c.name;
    EXPECT_EQ(rebuilds, c.rebuilds) << c.name;
    std::vector<std::string> messages;
    for (const auto& line : lines.linesWith("network-refresh")) {
      json record = json::parse(line);
      messages.push_back(record["message"]);
      if (record["message"] == "network-refresh: refreshNetwork was slow") {
        EXPECT_EQ(record["metadata"]["durationMs"], std::to_string(c.takesMs)) << c.name;
      }
      if (c.throwStd && record["message"] == "network-refresh: refresh error") {
        EXPECT_EQ(record["error_message"], "graph walk failed");
      }
    }
    EXPECT_EQ(messages, c.messages) << c.name;
  }
}

TEST(NetworkRefreshSchedulerTest, RunsEveryPeriodStopsDuringAPauseAndStartsAgain) {
  RefreshingController controller;
  NetworkRefreshScheduler quick(controller, 5, nullptr, nullptr);
  quick.start();
  quick.start();
  EXPECT_TRUE(waitFor([&] { return controller.refreshes >= 3; }));
  EXPECT_TRUE(threadNamed("net-refresh"));
  quick.stop();
  quick.stop();
  const int afterStop = controller.refreshes;
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(controller.refreshes, afterStop);
  quick.start();
  EXPECT_TRUE(waitFor([&] { return controller.refreshes > afterStop; }));

  // An hour's pause is cut short by stop.
  RefreshingController idle;
  NetworkRefreshScheduler slow(idle, 3600000, nullptr, nullptr);
  slow.start();
  EXPECT_TRUE(waitFor([&] { return idle.refreshes == 1; }));
  const auto before = std::chrono::steady_clock::now();
  slow.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_EQ(idle.refreshes, 1);
}

class NetworkLivePublisherTest : public ::testing::Test {
 protected:
  NetworkLivePublisherTest() { provider_.time = &time_; }
  NetworkLivePublisher make(std::function<bool()> active = nullptr) {
    return NetworkLivePublisher(provider_, store_, broadcaster_, 1000, std::move(active),
                                time_.now());
  }
  std::size_t count(const std::string& needle) { return lines_.linesWith(needle).size(); }

  FakeTime time_;
  FakeLiveProvider provider_;
  WsSubscriptionStore store_;
  CountingBroadcaster broadcaster_;
  mx::test::CapturedLogLines lines_;
};

TEST_F(NetworkLivePublisherTest, WithoutSubscribersNothingIsBuiltButTheDigestIsLoggedEvery30s) {
  auto publisher = make();
  publisher.runPass();
  EXPECT_TRUE(broadcaster_.sent.empty());
  EXPECT_EQ(count("\"event\":\"ws.network.snapshot\""), 1u);
  time_.ms += 29999;
  publisher.runPass();
  EXPECT_EQ(count("\"event\":\"ws.network.snapshot\""), 1u);
  time_.ms += 1;
  publisher.runPass();
  EXPECT_EQ(count("\"event\":\"ws.network.snapshot\""), 2u);
  EXPECT_TRUE(broadcaster_.sent.empty());
  EXPECT_EQ(count("publish begin"), 0u);
  // Only the digest read the live data.
  EXPECT_EQ(provider_.reads, 2);
}

TEST_F(NetworkLivePublisherTest, SubscribersShareOneFrameAndBeginEndAreLoggedEvery30s) {
  store_.subscribe("network/live", "ws-1");
  store_.subscribe("network/live", "ws-2");
  store_.subscribe("server/status", "ws-3");
  auto publisher = make();
  publisher.runPass();
  ASSERT_EQ(broadcaster_.sent.size(), 1u);
  auto ids = broadcaster_.sent[0].first;
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"ws-1", "ws-2"}));
  EXPECT_EQ(
      broadcaster_.sent[0].second,
      R"({"id":"","op":"network/live","payload":{"sessionId":"session-1"},"type":"response"})");
  time_.ms += 1000;
  publisher.runPass();
  EXPECT_EQ(broadcaster_.sent.size(), 2u);
  EXPECT_EQ(count("network/live publish begin"), 1u);
  EXPECT_EQ(count("network/live publish end"), 1u);
  auto begin = json::parse(lines_.linesWith("network/live publish begin")[0]);
  EXPECT_EQ(begin["metadata"]["subscribers"], "2");
  time_.ms += 29000;
  publisher.runPass();
  EXPECT_EQ(count("network/live publish begin"), 2u);
}

TEST_F(NetworkLivePublisherTest, APassOf500msIsSlowAnd499msIsNot) {
  store_.subscribe("network/live", "ws-1");
  for (int64_t takes : {499, 500}) {
    lines_.take();
    provider_.readTakesMs = takes;
    auto publisher = make();
    publisher.runPass();  // the first pass also reads for the digest: only the frame counts
    auto slow = lines_.linesWith("network/live publishSnapshot was slow");
    // The digest's own read adds the same time again, so 499 + 499 is slow as a pass too.
    ASSERT_EQ(slow.size(), 1u) << takes;
    lines_.take();
    time_.ms += 1000;
    publisher.runPass();
    slow = lines_.linesWith("network/live publishSnapshot was slow");
    ASSERT_EQ(slow.size(), takes >= 500 ? 1u : 0u) << takes;
    if (!slow.empty()) {
      EXPECT_EQ(json::parse(slow[0])["metadata"]["durationMs"], "500");
      EXPECT_EQ(json::parse(slow[0])["metadata"]["subscribers"], "1");
    }
  }
}

TEST_F(NetworkLivePublisherTest, InactiveRuntimeOrFailingReadsNeverEndTheLoop) {
  store_.subscribe("network/live", "ws-1");
  bool active = false;
  auto publisher = make([&] { return active; });
  publisher.runPass();
  EXPECT_TRUE(broadcaster_.sent.empty());
  EXPECT_EQ(provider_.reads, 0);
  EXPECT_TRUE(lines_.records().empty());
  active = true;
  provider_.fail = true;
  publisher.runPass();
  auto errors = lines_.linesWith("network/live publish error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(json::parse(errors[0])["error_message"], "cache gone");
  provider_.fail = false;
  time_.ms += 1000;
  publisher.runPass();
  EXPECT_EQ(broadcaster_.sent.size(), 1u);
}

TEST_F(NetworkLivePublisherTest, ThreadSendsEachPeriodAndStopsAtOnce) {
  store_.subscribe("network/live", "ws-1");
  NetworkLivePublisher publisher(provider_, store_, broadcaster_, 5, nullptr);
  publisher.start();
  EXPECT_TRUE(waitFor([&] { return broadcaster_.count() >= 3; }));
  EXPECT_TRUE(threadNamed("net-live"));
  publisher.stop();
  const auto sent = broadcaster_.count();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(broadcaster_.count(), sent);
}

TEST(NetworkLiveSnapshotDigestTest, KeepsTheRowsFieldsAndPortsWithDefaults) {
  const json device = {{"id", "d1"},
                       {"deviceName", "Node"},
                       {"ipAddress", "10.0.0.2"},
                       {"connectionStatus", "connected"},
                       {"nodeType", 4},
                       {"extra", "dropped"},
                       {"ports", {{{"index", 2}, {"target", "u1"}}, {{"target", 5}}, 3}}};
  const json row = {{"id", "d1"},
                    {"deviceName", "Node"},
                    {"modelDescription", ""},
                    {"connectionStatus", "connected"},
                    {"ipAddress", "10.0.0.2"},
                    {"nodeType", ""},
                    {"ports",
                     {{{"index", 2}, {"target", "u1"}},
                      {{"index", 0}, {"target", ""}},
                      {{"index", 0}, {"target", ""}}}}};
  const json bare = {
      {"id", ""},        {"deviceName", ""}, {"modelDescription", ""}, {"connectionStatus", ""},
      {"ipAddress", ""}, {"nodeType", ""},   {"ports", json::array()}};
  struct Case {
    json live;
    json digest;
  };
  const std::vector<Case> cases = {
      {{{"data", {{"devices", {device}}, {"disconnected", {json::object()}}}}},
       {{"devices", {row}}, {"disconnected", {bare}}}},
      {{{"devices", {device}}}, {{"devices", {row}}, {"disconnected", json::array()}}},
      {{{"data", {{"devices", "not a list"}}}},
       {{"devices", json::array()}, {"disconnected", json::array()}}},
      {json::array(), {{"devices", json::array()}, {"disconnected", json::array()}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(NetworkLivePublisher::summarizeLiveData(c.live), c.digest) << c.live.dump();
}

TEST(ServerStatusPublisherTest, SendsOnEveryChangeOfStatusOrSubscribersAndOnlyThen) {
  RefreshingController controller;
  WsSubscriptionStore store;
  CountingBroadcaster broadcaster;
  ServerStatusPublisher publisher(controller, store, broadcaster);
  std::vector<std::string> log;
  auto pass = [&] {
    const auto before = broadcaster.sent.size();
    publisher.publishIfChanged();
    for (auto i = before; i < broadcaster.sent.size(); ++i) {
      auto sorted = broadcaster.sent[i].first;
      std::sort(sorted.begin(), sorted.end());
      std::string ids;
      for (const auto& id : sorted) ids += id + ",";
      log.push_back(
          ids + json::parse(broadcaster.sent[i].second)["payload"]["status"].get<std::string>());
    }
    if (broadcaster.sent.size() == before) log.push_back("-");
  };
  pass();  // nobody listens
  store.subscribe("server/status", "ws-1");
  controller.currentState = kServerRunning;
  pass();
  pass();
  controller.currentState = kServerResetting;
  pass();
  pass();
  store.subscribe("server/status", "ws-2");
  pass();
  store.unsubscribe("server/status", "ws-1");
  store.unsubscribe("server/status", "ws-2");
  pass();
  store.subscribe("server/status", "ws-2");
  pass();
  EXPECT_EQ(log, (std::vector<std::string>{"-", "ws-1,RUNNING", "-", "ws-1,RESETTING", "-",
                                           "ws-1,ws-2,RESETTING", "-", "ws-2,RESETTING"}));
  EXPECT_EQ(ServerStatusPublisher::buildFrame(0),
            R"({"id":"","op":"server/status","payload":{"status":"IDLE"},"type":"response"})");
}

TEST(ServerStatusPublisherTest, StatusWords) {
  const std::vector<std::pair<int32_t, std::string>> words = {{0, "IDLE"},      {1, "STARTING"},
                                                              {2, "RESETTING"}, {3, "RUNNING"},
                                                              {4, "RUNNING"},   {-1, "RUNNING"}};
  for (const auto& [status, word] : words) EXPECT_EQ(serverStatusText(status), word) << status;
}

TEST(ServerStatusPublisherTest, ThreadDeliversToANewSubscriberWithinAPeriod) {
  RefreshingController controller;
  WsSubscriptionStore store;
  CountingBroadcaster broadcaster;
  ServerStatusPublisher publisher(controller, store, broadcaster, 5);
  publisher.start();
  store.subscribe("server/status", "ws-9");
  EXPECT_TRUE(waitFor([&] { return broadcaster.count() == 1; }));
  controller.currentState = kServerIdle;
  EXPECT_TRUE(waitFor([&] { return broadcaster.count() == 2; }));
  EXPECT_TRUE(threadNamed("srv-status"));
  publisher.stop();
}

}  // namespace
}  // namespace mx::ws
