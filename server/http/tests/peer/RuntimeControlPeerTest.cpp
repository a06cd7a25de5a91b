// The runtime-control and demo routes through the real HTTP core, asked with curl: the
// callables' answers and failures, the demo service's refusals, transitions as worker jobs
// that leave the handler thread free, and a full pool.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ApiResponse.h"
#include "ApiRoutesFixture.h"
#include "CapturedLogLines.h"
#include "RuntimeControlRoutes.h"
#include "WaitUntil.h"

namespace mx::http {
namespace {

using nlohmann::json;
using peer::CurlAnswer;
using namespace std::chrono_literals;
using Kind = DemoLifecycleError::Kind;

// A demo service whose answers the test sets; it notes where and how often it runs.
class FakeDemo : public IDemoLifecycle {
 public:
  enum class Outcome { Ok, Unsupported, Conflict, StartFailed, Other };

  json state() override {
    {
      std::lock_guard lock(mutex_);
      stateThreads_.push_back(std::this_thread::get_id());
    }
    return {{"state", "stopped"}, {"supported", true}};
  }
  json start() override { return transition("running"); }
  json stop() override { return transition("stopped"); }

  std::vector<std::thread::id> stateThreads() const {
    std::lock_guard lock(mutex_);
    return stateThreads_;
  }
  std::vector<std::thread::id> transitionThreads() const {
    std::lock_guard lock(mutex_);
    return transitionThreads_;
  }

  std::atomic<Outcome> outcome{Outcome::Ok};
  std::atomic<int> holdMs{0};
  std::atomic<bool> holdUntilReleased{false};
  std::atomic<int> inside{0};
  std::atomic<int> mostInside{0};

 private:
  json transition(const char* reached) {
    const int now = ++inside;
    for (int seen = mostInside; now > seen && !mostInside.compare_exchange_weak(seen, now);) {
    }
    {
      std::lock_guard lock(mutex_);
      transitionThreads_.push_back(std::this_thread::get_id());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(holdMs.load()));
    mx::test::waitUntil([this] { return !holdUntilReleased.load(); }, 30s);
    --inside;
    switch (outcome.load()) {
      case Outcome::Unsupported:
        throw DemoLifecycleError(Kind::Unsupported, "Demo mode is not available here");
      case Outcome::Conflict:
        throw DemoLifecycleError(Kind::Conflict, "A demo mode transition is already in progress");
      case Outcome::StartFailed:
        throw DemoLifecycleError(Kind::StartFailed, "Demo server did not become ready");
      case Outcome::Other:
        throw std::runtime_error("socket exploded");
      case Outcome::Ok:
        break;
    }
    return {{"state", reached}, {"supported", true}};
  }

  mutable std::mutex mutex_;
  std::vector<std::thread::id> stateThreads_;
  std::vector<std::thread::id> transitionThreads_;
};

// The structured records written by `function` ("fn" names it, then "@" and the line).
std::vector<json> recordsOf(const mx::test::CapturedLogLines& logs, const std::string& function) {
  std::vector<json> found;
  for (const auto& record : logs.records()) {
    if (!record.structured) continue;
    json line = json::parse(record.message, nullptr, false);
    if (line.is_object() && line.value("fn", "").rfind(function + "@", 0) == 0)
      found.push_back(std::move(line));
  }
  return found;
}

// Status code of one request, sent on its own (curl() shares its files between calls).
unsigned statusOf(const std::string& method, const std::string& url) {
  const std::string out = mx::test::runProcess({"curl", "-s", "--max-time", "30", "-o", "/dev/null",
                                                "-w", "%{http_code}", "-X", method, url})
                              .output;
  return out.empty() ? 0 : unsigned(std::stoul(out));
}

class RuntimeControlPeerTest : public peer::ApiRoutesFixture {
 public:
  void beforeRun() override {
    RuntimeControlCallables hooks;
    hooks.state = [this] {
      if (stateThrows) throw std::runtime_error("state broke");
      return json{{"paused", paused.load()}};
    };
    hooks.pause = [this] {
      paused = true;
      return json{{"paused", true}};
    };
    hooks.resume = [this] {
      paused = false;
      return json{{"paused", false}};
    };
    hooks.reset = [this]() -> std::pair<json, bool> {
      if (resetThrows) throw std::runtime_error("reset broke");
      const bool accepted = !resetting.exchange(true);
      return {json{{"resetting", true}}, accepted};
    };
    http->setRuntimeControlHooks(std::move(hooks));
    http->setDemoLifecycleService(demo);
    std::ofstream(root.path() / "public" / "index.html") << "<html>client</html>";
  }

