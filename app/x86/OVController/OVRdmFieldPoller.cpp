#include "OVRdmFieldPoller.h"

#include <algorithm>
#include <climits>
#include <string>

#include "LlrpCapablePids.h"
#include "OVLogging.h"
#include "RdmParameterId.h"

namespace {

using rdm::RDMParameterID;

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kNanosPerMilli = 1'000'000;
constexpr int32_t kDebug = 1;
constexpr int32_t kInfo = 2;
constexpr int32_t kWarning = 3;
constexpr int kStatusFallback = 4;

// The PIDs burst mode waits for.
constexpr std::array<uint16_t, 4> kCriticalPids = {rdm::DEVICE_INFO, rdm::DEVICE_MODEL_DESCRIPTION,
                                                   rdm::MANUFACTURER_LABEL, rdm::DEVICE_LABEL};

bool isCriticalPid(uint16_t pid) {
  return std::find(kCriticalPids.begin(), kCriticalPids.end(), pid) != kCriticalPids.end();
}

bool isSensorPid(uint16_t pid) { return pid == rdm::SENSOR_DEFINITION || pid == rdm::SENSOR_VALUE; }

// Times saturate instead of wrapping: an interval from the settings may be very large.
int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? INT64_MAX : INT64_MIN;
  return sum;
}

int64_t saturatingMultiply(int64_t value, int64_t factor) {
  int64_t product = 0;
  if (__builtin_mul_overflow(value, factor, &product))
    return (value < 0) != (factor < 0) ? INT64_MIN : INT64_MAX;
  return product;
}

int64_t afterSeconds(int64_t now, int64_t seconds) {
  return saturatingAdd(now, saturatingMultiply(seconds, kNanosPerSecond));
}

int64_t afterMillis(int64_t now, int64_t millis) {
  return saturatingAdd(now, saturatingMultiply(millis, kNanosPerMilli));
}

uint8_t incremented(uint8_t value) { return value == UINT8_MAX ? value : uint8_t(value + 1); }
uint16_t incremented(uint16_t value) { return value == UINT16_MAX ? value : uint16_t(value + 1); }

bool isKnownTransport(RdmTransport transport) { return uint8_t(transport) <= 2; }

std::string indexText(std::optional<uint32_t> index) {
  return index ? std::to_string(*index) : std::string("-");
}

RDMParameterID parameter(uint16_t pid) { return RDMParameterID(pid); }

}  // namespace

OVRdmFieldPoller::OVRdmFieldPoller(RdmUid uid, const OVConfig& config)
    : uid_(uid), requestTimeoutMs_(config.getRdmPollingRequestTimeoutMs()) {}

// ---- registration ----

void OVRdmFieldPoller::registerEntry(uint16_t pid, std::optional<uint32_t> index, int64_t intervalS,
                                     bool dynamic, uint8_t priority) {
  const size_t at = table_.findOrInsert({pid, index});
  table_.entry(at).config = PollEntryConfig{intervalS, dynamic, priority, index};
}

void OVRdmFieldPoller::registerStaticPid(uint16_t pid, uint32_t index, int64_t intervalS) {
  registerEntry(pid, index, intervalS, false, 1);
}

void OVRdmFieldPoller::registerDynamicPid(uint16_t pid, uint32_t index, int64_t intervalS) {
  registerEntry(pid, index, intervalS, true, 1);
}

void OVRdmFieldPoller::addStaticPid(uint16_t pid, int64_t intervalS, uint8_t priority) {
  registerEntry(pid, std::nullopt, intervalS, false, priority);
}

void OVRdmFieldPoller::addDynamicPid(uint16_t pid, int64_t intervalS, uint8_t priority) {
  registerEntry(pid, std::nullopt, intervalS, true, priority);
}

void OVRdmFieldPoller::registerSensorPids() {
  if (!deviceInfoReceived_ || sensorCount_ == 0 || sensorPidsRegistered_) return;
  for (uint32_t sensor = 0; sensor < sensorCount_; ++sensor) {
    registerStaticPid(rdm::SENSOR_DEFINITION, sensor, kFollowUpStaticIntervalS);
    registerDynamicPid(rdm::SENSOR_VALUE, sensor, sensorIntervalS());
  }
  sensorPidsRegistered_ = true;
}

int64_t OVRdmFieldPoller::sensorIntervalS() const {
  if (!sensorPolling_.enabled) return kDisabledSensorIntervalS;
  return int64_t(std::min<uint64_t>(sensorPolling_.intervalS, uint64_t(INT64_MAX)));
}

