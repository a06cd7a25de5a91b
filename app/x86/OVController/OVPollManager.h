#pragma once

// The controller's RDM poll manager: one field poller per discovered RDM device, loaded from
// the built-in PID table and the configuration, told which transports may carry its requests,
// asked on every tick for what is due, and fed the answers. It also keeps the last 720 sensor
// readings of every device and sensor. It sends nothing itself.
//
// Locks: `pollMutex` is a leaf; while holding it the manager calls only its pollers and the
// configuration. Callers on the tick hold the controller mutex before it.

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "MonotonicClock.h"
#include "OVConfig.h"
#include "OVRdmFieldPoller.h"
#include "RdmUid.h"

class OVPollManager {
 public:
  static constexpr size_t kTransportCount = 3;  // 0 Art-RDM, 1 LLRP, 2 Sig-Net
  static constexpr size_t kMaxSensorSamples = 720;
  static constexpr int64_t kBurstLimitNanos = 10'000'000'000;
  static constexpr int64_t kDefaultPidIntervalS = 60;

  struct DuePoll {
    RdmUid uid;
    uint8_t transport = 0;
    uint16_t pid = 0;
    std::optional<uint32_t> argument;
  };

  struct SensorSample {
    int64_t time = 0;  // system clock, 100-ns ticks since 1970
    double value = 0;  // present value scaled by the sensor's unit prefix
    int16_t present = 0;
    int16_t lowest = 0;
    int16_t highest = 0;
    int16_t recorded = 0;
  };

  struct PidPollDefault {
    uint16_t pid;
    bool dynamic;
    int64_t intervalS;
  };

  struct PidPollConfig {
    uint16_t pid = 0;
    bool enabled = true;
    bool dynamic = false;
    int64_t intervalS = kDefaultPidIntervalS;
  };

  using SensorPollingSetting = SensorPollingSettings;

  explicit OVPollManager(MonotonicNanos clock = monotonicNanos,
                         const OVConfig& config = OVConfig::instance());
  OVPollManager(const OVPollManager&) = delete;
  OVPollManager& operator=(const OVPollManager&) = delete;

  // The 22 rows every poller starts from, built once per process.
  static const std::vector<PidPollDefault>& defaultPidTable();
  PidPollConfig makePidPollConfig(const PidPollDefault& row) const;

  // How long an RDM device may stay silent before its record times out. A healthy device is
  // heard only when it is polled, so the configured silence counts from the poll that should
  // have answered: the longest interval of the enabled dynamic PIDs comes on top of it.
  int64_t rdmSilenceLimitMs(int64_t configuredTimeoutMs) const;

  // A device found (or found again): its poller, its transports and a new burst. Only the
  // Sig-Net discovery knows the third flag.
  void ensurePoller(const RdmUid& uid, bool artRdmReachable, bool llrpReachable,
                    std::optional<bool> signetReachable);

  void setTransportActive(size_t transport, bool active);
  void setPassiveTransportAllowed(size_t transport, bool allowed);
  void setSensorPollingInterval(SensorPollingSetting setting);
  bool transportActive(size_t transport) const;
  bool passiveTransportAllowed(size_t transport) const;

  // Ends bursts older than 10 s.
  void checkPollingMode(int64_t now);
  void enterBurstMode(int64_t now);
  // At most one request per device, in device order.
  std::vector<DuePoll> collectDuePolls(int64_t now);

  // Forwarders to the device's poller; a device without one is ignored.
  void onRequestSent(const RdmUid& uid, uint8_t transport, uint16_t pid, int64_t sentAt,
                     std::optional<uint32_t> argument);
  void onResponseReceived(const RdmUid& uid, uint8_t transport, uint16_t pid, uint8_t kind,
                          int64_t now, std::optional<uint32_t> ackTimerMs,
                          std::optional<uint32_t> sensorNumber, uint8_t messageCount);
  void onDeviceInfoReceived(const RdmUid& uid, uint8_t personalityCount, uint8_t sensorCount,
                            int16_t subDeviceCount);
  void onListInterfacesReceived(const RdmUid& uid, const std::vector<uint32_t>& interfaceIds);
  void onSlotInfoReceived(const RdmUid& uid, const std::vector<uint16_t>& slotOffsets);
  void requestSensorRefresh(const RdmUid& uid, bool allowPassiveTransport, int64_t now);

  void recordSensorSample(const RdmUid& uid, uint8_t sensor, const SensorSample& sample);
  // A copy, oldest first.
  std::vector<SensorSample> sensorHistory(const RdmUid& uid, uint8_t sensor) const;

  // Drops every poller and the sensor history; flags and the sensor setting stay.
  void clear();

  size_t pollerCount() const;
  // Runs `visit` on the device's poller under the lock; false when it has none.
  template <class Visit>
  bool withPoller(const RdmUid& uid, Visit&& visit) const {
    std::lock_guard lock(pollMutex_);
    const auto it = pollers_.find(uid);
    if (it == pollers_.end()) return false;
    visit(it->second);
    return true;
  }

  // The first poller of a process logs its PID registrations; tests start that over.
  static void resetRegistrationLogging();

 private:
  void initializePoller(OVRdmFieldPoller& poller);
  OVRdmFieldPoller* findLocked(const RdmUid& uid);

  MonotonicNanos clock_;
  const OVConfig& config_;
  mutable std::mutex pollMutex_;
  std::map<RdmUid, OVRdmFieldPoller> pollers_;
  OVRdmFieldPoller::FailureNotes failureNotes_;
  std::map<RdmUid, std::map<uint8_t, std::deque<SensorSample>>> sensorHistory_;
  std::array<bool, kTransportCount> transportActive_{true, true, true};
  std::array<bool, kTransportCount> passiveTransportAllowed_{false, false, false};
  SensorPollingSetting sensorPollingSetting_{};
};
