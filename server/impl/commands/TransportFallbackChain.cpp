/*
 * Tries a list of transports in order under one request id. An attempt can end in two ways: its
 * start is refused, which moves on inside the same call, or its command completes later, which
 * goes through the completion callback to the settle step. That step either starts the next
 * attempt or closes the request. Completions may arrive during the start call or from another
 * thread, so a small state per attempt, guarded by a mutex, lets each attempt be settled only
 * once.
 */
#include "TransportFallbackChain.h"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "ICommandCoordinator.h"
#include "OVLogging.h"

namespace {

bool fallsBackOnResult(const CommandCheckResult& result) { return result.isFailed(); }

// These three errors go back to the caller without another transport being tried. ScheduleFailed,
// for one, is what a coordinator answers after shutdown, so a further attempt would be refused as
// well.
bool fallsBackOnStartError(const CommandError& error) {
  return error != CommandError(DeviceError::AlreadyPending) &&
         error != CommandError(DeviceError::ScheduleFailed) &&
         error != CommandError(DeviceError::PausedForFirmwareUpdate);
}

// Lives until the last completion callback or deferred start has run.
class Chain : public std::enable_shared_from_this<Chain> {
 public:
  Chain(ICommandCoordinator& coordinator, std::string deviceId, std::string requestId,
        std::vector<TransportAttempt> attempts, TransportChainOptions options)
      : coordinator_(coordinator),
        deviceId_(std::move(deviceId)),
        requestId_(std::move(requestId)),
        attempts_(std::move(attempts)),
        options_(std::move(options)),
        states_(attempts_.size()) {
    // Filled in here so that later code can call both predicates without checking them for null.
    if (!options_.shouldFallback) options_.shouldFallback = fallsBackOnResult;
    if (!options_.shouldFallbackOnStartError) {
      options_.shouldFallbackOnStartError = fallsBackOnStartError;
    }
  }

  void logCandidates() const {
    std::string names;
    for (const TransportAttempt& attempt : attempts_) {
      if (!names.empty()) names += ", ";
      names += attempt.transport;
    }
    OVPLOG_INFO << options_.label << " routing for device " << deviceId_ << ": candidates=["
                << names << "]";
  }

  // Success means only that an attempt was accepted: the request id is returned even when that
  // attempt has already completed with a failure and a fallback was started from here.
  CommandResult run(size_t index) {
    const std::string& transport = attempts_[index].transport;
    OVPLOG_INFO << options_.label << " attempt for device " << deviceId_
                << ": transport=" << transport << " attempt=" << index + 1 << "/"
                << attempts_.size();
    // Must come before the start call, because the completion may run inside it and has to be kept
    // until the start's own answer is known.
    setStarting(index, true);
    std::shared_ptr<Chain> self = shared_from_this();
    // The callback carries a strong reference and its own index, so it keeps the chain alive and a
    // late completion is matched to its own attempt, not to the current one.
    CommandResult started = attempts_[index].start(
        requestId_,
        [self, index](const CommandCheckResult& result) { self->onCompletion(index, result); });
    std::optional<CommandCheckResult> completedMeanwhile = endStart(index, bool(started));
    if (started) {
      // Settled only after the start has returned, so a fallback never begins inside the start
      // call of the attempt it replaces.
      if (completedMeanwhile) settle(index, *completedMeanwhile);
      return CommandValue(requestId_);
    }

    // A send that failed at once also finished its command; the start error settles it.
    const CommandError error = started.error();
    OVPLOG_WARNING << options_.label << " attempt could not start for device " << deviceId_
                   << ": transport=" << transport << " error=" << commandErrorMessage(error);
    if (!options_.shouldFallbackOnStartError(error) || index + 1 == attempts_.size()) {
      coordinator_.closeRequest(requestId_);
      return started;
    }
    OVPLOG_WARNING << options_.label << " immediate fallback for device " << deviceId_
                   << ": from=" << transport << " to=" << attempts_[index + 1].transport
                   << " reason=" << commandErrorMessage(error);
    // With two attempts, a refused start at index 0 leads straight to index 1, and the caller
    // receives the answer of that second start.
    return run(index + 1);
  }

 private:
  struct AttemptState {
    bool starting = false;
    bool settled = false;
    std::optional<CommandCheckResult> completedMeanwhile;
  };

  void setStarting(size_t index, bool starting) {
    std::lock_guard lock(mutex_);
    states_[index].starting = starting;
  }

