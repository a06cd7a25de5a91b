#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CapturedLogLines.h"
#include "HttpCore.h"
#include "OVLogger.h"
#include "ShutdownSignalHandler.h"

namespace {

using mx::test::CapturedLogLines;

struct Case {
  const char* name;
  bool runtimeRuns;
  bool saveThrows;
  bool rigMode;
  bool rigExists;
  std::vector<std::string> calls;
};

TEST(ShutdownSignalHandler, StopsWhatRunsInOrder) {
  const std::vector<Case> cases = {
      {"host mode, runtime up", true, false, false, false, {"demo", "save", "host", "quit"}},
      {"no runtime", false, false, false, false, {"demo", "host", "quit"}},
      {"rig mode with a rig", true, false, true, true, {"demo", "save", "rig", "quit"}},
      {"rig mode, no rig", false, false, true, false, {"demo", "quit"}},
      {"failed save", true, true, false, false, {"demo", "save", "host", "quit"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLogLines logs;
    std::vector<std::string> calls;
    ShutdownTargets targets;
    targets.shutdownDemo = [&] { calls.push_back("demo"); };
    targets.saveServerState = [&] {
      if (!c.runtimeRuns) return;
      calls.push_back("save");
      if (c.saveThrows) throw std::runtime_error("disk full");
    };
    targets.rigMode = c.rigMode;
    if (c.rigExists) targets.stopRigRuntime = [&] { calls.push_back("rig"); };
    targets.stopRuntimeHost = [&] { calls.push_back("host"); };
    targets.quit = [&] { calls.push_back("quit"); };
    ShutdownSignalHandler handler(std::move(targets));
    handler.handleShutdownSignal();
    EXPECT_EQ(calls, c.calls);
    EXPECT_TRUE(handler.shutdownRequested());
    EXPECT_EQ(logs.linesWith("Received signal, saving state").size(), 1u);
    EXPECT_EQ(logs.linesWith("Goodbye").size(), 1u);
    auto saveErrors = logs.linesWith("Error saving state on shutdown");
    ASSERT_EQ(saveErrors.size(), c.saveThrows ? 1u : 0u);
    if (c.saveThrows) {
      EXPECT_NE(saveErrors[0].find("disk full"), std::string::npos);
    }
  }
}

// Death-test children write their log lines to stderr at once, where the parent reads them.
class ShutdownStderrLines : public OVLogging::Appender {
 public:
  ShutdownStderrLines() { OVLogging::Logger::init(OVLogging::Severity::verbose, this); }
  void write(const OVLogging::Record& record) override {
    std::fprintf(stderr, "%s\n", record.message.c_str());
    std::fflush(stderr);
  }
};

// A server process in small: the HTTP core's loop, its signal watch and the handler.
[[noreturn]] void serveUntilSignalled(ShutdownTargets targets, std::vector<int> signals) {
  static ShutdownStderrLines lines;
  mx::http::core::HttpCore core({}, {});
  if (!targets.quit) targets.quit = [&core] { core.quit(); };
  ShutdownSignalHandler handler(std::move(targets));
  core.onShutdownSignal([&handler] { handler.handleShutdownSignal(); });
  std::thread sender([signals] {
    for (int signal : signals) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      kill(getpid(), signal);
    }
  });
  sender.detach();
  core.run();
  std::exit(0);
}

class ShutdownSignals : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ShutdownSignals, SigtermShutsDownInOrderAndExitsZero) {
  EXPECT_EXIT(
      {
        ShutdownTargets targets;
        targets.saveServerState = [] { std::fprintf(stderr, "saved\n"); };
        targets.stopRuntimeHost = [] { std::fprintf(stderr, "host stopped\n"); };
        serveUntilSignalled(std::move(targets), {SIGTERM});
      },
      ::testing::ExitedWithCode(0), "saving state(.|\n)*saved(.|\n)*host stopped(.|\n)*Goodbye");
}

TEST_F(ShutdownSignals, SecondSignalAbortsWithoutACrashReport) {
  EXPECT_EXIT(
      {
        // A crash reporter's handler: must not see the abort.
        std::signal(SIGABRT, [](int) {
          std::fprintf(stderr, "crash report\n");
          std::_Exit(3);
        });
        ShutdownTargets targets;
        // The first shut-down hangs in the demo's stop.
        targets.shutdownDemo = [] { std::this_thread::sleep_for(std::chrono::seconds(30)); };
        serveUntilSignalled(std::move(targets), {SIGINT, SIGTERM});
      },
      ::testing::KilledBySignal(SIGABRT), "Second interrupt received, aborting immediately");
}

}  // namespace
