/*
 * Runs commands from submission to outcome: a command starts at once or queues behind its busy
 * dispatch key, is sent, and stays active until a policy verdict, an outside completion or a
 * timeout finishes it. Finishing tells observers and onComplete, adds to the tally of the request
 * and lets the next queued command start; a closed request reports one outcome when its counted
 * commands have finished. Sends, policies and observers are called with the mutex held, and
 * submitBatch locks it again through closeRequest, so it has to be recursive. Timeouts are found
 * only when checkTimeouts is called.
 */
#include "CommandCoordinator.h"

#include <algorithm>
#include <chrono>

#include "ArtIpProgReplyMembers.h"
#include "ArtPollReplyMembers.h"
#include "OVLogging.h"
#include "RdmDispatchResult.h"
#include "StringFunctions.h"
#include "TimeText.h"

namespace {

// One millisecond is 1,000,000 ns, or 10,000 units of 100 ns, so a timeoutMs of 1500 becomes
// 15,000,000 wall ticks and 1,500,000,000 steady nanoseconds.
constexpr int64_t kWallTicksPerMs = 10'000;
constexpr int64_t kSteadyNanosPerMs = 1'000'000;
// The source UID ends at byte 14; a message shorter than that names no device.
constexpr size_t kSourceUidEnd = rdm::RDM_OFFSET_SOURCE_UID + 6;

OVLogging::LogContext contextOf(const Command& command) {
  OVLogging::LogContext context;
  context.requestId(command.requestId)
      .event(command.kind)
      .origin(command.kind)
      .deviceId(command.deviceId);
  return context;
}

// The scope lives in the caller's optional, so the context lasts until the caller returns and not
// just until this function does.
void installContext(std::optional<OVLogging::ScopedLogContext>& scope, const Command& command) {
  if (!command.kind.empty()) scope.emplace(contextOf(command));
}

CommandCheckResult timeoutCheck(const Command& command) {
  CommandCheckResult result;
  result.kind = CommandCheckResult::Kind::Timeout;
  result.message = command.timeoutMessage.empty() ? "Command timed out" : command.timeoutMessage;
  return result;
}

std::optional<RdmUid> sourceUidOf(const RdmResponseDetails& response) {
  if (response.packet == nullptr || response.packet->messageLength() < kSourceUidEnd) {
    return std::nullopt;
  }
  return response.packet->sourceUid();
}

}  // namespace

CommandCoordinator::CommandCoordinator()
    : CommandCoordinator([] { return wallTicks(std::chrono::system_clock::now()); },
                         monotonicNanos) {}

// The wall clock stamps commands and feeds the policies' ticks, while the steady clock alone
// decides the coordinator's own timeouts, so setting the system time does not move them.
CommandCoordinator::CommandCoordinator(WallClock wallClock, MonotonicNanos steadyClock)
    : wallClock_(std::move(wallClock)), steadyClock_(std::move(steadyClock)) {}

CommandCoordinator::~CommandCoordinator() = default;

CommandResult CommandCoordinator::submit(Command command) {
  std::lock_guard lock(mutex_);
  if (shutdown_) return Unexpected<CommandError>(DeviceError::ScheduleFailed);
  return submitInternal(std::move(command), true);
}

// Puts the whole batch under the first command's request id, or a new one, overwriting the ids of
// the others. The first refusal or failed send ends the batch: if the second of three commands
// cannot be sent, the first stays active, the third is never submitted, and a later success of the
// first ends the request as partially succeeded.
CommandResult CommandCoordinator::submitBatch(std::vector<Command> commands) {
  std::lock_guard lock(mutex_);
  if (shutdown_) return Unexpected<CommandError>(DeviceError::ScheduleFailed);
  if (commands.empty()) return Unexpected<CommandError>(DeviceError::InvalidParameter);
  std::string requestId = commands.front().requestId;
  if (requestId.empty()) requestId = StringFunctions::generateUuidString();
  // Held open until the matching closeRequest, so a first command that ends at once cannot
  // complete the request before the second is counted.
  holdLocked(requestId);
  for (Command& command : commands) {
    command.requestId = requestId;
    CommandResult submitted = submitInternal(std::move(command), false);
    if (!submitted) {
      // The commands already started still report into the request, so it must close.
      closeRequest(requestId);
      return submitted;
    }
  }
  closeRequest(requestId);
  return CommandValue(requestId);
}

// Holds nest: after two of them the first closeRequest only lowers the count to 1, and the second
// closes the request. A hold also reopens a closed request that still has commands running.
void CommandCoordinator::holdLocked(const std::string& requestId) {
  RequestRecord& record = requests_[requestId];
  ++record.holds;
  record.closed = false;
}

