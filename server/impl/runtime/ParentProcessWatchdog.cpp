#include "ParentProcessWatchdog.h"

#include <poll.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <utility>

#include "OVLogging.h"

namespace {

// How the parent is looked at: through its pidfd, or (kernels without pidfds) by asking
// whether the id still exists.
struct ParentHandle {
  pid_t pid = 0;
  int pidfd = -1;
  bool goneAtStart = false;
  bool wasOurParent = false;  // a changed getppid() then also means gone
};

ParentHandle openParent(int64_t parentPid) {
  ParentHandle parent;
  if (parentPid > INT_MAX) {
    parent.goneAtStart = true;
    return parent;
  }
  parent.pid = static_cast<pid_t>(parentPid);
  parent.wasOurParent = parent.pid == getppid();
  parent.pidfd = static_cast<int>(syscall(SYS_pidfd_open, parent.pid, 0));
  if (parent.pidfd < 0 && errno == ESRCH) parent.goneAtStart = true;
  return parent;
}

// Waits up to `interval` and tells whether the parent has ended.
bool parentGoneAfter(const ParentHandle& parent, int interval) {
  if (parent.goneAtStart) {
    std::this_thread::sleep_for(std::chrono::milliseconds(interval));
    return true;
  }
  if (parent.pidfd >= 0) {
    pollfd watched{parent.pidfd, POLLIN, 0};
    int ready = poll(&watched, 1, interval);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(interval));
    // EPERM: it exists but belongs to another user.
    if (kill(parent.pid, 0) != 0 && errno != EPERM) return true;
  }
  return parent.wasOurParent && getppid() != parent.pid;
}

}  // namespace

void startParentProcessWatchdog(int64_t parentPid, std::function<void()> onParentGone,
                                uint64_t pollIntervalMs) {
  if (parentPid <= 0) return;
  if (!onParentGone) throw std::invalid_argument("Parent watchdog needs a callback");
  const int interval = static_cast<int>(std::clamp<uint64_t>(pollIntervalMs, 1, INT_MAX));
  ParentHandle parent = openParent(parentPid);
  try {
    std::thread watcher([parent, interval, onParentGone = std::move(onParentGone)] {
      while (!parentGoneAfter(parent, interval)) {
      }
      if (parent.pidfd >= 0) close(parent.pidfd);
      onParentGone();
    });
    // Named before this returns, so the thread is seen under its name from the start.
    pthread_setname_np(watcher.native_handle(), "parent-watch");
    watcher.detach();
  } catch (...) {
    if (parent.pidfd >= 0) close(parent.pidfd);
    throw;
  }
}

void onDesktopAppGone(std::chrono::milliseconds grace) {
  OVLOG(3).message("Desktop app is gone, shutting down");
  std::raise(SIGTERM);
  std::this_thread::sleep_for(grace);
  OVLOG(4).message("Shutdown did not finish in time, exiting");
  std::_Exit(1);
}
