#pragma once

// The field poller of one RDM device: a table of parameter reads, each read once (static) or
// again after every interval (dynamic), from which it answers, when asked, the one request
// that should leave next and over which transport (Art-RDM, LLRP or Sig-Net). It learns of
// sends, answers and time-outs from its caller and moves each entry, the device's transport
// state and its burst mode from them; answers add follow-up entries (personalities, sensors,
// network interfaces, slots).
//
// The poller is driven only by its arguments: every time is a steady-clock value in
// nanoseconds passed in as `now`. It sends nothing, owns no thread and takes no lock; the poll
// manager serialises every call under its own lock.
//
// What it guarantees, in the send times it is told: at most one request of the device in
// flight, and at least 50 ms between two requests of the device.

#include <array>
#include <cstdint>
#include <optional>
#include <unordered_set>
#include <vector>

#include "LogRateLimiter.h"
#include "OVConfig.h"
#include "PollKeyTable.h"
#include "RdmFrame.h"
#include "RdmUid.h"

enum class TransportState : uint8_t {
  Normal = 0,
  LlrpFallback = 1,
  Degraded = 2,
};

// The kind of an answer as the poll manager reports it.
enum class PollResponseType : uint8_t {
  Ack = 0,
  AckTimer = 1,
  AckOverflow = 2,
  Nack = 3,
};

struct PollRequest {
  RdmTransport transport = RdmTransport::ART_RDM;
  uint16_t pid = 0;
  std::optional<uint32_t> index;

  friend bool operator==(const PollRequest&, const PollRequest&) = default;
};

struct InFlightPollRequest {
  RdmTransport transport = RdmTransport::ART_RDM;
  uint16_t pid = 0;
  std::optional<uint32_t> index;
  int64_t deadline = 0;
};

// The QUEUED_MESSAGE poll that fetches the answer an ACK_TIMER promised.
struct PendingQueuedMessagePoll {
  RdmTransport transport = RdmTransport::ART_RDM;
  uint16_t pid = 0;
  std::optional<uint32_t> index;
  int64_t pollTime = 0;
};

struct SensorPollingSettings {
  uint64_t intervalS = 0;
  bool enabled = false;
};

class OVRdmFieldPoller {
 public:
  static constexpr int64_t kMinRequestGapNanos = 50'000'000;
  static constexpr int64_t kDefaultIntervalS = 30;
  static constexpr int64_t kBurstIntervalS = 3;
  static constexpr int64_t kDisabledSensorIntervalS = 86400;
  static constexpr int64_t kFollowUpStaticIntervalS = 15;
  static constexpr int64_t kInterfaceDynamicIntervalS = 60;
  static constexpr int64_t kArtRdmRetryAfterFallbackNanos = 300'000'000'000;
  static constexpr int64_t kStaticPauseNanos = 300'000'000'000;
  static constexpr int64_t kStaticRetryNanos = 50'000'000;
  static constexpr uint8_t kArtNetTimeoutsForFallback = 2;
  static constexpr uint8_t kLlrpFailuresForDegraded = 3;
  static constexpr uint8_t kDynamicFailuresForBackoff = 3;
  static constexpr uint16_t kAttemptsBeforeGivingUp = 3;
  static constexpr uint8_t kAckTimersEndingBurst = 3;
  static constexpr int64_t kDegradedIntervalFactor = 3;
  static constexpr int64_t kBackoffIntervals = 3;
  static constexpr size_t kMaxSlotOffsets = 46;

  // The request time-out is `protocols.rdm.polling.request_timeout_ms`, read once here.
  explicit OVRdmFieldPoller(RdmUid uid, const OVConfig& config = OVConfig::instance());

  const RdmUid& uid() const { return uid_; }

  // One limiter per kind of failure record, shared by the pollers of a manager: forged
  // devices by the hundred fail every poll at once. Without them every record is written.
  struct FailureNotes {
    LogRateLimiter backingOff{LogRateLimiter::kDefaultIntervalNanos, 20};
    LogRateLimiter pausing{LogRateLimiter::kDefaultIntervalNanos, 20};
    LogRateLimiter givenUp{LogRateLimiter::kDefaultIntervalNanos, 20};
  };
  void setFailureNotes(FailureNotes* notes) { failureNotes_ = notes; }