// ---- settings ----

void OVRdmFieldPoller::setTransportAvailable(RdmTransport transport, bool available) {
  if (!isKnownTransport(transport)) return;
  TransportFlags& flags = transports_[size_t(transport)];
  const bool artRdmReturned = transport == RdmTransport::ART_RDM && !flags.available && available;
  flags.available = available;
  if (artRdmReturned) {
    // A device back on Art-RDM is asked for its DEVICE_INFO there at once.
    if (PollEntryState* state = findState({rdm::DEVICE_INFO, std::nullopt})) *state = {};
  }
}

void OVRdmFieldPoller::setTransportFlag(RdmTransport transport, bool active) {
  if (isKnownTransport(transport)) transports_[size_t(transport)].active = active;
}

void OVRdmFieldPoller::setTransportSetting(RdmTransport transport, bool passiveAllowed) {
  if (isKnownTransport(transport)) transports_[size_t(transport)].passiveAllowed = passiveAllowed;
}

void OVRdmFieldPoller::setSensorPollingInterval(SensorPollingSettings settings) {
  sensorPolling_ = settings;
  registerSensorPids();
  const int64_t interval = sensorIntervalS();
  for (PollKeyTable::Entry& entry : table_.entries()) {
    if (entry.key.pid == rdm::SENSOR_VALUE) entry.config.intervalS = interval;
  }
}

void OVRdmFieldPoller::requestSensorRefresh(int64_t now, bool force) {
  if (!deviceInfoReceived_ || sensorCount_ == 0) return;
  registerSensorPids();
  force_ = force;
  for (uint32_t sensor = 0; sensor < sensorCount_; ++sensor) {
    requestedSensors_.insert(sensor);
    if (PollEntryState* state = findState({rdm::SENSOR_VALUE, sensor})) {
      state->nextDue = now;
      state->givenUp = false;
    }
  }
}

// ---- choosing ----

std::optional<PollRequest> OVRdmFieldPoller::nextRequestWithSensors(int64_t now) {
  return nextRequest(now, true);
}

std::optional<PollRequest> OVRdmFieldPoller::nextRequestWithoutSensors(int64_t now) {
  return nextRequest(now, false);
}

bool OVRdmFieldPoller::isSensorRequest(const PollRequest& request) const {
  if (request.pid == rdm::SENSOR_VALUE) return true;
  return request.pid == rdm::QUEUED_MESSAGE && pending_ && pending_->pid == rdm::SENSOR_VALUE;
}

void OVRdmFieldPoller::deferSensorRequest(const PollRequest& request, int64_t now) {
  if (request.pid == rdm::SENSOR_VALUE) {
    moveSensorNextDue(request.index, now);
    requestedSensors_.clear();
  } else if (request.pid == rdm::QUEUED_MESSAGE && pending_ && pending_->pid == rdm::SENSOR_VALUE) {
    moveSensorNextDue(pending_->index, now);
    requestedSensors_.clear();
    pending_.reset();
  } else {
    return;
  }
  force_ = false;
}

void OVRdmFieldPoller::moveSensorNextDue(std::optional<uint32_t> index, int64_t now) {
  if (!index) return;
  if (PollEntryState* state = findState({rdm::SENSOR_VALUE, index}))
    state->nextDue = afterSeconds(now, sensorIntervalS());
}

bool OVRdmFieldPoller::transportAvailable(RdmTransport transport) const {
  return isKnownTransport(transport) && transports_[size_t(transport)].available;
}

bool OVRdmFieldPoller::usable(RdmTransport transport, uint16_t pid) const {
  const size_t at = isKnownTransport(transport) ? size_t(transport) : size_t(RdmTransport::SIGNET);
  const TransportFlags& flags = transports_[at];
  if (!flags.available) return false;
  if (!flags.active && !(isSensorPid(pid) && (flags.passiveAllowed || force_))) return false;
  return at != size_t(RdmTransport::LLRP) || llrpCanGet(pid);
}

bool OVRdmFieldPoller::llrpCanGet(uint16_t pid) {
  const auto entry = OV::LLRP::findLlrpCapablePid(pid);
  return entry && entry->get;
}

bool OVRdmFieldPoller::fallbackWaitOver(int64_t now) const {
  return fallbackStart_ != 0 && now - fallbackStart_ >= kArtRdmRetryAfterFallbackNanos;
}

