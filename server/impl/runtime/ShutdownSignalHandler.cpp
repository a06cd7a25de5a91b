#include "ShutdownSignalHandler.h"

#include <csignal>
#include <cstdlib>
#include <exception>
#include <utility>

#include "OVLogging.h"

ShutdownSignalHandler::ShutdownSignalHandler(ShutdownTargets targets)
    : targets_(std::move(targets)) {}

void ShutdownSignalHandler::handleShutdownSignal() {
  if (shutdownRequested_.exchange(true)) {
    OVLOG(3).message("Second interrupt received, aborting immediately");
    // A crash reporter's SIGABRT handler would take a double Ctrl-C for a crash.
    std::signal(SIGABRT, SIG_DFL);
    std::abort();
  }
  OVLOG(2).message("Received signal, saving state");
  if (targets_.shutdownDemo) targets_.shutdownDemo();
  try {
    if (targets_.saveServerState) targets_.saveServerState();
  } catch (const std::exception& e) {
    OVLOG(4).error(e.what()).message("Error saving state on shutdown");
  }
  if (targets_.rigMode) {
    if (targets_.stopRigRuntime) targets_.stopRigRuntime();
  } else if (targets_.stopRuntimeHost) {
    targets_.stopRuntimeHost();
  }
  OVLOG(2).message("Goodbye");
  if (targets_.quit) targets_.quit();
}
