#include "RdmFollowUpPoller.h"

#include <algorithm>
#include <limits>

#include "RdmControllerManager.h"

namespace {

constexpr uint8_t kGetCommand = 0x20;
constexpr uint8_t kSetCommand = 0x30;
constexpr uint8_t kAckTimer = 1;
constexpr uint8_t kAckOverflow = 3;
constexpr uint16_t kWriteProtect = 4;
constexpr uint8_t kStatusGetLastMessage = 0x04;

RdmFrame frameOf(std::span<const uint8_t> bytes) {
  RdmFrame frame;
  std::copy_n(bytes.begin(), std::min(bytes.size(), frame.size()), frame.bytes.begin());
  return frame;
}

// The network configuration PIDs (E1.37-2): never changed from the Sig-Net side.
bool isNetworkSetting(uint16_t pid) {
  return (pid >= 0x0700 && pid <= 0x070D) || (pid >= 0x0800 && pid <= 0x0803);
}

uint64_t saturatingAdd(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

uint64_t millis(int64_t ms) { return uint64_t(ms) * 1000; }

// ACK_TIMER's estimate in tenths of a second, or the poll interval without one.
uint64_t timerWait(const RdmFrame& response) {
  if (response.parameterDataLength() != 2) return millis(RdmFollowUpPoller::kPollIntervalMs);
  return uint64_t(readRdmUint16(response.bytes, rdm::RDM_OFFSET_PARAMETER_DATA)) * 100'000;
}

std::vector<uint8_t> writeProtectNack(const RdmFrame& request) {
  RdmFrame reply;
  makeRdmNackResponse(reply, request, kWriteProtect);
  appendRdmChecksum(reply);
  const std::span<const uint8_t> message = reply.message();
  return {message.begin(), message.end()};
}

}  // namespace

const uint8_t* validRdmFrame(std::span<const uint8_t> bytes) {
  if (bytes.size() < rdm::RDM_MIN_FRAME_LENGTH ||
      bytes.size() != size_t(bytes[rdm::RDM_OFFSET_MESSAGE_LENGTH]) + rdm::RDM_CHECKSUM_LENGTH)
    return nullptr;
  return isRdmChecksumValid(frameOf(bytes)) ? bytes.data() : nullptr;
}

RdmFollowUpPoller::RdmFollowUpPoller(RdmControllerManager* requestWriter,
                                     const OVSystemTimeInterface* clock,
                                     RequestHandler requestHandler)
    : writer_(requestWriter), clock_(clock), handler_(std::move(requestHandler)) {}

uint64_t RdmFollowUpPoller::now() const {
  return uint64_t(std::max<int64_t>(clock_->nowMicros(), 0));
}

void RdmFollowUpPoller::setBusy(bool busy) const {
  if (busy_) busy_(busy);
}

void RdmFollowUpPoller::end(bool notifyFinished) {
  followUp_.reset();
  if (notifyFinished && finished_) finished_();
}

std::optional<std::vector<uint8_t>> RdmFollowUpPoller::handleRequest(
    std::span<const uint8_t> frame) {
  if (followUp_ || !handler_ || validRdmFrame(frame) == nullptr) return std::nullopt;
  const RdmFrame request = frameOf(frame);
  if (request.commandClass() == kSetCommand && isNetworkSetting(request.parameterId()))
    return writeProtectNack(request);
  std::optional<std::vector<uint8_t>> response = handler_(frame);
  if (!response || validRdmFrame(*response) == nullptr) return std::nullopt;
  const uint8_t type = (*response)[rdm::RDM_OFFSET_PORT_ID];
  if (type == kAckTimer || type == kAckOverflow) start(frame, *response);
  return response;
}

void RdmFollowUpPoller::start(std::span<const uint8_t> request, std::span<const uint8_t> response) {
  const RdmFrame answer = frameOf(response);
  const RdmFrame asked = frameOf(request);
  FollowUp followUp;
  followUp.overflowMode = answer.responseType() == kAckOverflow;
  followUp.nextPoll = followUp.overflowMode ? now() : saturatingAdd(now(), timerWait(answer));
  followUp.deadline = saturatingAdd(followUp.nextPoll, millis(kResponseTimeoutMs));
  followUp.request.assign(request.begin(), request.end());
  followUp.controller = asked.sourceUid();
  followUp.responder = asked.destinationUid();
  followUp.subDevice = asked.subDevice();
  followUp.overflowPolls = followUp.overflowMode ? 1 : 0;
  followUp_ = std::move(followUp);
  setBusy(true);
}

std::optional<std::vector<uint8_t>> RdmFollowUpPoller::buildPoll() const {
  if (writer_ == nullptr) return std::nullopt;
  RdmFrame poll;
  std::span<uint8_t> written;
  if (followUp_->overflowMode) {
    if (validRdmFrame(followUp_->request) == nullptr) return std::nullopt;
    const RdmFrame request = frameOf(followUp_->request);
    if (request.commandClass() != kGetCommand) return std::nullopt;
    written =
        writer_->writeRequest(followUp_->responder, poll.bytes, kGetCommand, request.parameterId(),
                              request.parameterData(), followUp_->controller, followUp_->subDevice);
  } else {
    written =
        writer_->writeQueuedMessageRequest(followUp_->responder, poll.bytes, kStatusGetLastMessage,
                                           followUp_->controller, followUp_->subDevice);
  }
  if (written.empty()) return std::nullopt;
  return std::vector<uint8_t>(written.begin(), written.end());
}

void RdmFollowUpPoller::tick() {
  if (!followUp_) return;
  const uint64_t time = now();
  if (time >= followUp_->deadline) {
    setBusy(false);
    end(true);
    return;
  }
  if (time < followUp_->nextPoll) return;
  const uint64_t retry = saturatingAdd(time, millis(kPollIntervalMs));
  const std::optional<std::vector<uint8_t>> poll = buildPoll();
  if (!poll) {
    followUp_->nextPoll = retry;
    return;
  }
  const std::optional<std::vector<uint8_t>> response = handler_(*poll);
  if (!response || validRdmFrame(*response) == nullptr) {
    followUp_->nextPoll = retry;
    return;
  }
  const RdmFrame answer = frameOf(*response);
  const uint8_t type = answer.responseType();
  const bool final = type != kAckTimer && type != kAckOverflow;
  if (final) setBusy(false);
  if (!send_ || !send_(*response)) {
    // Fetched again at the next interval; the deadline stands.
    if (final) setBusy(true);
    followUp_->nextPoll = retry;
    return;
  }
  if (final) {
    end(false);
    return;
  }
  if (type == kAckTimer) {
    followUp_->overflowMode = false;
    followUp_->nextPoll = saturatingAdd(time, timerWait(answer));
  } else {
    followUp_->overflowMode = true;
    if (++followUp_->overflowPolls >= kOverflowPollLimit) {
      setBusy(false);
      end(true);
      return;
    }
    followUp_->nextPoll = time;
  }
  followUp_->deadline = saturatingAdd(followUp_->nextPoll, millis(kResponseTimeoutMs));
}