RdmTransport OVRdmFieldPoller::selectTransport(const PollKey& key, int64_t now) const {
  const size_t at = table_.find(key);
  if (at == PollKeyTable::npos) return RdmTransport::ART_RDM;
  return selectTransportFor(key, table_.entry(at).config, &table_.state(at), now);
}

RdmTransport OVRdmFieldPoller::selectTransportFor(const PollKey& key, const PollEntryConfig& config,
                                                  const PollEntryState* state, int64_t now) const {
  const bool artOk = usable(RdmTransport::ART_RDM, key.pid);
  const bool llrpOk = usable(RdmTransport::LLRP, key.pid);
  const bool signetOk = usable(RdmTransport::SIGNET, key.pid);
  if (!config.dynamic) {
    if (state == nullptr) {
      if (artOk) return RdmTransport::ART_RDM;
      return llrpOk ? RdmTransport::LLRP : RdmTransport::SIGNET;
    }
    // DEVICE_INFO never leaves Art-RDM while Art-RDM is usable.
    if (key.pid == rdm::DEVICE_INFO && artOk) return RdmTransport::ART_RDM;
    if (!state->artFailed && artOk) return RdmTransport::ART_RDM;
    if (!state->llrpFailed && llrpOk) return RdmTransport::LLRP;
    if (!state->signetFailed && signetOk) return RdmTransport::SIGNET;
    return RdmTransport::ART_RDM;
  }
  switch (transportState_) {
    case TransportState::Normal:
      if (artOk) return RdmTransport::ART_RDM;
      break;
    case TransportState::LlrpFallback:
    case TransportState::Degraded:
      if (artOk && fallbackWaitOver(now)) return RdmTransport::ART_RDM;
      break;
    default:
      return RdmTransport::ART_RDM;
  }
  if (llrpOk) return RdmTransport::LLRP;
  if (signetOk) return RdmTransport::SIGNET;
  return RdmTransport::ART_RDM;
}

bool OVRdmFieldPoller::isDue(RdmTransport transport, const PollKey& key, int64_t now) const {
  return isDueFor(transport, key, findState(key), now);
}

bool OVRdmFieldPoller::isDueFor(RdmTransport transport, const PollKey& key,
                                const PollEntryState* state, int64_t now) const {
  if (!usable(transport, key.pid) || state == nullptr) return false;
  // With sensor polling off, only the sensors a manual refresh named are read.
  if (key.pid == rdm::SENSOR_VALUE && !sensorPolling_.enabled &&
      !(key.index && requestedSensors_.count(*key.index) != 0))
    return false;
  return !state->givenUp && now >= state->nextDue;
}

int64_t OVRdmFieldPoller::pollIntervalS(const PollKey& key) const {
  const size_t at = table_.find(key);
  return pollIntervalFor(key.pid, at == PollKeyTable::npos ? nullptr : &table_.entry(at).config);
}

int64_t OVRdmFieldPoller::pollIntervalFor(uint16_t pid, const PollEntryConfig* config) const {
  if (config == nullptr) return kDefaultIntervalS;
  if (burst_.active && isCriticalPid(pid)) return kBurstIntervalS;
  if (transportState_ == TransportState::Degraded)
    return saturatingMultiply(config->intervalS, kDegradedIntervalFactor);
  return config->intervalS;
}

