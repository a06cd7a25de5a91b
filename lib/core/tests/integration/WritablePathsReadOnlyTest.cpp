/*
 * Checks the error text when the writable root lies on a read-only file system. A forked child
 * sets up the mount, runs initializeWritablePaths and sends one line of text through a pipe; the
 * parent reads it to the end, reaps the child and decides between skip, pass and failure.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "WritablePaths.h"

namespace {

namespace fs = std::filesystem;

// Root is not held back by folder modes, so a read-only medium is the one refusal that holds
// for it: a read-only tmpfs in a mount namespace of a child process, gone when it exits.
TEST(WritablePathsReadOnly, RootOnReadOnlyMediumReportsTheSystemMessage) {
  char pattern[] = "/tmp/marlix-readonly-test-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path mountPoint = pattern;
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipeFds[0]);
    // Ends the child on every path. _exit avoids running the exit handlers and the rest of the
    // test program in the forked copy.
    auto report = [&](const std::string& text) {
      (void)!::write(pipeFds[1], text.data(), text.size());
      ::_exit(0);
    };
    if (::unshare(CLONE_NEWNS) != 0) report(std::string("skip: unshare: ") + std::strerror(errno));
    // Where mounts are shared, the tmpfs would otherwise propagate out of the child's namespace,
    // so this has to come before it.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      report(std::string("skip: private mounts: ") + std::strerror(errno));
    if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", MS_RDONLY, "size=64k") != 0)
      report(std::string("skip: tmpfs: ") + std::strerror(errno));
    ::setenv("MARLIX_WRITABLE_ROOT", (mountPoint / "root").c_str(), 1);
    try {
      initializeWritablePaths();
      report("no failure");
    } catch (const std::runtime_error& error) {
      report(error.what());
    }
  }
  ::close(pipeFds[1]);
  // The parent's own write end had to be closed first, or read would never report the end of the
  // pipe.
  std::string text;
  char buffer[512];
  for (ssize_t got; (got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, size_t(got));
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  std::error_code ignored;
  fs::remove_all(mountPoint, ignored);

  if (text.starts_with("skip: ")) GTEST_SKIP() << text;
  EXPECT_EQ(text, "Failed to create writable directory '" + (mountPoint / "root").string() +
                      "': Read-only file system");
  EXPECT_FALSE(fs::exists(mountPoint / "root"));
}

}  // namespace
