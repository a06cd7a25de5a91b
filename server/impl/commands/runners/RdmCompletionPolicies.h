#pragma once

// The judges of RDM commands. A response counts only when its source UID, PID, command class
// and transaction number answer the request's. ACK_TIMER: after the device's estimate a GET
// QUEUED_MESSAGE is sent and its answer judged in place of the original's.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "CommandCompletionPolicy.h"
#include "CommandMatcher.h"
#include "JsonValue.h"
#include "RdmFrame.h"

// What a request asks, read from its bytes (start code first).
struct RdmRequestKey {
  RdmUid destination;
  uint16_t parameterId = 0;
  uint8_t commandClass = 0;
  uint8_t transactionNumber = 0;

  // None for fewer bytes than a request header.
  static std::optional<RdmRequestKey> fromRequest(std::span<const uint8_t> request);
  bool answeredBy(const RdmFrame& response) const;
};

// Failure "Device rejected command: " + the E1.20 reason name.
CommandCheckResult rdmRejection(uint16_t nackReason);

class RdmResponseJudge : public CommandCompletionPolicy {
 public:
  // Sends the prebuilt GET QUEUED_MESSAGE over the transport the ACK_TIMER came on; false
  // when it could not leave.
  using QueuedMessageSend = std::function<bool(RdmTransport transport)>;

  RdmResponseJudge(RdmRequestKey request, std::optional<RdmRequestKey> queuedMessage,
                   QueuedMessageSend sendQueuedMessage);
  std::optional<CommandCheckResult> onRdmResponse(const RdmResponseDetails& response) override;
  std::optional<CommandCheckResult> onTick(int64_t nowWallTicks) override;

 protected:
  // The verdict on an ACK (or the ACK the queued message brought).
  virtual CommandCheckResult onAck(const RdmFrame& response) = 0;

 private:
  RdmRequestKey request_;
  std::optional<RdmRequestKey> queuedMessage_;
  QueuedMessageSend sendQueuedMessage_;
  RdmTransport transport_ = RdmTransport::ART_RDM;
  std::optional<int64_t> ackTimerDelayTicks_;  // set by an ACK_TIMER until its tick is seen
  std::optional<int64_t> queuedDueTicks_;
  bool awaitingQueued_ = false;
};

// A SET: an ACK is Success.
class RdmAckCompletion : public RdmResponseJudge {
 public:
  using RdmResponseJudge::RdmResponseJudge;

 protected:
  CommandCheckResult onAck(const RdmFrame& response) override;
};

// A verifying GET: the answer's value, read by the extractor, compared by the matcher.
// `partialMessage`: a match still ends PartialSuccess with it (a part of the change that RDM
// cannot carry).
class RdmGetCompletion : public RdmResponseJudge {
 public:
  using Extractor = std::function<JsonValue(std::span<const uint8_t> parameterData)>;

  RdmGetCompletion(RdmRequestKey request, std::optional<RdmRequestKey> queuedMessage,
                   QueuedMessageSend sendQueuedMessage, JsonValue expected, CommandMatcher matcher,
                   Extractor extractor, std::string mismatchMessage,
                   std::optional<std::string> partialMessage = std::nullopt);

 protected:
  CommandCheckResult onAck(const RdmFrame& response) override;

 private:
  JsonValue expected_;
  CommandMatcher matcher_;
  Extractor extractor_;
  std::string mismatchMessage_;
  std::optional<std::string> partialMessage_;
};
