#pragma once

// Runs external programs for tests (ip, peers) without a shell in between, so arguments
// need no quoting.

#include <sys/types.h>

#include <string>
#include <vector>

namespace mx::test {

struct ProcessResult {
  int exitCode = -1;   // -1 when the program could not be started or was killed
  std::string output;  // standard output and standard error, interleaved
  bool ok() const { return exitCode == 0; }
};

// True when `program` is an executable file in one of PATH's folders.
bool programInPath(const std::string& program);

// Runs `argv` (argv[0] is looked up in PATH) to its end.
ProcessResult runProcess(const std::vector<std::string>& argv);
// As runProcess, but throws std::runtime_error naming the command and its output when the
// exit code is not 0.
std::string runProcessChecked(const std::vector<std::string>& argv);

// A program left running while the test works (a peer); stopped with SIGTERM, then SIGKILL,
// when the object goes.
class BackgroundProcess {
 public:
  explicit BackgroundProcess(const std::vector<std::string>& argv);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Waits until the program has written `text` (true) or has ended or the time is up (false).
  bool waitForOutput(const std::string& text, int timeoutMs = 20000);
  const std::string& output() const { return output_; }
  // Stops the program and returns what it wrote.
  ProcessResult stop();

 private:
  void drain(bool wait);
  pid_t pid_ = -1;
  int outputFd_ = -1;
  std::string output_;
  int exitCode_ = -1;
  bool finished_ = false;
};

}  // namespace mx::test

// Skips the current test, naming the program, when a peer program is not installed.
#define MX_SKIP_WITHOUT_PROGRAM(program)                                                 \
  do {                                                                                   \
    if (!::mx::test::programInPath(program))                                             \
      GTEST_SKIP() << "peer program " << (program) << " is not installed (not in PATH)"; \
  } while (false)