std::optional<PollRequest> OVRdmFieldPoller::nextRequest(int64_t now, bool allowSensor) {
  if (inFlight_) {
    if (now >= inFlight_->deadline) {
      const RdmTransport transport = inFlight_->transport;
      uint16_t pid = inFlight_->pid;
      std::optional<uint32_t> index = inFlight_->index;
      if (pid == rdm::QUEUED_MESSAGE && pending_) {
        // An unanswered queued-message poll times out the request it was fetching.
        pid = pending_->pid;
        index = pending_->index;
        inFlight_.reset();
        pending_.reset();
      }
      onTimeout(transport, pid, now, index);
    }
    if (inFlight_) return std::nullopt;
  }

  const bool gapKept = !lastRequest_ || now - *lastRequest_ >= kMinRequestGapNanos;
  if (pending_) {
    const PendingQueuedMessagePoll& poll = *pending_;
    // The fetch goes over the transport of the delayed request, under that request's rules
    // (a sensor read over a passive transport is fetched there too).
    if (now < poll.pollTime || !gapKept || !isKnownTransport(poll.transport) ||
        !usable(poll.transport, poll.pid) || (!allowSensor && poll.pid == rdm::SENSOR_VALUE))
      return std::nullopt;
    return PollRequest{poll.transport, rdm::QUEUED_MESSAGE, std::nullopt};
  }
  if (!gapKept) return std::nullopt;

  // After 300 s of fallback a dynamic entry may probe Art-RDM again.
  if (transportState_ != TransportState::Normal && fallbackWaitOver(now) &&
      transports_[size_t(RdmTransport::ART_RDM)].active) {
    const auto probe = firstByPriority([&](size_t at) -> std::optional<RdmTransport> {
      const PollKeyTable::Entry& entry = table_.entry(at);
      if (!entry.config.dynamic || (!allowSensor && entry.key.pid == rdm::SENSOR_VALUE))
        return std::nullopt;
      const PollEntryState* state = &table_.state(at);
      if (selectTransportFor(entry.key, entry.config, state, now) != RdmTransport::ART_RDM ||
          !isDueFor(RdmTransport::ART_RDM, entry.key, state, now))
        return std::nullopt;
      return RdmTransport::ART_RDM;
    });
    if (probe) return probe;
  }

  return firstByPriority([&](size_t at) -> std::optional<RdmTransport> {
    const PollKeyTable::Entry& entry = table_.entry(at);
    const PollEntryState& state = table_.state(at);
    // Cheap refusals first: an entry not due is not due over any transport.
    if (state.givenUp || now < state.nextDue) return std::nullopt;
    if (!allowSensor && entry.key.pid == rdm::SENSOR_VALUE) return std::nullopt;
    const RdmTransport transport = selectTransportFor(entry.key, entry.config, &state, now);
    // isDueFor checks that the transport may carry the PID: active, or passive for a sensor
    // PID where passive polling is allowed or forced.
    if (!isDueFor(transport, entry.key, &state, now)) return std::nullopt;
    return transport;
  });
}

template <class Pick>
std::optional<PollRequest> OVRdmFieldPoller::firstByPriority(Pick&& pick) const {
  std::optional<PollRequest> normal;
  const auto entries = table_.entries();
  for (size_t at = 0; at < entries.size(); ++at) {
    const PollKeyTable::Entry& entry = entries[at];
    const uint8_t priority = entry.config.priority;
    // Only discovery (0) and normal (1) entries are polled; the first normal one found
    // waits for the end of the walk.
    if (priority > 1 || (priority == 1 && normal)) continue;
    const std::optional<RdmTransport> transport = pick(at);
    if (!transport) continue;
    const PollRequest request{*transport, entry.key.pid, entry.key.index};
    if (priority == 0) return request;
    normal = request;
  }
  return normal;
}

// ---- outcomes ----

void OVRdmFieldPoller::onRequestSent(RdmTransport transport, uint16_t pid, int64_t sentAt,
                                     std::optional<uint32_t> index) {
  if (inFlight_) {
    OVLOG(kWarning)
        .event("protocol.rdm.request_replaced")
        .metadata("uid", uid_)
        .metadata("oldPid", parameter(inFlight_->pid))
        .metadata("oldTransport", transportName(inFlight_->transport))
        .metadata("newPid", parameter(pid))
        .metadata("newTransport", transportName(transport))
        .message("RDM poll request replaced one still in flight");
  }
  inFlight_ = InFlightPollRequest{transport, pid, index, afterMillis(sentAt, requestTimeoutMs_)};
  if (pid == rdm::QUEUED_MESSAGE) {
    lastRequest_ = sentAt;
    return;
  }
  const PollKey key{pid, index};
  PollEntryState* state = findState(key);
  if (state == nullptr) return;
  state->status = PollEntryStatus::Waiting;
  state->lastSent = sentAt;
  state->attempts = incremented(state->attempts);
  lastRequest_ = sentAt;
  // Unanswered, a dynamic entry is due again one interval later unless a time-out moves it.
  state->nextDue = afterSeconds(sentAt, pollIntervalS(key));
}

