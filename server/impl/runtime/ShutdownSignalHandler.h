#pragma once

// The SIGINT/SIGTERM handler of a server process: the first signal starts the one orderly
// shut-down, any later one ends the process at once.

#include <atomic>
#include <functional>

// What the handler stops, in order. Each may be empty and is then skipped.
struct ShutdownTargets {
  std::function<void()> shutdownDemo;
  // Saves the server state with reason USER when runtime services exist; may throw.
  std::function<void()> saveServerState;
  bool rigMode = false;
  std::function<void()> stopRigRuntime;  // empty when no rig runtime exists
  std::function<void()> stopRuntimeHost;
  std::function<void()> quit;  // the HTTP loop's
};

class ShutdownSignalHandler {
 public:
  explicit ShutdownSignalHandler(ShutdownTargets targets);

  // Runs on whatever thread the signal is reported on, possibly while another call of it
  // is still shutting down.
  void handleShutdownSignal();
  bool shutdownRequested() const { return shutdownRequested_.load(); }

 private:
  ShutdownTargets targets_;
  std::atomic<bool> shutdownRequested_{false};
};