  std::shared_ptr<FakeDemo> demo = std::make_shared<FakeDemo>();
  std::atomic<bool> paused{false}, resetting{false}, stateThrows{false}, resetThrows{false};
};

TEST_F(RuntimeControlPeerTest, RoutesAnswerTheirCallablesAndTheServiceTable) {
  using Outcome = FakeDemo::Outcome;
  const std::string retry = json(std::string(kRetryText)).dump();
  struct Case {
    const char* what;
    std::function<void()> arrange;
    const char* method;
    const char* path;
    unsigned status;
    std::string body;
    const char* recordFunction = nullptr;  // the error record expected, if any
    const char* recordMessage = nullptr;
    const char* recordError = nullptr;
  };
  const char* control = "HttpServer::registerRuntimeControlRoutes::<lambda_2>::operator ()";
  const char* reset = "HttpServer::registerRuntimeControlRoutes::<lambda_6>::operator ()";
  const char* demoFn = "HttpServer::registerDemoLifecycleRoutes::<lambda_1>::operator ()";
  auto outcome = [this](Outcome o) { return [this, o] { demo->outcome = o; }; };
  const std::vector<Case> cases = {
      {"state", {}, "GET", "/api/server/state", 200, R"({"paused":false})"},
      {"pause", {}, "POST", "/api/server/pause", 200, R"({"paused":true})"},
      {"state after pause", {}, "GET", "/api/server/state", 200, R"({"paused":true})"},
      {"resume", {}, "POST", "/api/server/resume", 200, R"({"paused":false})"},
      {"reset accepted", {}, "POST", "/api/server/reset", 202, R"({"resetting":true})"},
      {"reset refused: its document, not an error",
       {},
       "POST",
       "/api/server/reset",
       409,
       R"({"resetting":true})"},
      {"state throws", [this] { stateThrows = true; }, "GET", "/api/server/state", 500,
       R"({"code":"runtime_control_failed","message":)" + retry + "}", control,
       "Runtime control request failed", "state broke"},
      {"reset throws", [this] { resetThrows = true; }, "POST", "/api/server/reset", 500,
       R"({"code":"runtime_control_failed","message":)" + retry + "}", reset,
       "Runtime reset request failed", "reset broke"},
      {"demo state", {}, "GET", "/api/demo/state", 200, R"({"state":"stopped","supported":true})"},
      {"demo start", outcome(Outcome::Ok), "POST", "/api/demo/start", 200,
       R"({"state":"running","supported":true})"},
      {"demo stop", {}, "POST", "/api/demo/stop", 200, R"({"state":"stopped","supported":true})"},
      {"unsupported", outcome(Outcome::Unsupported), "POST", "/api/demo/start", 503,
       R"({"code":"demo_unsupported","message":"Demo mode is not available here"})"},
      {"conflict", outcome(Outcome::Conflict), "POST", "/api/demo/start", 409,
       R"({"code":"demo_transition_in_progress","message":"A demo mode transition is already in progress"})"},
      {"start failed", outcome(Outcome::StartFailed), "POST", "/api/demo/start", 500,
       R"({"code":"demo_start_failed","message":"Demo server did not become ready"})", demoFn,
       "Demo startup request failed", "Demo server did not become ready"},
      {"other error", outcome(Outcome::Other), "POST", "/api/demo/stop", 500,
       R"({"code":"demo_request_failed","message":"Demo lifecycle request failed"})", demoFn,
       "Demo lifecycle request failed", "socket exploded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.arrange) c.arrange();
    mx::test::CapturedLogLines logs;
    const CurlAnswer answer = curl(c.method, c.path, {}, {"-d", ""});
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    if (c.recordFunction) {
      const auto records = recordsOf(logs, c.recordFunction);
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].value("message", ""), c.recordMessage);
      EXPECT_EQ(records[0].value("error_message", ""), c.recordError);
    }
  }
  // The runtime gate never closes these paths, and state ran on the handler thread while
  // every transition ran elsewhere.
  EXPECT_FALSE(runtimeActive.load());
  for (auto id : demo->stateThreads()) EXPECT_EQ(id, runner.get_id());
  ASSERT_FALSE(demo->transitionThreads().empty());
  for (auto id : demo->transitionThreads()) EXPECT_NE(id, runner.get_id());
}

TEST_F(RuntimeControlPeerTest, ABlockedStartLeavesTheServerAnswering) {
  demo->holdMs = 3000;
  CurlAnswer started;
  const auto begin = std::chrono::steady_clock::now();
  std::thread starter([&] { started.status = statusOf("POST", base + "/api/demo/start"); });
  ASSERT_TRUE(mx::test::waitUntil([&] { return demo->inside == 1; }, 10s));
  // Static files, the other routes of both groups and an API route of another group, asked
  // at once while the start holds its worker.
  const std::vector<std::string> paths = {"/client", "/api/server/state", "/api/demo/state",
                                          "/api/rigs"};
  std::vector<unsigned> statuses(paths.size());
  std::vector<std::thread> askers;
  for (size_t i = 0; i < paths.size(); ++i)
    askers.emplace_back([&, i] { statuses[i] = statusOf("GET", base + paths[i]); });
  for (auto& asker : askers) asker.join();
  for (size_t i = 0; i < paths.size(); ++i) EXPECT_NE(statuses[i], 0u) << paths[i] << " unanswered";
  EXPECT_EQ(statuses[0], 200u) << "the static client";
  EXPECT_EQ(demo->inside, 1) << "the start was still running";
  starter.join();
  EXPECT_EQ(started.status, 200u);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 3s);
}

