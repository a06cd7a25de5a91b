#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "SourceTree.h"
#include "WaitUntil.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ChildProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = fs::temp_directory_path() /
             ("marlix-child-" + std::to_string(getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder);
    fs::create_directories(folder);
    options.executable = mx::test::buildTreePath(MARLIX_CHILD_PROBE).string();
    options.consoleLogPath = folder / "logs" / "nested" / "console.log";
  }
  void TearDown() override { fs::remove_all(folder); }

  std::vector<std::string> logLines(const std::string& prefix = "") {
    std::ifstream in(options.consoleLogPath);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
      if (line.rfind(prefix, 0) == 0) lines.push_back(line.substr(prefix.size()));
    return lines;
  }
  std::string logLine(const std::string& prefix) {
    auto lines = logLines(prefix);
    return lines.empty() ? "<missing>" : lines.front();
  }
  void runToEnd(const mx::ChildProcessOptions& o) {
    auto child = mx::spawnChildProcess(o);
    ASSERT_TRUE(mx::test::waitUntil([&] { return !child->isRunning(); }));
  }
  std::unique_ptr<mx::IChildProcess> startSleeping(const char* mode = "sleep") {
    const size_t reports = logLines("token").size();
    setenv("MARLIX_PROBE_MODE", mode, 1);
    auto child = mx::spawnChildProcess(options);
    unsetenv("MARLIX_PROBE_MODE");
    // Its report is written once it runs.
    EXPECT_TRUE(mx::test::waitUntil([&] { return logLines("token").size() > reports; }));
    return child;
  }

  fs::path folder;
  mx::ChildProcessOptions options;
};

std::string hex(const std::string& text) {
  std::ostringstream out;
  for (unsigned char c : text) out << std::hex << (c < 16 ? "0" : "") << int(c);
  return out.str();
}

size_t openDescriptors() {
  return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
}

TEST_F(ChildProcesses, ArgumentsAndAMinimalStartArriveUnchanged) {
  options.arguments = {"with blank",
                       "say \"hi\"",
                       "trailing\\",
                       "gr\xc3\xbc\xc3\x9f"
                       "e",
                       "",
                       "--last"};
  options.workingDirectory = folder;
  options.environment = {{"MARLIX_DEMO_READINESS_TOKEN", "0123abcd"}};
  // What the server process has that the child must not inherit: ignored signals, a
  // blocked signal and a descriptor without close-on-exec.
  auto previousPipe = signal(SIGPIPE, SIG_IGN);
  auto previousInt = signal(SIGINT, SIG_IGN);
  auto previousTerm = signal(SIGTERM, SIG_IGN);
  sigset_t blocked, previousMask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &blocked, &previousMask);
  int stray = open("/dev/zero", O_RDONLY);
  ASSERT_GE(stray, 3);
  runToEnd(options);
  close(stray);
  pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  signal(SIGPIPE, previousPipe);
  signal(SIGINT, previousInt);
  signal(SIGTERM, previousTerm);

  std::vector<std::string> expected;
  for (const auto& a : options.arguments) expected.push_back(hex(a));
  EXPECT_EQ(logLines("arg "), expected);

  const std::string log = fs::canonical(options.consoleLogPath).string();
  EXPECT_EQ(logLines("fd "), (std::vector<std::string>{"0 /dev/null", "1 " + log, "2 " + log}));
  const uint64_t defaults = (1u << (SIGPIPE - 1)) | (1u << (SIGINT - 1)) | (1u << (SIGTERM - 1));
  EXPECT_EQ(std::stoull(logLine("SigIgn:"), nullptr, 16) & defaults, 0u);
  EXPECT_EQ(logLine("SigBlk:"), "\t0000000000000000");
  EXPECT_EQ(logLine("own-group "), "1");
  EXPECT_EQ(logLine("cwd "), fs::canonical(folder).string());
  EXPECT_EQ(logLine("token "), "0123abcd");
}

TEST_F(ChildProcesses, LogIsCreatedPrivateAndThenAppendedTo) {
  runToEnd(options);
  EXPECT_EQ(fs::status(options.consoleLogPath).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  runToEnd(options);
  EXPECT_EQ(logLines("own-group ").size(), 2u);

  // Without a log, the output goes nowhere and the child still starts clean.
  auto noLog = options;
  noLog.consoleLogPath.clear();
  runToEnd(noLog);
  EXPECT_EQ(logLines("own-group ").size(), 2u);
}

TEST_F(ChildProcesses, RunningFollowsTheProcess) {
  auto exited = mx::spawnChildProcess(options);
  EXPECT_TRUE(mx::test::waitUntil([&] { return !exited->isRunning(); }));
  EXPECT_FALSE(exited->isRunning());
  exited->terminate(100);  // nothing left to end

  auto child = startSleeping();
  EXPECT_TRUE(child->isRunning());
  EXPECT_GT(child->processId(), 0u);
  auto before = std::chrono::steady_clock::now();
  child->terminate(2000);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1500ms);
  EXPECT_FALSE(child->isRunning());
  EXPECT_NE(kill(static_cast<pid_t>(child->processId()), 0), 0);  // reaped, no zombie

  auto stubborn = startSleeping("ignore-term");
  before = std::chrono::steady_clock::now();
  stubborn->terminate(300);
  auto took = std::chrono::steady_clock::now() - before;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 1500ms);
  EXPECT_FALSE(stubborn->isRunning());
}

TEST_F(ChildProcesses, DroppingTheObjectEndsAndReapsTheChild) {
  auto child = startSleeping("ignore-term");
  pid_t pid = static_cast<pid_t>(child->processId());
  child.reset();
  // A zombie would still answer.
  EXPECT_NE(kill(pid, 0), 0);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(ChildProcesses, FailuresNameTheirCauseAndLeaveNothingOpen) {
  fs::path notExecutable = folder / "plain.txt";
  std::ofstream(notExecutable) << "text\n";
  struct Case {
    const char* what;
    fs::path executable;
    fs::path log;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no binary", "", "", "No binary given to spawn"},
      {"missing", folder / "missing", folder / "logs" / "x.log",
       "Executable does not exist: " + (folder / "missing").string()},
      {"log under a file", mx::test::buildTreePath(MARLIX_CHILD_PROBE).string(),
       notExecutable / "x.log",
       "Unable to open child log file: " + (notExecutable / "x.log").string()},
      {"not executable", notExecutable, "",
       "Unable to start " + notExecutable.string() + " (error 13)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mx::ChildProcessOptions o;
    o.executable = c.executable;
    o.consoleLogPath = c.log;
    size_t before = openDescriptors();
    try {
      mx::spawnChildProcess(o);
      ADD_FAILURE() << "started";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_EQ(openDescriptors(), before);
  }
  // A missing program fails before its log folder is made.
  EXPECT_FALSE(fs::exists(folder / "logs"));
}

}  // namespace
