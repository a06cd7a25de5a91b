#pragma once

// Owns the server's runtime behind one state. Starts call the factory (once, however many
// callers wait on that start); stops run the generation's clean-up. The host mutex guards
// only the state: the factory, the clean-up and the access lock all run outside it.

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "MarlixRuntimeServices.h"
#include "RuntimeAccessScope.h"

class MarlixRuntimeHost {
 public:
  enum class State : int32_t { Stopped = 0, Starting = 1, Running = 2, Stopping = 3, Failed = 4 };
  using Factory = std::function<std::shared_ptr<MarlixRuntimeServices>()>;

  explicit MarlixRuntimeHost(Factory factory);
  ~MarlixRuntimeHost();
  MarlixRuntimeHost(const MarlixRuntimeHost&) = delete;
  MarlixRuntimeHost& operator=(const MarlixRuntimeHost&) = delete;

  // The running generation's services; throws the start failure. A waiter whose start
  // succeeded but was stopped again before it woke gets MarlixRuntimeUnavailableError.
  std::shared_ptr<MarlixRuntimeServices> start();
  // Waits for a start in progress, then cleans up what it produced. Throws std::logic_error,
  // changing nothing, on a tick thread (the join would end the process).
  void stop();

  bool isRunning() const;
  State state() const;
  // The failed start's message; "Runtime startup failed" for a non-standard exception.
  std::string lastError() const;
  uint64_t generation() const;
  std::shared_ptr<MarlixRuntimeServices> currentServices() const;
  // The current services with the generation they belong to, read together.
  struct Current {
    std::shared_ptr<MarlixRuntimeServices> services;
    uint64_t generation = 0;
  };
  Current current() const;
  // A non-throwing scope over the current services (empty when none).
  RuntimeAccessScope access() const;

 private:
  Factory factory_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::Stopped;
  std::shared_ptr<MarlixRuntimeServices> services_;
  std::exception_ptr lastError_;
  uint64_t generation_ = 0;
  // Starts begun and ended, and the failure of the last one that failed, so that every
  // waiter of a start learns that start's outcome.
  uint64_t startsBegun_ = 0;
  uint64_t startsEnded_ = 0;
  uint64_t failedStart_ = 0;
  std::exception_ptr failedStartError_;
};