TEST_F(RuntimeControlPeerTest, TwentyStartsAtOnceAreAllAnsweredWithinThePool) {
  demo->holdMs = 300;
  std::vector<unsigned> statuses(20);
  std::vector<std::thread> clients;
  for (size_t i = 0; i < statuses.size(); ++i)
    clients.emplace_back([&, i] { statuses[i] = statusOf("POST", base + "/api/demo/start"); });
  for (auto& client : clients) client.join();
  for (unsigned status : statuses) EXPECT_EQ(status, 200u);
  EXPECT_EQ(demo->transitionThreads().size(), 20u);
  EXPECT_LE(demo->mostInside, 4) << "more jobs ran at once than the pool has threads";
}

class FullPoolPeerTest : public RuntimeControlPeerTest {
 public:
  FullPoolPeerTest() {
    limits.workerThreads = 1;
    limits.workerQueue = 1;
  }
};

TEST_F(FullPoolPeerTest, AStartThePoolCannotTakeAnswers500) {
  demo->holdUntilReleased = true;
  std::vector<unsigned> statuses(2);
  std::thread first([&] { statuses[0] = statusOf("POST", base + "/api/demo/start"); });
  ASSERT_TRUE(mx::test::waitUntil([&] { return demo->inside == 1; }, 10s));
  std::thread queued([&] { statuses[1] = statusOf("POST", base + "/api/demo/stop"); });
  // The second job waits in the queue's only place, so a third finds the pool full.
  std::this_thread::sleep_for(300ms);
  const CurlAnswer refused = curl("POST", "/api/demo/start", {}, {"-d", ""});
  EXPECT_EQ(refused.status, 500u);
  EXPECT_EQ(refused.body,
            R"({"code":"server_error","message":")" + std::string(kErrorHandlerServerText) + "\"}");
  demo->holdUntilReleased = false;
  first.join();
  queued.join();
  EXPECT_EQ(statuses, (std::vector<unsigned>{200, 200}));
}

// A program that hands over neither callables nor a demo service.
class NoRuntimeControlPeerTest : public peer::ApiRoutesFixture {};

TEST_F(NoRuntimeControlPeerTest, ControlRoutesAnswer501AndDemoRoutesDoNotExist) {
  const std::string unsupported =
      R"({"code":"not_implemented","message":"This server does not support runtime control"})";
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/api/server/state"},
                                                        {"POST", "/api/server/pause"},
                                                        {"POST", "/api/server/resume"},
                                                        {"POST", "/api/server/reset"}}) {
    const CurlAnswer answer = curl(method, path, {}, {"-d", ""});
    EXPECT_EQ(answer.status, 501u) << path;
    EXPECT_EQ(answer.body, unsupported) << path;
  }
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/demo/state"}, {"POST", "/api/demo/start"}, {"POST", "/api/demo/stop"}}) {
    const CurlAnswer answer = curl(method, path, {}, {"-d", ""});
    EXPECT_EQ(answer.status, 404u) << path;
    EXPECT_EQ(answer.body, R"({"code":"server_error","message":")" +
                               std::string(kErrorHandlerClientText) + "\"}")
        << path;
  }
}

}  // namespace
}  // namespace mx::http