  // Registration: an existing key takes the new configuration and keeps its state; a new key
  // also gets a zeroed state, so it is due at once.
  void registerStaticPid(uint16_t pid, uint32_t index, int64_t intervalS);
  void registerDynamicPid(uint16_t pid, uint32_t index, int64_t intervalS);
  void addStaticPid(uint16_t pid, int64_t intervalS, uint8_t priority);
  void addDynamicPid(uint16_t pid, int64_t intervalS, uint8_t priority);
  // SENSOR_DEFINITION and SENSOR_VALUE for every sensor, once DEVICE_INFO gave the count.
  void registerSensorPids();

  // Settings, from the poll manager.
  void setTransportAvailable(RdmTransport transport, bool available);
  void setTransportFlag(RdmTransport transport, bool active);
  void setTransportSetting(RdmTransport transport, bool passiveAllowed);
  void setSensorPollingInterval(SensorPollingSettings settings);
  void requestSensorRefresh(int64_t now, bool force);

  // Choosing: the one request to send now, if any.
  std::optional<PollRequest> nextRequestWithSensors(int64_t now);
  std::optional<PollRequest> nextRequestWithoutSensors(int64_t now);
  bool isSensorRequest(const PollRequest& request) const;
  // The poll manager's sensor authoriser refused `request`: its sensor waits one interval.
  void deferSensorRequest(const PollRequest& request, int64_t now);

  // Outcomes.
  void onRequestSent(RdmTransport transport, uint16_t pid, int64_t sentAt,
                     std::optional<uint32_t> index = std::nullopt);
  void onResponseReceived(RdmTransport transport, uint16_t pid, PollResponseType type, int64_t now,
                          std::optional<uint32_t> ackTimerDelayMs = std::nullopt,
                          std::optional<uint32_t> index = std::nullopt, uint8_t messageCount = 0);
  void onTimeout(RdmTransport transport, uint16_t pid, int64_t now,
                 std::optional<uint32_t> index = std::nullopt);
  void updateTransportStateOnTimeout(RdmTransport transport, int64_t now);

  // Follow-ups of stored answers.
  void onDeviceInfoReceived(uint8_t personalityCount, uint8_t sensorCount, int16_t subDeviceCount);
  void onListInterfacesReceived(const std::vector<uint32_t>& interfaceIds);
  void onSlotInfoReceived(const std::vector<uint16_t>& slotOffsets);

  // Burst mode: faster first reads of the critical PIDs.
  void enterBurstMode(int64_t now);
  void exitBurstMode();
  void checkBurstModeCompletion();
  bool burstModeActive() const { return burst_.active; }
  int64_t burstModeStart() const { return burst_.start; }
  uint8_t burstAckTimers() const { return burst_.ackTimers; }

  // The choosing rules, open for the poll manager and tests.
  RdmTransport selectTransport(const PollKey& key, int64_t now) const;
  bool isDue(RdmTransport transport, const PollKey& key, int64_t now) const;
  int64_t pollIntervalS(const PollKey& key) const;

  // "Art-RDM", "LLRP", "Sig-Net"; "Unknown" for other values.
  static const char* transportName(RdmTransport transport);
  // LLRP may carry a poll of the PID: its GET column is 1.
  static bool llrpCanGet(uint16_t pid);

  // Inspection.
  std::optional<PollEntryConfig> entryConfig(const PollKey& key) const;
  std::optional<PollEntryState> entryState(const PollKey& key) const;
  size_t entryCount() const { return table_.size(); }
  // Every entry with its configuration and state, in the table's order.
  template <class Visit>
  void forEachEntry(Visit&& visit) const {
    for (size_t at = 0; at < table_.size(); ++at)
      visit(table_.entry(at).key, table_.entry(at).config, table_.state(at));
  }
  TransportState transportState() const { return transportState_; }
  uint8_t artNetTimeouts() const { return artNetTimeouts_; }
  uint8_t llrpFailures() const { return llrpFailures_; }
  int64_t fallbackStart() const { return fallbackStart_; }
  const std::optional<InFlightPollRequest>& inFlightRequest() const { return inFlight_; }
  const std::optional<PendingQueuedMessagePoll>& pendingQueuedMessage() const { return pending_; }
  int64_t requestTimeoutMs() const { return requestTimeoutMs_; }
  bool deviceInfoReceived() const { return deviceInfoReceived_; }
  bool interfacesReceived() const { return interfacesReceived_; }
  const std::vector<uint32_t>& interfaceIds() const { return interfaceIds_; }
  const std::unordered_set<uint32_t>& requestedSensors() const { return requestedSensors_; }
  bool sensorRefreshForced() const { return force_; }

