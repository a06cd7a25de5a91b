/*
 * Decides from replies and clock ticks when a pending RDM command is finished and with what
 * result; returning none means keep waiting. The shared base matches replies to the request and
 * handles refusals and deferrals, while the subclasses judge an ACK. A deferral passes through
 * three states: a delay waiting for a tick, a due time, and a poll whose answer is awaited. That
 * answer is then judged like a direct one.
 */
#include "RdmCompletionPolicies.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "E137_4Client.h"
#include "RdmDispatchResult.h"
#include "RdmParameterId.h"

namespace {

using Kind = CommandCheckResult::Kind;

constexpr int64_t kTicksPerMs = 10'000;  // 100-ns wall ticks
constexpr int64_t kAckTimerUnitMs = 100;

// Data past the message length is not covered by the checksum: such a frame carries none.
std::span<const uint8_t> parameterData(const RdmFrame& frame) {
  return frame.isPdlConsistent() ? frame.parameterData() : std::span<const uint8_t>();
}

}  // namespace

std::optional<RdmRequestKey> RdmRequestKey::fromRequest(std::span<const uint8_t> request) {
  // Guards the reads below, which take fixed header offsets.
  if (request.size() < rdm::RDM_HEADER_LENGTH) return std::nullopt;
  RdmRequestKey key;
  key.destination = readRdmUid(request, rdm::RDM_OFFSET_DESTINATION_UID);
  key.transactionNumber = request[rdm::RDM_OFFSET_TRANSACTION_NUMBER];
  key.commandClass = request[rdm::RDM_OFFSET_COMMAND_CLASS];
  key.parameterId = readRdmUint16(request, rdm::RDM_OFFSET_PARAMETER_ID);
  return key;
}

// A response's command class is the request's plus one: a GET, 0x20, is answered by 0x21 and a
// SET, 0x30, by 0x31.
bool RdmRequestKey::answeredBy(const RdmFrame& response) const {
  return response.sourceUid() == destination && response.transactionNumber() == transactionNumber &&
         response.commandClass() == uint8_t(commandClass + 1) &&
         response.parameterId() == parameterId;
}

CommandCheckResult rdmRejection(uint16_t nackReason) {
  return makeFailureCheck("Device rejected command: " + E137_4::nackReasonName(nackReason));
}

RdmResponseJudge::RdmResponseJudge(RdmRequestKey request,
                                   std::optional<RdmRequestKey> queuedMessage,
                                   QueuedMessageSend sendQueuedMessage)
    : request_(request),
      queuedMessage_(queuedMessage),
      sendQueuedMessage_(std::move(sendQueuedMessage)) {}