void CommandCoordinator::openRequest(const std::string& requestId) {
  std::lock_guard lock(mutex_);
  if (shutdown_) return;
  holdLocked(requestId);
}

void CommandCoordinator::closeRequest(const std::string& requestId) {
  std::lock_guard lock(mutex_);
  auto it = requests_.find(requestId);
  if (it == requests_.end()) return;
  if (it->second.holds > 0 && --it->second.holds > 0) return;
  it->second.closed = true;
  // Nothing was ever counted (every start refused): there is no outcome to report.
  if (it->second.submitted == 0) {
    requests_.erase(it);
    return;
  }
  completeRequestIfDone(requestId);
}

void CommandCoordinator::onArtPollReply(const ArtPollReplyMembers& reply) {
  std::lock_guard lock(mutex_);
  const IPv4 node = reply.ip();
  const uint8_t bind = reply.data[ArtPollReplyMembers::BIND_INDEX];
  // Only ids are collected, because the callbacks of a verdict may submit or finish commands and
  // so change active_ during the walk.
  std::vector<std::string> candidates;
  for (const auto& [id, entry] : active_) {
    const Command& command = entry.command;
    // An empty targetIp is unequal to every address, so a command without one is not offered the
    // reply.
    if (entry.finished || command.targetIp != node) continue;
    if (command.bindIndex && *command.bindIndex != bind) continue;
    candidates.push_back(id);
  }
  offerToCandidates(candidates,
                    [&](CommandCompletionPolicy& policy) { return policy.onArtPollReply(reply); });
}

void CommandCoordinator::onArtIpProgReply(const ArtIpProgReplyMembers& reply, IPv4 sender) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> candidates;
  for (const auto& [id, entry] : active_) {
    if (!entry.finished && entry.command.targetIp == sender) candidates.push_back(id);
  }
  offerToCandidates(
      candidates, [&](CommandCompletionPolicy& policy) { return policy.onArtIpProgReply(reply); });
}

void CommandCoordinator::onRdmResponse(const RdmResponseDetails& response) {
  std::lock_guard lock(mutex_);
  const std::optional<RdmUid> source = sourceUidOf(response);
  // An empty source would equal an empty targetUid, so without this return a response that names
  // no device would be offered to commands without a UID.
  if (!source) return;
  std::vector<std::string> candidates;
  for (const auto& [id, entry] : active_) {
    if (!entry.finished && entry.command.targetUid == source) candidates.push_back(id);
  }
  offerToCandidates(
      candidates, [&](CommandCompletionPolicy& policy) { return policy.onRdmResponse(response); });
}

// Tries id as an active command id, then as the id of a command still being sent, then as a
// request id. Queued commands are not looked at; false means that nothing took the result.
bool CommandCoordinator::completeCommand(const std::string& id, const CommandCheckResult& result) {
  std::lock_guard lock(mutex_);
  if (shutdown_) return false;
  auto target = active_.find(id);
  if (target == active_.end() || target->second.finished) {
    target = active_.end();
    if (StartingCommand* starting = startingWithCommandId(id)) {
      if (starting->completion) return false;
      // The command is still inside startCommand further up this thread's stack, which finishes it
      // with this result once the send has succeeded.
      starting->completion = result;
      return true;
    }
    // A request id with exactly one command waiting for its result.
    std::vector<std::map<std::string, ActiveCommand>::iterator> waiting;
    std::vector<StartingCommand*> sending;
    if (auto list = activeByRequest_.find(id); list != activeByRequest_.end()) {
      for (const std::string& commandId : list->second) {
        auto it = active_.find(commandId);
        if (it != active_.end() && !it->second.finished) waiting.push_back(it);
      }
    }
    for (StartingCommand* starting : starting_) {
      if (starting->command->requestId == id && !starting->completion) sending.push_back(starting);
    }
    // One active and one sending command make 2, which is ambiguous and refused just like 0.
    if (waiting.size() + sending.size() != 1) return false;
    if (!sending.empty()) {
      sending.front()->completion = result;
      return true;
    }
    target = waiting.front();
  }
  // Marked before the callbacks run, so that a reply or completion coming from inside them cannot
  // finish the command twice. The entry stays in active_ meanwhile, since finish works on the
  // command in it.
  target->second.finished = true;
  // Id and key are copied because removeActive destroys the command before the key is dispatched.
  const std::string commandId = target->first;
  const std::optional<std::string> key = target->second.command.dispatchKey;
  finish(target->second.command, result);
  removeActive(commandId);
  if (key) dispatch(*key);
  return true;
}

