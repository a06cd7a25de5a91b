#include "QueuedMessageStore.h"

#include <algorithm>

using namespace rdm;

namespace {

uint16_t ackTimerUnits(uint64_t delayMs) {
  // ACK_TIMER counts in 100 ms, rounded up.
  return uint16_t(std::min<uint64_t>((delayMs + 99) / 100, 0xFFFF));
}

void answer(RdmDispatchResult& result, const RdmFrame& frame) {
  *result.response = frame;
  result.ready = true;
  result.status = RDM_DISPATCH_OK;
}

}  // namespace

bool QueuedMessageStore::matchesPair(const Pending& pending, const RdmFrame& request) {
  return pending.controller == request.sourceUid() && pending.responder == request.destinationUid();
}

void QueuedMessageStore::makeNack(const RdmFrame& request, RdmFrame& response, uint16_t reason) {
  makeRdmNackResponse(response, request, reason);
  appendRdmChecksum(response);
}

void QueuedMessageStore::makeAckTimer(const RdmFrame& request, RdmFrame& response, uint32_t delayMs,
                                      uint64_t nowMicros) const {
  makeRdmNackResponse(response, request, ackTimerUnits(delayMs));
  response.bytes[RDM_OFFSET_PORT_ID] = RESPONSE_TYPE_ACK_TIMER;
  response.bytes[RDM_OFFSET_MESSAGE_COUNT] = countDue(request, nowMicros);
  appendRdmChecksum(response);
}

uint8_t QueuedMessageStore::countDue(const RdmFrame& request, uint64_t nowMicros) const {
  size_t count = 0;
  for (const Pending& pending : pending_) {
    if (matchesPair(pending, request) && pending.dueMicros <= nowMicros) ++count;
  }
  return uint8_t(std::min<size_t>(count, 255));
}

bool QueuedMessageStore::handleRequest(RdmEngine& device, const RdmFrame& request, size_t length,
                                       RdmDispatchResult& result, uint64_t nowMicros,
                                       RdmTransport transport) {
  if (length < RDM_MIN_FRAME_LENGTH || result.response == nullptr) {
    return device.handleRequest(request, length, result, transport);
  }
  expire(nowMicros);
  const uint16_t pid = request.parameterId();
  if (device.devices().isPidBlocked(pid)) {
    makeNack(request, *result.response, NR_UNKNOWN_PID);
    result.ready = true;
    result.status = RDM_DISPATCH_OK;
    return true;
  }
  if (pid == kQueuedMessagePid) {
    handleQueuedMessageGet(request, result, nowMicros);
    return true;
  }
  auto delay = std::find_if(
      delays_.begin(), delays_.end(),
      [&](const ResponderConfig::QueuedMessageDelay& entry) { return entry.pid == pid; });
  if (delay == delays_.end()) {
    return device.handleRequest(request, length, result, transport);
  }

  // The device changes its state now; only the answer waits.
  RdmFrame scratch;
  RdmDispatchResult scratchResult;
  scratchResult.response = &scratch;
  device.handleRequest(request, length, scratchResult, transport);
  if (scratchResult.status == RDM_DISPATCH_OK && scratchResult.ready &&
      scratch.responseType() == RESPONSE_TYPE_ACK) {
    store(request, scratch, nowMicros + uint64_t(delay->delayMs) * 1000);
    makeAckTimer(request, *result.response, delay->delayMs, nowMicros);
    result.ready = true;
    result.status = RDM_DISPATCH_OK;
    return true;
  }
  result.status = scratchResult.status;
  result.ready = scratchResult.status == RDM_DISPATCH_OK && scratchResult.ready;
  if (result.ready) *result.response = scratch;
  return result.ready;
}

void QueuedMessageStore::handleQueuedMessageGet(const RdmFrame& request, RdmDispatchResult& result,
                                                uint64_t nowMicros) {
  // QUEUED_MESSAGE is GET only.
  if (request.commandClass() != GET_COMMAND) {
    makeNack(request, *result.response, NR_UNSUPPORTED_COMMAND_CLASS);
    result.ready = true;
    return;
  }
  if (request.parameterDataLength() > 1) {
    makeNack(request, *result.response, NR_FORMAT_ERROR);
    result.ready = true;
    return;
  }
  auto due = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& pending) {
    return matchesPair(pending, request) && pending.dueMicros <= nowMicros;
  });
  if (due != pending_.end()) {
    RdmFrame response = due->response;
    pending_.erase(due);
    // An answer to this GET: the controller matches it by this request's transaction number.
    response.bytes[RDM_OFFSET_TRANSACTION_NUMBER] = request.transactionNumber();
    response.bytes[RDM_OFFSET_MESSAGE_COUNT] = countDue(request, nowMicros);
    appendRdmChecksum(response);
    answer(result, response);
    return;
  }
  uint64_t earliest = UINT64_MAX;
  for (const Pending& pending : pending_) {
    if (matchesPair(pending, request)) earliest = std::min(earliest, pending.dueMicros);
  }
  if (earliest != UINT64_MAX) {
    const uint64_t remainingMs = std::max<uint64_t>((earliest - nowMicros + 999) / 1000, 1);
    makeAckTimer(request, *result.response, uint32_t(std::min<uint64_t>(remainingMs, UINT32_MAX)),
                 nowMicros);
    result.ready = true;
    return;
  }
  // E1.20: with nothing queued the answer is STATUS_MESSAGES without messages.
  RdmFrame& empty = *result.response;
  makeRdmResponseHeader(empty, request);
  writeRdmUint16(empty.bytes, RDM_OFFSET_PARAMETER_ID, STATUS_MESSAGES);
  empty.bytes[RDM_OFFSET_PARAMETER_DATA_LENGTH] = 0;
  empty.bytes[RDM_OFFSET_MESSAGE_LENGTH] = uint8_t(RDM_HEADER_LENGTH);
  empty.bytes[RDM_OFFSET_MESSAGE_COUNT] = 0;
  appendRdmChecksum(empty);
  result.ready = true;
}

void QueuedMessageStore::store(const RdmFrame& request, const RdmFrame& response,
                               uint64_t dueMicros) {
  size_t count = 0;
  for (const Pending& pending : pending_) count += matchesPair(pending, request) ? 1 : 0;
  if (count >= kMaxPendingPerPair) {
    auto oldest = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& pending) {
      return matchesPair(pending, request);
    });
    pending_.erase(oldest);
  }
  pending_.push_back(Pending{request.sourceUid(), request.destinationUid(), dueMicros, response});
}

void QueuedMessageStore::expire(uint64_t nowMicros) {
  std::erase_if(pending_, [&](const Pending& pending) {
    return nowMicros > pending.dueMicros && nowMicros - pending.dueMicros > kExpiryMicros;
  });
}

void runRdmRequest(QueuedMessageStore* store, RdmEngine& device, const RdmFrame& request,
                   size_t length, RdmDispatchResult& result, uint64_t nowMicros,
                   RdmTransport transport) {
  if (store != nullptr && store->isEnabled()) {
    store->handleRequest(device, request, length, result, nowMicros, transport);
  } else {
    device.handleRequest(request, length, result, transport);
  }
}