 private:
  struct TransportFlags {
    bool available = false;
    bool active = true;
    bool passiveAllowed = false;
  };
  struct BurstMode {
    bool active = false;
    uint8_t ackTimers = 0;
    int64_t start = 0;
  };

  void registerEntry(uint16_t pid, std::optional<uint32_t> index, int64_t intervalS, bool dynamic,
                     uint8_t priority);
  std::optional<PollRequest> nextRequest(int64_t now, bool allowSensor);
  // The first entry `pick` gives a transport for: a discovery entry before a normal one, in
  // the table's order within one priority; one walk over the entries.
  template <class Pick>
  std::optional<PollRequest> firstByPriority(Pick&& pick) const;
  // The rules of selectTransport, isDue and pollIntervalS over an entry already looked up.
  RdmTransport selectTransportFor(const PollKey& key, const PollEntryConfig& config,
                                  const PollEntryState* state, int64_t now) const;
  bool isDueFor(RdmTransport transport, const PollKey& key, const PollEntryState* state,
                int64_t now) const;
  int64_t pollIntervalFor(uint16_t pid, const PollEntryConfig* config) const;
  bool usable(RdmTransport transport, uint16_t pid) const;
  bool transportAvailable(RdmTransport transport) const;
  bool fallbackWaitOver(int64_t now) const;
  void moveSensorNextDue(std::optional<uint32_t> index, int64_t now);
  void forgetRequestedSensor(uint16_t pid, std::optional<uint32_t> index);
  void updateTransportStateOnAck(RdmTransport transport);
  void timeoutDynamicEntry(RdmTransport transport, const PollKey& key,
                           const PollEntryConfig& config, PollEntryState& state, int64_t now);
  void timeoutStaticEntry(RdmTransport transport, const PollKey& key, PollEntryState& state,
                          int64_t now);
  int64_t sensorIntervalS() const;
  PollEntryState* findState(const PollKey& key);
  const PollEntryState* findState(const PollKey& key) const;

  RdmUid uid_;
  FailureNotes* failureNotes_ = nullptr;
  // Whether a failure record of the kind may be written now, and how many were held back.
  std::optional<uint64_t> admitFailure(LogRateLimiter FailureNotes::*kind);
  int64_t requestTimeoutMs_;

  PollKeyTable table_;

  // Device facts learnt from answers.
  uint8_t personalityCount_ = 0;
  uint8_t sensorCount_ = 0;
  int16_t subDeviceCount_ = 0;
  std::vector<uint32_t> interfaceIds_;
  bool deviceInfoReceived_ = false;
  bool interfacesReceived_ = false;
  bool personalitiesRegistered_ = false;
  bool interfacePidsRegistered_ = false;
  bool slotInfoReceived_ = false;
  bool slotPidsRegistered_ = false;
  bool sensorPidsRegistered_ = false;

  SensorPollingSettings sensorPolling_;
  std::unordered_set<uint32_t> requestedSensors_;
  bool force_ = false;

  std::array<TransportFlags, 3> transports_{};
  // None until the first request left, so a fresh poller is not held by the gap.
  std::optional<int64_t> lastRequest_;
  std::optional<InFlightPollRequest> inFlight_;
  std::optional<PendingQueuedMessagePoll> pending_;
  BurstMode burst_;

  TransportState transportState_ = TransportState::Normal;
  uint8_t artNetTimeouts_ = 0;
  int64_t fallbackStart_ = 0;
  uint8_t llrpFailures_ = 0;
};