// The pointer is kept but not owned, so the observer must outlive the calls made to it.
void CommandCoordinator::addObserver(ICommandObserver* observer) {
  std::lock_guard lock(mutex_);
  if (observer != nullptr) observers_.push_back(observer);
}

void CommandCoordinator::checkTimeouts() {
  std::lock_guard lock(mutex_);
  if (shutdown_) return;
  const int64_t now = wallClock_();
  const int64_t steady = steadyClock_();
  std::vector<std::string> ids;
  ids.reserve(active_.size());
  for (const auto& [id, entry] : active_) {
    if (!entry.finished) ids.push_back(id);
  }
  Noted noted;
  for (const std::string& id : ids) {
    auto it = active_.find(id);
    if (it == active_.end() || it->second.finished) continue;
    Command& command = it->second.command;
    // The policy is asked before the deadline is looked at, so a success it reports on the very
    // tick of the deadline still counts. KeepWaiting past the deadline becomes a timeout.
    std::optional<CommandCheckResult> verdict = command.completion->onTick(now);
    if (!verdict || !verdict->isFinal()) {
      if (command.deadlineSteady == 0 || steady < command.deadlineSteady) continue;
      verdict = timeoutCheck(command);
    }
    it->second.finished = true;
    noted.emplace_back(id, command.dispatchKey);
    finish(command, *verdict);
  }
  removeAndDispatch(noted);
}

// Drops active and queued commands without a verdict: neither their onComplete nor the observers
// are called. Later submissions get ScheduleFailed.
void CommandCoordinator::shutdown() {
  std::lock_guard lock(mutex_);
  shutdown_ = true;
  // Moved out first so that nothing destroyed with them finds half-cleared tables.
  auto active = std::move(active_);
  auto queues = std::move(queues_);
  active_.clear();
  queues_.clear();
  activeByRequest_.clear();
  requests_.clear();
  busyKeys_.clear();
  queuedIds_.clear();
}

// Commands marked finished but not yet removed still count, which an observer asking from its
// callback can see.
size_t CommandCoordinator::activeCount() const {
  std::lock_guard lock(mutex_);
  return active_.size();
}

size_t CommandCoordinator::queuedCount() const {
  std::lock_guard lock(mutex_);
  return queuedIds_.size();
}

size_t CommandCoordinator::requestCount() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

// The refusals come before the count: a command without send or completion, or with a known id,
// leaves its request untouched, whereas a failed send counts as a failed command.
CommandResult CommandCoordinator::submitInternal(Command command, bool close) {
  if (!command.send || !command.completion) {
    return Unexpected<CommandError>(DeviceError::InvalidParameter);
  }
  if (command.requestId.empty()) command.requestId = StringFunctions::generateUuidString();
  if (command.commandId.empty()) command.commandId = StringFunctions::generateUuidString();
  if (isKnownCommandId(command.commandId)) {
    OVLOG(3)
        .deviceId(command.deviceId)
        .requestId(command.requestId)
        .metadata("commandId", command.commandId)
        .message("Rejecting duplicate active command id");
    return Unexpected<CommandError>(DeviceError::AlreadyPending);
  }
  auto [record, created] = requests_.try_emplace(command.requestId);
  ++record->second.submitted;
  // close applies only to a new or already closed request; one held open by openRequest or a batch
  // stays open.
  if (created || record->second.closed) record->second.closed = close;

  // Copied now, since queueing or activating moves the command away.
  const std::string requestId = command.requestId;
  const std::optional<std::string> key = command.dispatchKey;
  if (key && busyKeys_.count(*key) != 0) {
    std::deque<Command>& queue = queues_[*key];
    OVLOG(1)
        .deviceId(command.deviceId)
        .requestId(requestId)
        .metadata("dispatchKey", *key)
        .metadata("queueDepth", queue.size())
        .message("Command queued: dispatch key busy");
    queuedIds_.insert(command.commandId);
    queue.push_back(std::move(command));
    return CommandValue(requestId);
  }
  StartResult started = startCommand(command);
  // startCommand leaves the key busy even when the command is already over, so the caller has to
  // free it.
  if (started.finishedAtOnce && key) dispatch(*key);
  return started.result;
}

