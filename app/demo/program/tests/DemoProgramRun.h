#pragma once

// Runs the built demo server program for the tests: to its end with both streams kept apart,
// or in the background on a loopback port of its own, on a private writable root.

#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ProcessRunner.h"
#include "SourceTree.h"

namespace demoprogram {

namespace fs = std::filesystem;

inline std::string programPath() { return mx::test::buildTreePath(MARLIX_DEMO_SERVER).string(); }
inline fs::path programFolder() { return fs::path(programPath()).parent_path(); }

inline fs::path sourcePath(const std::string& relative) {
  return mx::test::sourceTreePath(relative);
}

inline std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "marlix-demo-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A loopback TCP port nobody listens on right now.
inline uint16_t freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

inline bool portAnswers(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return connected;
}

// The command line through `env`, so the program gets the given variables (an empty value
// removes the variable).
inline std::vector<std::string> withEnvironment(const std::map<std::string, std::string>& env,
                                                const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {"env"};
  for (const auto& [name, value] : env) {
    if (value.empty()) {
      argv.push_back("-u");
      argv.push_back(name);
    } else {
      argv.push_back(name + "=" + value);
    }
  }
  argv.push_back(programPath());
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}

struct ProgramResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// The program to its end; standard error goes through a file so the streams stay apart.
inline ProgramResult runToEnd(const fs::path& scratch,
                              const std::map<std::string, std::string>& env,
                              const std::vector<std::string>& arguments) {
  const fs::path errors = scratch / "stderr.txt";
  std::vector<std::string> argv = {"sh", "-c", "exec \"$@\" 2>\"$0\"", errors.string()};
  for (const std::string& part : withEnvironment(env, arguments)) argv.push_back(part);
  mx::test::ProcessResult result = mx::test::runProcess(argv);
  return {result.exitCode, result.output, readText(errors)};
}

// The names of the program's threads.
inline std::vector<std::string> threadNames(pid_t pid) {
  std::vector<std::string> names;
  const std::string folder = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = ::opendir(folder.c_str());
  if (tasks == nullptr) return names;
  while (dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::string name = readText(folder + "/" + entry->d_name + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(name);
  }
  ::closedir(tasks);
  return names;
}

// One demo server in the background on 127.0.0.1 over the shipped scene beside the program.
// Its output goes to a file, so a busy server never waits on a full pipe.
class RunningDemo {
 public:
  RunningDemo(const fs::path& root, uint16_t port, std::vector<std::string> extra = {},
              std::map<std::string, std::string> env = {})
      : port_(port), log_(nextLogPath(root)), logs_(root / "logs") {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(logs_, ignored))
      logSizes_[entry.path()] = fs::file_size(entry.path(), ignored);
    std::vector<std::string> arguments = {
        "--listen-ip",        "127.0.0.1",  "--listen-port",
        std::to_string(port), "--config",   (programFolder() / "marlix-demo.json").string(),
        "--writable-root",    root.string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    env.emplace("MARLIX_WRITABLE_ROOT", "");
    std::vector<std::string> argv = {"sh", "-c", "exec \"$@\" >\"$0\" 2>&1", log_.string()};
    for (const std::string& part : withEnvironment(env, arguments)) argv.push_back(part);
    process_ = std::make_unique<mx::test::BackgroundProcess>(argv);
  }
  ~RunningDemo() { terminate(30000); }

  pid_t pid() const { return process_->pid(); }
  uint16_t port() const { return port_; }
  std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The console shows warnings only: its text, then what this run wrote to the log files.
  std::string output() const { return readText(log_) + fileLog(); }
  std::string fileLog() const {
    std::string text;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(logs_, ignored)) {
      if (entry.path().extension() != ".log") continue;
      const auto known = logSizes_.find(entry.path());
      const std::string all = readText(entry.path());
      text += all.substr(known == logSizes_.end() ? 0 : std::min(known->second, all.size()));
    }
    return text;
  }
  std::string consoleOutput() const { return readText(log_); }
  bool running() { return process_->running(); }

  bool waitForOutput(const std::string& text, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      if (output().find(text) != std::string::npos) return true;
      if (!process_->running() || std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // The listener is up (the seed runs before it).
  bool waitListening(int timeoutMs = 120000) {
    return waitForOutput("Client available", timeoutMs);
  }

  // SIGTERM, then the exit code once the orderly shut-down is over (or -1 after a kill).
  int terminate(int timeoutMs = 60000) {
    if (process_->running()) ::kill(process_->pid(), SIGTERM);
    return waitForExit(timeoutMs);
  }
  int waitForExit(int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (process_->running() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return process_->stop().exitCode;
  }

 private:
  // A file of its own for every run, so one run never reads what an earlier one wrote.
  static fs::path nextLogPath(const fs::path& root) {
    static int runs = 0;
    return root.parent_path() /
           (root.filename().string() + "-output-" + std::to_string(++runs) + ".txt");
  }

  uint16_t port_;
  fs::path log_;
  fs::path logs_;
  std::map<fs::path, std::uintmax_t> logSizes_;  // the log files before this run
  std::unique_ptr<mx::test::BackgroundProcess> process_;
};

}  // namespace demoprogram
