#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace mx {

namespace {

constexpr auto kPidfdIdType = static_cast<idtype_t>(3);  // P_PIDFD

int openPidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

class LinuxChildProcess : public IChildProcess {
 public:
  LinuxChildProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  ~LinuxChildProcess() override {
    if (!exited_) {
      sendSignal(SIGKILL);
      reap(0);
    }
    close(pidfd_);
  }
  LinuxChildProcess(const LinuxChildProcess&) = delete;
  LinuxChildProcess& operator=(const LinuxChildProcess&) = delete;

  bool isRunning() override {
    if (!exited_) reap(WNOHANG);
    return !exited_;
  }

  void terminate(int waitMs) override {
    if (!isRunning()) return;
    sendSignal(SIGTERM);
    if (waitForExit(waitMs)) return;
    sendSignal(SIGKILL);
    reap(0);
  }

  uint32_t processId() const override { return static_cast<uint32_t>(pid_); }

 private:
  // The pidfd names this child only: a signal can never reach a recycled id.
  void sendSignal(int signal) { syscall(SYS_pidfd_send_signal, pidfd_, signal, nullptr, 0); }

  void reap(int flags) {
    siginfo_t info{};
    int result;
    do {
      result = waitid(kPidfdIdType, static_cast<id_t>(pidfd_), &info, WEXITED | flags);
    } while (result != 0 && errno == EINTR);
    // ECHILD: reaped by someone else; either way it is gone.
    if (result != 0 || info.si_pid != 0) exited_ = true;
  }

  bool waitForExit(int waitMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      end - std::chrono::steady_clock::now())
                      .count();
      pollfd ended{pidfd_, POLLIN, 0};
      int ready = poll(&ended, 1, static_cast<int>(left > 0 ? left : 0));
      if (ready > 0) {
        reap(0);
        return true;
      }
      if (ready == 0 || errno != EINTR) return !isRunning();
    }
  }

  pid_t pid_;
  int pidfd_;
  bool exited_ = false;
};

// Frees what posix_spawn needs on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  int logFd = -1;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (logFd >= 0) close(logFd);
  }
};

void check(int error, const char* what) {
  if (error != 0) throw std::runtime_error(what);
}

std::vector<std::string> childEnvironment(const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string text = *entry;
    if (!overrides.contains(text.substr(0, text.find('=')))) entries.push_back(std::move(text));
  }
  for (const auto& [name, value] : overrides) entries.push_back(name + "=" + value);
  return entries;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> list;
  for (auto& text : texts) list.push_back(text.data());
  list.push_back(nullptr);
  return list;
}

}  // namespace

std::unique_ptr<IChildProcess> spawnChildProcess(const ChildProcessOptions& options) {
  namespace fs = std::filesystem;
  if (options.executable.empty()) throw std::runtime_error("No binary given to spawn");
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(options.executable, ec)))
    throw std::runtime_error("Executable does not exist: " + options.executable.string());

  SpawnSetup setup;
  if (!options.consoleLogPath.empty()) {
    // A folder that cannot be made shows as a log that cannot be opened.
    fs::create_directories(options.consoleLogPath.parent_path(), ec);
    setup.logFd = open(options.consoleLogPath.c_str(),
                       O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0600);
    if (setup.logFd < 0)
      throw std::runtime_error("Unable to open child log file: " + options.consoleLogPath.string());
  }

  const char* prepareFailed = "Unable to prepare child process attributes";
  auto* actions = &setup.actions;
  if (setup.logFd >= 0)
    check(posix_spawn_file_actions_adddup2(actions, setup.logFd, 1), prepareFailed);
  else
    check(posix_spawn_file_actions_addopen(actions, 1, "/dev/null", O_WRONLY, 0), prepareFailed);
  check(posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0), prepareFailed);
  check(posix_spawn_file_actions_adddup2(actions, 1, 2), prepareFailed);
  if (!options.workingDirectory.empty())
    check(posix_spawn_file_actions_addchdir_np(actions, options.workingDirectory.c_str()),
          prepareFailed);
  check(posix_spawn_file_actions_addclosefrom_np(actions, 3),
        "Unable to restrict child handle inheritance");

  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signal : {SIGPIPE, SIGINT, SIGTERM}) sigaddset(&defaults, signal);
  check(posix_spawnattr_setsigmask(&setup.attributes, &empty), prepareFailed);
  check(posix_spawnattr_setsigdefault(&setup.attributes, &defaults), prepareFailed);
  check(posix_spawnattr_setpgroup(&setup.attributes, 0), prepareFailed);
  check(posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                        POSIX_SPAWN_SETPGROUP),
        prepareFailed);

  std::vector<std::string> argv{options.executable.string()};
  argv.insert(argv.end(), options.arguments.begin(), options.arguments.end());
  std::vector<std::string> envp = childEnvironment(options.environment);
  auto argvList = pointers(argv);
  auto envpList = pointers(envp);
  pid_t pid = 0;
  int error = posix_spawn(&pid, options.executable.c_str(), actions, &setup.attributes,
                          argvList.data(), envpList.data());
  auto startFailed = [&](int code) {
    return std::runtime_error("Unable to start " + options.executable.string() + " (error " +
                              std::to_string(code) + ")");
  };
  if (error != 0) throw startFailed(error);
  int pidfd = openPidfd(pid);
  if (pidfd < 0) {
    int openError = errno;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    throw startFailed(openError);
  }
  return std::make_unique<LinuxChildProcess>(pid, pidfd);
}

}  // namespace mx
