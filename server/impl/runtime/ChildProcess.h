#pragma once

// Starts a program as a child process with a fixed, minimal set of descriptors and its
// console output appended to a log file, and watches or ends it.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace mx {

struct ChildProcessOptions {
  std::filesystem::path executable;        // required
  std::vector<std::string> arguments;      // after the program name, passed unchanged
  std::filesystem::path workingDirectory;  // empty: the parent's
  // Receives standard output and standard error, appended; empty: /dev/null.
  std::filesystem::path consoleLogPath;
  // Set in the child's environment over the parent's: secrets go here, never in arguments,
  // which every user can read in /proc.
  std::map<std::string, std::string> environment;
};

class IChildProcess {
 public:
  virtual ~IChildProcess() = default;
  // Reaps the child once it has ended.
  virtual bool isRunning() = 0;
  // SIGTERM, then SIGKILL when the child still runs after `waitMs`.
  virtual void terminate(int waitMs) = 0;
  virtual uint32_t processId() const = 0;
};

// Throws std::runtime_error. The child gets /dev/null as standard input, descriptors 0-2
// only, an empty signal mask, SIGPIPE, SIGINT and SIGTERM at their defaults, and a process
// group of its own, so a terminal's Ctrl-C reaches only the server, which ends the child in
// order. Dropping the returned object kills and reaps the child. Nothing else in the
// process may reap other children or ignore SIGCHLD.
std::unique_ptr<IChildProcess> spawnChildProcess(const ChildProcessOptions& options);

}  // namespace mx