  // The completion that arrived while the attempt was starting, when it still counts.
  std::optional<CommandCheckResult> endStart(size_t index, bool started) {
    std::lock_guard lock(mutex_);
    AttemptState& state = states_[index];
    state.starting = false;
    std::optional<CommandCheckResult> completed = std::move(state.completedMeanwhile);
    state.completedMeanwhile.reset();
    // A refused start discards any kept completion and marks the attempt settled; otherwise both
    // the error and the completion could launch the next attempt.
    if (!started) {
      state.settled = true;
      return std::nullopt;
    }
    if (completed) state.settled = true;
    return completed;
  }

  void onCompletion(size_t index, const CommandCheckResult& result) {
    {
      std::lock_guard lock(mutex_);
      AttemptState& state = states_[index];
      if (state.settled) return;
      if (state.starting) {
        // The first completion wins; further ones during the start are dropped.
        if (!state.completedMeanwhile) state.completedMeanwhile = result;
        return;
      }
      // Marked under the lock and acted on after it, so of two racing completions one proceeds,
      // and the callbacks below run without this mutex.
      state.settled = true;
    }
    settle(index, result);
  }

  void settle(size_t index, const CommandCheckResult& result) {
    const std::string& transport = attempts_[index].transport;
    OVPLOG_INFO << options_.label << " completion for device " << deviceId_
                << ": transport=" << transport << " status=" << checkKindName(result.kind)
                << " message=" << result.message;
    // Called before the fallback decision, so it hears of this attempt before the next one starts.
    if (options_.onAttemptComplete) options_.onAttemptComplete(transport, result);
    // The last attempt's result stands even if the predicate asks for a fallback.
    if (options_.shouldFallback(result) && index + 1 < attempts_.size()) {
      OVPLOG_WARNING << options_.label << " fallback for device " << deviceId_
                     << ": from=" << transport << " to=" << attempts_[index + 1].transport
                     << " reason=" << result.message;
      startLater(index + 1);
      return;
    }
    if (result.kind != CommandCheckResult::Kind::Success) {
      OVPLOG_WARNING << options_.label << " did not succeed for device " << deviceId_
                     << ": finalTransport=" << transport
                     << " status=" << checkKindName(result.kind);
    }
    coordinator_.closeRequest(requestId_);
  }

  void startLater(size_t index) {
    // A deferred start may run after every other reference is gone, so the closure owns the chain.
    std::shared_ptr<Chain> self = shared_from_this();
    auto start = [self, index] {
      const CommandResult started = self->run(index);
      if (started) return;
      OVPLOG_WARNING << self->options_.label << " fallback submission failed for device "
                     << self->deviceId_ << ": transport=" << self->attempts_[index].transport
                     << " error=" << commandErrorMessage(started.error());
      self->coordinator_.closeRequest(self->requestId_);
    };
    // Without a defer function the next attempt runs on the completing thread, inside its
    // callback.
    if (options_.defer) {
      options_.defer(std::move(start));
    } else {
      start();
    }
  }

  // Not owned: the coordinator must outlive the chain, including starts still waiting in the defer
  // function.
  ICommandCoordinator& coordinator_;
  const std::string deviceId_;
  const std::string requestId_;
  const std::vector<TransportAttempt> attempts_;
  TransportChainOptions options_;
  // A leaf: held only to read and settle the attempts' states, never while calling out.
  std::mutex mutex_;
  // Sized from attempts_ in the constructor, so it must stay declared after it.
  std::vector<AttemptState> states_;
};

}  // namespace

CommandResult runTransportFallbackChain(ICommandCoordinator& coordinator,
                                        const std::string& deviceId, const std::string& requestId,
                                        std::vector<TransportAttempt> attempts,
                                        TransportChainOptions options) {
  if (attempts.empty()) {
    OVPLOG_WARNING << options.label << " routing for device " << deviceId
                   << ": no supported transport resolved";
    // Returned before the request is opened, so there is no hold to release.
    return Unexpected<CommandError>(DeviceError::Unsupported);
  }
  // Shared ownership is required, since the chain takes references to itself while running.
  auto chain = std::make_shared<Chain>(coordinator, deviceId, requestId, std::move(attempts),
                                       std::move(options));
  chain->logCandidates();
  // Open across the attempts, so that the request cannot complete between two of them.
  coordinator.openRequest(requestId);
  return chain->run(0);
}