// finishedAtOnce is true when the send failed, the policy gave a final verdict right after it, or
// a completion was kept meanwhile. Otherwise the command has been moved into active_ and the
// caller's object is only a shell.
CommandCoordinator::StartResult CommandCoordinator::startCommand(Command& command) {
  // Taken before any callback runs, so a command submitted from inside one with the same key
  // queues instead of overtaking this one.
  if (command.dispatchKey) busyKeys_.insert(*command.dispatchKey);
  command.startedAt = wallClock_();
  command.deadline = command.startedAt + command.timeoutMs * kWallTicksPerMs;
  command.startedSteady = steadyClock_();
  command.deadlineSteady = command.startedSteady + command.timeoutMs * kSteadyNanosPerMs;
  // Walked by index, because an observer that adds another one can make the vector reallocate.
  for (size_t i = 0; i < observers_.size(); ++i) observers_[i]->onCommandStarted(command);

  std::optional<OVLogging::ScopedLogContext> scope;
  installContext(scope, command);
  const CommandValue requestId(command.requestId);

  StartingCommand starting{&command, std::nullopt};
  CommandSendResult sent;
  std::optional<CommandCheckResult> verdict;
  {
    // Until the policy has had its say, a completion for this command is kept, not lost.
    starting_.push_back(&starting);
    // Takes the entry out however the block is left, by an exception too, so that starting_ keeps
    // no pointer to a dead local.
    struct Unlist {
      std::vector<StartingCommand*>& list;
      StartingCommand* entry;
      ~Unlist() { list.erase(std::remove(list.begin(), list.end(), entry), list.end()); }
    } unlist{starting_, &starting};
    sent = command.send();
    if (sent) {
      if (command.onSent) command.onSent(command);
      if (!starting.completion) verdict = command.completion->onSent();
    }
  }

  // A failed send outweighs a completion kept during it, and a final policy verdict outweighs one
  // that arrived while the policy was being asked.
  if (!sent) {
    const std::string message(commandErrorMessage(sent.error()));
    OVLOG(4)
        .deviceId(command.deviceId)
        .requestId(command.requestId)
        .error(message)
        .message("Command send failed");
    finish(command, makeFailureCheck(message));
    return {Unexpected(sent.error()), true};
  }
  if (verdict && verdict->isFinal()) {
    finish(command, *verdict);
    return {requestId, true};
  }
  if (starting.completion) {
    finish(command, *starting.completion);
    return {requestId, true};
  }
  activate(std::move(command));
  return {requestId, false};
}

void CommandCoordinator::finish(Command& command, const CommandCheckResult& result) {
  std::optional<OVLogging::ScopedLogContext> scope;
  installContext(scope, command);
  for (size_t i = 0; i < observers_.size(); ++i) {
    observers_[i]->onCommandCompleted(command, result);
  }
  // Runs before the tally is raised: if it submits a follow-up that stays active under the same
  // request id, submitted goes from 1 to 2 before finished goes from 0 to 1, and the request waits
  // for the follow-up.
  if (command.onComplete) command.onComplete(result);

  // Looked up only now, since the callbacks above can add or remove requests.
  auto it = requests_.find(command.requestId);
  if (it == requests_.end()) return;
  RequestRecord& record = it->second;
  ++record.finished;
  switch (result.kind) {
    case CommandCheckResult::Kind::Success:
      ++record.succeeded;
      break;
    case CommandCheckResult::Kind::PartialSuccess:
      ++record.partial;
      break;
    case CommandCheckResult::Kind::Failure:
      ++record.failed;
      break;
    case CommandCheckResult::Kind::Timeout:
      ++record.timedOut;
      break;
    default:
      break;
  }
  // The first text from a failure or timeout is kept as the request's message.
  if (result.isFailed() && record.message.empty()) record.message = result.message;
  record.lastKind = result.kind;
  completeRequestIfDone(command.requestId);
}

void CommandCoordinator::completeRequestIfDone(const std::string& requestId) {
  auto it = requests_.find(requestId);
  if (it == requests_.end()) return;
  const RequestRecord& record = it->second;
  // An open request waits even when all its commands have finished, because more may follow.
  if (!record.closed || record.submitted == 0 || record.finished < record.submitted) return;
  const RequestOutcome outcome = outcomeOf(requestId, record);
  // Removed before the observers hear of it: a submission from them starts a new request.
  requests_.erase(it);
  for (size_t i = 0; i < observers_.size(); ++i) observers_[i]->onRequestCompleted(outcome);
}

