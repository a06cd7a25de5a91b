#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "CapturedLogLines.h"
#include "DemoLifecycleService.h"
#include "WaitUntil.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// What the fake children share with the test.
struct FakeChildren {
  std::atomic<bool> alive{true};  // whether a new child keeps running
  std::atomic<int> spawned{0};
  std::atomic<int> terminated{0};
  std::vector<mx::ChildProcessOptions> options;
};

class FakeChild : public mx::IChildProcess {
 public:
  explicit FakeChild(FakeChildren& children) : children_(children) {}
  bool isRunning() override { return !ended_ && children_.alive; }
  void terminate(int) override {
    if (!ended_) ++children_.terminated;
    ended_ = true;
  }
  uint32_t processId() const override { return 4242; }

 private:
  FakeChildren& children_;
  bool ended_ = false;
};

class DemoLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = fs::temp_directory_path() /
             ("marlix-demo-" + std::to_string(getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder);
    fs::create_directories(folder);
    options.executablePath = folder / "marlix-demo-server";
    std::ofstream(options.executablePath) << "#!/bin/sh\n";
    fs::permissions(options.executablePath, fs::perms::owner_all);
    options.writableRoot = folder / "root" / "demo";
    options.readinessPollIntervalMs = 1;
    options.readinessAttempts = 3;
    options.watchIntervalMs = 20;
  }
  void TearDown() override { fs::remove_all(folder); }

  DemoLifecycleService::Spawner spawner() {
    return [this](const mx::ChildProcessOptions& o) -> std::unique_ptr<mx::IChildProcess> {
      children.options.push_back(o);
      ++children.spawned;
      if (spawnError) throw std::runtime_error(spawnError);
      return std::make_unique<FakeChild>(children);
    };
  }

  fs::path folder;
  DemoLifecycleOptions options;
  FakeChildren children;
  const char* spawnError = nullptr;
};

struct StartCase {
  const char* name;
  bool programPresent;
  const char* spawnError;
  bool childAlive;
  std::function<std::optional<json>()> answer;
  const char* failure;  // nullptr: the start succeeds
  std::string state;
  bool runtimeShown;
};

