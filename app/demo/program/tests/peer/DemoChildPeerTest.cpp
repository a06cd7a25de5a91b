// The demo server as the server program's child, on loopback: started and stopped through the
// server's demo routes, on the server's root plus "demo", and gone soon after the server dies.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "DemoProgramRun.h"
#include "SourceTree.h"
#include "WaitUntil.h"

namespace demoprogram {
namespace {

using Json = nlohmann::json;
using ::testing::HasSubstr;

// Empty when this build has no marlix-server.
std::string serverProgram() {
  const std::string relative = MARLIX_SERVER_PROGRAM;
  return relative.empty() ? relative : mx::test::buildTreePath(relative).string();
}

Json curlJson(const std::string& method, const std::string& url, int* status,
              const std::string& body = "") {
  std::vector<std::string> argv = {"curl", "-s", "-m", "30", "-X", method, "-w", "\n%{http_code}"};
  if (!body.empty())
    argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data", body});
  argv.push_back(url);
  const std::string output = mx::test::runProcess(argv).output;
  const size_t split = output.rfind('\n');
  *status = split == std::string::npos ? 0 : std::atoi(output.c_str() + split + 1);
  return Json::parse(output.substr(0, split == std::string::npos ? 0 : split), nullptr, false);
}

// The ids of the processes whose parent is `parent`.
std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = readText(entry.path() / "stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    fields >> state >> ppid;
    if (ppid == parent) children.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return children;
}

bool alive(pid_t pid) {
  const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

int64_t rows(const fs::path& store, const std::string& sql) {
  mx::test::ProcessResult result =
      mx::test::runProcess({"sqlite3", "-readonly", store.string(), sql});
  return result.exitCode == 0 ? std::stoll(result.output) : -1;
}

TEST(DemoChildPeerTest, ServerStartsStopsAndOutlivesNoChild) {
  if (std::string(serverProgram()).empty())
    GTEST_SKIP() << "marlix-server is not part of this build";
  for (const char* program : {"curl", "sqlite3"}) {
    if (!mx::test::programInPath(program)) GTEST_SKIP() << program << " is not installed";
  }
  TempFolder scratch;
  const fs::path root = scratch.path() / "server-root";
  const uint16_t port = freeLoopbackPort();
  writeText(scratch.path() / "server.json", "{}");
  const fs::path log = scratch.path() / "server-output.txt";
  std::vector<std::string> argv = {"sh",
                                   "-c",
                                   "exec \"$@\" >\"$0\" 2>&1",
                                   log.string(),
                                   "env",
                                   "MARLIX_WRITABLE_ROOT=" + root.string(),
                                   serverProgram(),
                                   "--listen-ip",
                                   "127.0.0.1",
                                   "--listen-port",
                                   std::to_string(port),
                                   "--config",
                                   (scratch.path() / "server.json").string()};
  auto server = std::make_unique<mx::test::BackgroundProcess>(argv);
  ASSERT_TRUE(mx::test::waitUntil([&] { return portAnswers(port); }, std::chrono::seconds(120)))
      << readText(log);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  int status = 0;
  curlJson("POST", base + "/api/server/session/user", &status, R"({"guest":true})");
  Json started = curlJson("POST", base + "/api/demo/start", &status);
  if (status == 404) GTEST_SKIP() << "the demo routes are not part of this build";

  Json state;
  ASSERT_TRUE(mx::test::waitUntil(
      [&] {
        state = curlJson("GET", base + "/api/demo/state", &status);
        return state.is_object() && state.value("state", "") == "running";
      },
      std::chrono::seconds(120)))
      << state.dump() << readText(log);
  EXPECT_THAT(state.value("baseUrl", ""), HasSubstr("http://127.0.0.1:"));
  // The child lives in the server's root plus "demo", with its own store; the server's has
  // no demo rows.
  EXPECT_GT(rows(root / "demo" / "data" / "keldra.db", "SELECT COUNT(*) FROM sensor_history"), 0);
  EXPECT_EQ(rows(root / "data" / "keldra.db", "SELECT COUNT(*) FROM sensor_history"), 0);
  EXPECT_EQ(rows(root / "data" / "keldra.db",
                 "SELECT COUNT(*) FROM metadata WHERE key='demo_seed_fingerprint'"),
            0);

  curlJson("POST", base + "/api/demo/stop", &status);
  EXPECT_TRUE(mx::test::waitUntil(
      [&] {
        return curlJson("GET", base + "/api/demo/state", &status).value("state", "") == "stopped";
      },
      std::chrono::seconds(30)));
  EXPECT_TRUE(childrenOf(server->pid()).empty());

  // Once more, then the server dies without its shut-down: the child follows by itself.
  curlJson("POST", base + "/api/demo/start", &status);
  ASSERT_TRUE(mx::test::waitUntil(
      [&] {
        return curlJson("GET", base + "/api/demo/state", &status).value("state", "") == "running";
      },
      std::chrono::seconds(120)));
  std::vector<pid_t> children = childrenOf(server->pid());
  ASSERT_EQ(children.size(), 1u);
  ::kill(server->pid(), SIGKILL);
  server->stop();
  EXPECT_TRUE(mx::test::waitUntil([&] { return !alive(children[0]); }, std::chrono::seconds(5)));
  if (alive(children[0])) ::kill(children[0], SIGKILL);
}

}  // namespace
}  // namespace demoprogram