void OVRdmFieldPoller::onResponseReceived(RdmTransport transport, uint16_t pid,
                                          PollResponseType type, int64_t now,
                                          std::optional<uint32_t> ackTimerDelayMs,
                                          std::optional<uint32_t> index, uint8_t messageCount) {
  const PollKey key{pid, index};
  const bool inFlightMatches = inFlight_ && inFlight_->transport == transport &&
                               inFlight_->pid == pid && inFlight_->index == index;

  // Sig-Net fetches a delayed answer itself: the request stays in flight, with more time.
  if (transport == RdmTransport::SIGNET && type == PollResponseType::AckTimer) {
    const int64_t delayMs = ackTimerDelayMs ? int64_t(*ackTimerDelayMs) : requestTimeoutMs_;
    if (inFlightMatches) {
      inFlight_->deadline = afterMillis(afterMillis(now, delayMs), requestTimeoutMs_);
      if (PollEntryState* state = findState(key)) {
        state->status = PollEntryStatus::Waiting;
        state->nextDue = inFlight_->deadline;
      }
    }
    OVLOG(kDebug)
        .event("protocol.rdm.ack_timer")
        .metadata("uid", uid_)
        .metadata("pid", parameter(pid))
        .metadata("transport", transportName(transport))
        .metadata("delayMs", delayMs)
        .message("RDM poll answered with ACK_TIMER");
    return;
  }
  if (transport == RdmTransport::SIGNET && type == PollResponseType::AckOverflow) {
    if (inFlightMatches) {
      inFlight_->deadline = afterMillis(now, requestTimeoutMs_);
      if (PollEntryState* state = findState(key)) state->status = PollEntryStatus::Waiting;
    }
    return;
  }
  if (type == PollResponseType::AckOverflow) type = PollResponseType::Ack;

  // Any answer over its transport ends a queued-message poll.
  if (inFlight_ && inFlight_->transport == transport &&
      (inFlight_->pid == rdm::QUEUED_MESSAGE || inFlightMatches))
    inFlight_.reset();

  if (pid == rdm::QUEUED_MESSAGE && pending_) {
    if (type == PollResponseType::AckTimer && ackTimerDelayMs) {
      pending_->pollTime = afterMillis(now, *ackTimerDelayMs);
      return;
    }
    if (type == PollResponseType::Nack) {
      // The delayed request counts as timed out.
      const PendingQueuedMessagePoll poll = *pending_;
      pending_.reset();
      onTimeout(transport, poll.pid, now, poll.index);
      return;
    }
  }

  const size_t at = table_.find(key);
  if (at == PollKeyTable::npos) {
    // An answer the tables do not hold (such as the STATUS_MESSAGES an empty queue gives):
    // only the queued-message bookkeeping.
    if (pending_) {
      if (messageCount == 0)
        pending_.reset();
      else
        pending_->pollTime = now;  // the device holds more messages
    }
    return;
  }
  const PollEntryConfig& config = table_.entry(at).config;
  PollEntryState* state = &table_.state(at);

  if (type == PollResponseType::Nack) {
    // A refused PID is never polled again.
    state->givenUp = true;
    state->status = PollEntryStatus::Finished;
    return;
  }

  if (type == PollResponseType::AckTimer && ackTimerDelayMs) {
    burst_.ackTimers = incremented(burst_.ackTimers);
    if (burst_.active && burst_.ackTimers >= kAckTimersEndingBurst) {
      OVLOG(kDebug)
          .event("protocol.rdm.ack_timer")
          .metadata("uid", uid_)
          .metadata("count", uint32_t(burst_.ackTimers))
          .message("Burst mode ends after repeated ACK_TIMER answers");
      exitBurstMode();
    }
    const int64_t promised = afterMillis(now, *ackTimerDelayMs);
    state->nextDue = promised;
    state->status = PollEntryStatus::Waiting;
    state->attempts = 0;
    pending_ = PendingQueuedMessagePoll{transport, pid, index, promised};
    OVLOG(kDebug)
        .event("protocol.rdm.ack_timer")
        .metadata("uid", uid_)
        .metadata("pid", parameter(pid))
        .metadata("transport", transportName(transport))
        .metadata("delayMs", *ackTimerDelayMs)
        .message("RDM poll answered with ACK_TIMER");
    return;
  }

  // ACK, and what counts as one.
  if (pending_) {
    if (pending_->pid == pid) {
      if (pending_->index != index && messageCount > 0)
        pending_->pollTime = now;
      else
        pending_.reset();
    } else if (messageCount > 0) {
      pending_->pollTime = now;
    } else {
      pending_.reset();
    }
  }
  updateTransportStateOnAck(transport);
  llrpFailures_ = 0;
  state->status = PollEntryStatus::Answered;
  state->attempts = 0;
  state->failures = 0;
  state->lastAnswer = now;
  state->nextDue = afterSeconds(now, pollIntervalFor(pid, &config));
  forgetRequestedSensor(pid, index);
  if (burst_.active) checkBurstModeCompletion();
  if (!config.dynamic) {
    state->givenUp = true;
    state->status = PollEntryStatus::Finished;
  }
}