std::optional<CommandCheckResult> RdmResponseJudge::onRdmResponse(
    const RdmResponseDetails& response) {
  if (response.packet == nullptr) return std::nullopt;
  const RdmFrame& frame = *response.packet;
  bool answers = request_.answeredBy(frame);
  if (!answers && awaitingQueued_ && queuedMessage_) {
    // The queued answer carries the original PID and command class under the transaction
    // number of our GET QUEUED_MESSAGE.
    const RdmUid source = frame.sourceUid();
    answers = source == request_.destination &&
              frame.transactionNumber() == queuedMessage_->transactionNumber &&
              frame.parameterId() == request_.parameterId &&
              frame.commandClass() == uint8_t(request_.commandClass + 1);
    // Nothing queued yet (a status-message answer): ask again after the same wait.
    if (!answers && source == request_.destination &&
        frame.transactionNumber() == queuedMessage_->transactionNumber) {
      // The next tick starts a new wait of 100 ms, after which the same prebuilt poll is sent
      // again.
      awaitingQueued_ = false;
      ackTimerDelayTicks_ = kAckTimerUnitMs * kTicksPerMs;
      return std::nullopt;
    }
  }
  if (!answers) return std::nullopt;
  switch (frame.responseType()) {
    case rdm::RESPONSE_TYPE_ACK:
    case rdm::RESPONSE_TYPE_ACK_OVERFLOW:
      return onAck(frame);
    case rdm::RESPONSE_TYPE_NACK_REASON:
      return rdmRejection(response.nackReason);
    case rdm::RESPONSE_TYPE_ACK_TIMER: {
      // Fails at once, since without a poll the deferred answer would never be asked for.
      if (!queuedMessage_ || !sendQueuedMessage_) {
        return makeFailureCheck("Device deferred the command and it cannot be polled");
      }
      const std::span<const uint8_t> data = parameterData(frame);
      // High byte first, in units of 100 ms: 0x00 0x05 is 5 units, thus 500 ms or 5,000,000 ticks.
      // Without data one unit is assumed.
      const int64_t units = data.size() >= 2 ? int64_t(data[0] << 8 | data[1]) : 1;
      transport_ = response.transport;
      // A poll may itself be answered with ACK_TIMER; clearing this starts the cycle again from
      // the delay.
      awaitingQueued_ = false;
      ackTimerDelayTicks_ = units * kAckTimerUnitMs * kTicksPerMs;
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

std::optional<CommandCheckResult> RdmResponseJudge::onTick(int64_t nowWallTicks) {
  // The wait starts at the first tick after the ACK_TIMER: replies carry no clock.
  if (ackTimerDelayTicks_) {
    // A first tick at 1,000,000 with a delay of 5,000,000 makes the poll due at 6,000,000; it
    // leaves on the first tick that has reached that time.
    queuedDueTicks_ = nowWallTicks + *ackTimerDelayTicks_;
    ackTimerDelayTicks_.reset();
    return std::nullopt;
  }
  if (!queuedDueTicks_ || nowWallTicks < *queuedDueTicks_) return std::nullopt;
  queuedDueTicks_.reset();
  // The function is set here: a due time arises only from an ACK_TIMER that passed the check for
  // it, or after a poll already sent.
  if (!sendQueuedMessage_(transport_)) {
    return makeFailureCheck("Failed to poll the device's queued message");
  }
  awaitingQueued_ = true;
  return std::nullopt;
}

// The reply's data is not looked at, so observed and expected stay empty; confirming the value is
// left to a following GET.
CommandCheckResult RdmAckCompletion::onAck(const RdmFrame&) {
  return makeCheck(Kind::Success, JsonValue(), JsonValue(), "Update successful");
}

RdmGetCompletion::RdmGetCompletion(RdmRequestKey request,
                                   std::optional<RdmRequestKey> queuedMessage,
                                   QueuedMessageSend sendQueuedMessage, JsonValue expected,
                                   CommandMatcher matcher, Extractor extractor,
                                   std::string mismatchMessage,
                                   std::optional<std::string> partialMessage)
    : RdmResponseJudge(request, queuedMessage, std::move(sendQueuedMessage)),
      expected_(std::move(expected)),
      matcher_(std::move(matcher)),
      extractor_(std::move(extractor)),
      mismatchMessage_(std::move(mismatchMessage)),
      partialMessage_(std::move(partialMessage)) {}

CommandCheckResult RdmGetCompletion::onAck(const RdmFrame& response) {
  // A frame of inconsistent length reaches the extractor as empty data.
  JsonValue observed = extractor_ ? extractor_(parameterData(response)) : JsonValue();
  CommandMatchResult match;
  if (matcher_) match = matcher_(expected_.get(), observed.get());
  // The order matters: a given partial message weakens a full match, then comes the matcher's own
  // partial verdict, and whatever remains is a failure with both values attached.
  if (match.matched && !partialMessage_) {
    return makeCheck(Kind::Success, std::move(observed), JsonValue(), "Update successful");
  }
  if (match.matched) {
    return makeCheck(Kind::PartialSuccess, std::move(observed), expected_, *partialMessage_);
  }
  if (match.partial) {
    return makeCheck(Kind::PartialSuccess, std::move(observed), expected_,
                     match.message.empty() ? "Partial success" : match.message);
  }
  return makeCheck(Kind::Failure, std::move(observed), expected_, mismatchMessage_);
}
