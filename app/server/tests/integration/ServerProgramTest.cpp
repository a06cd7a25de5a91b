// The built marlix-server against the edge-case table: exit code, standard output and
// standard error, and for the rows that get as far as serving, an answering listener and an
// orderly exit after SIGTERM.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>

#include "../ServerEdgeCases.h"
#include "../ServerProcess.h"
#include "NetworkNamespace.h"
#include "SourceTree.h"
#include "WaitUntil.h"

using namespace std::chrono_literals;

namespace {

bool namesPort(const std::vector<std::string>& args) {
  for (const std::string& arg : args)
    if (arg == "--listen-port") return true;
  return false;
}

}  // namespace

TEST(ServerProgram, EdgeCasesAgainstTheBuiltProgram) {
  for (const mx::test::ServerEdgeCase& c : mx::test::serverEdgeCases()) {
    SCOPED_TRACE(c.name);
    if (c.ownNamespace && !mx::test::netnsUnavailableReason().empty()) {
      ADD_FAILURE() << "needs a network namespace: " << mx::test::netnsUnavailableReason();
      continue;
    }
    mx::test::TempFolder folder;
    const std::string dir = folder.path().string();
    folder.write("capture.pcap", "pcap");
    if (c.config) folder.write("marlix.json", mx::test::expandCaseText(*c.config, dir));
    std::vector<std::string> argv = {mx::test::buildTreePath(MARLIX_SERVER_PROGRAM).string()};
    for (const std::string& arg : c.args) argv.push_back(mx::test::expandCaseText(arg, dir));
    uint16_t port = mx::test::kDefaultCasePort;
    if (!namesPort(c.args)) {
      port = mx::test::freeLoopbackPort();
      argv.insert(argv.end(), {"--listen-port", std::to_string(port)});
    }
    std::unique_ptr<mx::test::NetnsTestbed> bed;
    mx::test::NetworkNamespace* ns = nullptr;
    std::vector<std::string> prefix;
    if (c.ownNamespace) {
      bed = std::make_unique<mx::test::NetnsTestbed>();
      ns = &bed->addNamespace("srv");
      prefix = {"ip", "netns", "exec", ns->name()};
    }

    mx::test::ServerProcess server(folder.path(), argv, prefix);
    if (c.serves) {
      std::optional<int> answer;
      mx::test::waitUntil(
          [&] {
            answer = ns ? ns->run([&] { return mx::test::loopbackGetStatus(port, "/"); })
                        : mx::test::loopbackGetStatus(port, "/");
            return answer.has_value() || server.wait(0ms).has_value();
          },
          30s);
      ASSERT_TRUE(answer.has_value()) << "never answered on port " << port << server.streams();
      EXPECT_EQ(*answer, 302) << "GET / leads to the web client";
      ASSERT_TRUE(server.signal(SIGTERM));
    }
    const std::optional<int> status = server.wait(30s);
    ASSERT_TRUE(status.has_value()) << "still running" << server.streams();
    ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status << server.streams();
    EXPECT_EQ(WEXITSTATUS(*status), c.serves ? 0 : c.exitCode) << server.streams();
    const std::string out = server.out();
    const std::string err = server.err();
    mx::test::expectCaseStreams(c, dir, out, err);
    if (!c.serves) {
      EXPECT_FALSE(std::filesystem::exists(server.root() / "data"))
          << "nothing is started before the checks pass";
      if (c.errHas.empty()) {
        EXPECT_EQ(err, "");
      }
    } else {
      EXPECT_EQ(err.find("Marlix server failed"), std::string::npos) << err;
    }
    if (c.options) {
      ServerBootstrapOptions expected;
      c.options(expected);
      if (!expected.sessionId.empty()) {
        EXPECT_NE(server.log(expected.sessionId).find("\"Goodbye\""), std::string::npos)
            << "the session id names the log file";
      }
    }
  }
}
