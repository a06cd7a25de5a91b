#pragma once

// Several ways to reach one device, tried in turn under one request: the chain starts the
// first attempt; when an attempt cannot start, or its command ends in a way the options call
// a failure, it moves on to the next one. The request stays open between attempts, so the
// coordinator reports one outcome for all of them.

#include <functional>
#include <string>
#include <vector>

#include "CommandCheckResult.h"
#include "CommandResult.h"

class ICommandCoordinator;

struct TransportAttempt {
  using Completion = std::function<void(const CommandCheckResult&)>;

  std::string transport;  // as logs and callbacks name it
  // Submits this attempt's command(s) under the request id; the deciding command calls the
  // completion with its final result.
  std::function<CommandResult(const std::string& requestId, Completion completion)> start;
};

struct TransportChainOptions {
  std::string label;  // the operation's name at the start of every log line
  // After an attempt's command finished: move on? Empty: on Failure and Timeout.
  std::function<bool(const CommandCheckResult&)> shouldFallback;
  // After an attempt could not start: move on? Empty: unless the error is AlreadyPending,
  // ScheduleFailed or PausedForFirmwareUpdate.
  std::function<bool(const CommandError&)> shouldFallbackOnStartError;
  // Told of every finished attempt, before the fallback decision.
  std::function<void(const std::string& transport, const CommandCheckResult&)> onAttemptComplete;
  // Runs the start of a later attempt. Completions arrive inside the coordinator, where an
  // attempt may not start (it can need the tick lock); the device controller passes its
  // tick queue. Empty: at once.
  std::function<void(std::function<void()>)> defer;
};

// Success with the request id once an attempt has started; otherwise the error of the last
// attempt that could not start; DeviceError::Unsupported for an empty list. `coordinator`
// must outlive the chain's commands.
CommandResult runTransportFallbackChain(ICommandCoordinator& coordinator,
                                        const std::string& deviceId, const std::string& requestId,
                                        std::vector<TransportAttempt> attempts,
                                        TransportChainOptions options);