void OVRdmFieldPoller::forgetRequestedSensor(uint16_t pid, std::optional<uint32_t> index) {
  if (pid != rdm::SENSOR_VALUE || !index) return;
  requestedSensors_.erase(*index);
  if (requestedSensors_.empty()) force_ = false;
}

void OVRdmFieldPoller::updateTransportStateOnAck(RdmTransport transport) {
  if (transport != RdmTransport::ART_RDM) return;
  if (transportState_ != TransportState::Normal) {
    OVLOG(kInfo)
        .event("protocol.rdm.device_recovered")
        .metadata("uid", uid_)
        .message("RDM device answers over Art-RDM again");
    transportState_ = TransportState::Normal;
  }
  artNetTimeouts_ = 0;
}

void OVRdmFieldPoller::onTimeout(RdmTransport transport, uint16_t pid, int64_t now,
                                 std::optional<uint32_t> index) {
  if (inFlight_ && inFlight_->transport == transport && inFlight_->pid == pid &&
      inFlight_->index == index)
    inFlight_.reset();
  const PollKey key{pid, index};
  const size_t at = table_.find(key);
  if (at == PollKeyTable::npos) return;
  const PollEntryConfig config = table_.entry(at).config;
  PollEntryState& state = table_.state(at);
  state.status = PollEntryStatus::TimedOut;
  if (config.dynamic)
    timeoutDynamicEntry(transport, key, config, state, now);
  else
    timeoutStaticEntry(transport, key, state, now);
}

std::optional<uint64_t> OVRdmFieldPoller::admitFailure(LogRateLimiter FailureNotes::*kind) {
  if (failureNotes_ == nullptr) return 0;
  return (failureNotes_->*kind).admit();
}

void OVRdmFieldPoller::timeoutDynamicEntry(RdmTransport transport, const PollKey& key,
                                           const PollEntryConfig& config, PollEntryState& state,
                                           int64_t now) {
  updateTransportStateOnTimeout(transport, now);
  forgetRequestedSensor(key.pid, key.index);
  state.failures = incremented(state.failures);
  if (state.failures < kDynamicFailuresForBackoff) {
    // Retry soon, at an offset of its own for each device and PID.
    const uint32_t spread = uint32_t(uid_.deviceId) + uint32_t(uid_.manufacturerId) + key.pid;
    state.nextDue = afterMillis(now, int64_t(spread % uint32_t(requestTimeoutMs_)) + 50);
    return;
  }
  const int64_t backoffS = saturatingMultiply(config.intervalS, kBackoffIntervals);
  if (const auto heldBack = admitFailure(&FailureNotes::backingOff)) {
    OVLOG(kDebug)
        .event("protocol.rdm.pid_failed")
        .metadata("uid", uid_)
        .metadata("pid", parameter(key.pid))
        .metadata("index", indexText(key.index))
        .metadata("transport", transportName(transport))
        .metadata("backoffS", static_cast<long long>(backoffS))
        .message("RDM poll keeps timing out; backing off" + suppressedNote(*heldBack));
  }
  state.nextDue = afterSeconds(now, backoffS);
}

