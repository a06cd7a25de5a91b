#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>

#include "PortConflictWatch.h"
#include "WaitUntil.h"

namespace {

using namespace std::chrono_literals;

TEST(PortConflictWatchHost, ChildOnTheAnyAddressConflictsUntilItEnds) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    socklen_t length = sizeof(any);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0 ||
        listen(s, 1) != 0 || getsockname(s, reinterpret_cast<sockaddr*>(&any), &length) != 0)
      _exit(1);
    uint16_t port = ntohs(any.sin_port);
    if (write(ready[1], &port, sizeof(port)) != sizeof(port)) _exit(1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  uint16_t port = 0;
  ASSERT_EQ(read(ready[0], &port, sizeof(port)), static_cast<ssize_t>(sizeof(port)));
  close(ready[0]);

  auto api = std::make_shared<int>(0);
  std::optional<bool> conflict;
  PortConflictWatch watch(
      api, [&](const auto& c) { conflict = c.has_value(); }, "127.0.0.1", port);
  auto check = [&](bool expected) {
    watch.checkHttpPortConflict();
    return conflict == expected;
  };
  EXPECT_TRUE(mx::test::waitUntil([&] { return check(true); }, 3000ms));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  auto endedAt = std::chrono::steady_clock::now();
  EXPECT_TRUE(mx::test::waitUntil([&] { return check(false); }, 3000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - endedAt, 2200ms);
}

}  // namespace
