#include "ProcessRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace mx::test {

namespace {

std::string commandText(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& arg : argv) {
    if (!text.empty()) text += ' ';
    text += arg;
  }
  return text;
}

// Starts argv with stdout and stderr on a pipe; returns the pid (or -1) and the read end.
pid_t spawnWithPipe(const std::vector<std::string>& argv, int& readFd, std::string& error) {
  readFd = -1;
  if (argv.empty()) {
    error = "empty command";
    return -1;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error = std::strerror(errno);
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  // A fresh process group, so that stopping a peer also stops what it started.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);

  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    error = std::string("cannot start ") + argv[0] + ": " + std::strerror(rc);
    return -1;
  }
  readFd = fds[0];
  return pid;
}

int exitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

}  // namespace

bool programInPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= folders.size()) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    std::string folder = folders.substr(start, end - start);
    if (folder.empty()) folder = ".";
    if (::access((folder + "/" + program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

ProcessResult runProcess(const std::vector<std::string>& argv) {
  ProcessResult result;
  int readFd = -1;
  pid_t pid = spawnWithPipe(argv, readFd, result.output);
  if (pid < 0) return result;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(readFd, buffer, sizeof buffer);
    if (n > 0) {
      result.output.append(buffer, size_t(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(readFd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exitCode = exitCodeOf(status);
  return result;
}

std::string runProcessChecked(const std::vector<std::string>& argv) {
  ProcessResult result = runProcess(argv);
  if (!result.ok()) {
    throw std::runtime_error("command failed (exit " + std::to_string(result.exitCode) +
                             "): " + commandText(argv) + ": " + result.output);
  }
  return result.output;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv) {
  std::string error;
  pid_ = spawnWithPipe(argv, outputFd_, error);
  if (pid_ < 0) throw std::runtime_error(error);
  ::fcntl(outputFd_, F_SETFL, ::fcntl(outputFd_, F_GETFL) | O_NONBLOCK);
}

BackgroundProcess::~BackgroundProcess() { stop(); }

void BackgroundProcess::drain(bool wait) {
  if (outputFd_ < 0) return;
  char buffer[4096];
  for (;;) {
    if (wait) {
      pollfd pfd{outputFd_, POLLIN, 0};
      if (::poll(&pfd, 1, 1000) <= 0) return;
    }
    ssize_t n = ::read(outputFd_, buffer, sizeof buffer);
    if (n > 0) {
      output_.append(buffer, size_t(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (n == 0) {
        ::close(outputFd_);
        outputFd_ = -1;
      }
      return;
    }
  }
}

bool BackgroundProcess::running() {
  if (finished_) return false;
  drain(false);
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    finished_ = true;
    exitCode_ = exitCodeOf(status);
    return false;
  }
  return true;
}

bool BackgroundProcess::waitForOutput(const std::string& text, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    drain(false);
    if (output_.find(text) != std::string::npos) return true;
    if (outputFd_ < 0 || std::chrono::steady_clock::now() >= deadline) return false;
    pollfd pfd{outputFd_, POLLIN, 0};
    ::poll(&pfd, 1, 50);
  }
}

ProcessResult BackgroundProcess::stop() {
  if (!finished_ && pid_ > 0) {
    ::kill(-pid_, SIGTERM);
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    pid_t done = 0;
    while ((done = ::waitpid(pid_, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      drain(false);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (done == 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    finished_ = true;
    exitCode_ = exitCodeOf(status);
  }
  drain(true);
  if (outputFd_ >= 0) {
    ::close(outputFd_);
    outputFd_ = -1;
  }
  return ProcessResult{exitCode_, output_};
}

}  // namespace mx::test