void OVRdmFieldPoller::timeoutStaticEntry(RdmTransport transport, const PollKey& key,
                                          PollEntryState& state, int64_t now) {
  if (transport == RdmTransport::ART_RDM)
    state.artFailed = true;
  else if (transport == RdmTransport::LLRP)
    state.llrpFailed = true;
  else
    state.signetFailed = true;

  bool anotherMayTry = false;
  // DEVICE_INFO stays on Art-RDM while Art-RDM is available.
  if (!(key.pid == rdm::DEVICE_INFO && transportAvailable(RdmTransport::ART_RDM))) {
    const bool llrpMayTry =
        transportAvailable(RdmTransport::LLRP) && llrpCanGet(key.pid) && !state.llrpFailed;
    const bool signetMayTry = transportAvailable(RdmTransport::SIGNET) && !state.signetFailed;
    anotherMayTry = llrpMayTry || signetMayTry;
  }
  if (anotherMayTry) {
    state.nextDue = saturatingAdd(now, kStaticRetryNanos);
  } else {
    if (const auto heldBack = admitFailure(&FailureNotes::pausing)) {
      OVLOG(kDebug)
          .event("protocol.rdm.pid_failed")
          .metadata("uid", uid_)
          .metadata("pid", parameter(key.pid))
          .metadata("index", indexText(key.index))
          .metadata("backoffMin", int32_t(kStaticPauseNanos / (60 * kNanosPerSecond)))
          .message("RDM poll failed on every transport; pausing" + suppressedNote(*heldBack));
    }
    state.nextDue = saturatingAdd(now, kStaticPauseNanos);
    // After the pause every transport is tried again.
    state.artFailed = state.llrpFailed = state.signetFailed = false;
  }

  if (key.index && state.attempts >= kAttemptsBeforeGivingUp) {
    if (const auto heldBack = admitFailure(&FailureNotes::givenUp)) {
      OVLOG(kDebug)
          .event("protocol.rdm.pid_failed")
          .metadata("uid", uid_)
          .metadata("pid", parameter(key.pid))
          .metadata("index", indexText(key.index))
          .message("RDM poll given up" + suppressedNote(*heldBack));
    }
    state.givenUp = true;
    state.status = PollEntryStatus::Finished;
  } else if (key.pid == rdm::LIST_INTERFACES && state.attempts >= kAttemptsBeforeGivingUp &&
             !interfacesReceived_) {
    OVLOG(kWarning)
        .event("protocol.rdm.list_interfaces")
        .status(kStatusFallback)
        .metadata("uid", uid_)
        .message("LIST_INTERFACES unanswered; assuming interface 1");
    // The E1.37-2 reads of one interface with id 1, registered once. Registering may move
    // the table's states, so `state` is not touched after this.
    constexpr uint32_t kAssumedInterface = 1;
    registerStaticPid(rdm::INTERFACE_LABEL, kAssumedInterface, kFollowUpStaticIntervalS);
    registerStaticPid(rdm::INTERFACE_HARDWARE_ADDRESS_TYPE1, kAssumedInterface,
                      kFollowUpStaticIntervalS);
    registerDynamicPid(rdm::IPV4_CURRENT_ADDRESS, kAssumedInterface, kInterfaceDynamicIntervalS);
    registerDynamicPid(rdm::IPV4_DHCP_MODE, kAssumedInterface, kInterfaceDynamicIntervalS);
    interfacesReceived_ = true;
    interfacePidsRegistered_ = true;
  }
}

void OVRdmFieldPoller::updateTransportStateOnTimeout(RdmTransport transport, int64_t now) {
  if (transport == RdmTransport::ART_RDM) {
    artNetTimeouts_ = incremented(artNetTimeouts_);
    if (transportState_ == TransportState::Normal &&
        artNetTimeouts_ >= kArtNetTimeoutsForFallback && transportAvailable(RdmTransport::LLRP)) {
      transportState_ = TransportState::LlrpFallback;
      fallbackStart_ = now;
      OVLOG(kInfo)
          .event("protocol.rdm.llrp_fallback")
          .metadata("uid", uid_)
          .metadata("artNetTimeouts", uint32_t(kArtNetTimeoutsForFallback))
          .message("RDM device polled over LLRP after Art-RDM time-outs");
    }
    // Every Art-RDM time-out restarts the wait before Art-RDM is tried again.
    if (transportState_ == TransportState::LlrpFallback ||
        transportState_ == TransportState::Degraded)
      fallbackStart_ = now;
  } else if (transport == RdmTransport::LLRP && transportState_ == TransportState::LlrpFallback) {
    llrpFailures_ = incremented(llrpFailures_);
    if (llrpFailures_ >= kLlrpFailuresForDegraded) {
      transportState_ = TransportState::Degraded;
      OVLOG(kInfo)
          .event("protocol.rdm.device_degraded")
          .metadata("uid", uid_)
          .metadata("llrpFailures", uint32_t(kLlrpFailuresForDegraded))
          .message("RDM device degraded: LLRP times out too");
    }
  }
}

// ---- follow-ups ----

void OVRdmFieldPoller::onDeviceInfoReceived(uint8_t personalityCount, uint8_t sensorCount,
                                            int16_t subDeviceCount) {
  personalityCount_ = personalityCount;
  sensorCount_ = sensorCount;
  subDeviceCount_ = subDeviceCount;
  deviceInfoReceived_ = true;
  OVLOG(kDebug)
      .event("protocol.rdm.device_info")
      .metadata("uid", uid_)
      .metadata("personalities", uint32_t(personalityCount))
      .metadata("sensors", uint32_t(sensorCount))
      .metadata("subdevices", int32_t(subDeviceCount))
      .message("RDM device information received");
  if (!personalitiesRegistered_) {
    for (uint32_t personality = 1; personality <= personalityCount; ++personality)
      registerStaticPid(rdm::DMX_PERSONALITY_DESCRIPTION, personality, kFollowUpStaticIntervalS);
    personalitiesRegistered_ = true;
  }
  registerSensorPids();
}

