#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "DemoLifecycleService.h"
#include "WaitUntil.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

uint16_t freeLoopbackPort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  close(s);
  return ntohs(address.sin_port);
}

TEST(DemoReadinessProbe, CountsOnlyTheChildThatShowsItsToken) {
  // What the listener answers with, set per case.
  std::mutex mutex;
  std::string answerToken, mode;
  httplib::Server server;
  server.Get("/api/server/state", [&](const httplib::Request&, httplib::Response& reply) {
    std::lock_guard lock(mutex);
    if (!answerToken.empty()) reply.set_header("X-Marlix-Readiness-Token", answerToken);
    if (mode == "error") reply.status = 503;
    reply.set_content(mode == "html" ? "<html>" : R"({"mode":"demo"})", "application/json");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  ASSERT_TRUE(mx::test::waitUntil([&] { return server.is_running(); }));
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  struct Case {
    const char* what;
    std::string answerToken, mode, probeToken;
    bool ready;
  };
  const std::vector<Case> cases = {
      {"own token", "a1b2", "", "a1b2", true},
      {"no token", "", "", "a1b2", false},
      {"another token", "ffff", "", "a1b2", false},
      {"token but failing", "a1b2", "error", "a1b2", false},
      {"token, body not JSON", "a1b2", "html", "a1b2", true},
      {"no token asked for", "", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard lock(mutex);
      answerToken = c.answerToken;
      mode = c.mode;
    }
    auto answer = DemoLifecycleService::probeReady(url, c.probeToken);
    ASSERT_EQ(answer.has_value(), c.ready);
    if (!answer) continue;
    if (c.mode == "html") {
      EXPECT_TRUE(answer->is_discarded());
    } else {
      EXPECT_EQ((*answer)["mode"], "demo");
    }
  }
  server.stop();
  serving.join();
  // Nobody listening.
  EXPECT_FALSE(DemoLifecycleService::probeReady(url, "a1b2").has_value());
}

// A demo server in small (helpers/demo_server_stub.py): answers the state route on its listen
// port, with the readiness token when STUB_SENDS_TOKEN is 1, and notes its pid.
fs::path demoServerStub() {
  // ctest names the source tree; run by hand from the build folder, the compiler's path works.
  const char* source = std::getenv("MARLIX_SOURCE_DIR");
  const fs::path tests = source ? fs::path(source) / "server/impl/runtime/tests"
                                : fs::path(__FILE__).parent_path().parent_path();
  return tests / "helpers" / "demo_server_stub.py";
}

class DemoLifecycleRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = fs::temp_directory_path() /
             ("marlix-demo-run-" + std::to_string(getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder);
    fs::create_directories(folder);
    options.executablePath = folder / "marlix-demo-server";
    fs::copy_file(demoServerStub(), options.executablePath);
    fs::permissions(options.executablePath, fs::perms::owner_all);
    options.writableRoot = folder / "demo";
    options.workingDirectory = folder;
    options.listenPort = freeLoopbackPort();
    options.readinessPollIntervalMs = 100;
    options.readinessAttempts = 30;
    options.watchIntervalMs = 200;
  }
  void TearDown() override {
    unsetenv("STUB_SENDS_TOKEN");
    fs::remove_all(folder);
  }
  pid_t stubPid() {
    std::ifstream in(options.writableRoot / "stub.pid");
    pid_t pid = 0;
    in >> pid;
    return pid;
  }

  fs::path folder;
  DemoLifecycleOptions options;
};

TEST_F(DemoLifecycleRuns, StubWithTheTokenRunsAndItsDeathIsSeen) {
  setenv("STUB_SENDS_TOKEN", "1", 1);
  DemoLifecycleService service(options);
  json document = service.start();
  EXPECT_EQ(document["state"], "running");
  EXPECT_EQ(document["runtime"]["mode"], "demo");
  pid_t pid = stubPid();
  ASSERT_GT(pid, 0);
  kill(pid, SIGKILL);
  auto killedAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(
      mx::test::waitUntil([&] { return service.currentState()["state"] == "failed"; }, 2000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - killedAt, 400ms);
  EXPECT_EQ(service.currentState()["error"], "Demo server exited unexpectedly");
}

TEST_F(DemoLifecycleRuns, StubWithoutTheTokenNeverCounts) {
  options.readinessAttempts = 30;  // room for the stub to start on a loaded machine
  DemoLifecycleService service(options);
  try {
    service.start();
    ADD_FAILURE() << "started";
  } catch (const DemoStartFailedError& e) {
    EXPECT_STREQ(e.what(), "Demo server did not become ready");
  }
  pid_t pid = stubPid();
  ASSERT_GT(pid, 0);
  EXPECT_NE(kill(pid, 0), 0);  // ended and reaped
  EXPECT_EQ(service.currentState()["state"], "failed");
}

}  // namespace
