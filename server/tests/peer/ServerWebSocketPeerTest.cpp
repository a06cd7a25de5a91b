// The whole server (the start-up probe: ServerBootstrap::run over a controller on the socket
// layer's fakes, runtime running, logging at debug level) and python3-websockets: secrets of
// inbound frames reach neither the log files nor the served log, and the DMX topics reach
// the runtime's monitor.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "PeerScripts.h"
#include "ProcessRunner.h"
#include "ScopedEnvironment.h"
#include "SourceTree.h"
#include "WaitUntil.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using mx::test::pythonWithWebsockets;
using mx::test::sourceFile;

bool listening(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

TEST(ServerWebSocketPeerTest, SecretsStayOutOfTheLogsAndDmxTopicsReachTheMonitor) {
  auto python = pythonWithWebsockets();
  if (python.empty()) GTEST_SKIP() << "python3-websockets is not installed";
  const std::string script = sourceFile("server/tests/peer/ws_server_checks.py");
  if (script.empty()) GTEST_SKIP() << "MARLIX_SOURCE_DIR is not set (run through ctest)";
  std::string pattern = (fs::temp_directory_path() / "server-ws-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path root = fs::path(pattern) / "root";
  const uint16_t port = mx::test::freeLoopbackPort();
  {
    mx::test::ScopedEnvironment environment({"MARLIX_WRITABLE_ROOT"});
    ::setenv("MARLIX_WRITABLE_ROOT", root.c_str(), 1);
    // Mode 1: the runtime runs before the port answers.
    mx::test::BackgroundProcess server(
        {mx::test::buildTreePath(MARLIX_BOOTSTRAP_PROBE).string(), std::to_string(port), "1"});
    ASSERT_TRUE(mx::test::waitUntil([&] { return listening(port); }, 30s)) << server.output();
    auto result = mx::test::runProcess(
        {"timeout", "120", python, script, std::to_string(port), root.string()});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output.find("FAIL"), std::string::npos) << result.output;
    server.stop();
  }
  fs::remove_all(pattern);
}

}  // namespace