void OVRdmFieldPoller::onListInterfacesReceived(const std::vector<uint32_t>& interfaceIds) {
  interfaceIds_ = interfaceIds;
  interfacesReceived_ = true;
  OVLOG(kDebug)
      .event("protocol.rdm.list_interfaces")
      .metadata("uid", uid_)
      .metadata("count", static_cast<unsigned long long>(interfaceIds.size()))
      .message("RDM network interfaces received");
  if (interfacePidsRegistered_) return;
  for (uint32_t id : interfaceIds) {
    registerStaticPid(rdm::INTERFACE_LABEL, id, kFollowUpStaticIntervalS);
    registerStaticPid(rdm::INTERFACE_HARDWARE_ADDRESS_TYPE1, id, kFollowUpStaticIntervalS);
    registerDynamicPid(rdm::IPV4_CURRENT_ADDRESS, id, kInterfaceDynamicIntervalS);
    registerDynamicPid(rdm::IPV4_DHCP_MODE, id, kInterfaceDynamicIntervalS);
  }
  interfacePidsRegistered_ = true;
}

void OVRdmFieldPoller::onSlotInfoReceived(const std::vector<uint16_t>& slotOffsets) {
  slotInfoReceived_ = true;
  const size_t count = std::min(slotOffsets.size(), kMaxSlotOffsets);
  OVLOG(kDebug)
      .event("protocol.rdm.slot_info")
      .metadata("uid", uid_)
      .metadata("slots", static_cast<unsigned long long>(count))
      .message("RDM slot information received");
  if (slotPidsRegistered_) return;
  for (size_t i = 0; i < count; ++i)
    registerStaticPid(rdm::SLOT_DESCRIPTION, slotOffsets[i], kFollowUpStaticIntervalS);
  slotPidsRegistered_ = true;
}

// ---- burst mode ----

void OVRdmFieldPoller::enterBurstMode(int64_t now) {
  burst_ = BurstMode{true, 0, now};
  OVLOG(kDebug)
      .event("protocol.rdm.burst_mode_start")
      .metadata("uid", uid_)
      .message("RDM burst mode started");
}

void OVRdmFieldPoller::exitBurstMode() {
  burst_.active = false;
  OVLOG(kDebug)
      .event("protocol.rdm.burst_mode_end")
      .metadata("uid", uid_)
      .metadata("ackTimers", uint32_t(burst_.ackTimers))
      .message("RDM burst mode ended");
}

void OVRdmFieldPoller::checkBurstModeCompletion() {
  for (uint16_t pid : kCriticalPids) {
    const PollEntryState* state = findState({pid, std::nullopt});
    // A critical PID without an entry does not hold the burst open.
    if (state != nullptr && state->status != PollEntryStatus::Answered &&
        state->status != PollEntryStatus::Finished)
      return;
  }
  OVLOG(kDebug)
      .event("protocol.rdm.burst_mode_end")
      .metadata("uid", uid_)
      .metadata("reason", "critical_complete")
      .message("RDM burst mode complete");
  exitBurstMode();
}

// ---- names and inspection ----

const char* OVRdmFieldPoller::transportName(RdmTransport transport) {
  switch (transport) {
    case RdmTransport::ART_RDM:
      return "Art-RDM";
    case RdmTransport::LLRP:
      return "LLRP";
    case RdmTransport::SIGNET:
      return "Sig-Net";
  }
  return "Unknown";
}

std::optional<PollEntryConfig> OVRdmFieldPoller::entryConfig(const PollKey& key) const {
  const size_t at = table_.find(key);
  if (at == PollKeyTable::npos) return std::nullopt;
  return table_.entry(at).config;
}

std::optional<PollEntryState> OVRdmFieldPoller::entryState(const PollKey& key) const {
  const PollEntryState* state = findState(key);
  if (state == nullptr) return std::nullopt;
  return *state;
}

PollEntryState* OVRdmFieldPoller::findState(const PollKey& key) {
  const size_t at = table_.find(key);
  return at == PollKeyTable::npos ? nullptr : &table_.state(at);
}

const PollEntryState* OVRdmFieldPoller::findState(const PollKey& key) const {
  const size_t at = table_.find(key);
  return at == PollKeyTable::npos ? nullptr : &table_.state(at);
}