// The order of the tests decides mixed tallies: a timeout followed by a success is Succeeded, a
// success followed by a timeout is PartiallySucceeded, a failure with a success is
// PartiallySucceeded in either order, and a failure with a timeout falls through to Failed.
RequestOutcome CommandCoordinator::outcomeOf(const std::string& requestId,
                                             const RequestRecord& record) {
  const uint64_t s = record.succeeded, p = record.partial, f = record.failed, t = record.timedOut;
  const std::string& m = record.message;
  auto orElse = [&](const char* fallback) { return m.empty() ? std::string(fallback) : m; };
  if (f == 0 && t == 0 && p == 0) {
    return {requestId, RequestStatus::Succeeded, "Request completed successfully"};
  }
  if (t > 0 && s == 0 && p == 0 && f == 0) {
    return {requestId, RequestStatus::TimedOut, orElse("Request timed out")};
  }
  // A time-out made good by a later success (the next transport) is a success; a success
  // that later timed out is not.
  if (s > 0 && f == 0 && p == 0 && record.lastKind == CommandCheckResult::Kind::Success) {
    return {requestId, RequestStatus::Succeeded, "Request completed successfully"};
  }
  if (f + t > 0 && s + p > 0) {
    return {requestId, RequestStatus::PartiallySucceeded, orElse("Request partially succeeded")};
  }
  if (p > 0 && f == 0 && t == 0) {
    return {requestId, RequestStatus::PartiallySucceeded, "Request partially succeeded"};
  }
  return {requestId, RequestStatus::Failed, orElse("Request failed")};
}

void CommandCoordinator::dispatch(const std::string& dispatchKey) {
  // A copy: the key may live in a command that starting the next one destroys.
  const std::string key = dispatchKey;
  // A loop, not recursion: a queue of commands that fail at once drains without growing
  // the stack.
  while (true) {
    // Frees the key in case nothing is queued; startCommand takes it again for the next command.
    busyKeys_.erase(key);
    auto queue = queues_.find(key);
    if (queue == queues_.end()) return;
    // front() needs a queue with something in it, which holds because a queue is erased together
    // with its last command.
    Command next = std::move(queue->second.front());
    queue->second.pop_front();
    if (queue->second.empty()) queues_.erase(queue);
    queuedIds_.erase(next.commandId);
    if (!startCommand(next).finishedAtOnce) return;
  }
}

void CommandCoordinator::activate(Command command) {
  const std::string commandId = command.commandId;
  const std::string requestId = command.requestId;
  active_.emplace(commandId, ActiveCommand{std::move(command)});
  activeByRequest_[requestId].push_back(commandId);
}

void CommandCoordinator::removeActive(const std::string& commandId) {
  auto it = active_.find(commandId);
  if (it == active_.end()) return;
  auto list = activeByRequest_.find(it->second.command.requestId);
  if (list != activeByRequest_.end()) {
    std::erase(list->second, commandId);
    if (list->second.empty()) activeByRequest_.erase(list);
  }
  // Out of the map before it is destroyed, so that its destruction sees consistent tables.
  ActiveCommand removed = std::move(it->second);
  active_.erase(it);
}

// Finishes the candidates whose policy gives a final verdict. Each id is looked up again, because
// the callbacks of an earlier candidate may have finished or removed a later one.
template <class Offer>
void CommandCoordinator::offerToCandidates(const std::vector<std::string>& candidates,
                                           Offer&& offer) {
  if (shutdown_) return;
  Noted noted;
  for (const std::string& id : candidates) {
    auto it = active_.find(id);
    if (it == active_.end() || it->second.finished) continue;
    Command& command = it->second.command;
    std::optional<CommandCheckResult> verdict = offer(*command.completion);
    if (!verdict || !verdict->isFinal()) continue;
    it->second.finished = true;
    noted.emplace_back(id, command.dispatchKey);
    finish(command, *verdict);
  }
  removeAndDispatch(noted);
}

// All removals come before the first dispatch, so commands started here no longer meet the
// finished ones in the tables, where their ids would still count as taken.
void CommandCoordinator::removeAndDispatch(const Noted& noted) {
  for (const auto& [id, key] : noted) removeActive(id);
  for (const auto& [id, key] : noted) {
    if (key) dispatch(*key);
  }
}

// A command being sent is in neither table, so starting_ is searched too; otherwise a callback
// during the send could submit the same id again.
bool CommandCoordinator::isKnownCommandId(const std::string& commandId) const {
  if (active_.count(commandId) != 0 || queuedIds_.count(commandId) != 0) return true;
  return std::any_of(starting_.begin(), starting_.end(), [&](const StartingCommand* starting) {
    return starting->command->commandId == commandId;
  });
}

// The pointer leads to a local of startCommand and is valid only while that command is being sent.
CommandCoordinator::StartingCommand* CommandCoordinator::startingWithCommandId(
    const std::string& commandId) {
  for (StartingCommand* starting : starting_) {
    if (starting->command->commandId == commandId) return starting;
  }
  return nullptr;
}
