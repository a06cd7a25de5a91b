#pragma once

// Keeps SIGPIPE away from the calling thread while it writes to a peer that may have gone:
// cpp-httplib sends without MSG_NOSIGNAL, and the default action ends the process.

#include <signal.h>

class ScopedSigpipeBlock {
 public:
  ScopedSigpipeBlock();
  // Discards a SIGPIPE raised meanwhile and restores the thread's signal mask.
  ~ScopedSigpipeBlock();
  ScopedSigpipeBlock(const ScopedSigpipeBlock&) = delete;
  ScopedSigpipeBlock& operator=(const ScopedSigpipeBlock&) = delete;

 private:
  sigset_t previousMask;
  bool wasPending = false;
};
