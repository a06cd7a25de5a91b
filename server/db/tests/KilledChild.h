#pragma once

// A forked child that writes the store and reports each commit on a pipe, for kill -9 tests.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

namespace store_test {

inline void report(int fd, const std::string& line) {
  std::string text = line + "\n";
  (void)!::write(fd, text.data(), text.size());
}

struct Child {
  pid_t pid = -1;
  int output = -1;
};

// Runs `body(fd)` in a child; whatever it writes to fd the parent reads from child.output.
template <typename Body>
Child forkChild(Body body) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  Child child;
  child.pid = ::fork();
  if (child.pid == 0) {
    ::close(fds[0]);
    body(fds[1]);
    ::_exit(0);
  }
  ::close(fds[1]);
  child.output = fds[0];
  return child;
}

// Reads the child's reports until `enough` holds for them, the pipe ends or the time is up.
inline std::string readReports(const Child& child,
                               const std::function<bool(const std::string&)>& enough,
                               std::chrono::seconds timeout) {
  std::string received;
  char buffer[4096];
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!enough(received) && std::chrono::steady_clock::now() < deadline) {
    ssize_t n = ::read(child.output, buffer, sizeof buffer);
    if (n <= 0) break;
    received.append(buffer, size_t(n));
  }
  return received;
}

inline void killChild(Child& child) {
  ::kill(child.pid, SIGKILL);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  ::close(child.output);
}

}  // namespace store_test
