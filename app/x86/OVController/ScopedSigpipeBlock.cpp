#include "ScopedSigpipeBlock.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>

namespace {

sigset_t sigpipeSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}

bool sigpipePending() {
  sigset_t pending;
  sigemptyset(&pending);
  return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

}  // namespace

ScopedSigpipeBlock::ScopedSigpipeBlock() {
  sigset_t set = sigpipeSet();
  pthread_sigmask(SIG_BLOCK, &set, &previousMask);
  wasPending = sigpipePending();
}

ScopedSigpipeBlock::~ScopedSigpipeBlock() {
  if (!wasPending && sigpipePending()) {
    sigset_t set = sigpipeSet();
    timespec noWait{0, 0};
    while (sigtimedwait(&set, nullptr, &noWait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
}
