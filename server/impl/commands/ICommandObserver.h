#pragma once

// Who hears of every command the coordinator starts and finishes, and of every request it
// completes. Called synchronously, with the coordinator's lock held, in registration order;
// an observer reads the command and never changes it.

#include <cstdint>
#include <string>

#include "Command.h"

enum class RequestStatus : int32_t {
  Succeeded = 0,
  PartiallySucceeded = 1,
  Failed = 2,
  TimedOut = 3,
};

struct RequestOutcome {
  std::string requestId;
  RequestStatus status = RequestStatus::Succeeded;
  std::string message;
  friend bool operator==(const RequestOutcome&, const RequestOutcome&) = default;
};

class ICommandObserver {
 public:
  virtual ~ICommandObserver() = default;
  virtual void onCommandStarted(const Command& command) = 0;
  virtual void onCommandCompleted(const Command& command, const CommandCheckResult& result) = 0;
  virtual void onRequestCompleted(const RequestOutcome& outcome) = 0;
};
