#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>

#include "OVLogger.h"
#include "ParentProcessWatchdog.h"
#include "WaitUntil.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// A process to watch, reaped by the test itself.
pid_t startProcess(std::vector<const char*> argv) {
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv.data()), environ) != 0)
    return -1;
  return pid;
}

void endProcess(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

TEST(ParentProcessWatchdog, NoParentIdStartsNothing) {
  for (int64_t id : {0, -1}) {
    auto token = std::make_shared<int>(0);
    startParentProcessWatchdog(
        id, [token] {}, 10);
    // Nobody kept the callback: no thread holds it.
    EXPECT_EQ(token.use_count(), 1) << id;
  }
}

TEST(ParentProcessWatchdog, SeesAKilledParentWithinOneInterval) {
  pid_t parent = startProcess({"sleep", "30"});
  ASSERT_GT(parent, 0);
  auto gone = std::make_shared<std::atomic<int>>(0);
  startParentProcessWatchdog(
      parent, [gone] { ++*gone; }, 200);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(gone->load(), 0);
  // Left a zombie on purpose: an ended process is gone although nobody reaped it yet.
  kill(parent, SIGKILL);
  auto killedAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(mx::test::waitUntil([&] { return gone->load() == 1; }, 1000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - killedAt, 300ms);
  waitpid(parent, nullptr, 0);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(gone->load(), 1);
}

TEST(ParentProcessWatchdog, AnIdThatDoesNotExistIsGone) {
  pid_t parent = startProcess({"true"});
  ASSERT_GT(parent, 0);
  waitpid(parent, nullptr, 0);
  auto gone = std::make_shared<std::atomic<int>>(0);
  startParentProcessWatchdog(
      parent, [gone] { ++*gone; }, 20);
  EXPECT_TRUE(mx::test::waitUntil([&] { return gone->load() == 1; }, 1000ms));
}

TEST(ParentProcessWatchdog, AnotherUsersParentStaysAlive) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
  pid_t parent =
      startProcess({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sleep", "30"});
  ASSERT_GT(parent, 0);
  std::this_thread::sleep_for(100ms);  // setpriv has switched user by now
  auto gone = std::make_shared<std::atomic<int>>(0);
  startParentProcessWatchdog(
      parent, [gone] { ++*gone; }, 20);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(gone->load(), 0);
  endProcess(parent);
  EXPECT_TRUE(mx::test::waitUntil([&] { return gone->load() == 1; }, 1000ms));
}

class StderrLines : public OVLogging::Appender {
 public:
  StderrLines() { OVLogging::Logger::init(OVLogging::Severity::verbose, this); }
  void write(const OVLogging::Record& record) override {
    std::fprintf(stderr, "%s\n", record.message.c_str());
    std::fflush(stderr);
  }
};

TEST(ParentProcessWatchdog, HangingShutdownExitsOneAfterTheGrace) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static StderrLines lines;
        // The orderly shut-down starts and never ends.
        std::signal(SIGTERM, [](int) {});
        onDesktopAppGone(50ms);
      },
      ::testing::ExitedWithCode(1),
      "Desktop app is gone, shutting down(.|\n)*Shutdown did not finish in time, exiting");
}

}  // namespace