TEST_F(DemoLifecycle, StartOutcomes) {
  auto none = []() -> std::optional<json> { return std::nullopt; };
  auto ready = []() -> std::optional<json> { return json{{"mode", "demo"}}; };
  const std::vector<StartCase> cases = {
      {"ready", true, nullptr, true, ready, nullptr, "running", true},
      {"body not JSON", true, nullptr, true,
       [] { return std::optional<json>(json::parse("<html>", nullptr, false)); }, nullptr,
       "running", false},
      {"never answers", true, nullptr, true, none, "Demo server did not become ready", "failed",
       false},
      {"exits during start-up", true, nullptr, false, ready, "Demo server exited during startup",
       "failed", false},
      {"probe fails", true, nullptr, true,
       []() -> std::optional<json> { throw std::runtime_error("Connection refused"); },
       "Connection refused", "failed", false},
      {"spawn fails", true, "Unable to start x (error 2)", true, ready,
       "Unable to start x (error 2)", "failed", false},
      {"program missing", false, nullptr, true, ready,
       "Demo mode is not available for this installation", "stopped", false},
      {"program not executable", false, nullptr, true, ready,
       "Demo mode is not available for this installation", "stopped", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    children.alive = c.childAlive;
    children.terminated = 0;
    children.spawned = 0;
    spawnError = c.spawnError;
    auto o = options;
    if (!c.programPresent) o.executablePath = folder / "absent";
    if (std::string(c.name) == "program not executable") {
      o.executablePath = folder / "plain";
      std::ofstream(o.executablePath) << "#!/bin/sh\n";
    }
    int probes = 0;
    std::string tokenSeen;
    DemoLifecycleService service(o, spawner(), [&](const std::string& url, const std::string& t) {
      EXPECT_EQ(url, "http://127.0.0.1:3090");
      tokenSeen = t;
      ++probes;
      return c.answer();
    });
    json document;
    try {
      document = service.start();
      EXPECT_EQ(c.failure, nullptr);
    } catch (const std::runtime_error& e) {
      ASSERT_NE(c.failure, nullptr) << e.what();
      EXPECT_EQ(std::string(e.what()), c.failure);
      document = service.currentState();
      EXPECT_EQ(children.terminated.load(), children.spawned.load() && !c.spawnError ? 1 : 0);
    }
    EXPECT_EQ(document["state"], c.state);
    EXPECT_EQ(document["supported"], c.programPresent);
    EXPECT_EQ(document.contains("runtime"), c.runtimeShown);
    EXPECT_EQ(document.contains("baseUrl"), c.state == "running");
    if (c.state == "running") {
      EXPECT_EQ(document["baseUrl"], "http://127.0.0.1:3090/api");
    }
    if (c.state == "failed") {
      EXPECT_EQ(document["error"], c.failure);
    }
    if (std::string(c.name) == "never answers") {
      EXPECT_EQ(probes, 3);
    }
    EXPECT_EQ(children.spawned.load(), c.programPresent ? 1 : 0);
    if (probes > 0) {
      EXPECT_EQ(tokenSeen.size(), 32u);
    }
  }
}

TEST_F(DemoLifecycle, ChildGetsAbsolutePathsAndAFreshToken) {
  fs::path previous = fs::current_path();
  fs::current_path(folder);
  std::ofstream("server.json") << "{}";
  auto o = options;
  o.configPath = "server.json";
  o.writableRoot = "root/demo";
  o.workingDirectory = "/";
  DemoLifecycleService service(o, spawner(), [](const std::string&, const std::string&) {
    return std::optional<json>(json::object());
  });
  fs::current_path(previous);
  service.start();
  service.stop();
  // Without a configuration file of its own, the demo gets an empty one.
  fs::remove(folder / "server.json");
  service.start();
  ASSERT_EQ(children.options.size(), 2u);
  const auto& first = children.options[0];
  const fs::path root = folder / "root" / "demo";
  EXPECT_EQ(first.executable, options.executablePath);
  EXPECT_EQ(first.workingDirectory, "/");
  EXPECT_EQ(first.consoleLogPath, root / "logs" / "demo-server-console.log");
  const std::vector<std::string> arguments = {"--listen-ip",     "127.0.0.1",
                                              "--listen-port",   "3090",
                                              "--config",        (folder / "server.json").string(),
                                              "--writable-root", root.string(),
                                              "--parent-pid",    std::to_string(getpid())};
  EXPECT_EQ(first.arguments, arguments);
  EXPECT_TRUE(fs::is_directory(root));
  const fs::path empty = root / "marlix-demo.json";
  EXPECT_EQ(children.options[1].arguments[5], empty.string());
  std::ifstream in(empty);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{}");
  EXPECT_EQ(fs::status(empty).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // A token per start, in the environment only.
  const auto token = first.environment.at("MARLIX_DEMO_READINESS_TOKEN");
  EXPECT_NE(token, children.options[1].environment.at("MARLIX_DEMO_READINESS_TOKEN"));
  for (const auto& a : first.arguments) EXPECT_EQ(a.find(token), std::string::npos);
}

TEST_F(DemoLifecycle, TransitionsOneAtATime) {
  std::promise<void> probed, release;
  auto releasedFuture = release.get_future().share();
  std::atomic<int> probes{0};
  DemoLifecycleService service(options, spawner(),
                               [&](const std::string&, const std::string&) -> std::optional<json> {
                                 if (probes++ == 0) {
                                   probed.set_value();
                                   releasedFuture.wait();
                                 }
                                 return std::nullopt;
                               });
  auto first = std::async(std::launch::async, [&] { return service.start(); });
  probed.get_future().wait();
  EXPECT_EQ(service.currentState()["state"], "starting");
  try {
    service.start();
    ADD_FAILURE() << "second start ran";
  } catch (const DemoConflictError& e) {
    EXPECT_STREQ(e.what(), "A demo mode transition is already in progress");
  }
  // A stop cancels the start that waits for the child.
  auto stopped = std::async(std::launch::async, [&] { return service.stop(); });
  std::this_thread::sleep_for(20ms);
  release.set_value();
  try {
    first.get();
    ADD_FAILURE() << "cancelled start succeeded";
  } catch (const DemoConflictError& e) {
    EXPECT_STREQ(e.what(), "Demo startup was cancelled");
  }
  json document = stopped.get();
  EXPECT_EQ(document["state"], "stopped");
  EXPECT_FALSE(document.contains("error"));
  EXPECT_EQ(children.spawned.load(), 1);
  EXPECT_EQ(children.terminated.load(), 1);
}

TEST_F(DemoLifecycle, RunningChildIsWatched) {
  mx::test::CapturedLogLines logs;
  DemoLifecycleService service(options, spawner(), [](const std::string&, const std::string&) {
    return std::optional<json>(json{{"ok", true}});
  });
  service.start();
  // A second start while it runs changes nothing.
  EXPECT_EQ(service.start()["state"], "running");
  EXPECT_EQ(children.spawned.load(), 1);
  EXPECT_EQ(logs.linesWith("Demo server ready").size(), 1u);

  children.alive = false;
  ASSERT_TRUE(
      mx::test::waitUntil([&] { return service.currentState()["state"] == "failed"; }, 500ms));
  json document = service.currentState();
  EXPECT_EQ(document["error"], "Demo server exited unexpectedly");
  EXPECT_FALSE(document.contains("baseUrl"));
  EXPECT_FALSE(document.contains("runtime"));
  EXPECT_EQ(logs.linesWith("Demo server exited unexpectedly").size(), 1u);

  // The watcher stays for the next start, and a shut-down keeps the last error.
  children.alive = true;
  EXPECT_EQ(service.start()["state"], "running");
  children.alive = false;
  ASSERT_TRUE(
      mx::test::waitUntil([&] { return service.currentState()["state"] == "failed"; }, 500ms));
  service.shutdown();
  document = service.currentState();
  EXPECT_EQ(document["state"], "stopped");
  EXPECT_EQ(document["error"], "Demo server exited unexpectedly");
  EXPECT_FALSE(service.stop().contains("error"));
}

}  // namespace
