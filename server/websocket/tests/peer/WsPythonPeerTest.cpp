// python3-websockets against the real WsServer, router and store on loopback.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "CapturedLogLines.h"
#include "PeerScripts.h"
#include "ProcessRunner.h"
#include "WsPeerServer.h"

namespace mx::ws {
namespace {

using mx::test::pythonWithWebsockets;
using mx::test::sourceFile;

long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> value;
      return value;
    }
    status.ignore(1 << 10, '\n');
  }
  return 0;
}

TEST(WsPythonPeerTest, ClientChecks) {
  auto python = pythonWithWebsockets();
  if (python.empty()) GTEST_SKIP() << "python3-websockets is not installed";
  auto script = sourceFile("server/websocket/tests/peer/ws_client_checks.py");
  if (script.empty()) GTEST_SKIP() << "MARLIX_SOURCE_DIR is not set (run through ctest)";
  mx::test::CapturedLogLines lines;
  http::core::ServerLimits limits;
  // The stalled reader drains only after the pushes; its close frame must still get out.
  limits.ws.closeGrace = std::chrono::seconds(10);
  long before = residentKiB();
  {
    peer::WsPeerServer server({}, limits);
    auto result =
        mx::test::runProcess({"timeout", "120", python, script, std::to_string(server.port())});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output.find("FAIL"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("ok   its queue kept only the newest push"), std::string::npos)
        << result.output;
#ifndef __SANITIZE_ADDRESS__
    // Two stalled readers held at most 8 MiB each. (AddressSanitizer keeps freed memory in
    // quarantine, so the figure says nothing there.)
    EXPECT_LT(residentKiB() - before, 100 * 1024);
#else
    (void)before;
#endif
  }
  EXPECT_EQ(lines.linesWith("WebSocket send queue full").size(), 1u);
  auto connected = lines.linesWith("WebSocket connected");
  auto disconnected = lines.linesWith("WebSocket disconnected");
  EXPECT_GE(connected.size(), 10u);
  EXPECT_EQ(connected.size(), disconnected.size());
  EXPECT_EQ(lines.linesWith("test adapter failure").size(), 1u);
}

}  // namespace
}  // namespace mx::ws
