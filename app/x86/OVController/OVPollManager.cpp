#include "OVPollManager.h"

#include <algorithm>
#include <atomic>
#include <string>

#include "OVLogging.h"
#include "RdmParameterId.h"

namespace {

// Set once the first poller of the process has logged its table.
std::atomic<bool> registrationLogged{false};

constexpr uint8_t kDiscoveryPriority = 0;
constexpr uint8_t kNormalPriority = 1;

bool isDiscoveryPid(uint16_t pid) {
  return pid == rdm::DEVICE_INFO || pid == rdm::SLOT_INFO || pid == rdm::LIST_INTERFACES;
}

}  // namespace

OVPollManager::OVPollManager(MonotonicNanos clock, const OVConfig& config)
    : clock_(clock ? std::move(clock) : MonotonicNanos(monotonicNanos)), config_(config) {}

const std::vector<OVPollManager::PidPollDefault>& OVPollManager::defaultPidTable() {
  static const std::vector<PidPollDefault> table = {
      {rdm::MANUFACTURER_LABEL, false, kDefaultPidIntervalS},
      {rdm::DEVICE_MODEL_DESCRIPTION, false, kDefaultPidIntervalS},
      {rdm::SOFTWARE_VERSION_LABEL, false, kDefaultPidIntervalS},
      {rdm::BOOT_SOFTWARE_VERSION_LABEL, false, kDefaultPidIntervalS},
      {rdm::BOOT_SOFTWARE_VERSION_ID, false, kDefaultPidIntervalS},
      {rdm::FACTORY_DEFAULTS, false, kDefaultPidIntervalS},
      {rdm::PRODUCT_DETAIL_ID_LIST, false, kDefaultPidIntervalS},
      {rdm::LANGUAGE_CAPABILITIES, false, kDefaultPidIntervalS},
      {rdm::LIST_INTERFACES, false, kDefaultPidIntervalS},
      {rdm::DEVICE_INFO, false, kDefaultPidIntervalS},
      {rdm::DEVICE_LABEL, true, kDefaultPidIntervalS},
      {rdm::DMX_START_ADDRESS, true, kDefaultPidIntervalS},
      {rdm::DNS_HOSTNAME, true, kDefaultPidIntervalS},
      {rdm::IDENTIFY_DEVICE, true, kDefaultPidIntervalS},
      {rdm::SLOT_INFO, false, kDefaultPidIntervalS},
      {rdm::DEFAULT_SLOT_VALUE, false, kDefaultPidIntervalS},
      {rdm::DEVICE_HOURS, true, kDefaultPidIntervalS},
      {rdm::LAMP_HOURS, true, kDefaultPidIntervalS},
      {rdm::LAMP_STRIKES, true, kDefaultPidIntervalS},
      {rdm::LAMP_STATE, true, kDefaultPidIntervalS},
      {rdm::LAMP_ON_MODE, true, kDefaultPidIntervalS},
      {rdm::DEVICE_POWER_CYCLES, true, kDefaultPidIntervalS},
  };
  return table;
}

OVPollManager::PidPollConfig OVPollManager::makePidPollConfig(const PidPollDefault& row) const {
  const std::string name = rdmParameterName(rdm::RDMParameterID(row.pid));
  PidPollConfig out;
  out.pid = row.pid;
  out.enabled = config_.getRdmPollingPidsPidEnabled(name, true);
  out.dynamic =
      config_.getRdmPollingPidsPidType(name, row.dynamic ? "dynamic" : "static") != "static";
  out.intervalS = config_.getRdmPollingPidsPidIntervalS(name, int32_t(row.intervalS));
  return out;
}

int64_t OVPollManager::rdmSilenceLimitMs(int64_t configuredTimeoutMs) const {
  int64_t longestS = 0;
  for (const PidPollDefault& row : defaultPidTable()) {
    const PidPollConfig entry = makePidPollConfig(row);
    if (entry.enabled && entry.dynamic) longestS = std::max(longestS, entry.intervalS);
  }
  return configuredTimeoutMs + longestS * 1000;
}

void OVPollManager::initializePoller(OVRdmFieldPoller& poller) {
  const bool log = !registrationLogged.load();
  for (const PidPollDefault& row : defaultPidTable()) {
    const PidPollConfig entry = makePidPollConfig(row);
    const std::string name = rdmParameterName(rdm::RDMParameterID(row.pid));
    if (!entry.enabled) {
      if (log)
        OVLOG(1)
            .event("controller.poll.pid_disabled")
            .metadata("pid", name)
            .message("RDM poll PID disabled");
      continue;
    }
    const bool discovery = isDiscoveryPid(row.pid);
    const uint8_t priority = discovery ? kDiscoveryPriority : kNormalPriority;
    if (entry.dynamic)
      poller.addDynamicPid(row.pid, entry.intervalS, priority);
    else
      poller.addStaticPid(row.pid, entry.intervalS, priority);
    if (log) {
      OVLOG(1)
          .event("controller.poll.pid_registered")
          .metadata("pid", name)
          .metadata("type", entry.dynamic ? "dynamic" : "static")
          .metadata("intervalS", static_cast<long long>(entry.intervalS))
          .metadata("priority", discovery ? "discovery" : "normal")
          .message("RDM poll PID registered");
    }
  }
  registrationLogged.store(true);
}

void OVPollManager::resetRegistrationLogging() { registrationLogged.store(false); }

OVRdmFieldPoller* OVPollManager::findLocked(const RdmUid& uid) {
  const auto it = pollers_.find(uid);
  return it == pollers_.end() ? nullptr : &it->second;
}

void OVPollManager::ensurePoller(const RdmUid& uid, bool artRdmReachable, bool llrpReachable,
                                 std::optional<bool> signetReachable) {
  std::lock_guard lock(pollMutex_);
  auto [it, created] = pollers_.try_emplace(uid, uid, config_);
  OVRdmFieldPoller& poller = it->second;
  if (created) {
    poller.setFailureNotes(&failureNotes_);
    initializePoller(poller);
    for (size_t t = 0; t < kTransportCount; ++t) {
      poller.setTransportFlag(RdmTransport(t), transportActive_[t]);
      poller.setTransportSetting(RdmTransport(t), passiveTransportAllowed_[t]);
    }
    poller.setSensorPollingInterval(sensorPollingSetting_);
  }
  poller.setTransportAvailable(RdmTransport::ART_RDM, artRdmReachable);
  poller.setTransportAvailable(RdmTransport::LLRP, llrpReachable);
  if (signetReachable) poller.setTransportAvailable(RdmTransport::SIGNET, *signetReachable);
  poller.enterBurstMode(clock_());
}

void OVPollManager::setTransportActive(size_t transport, bool active) {
  if (transport >= kTransportCount) return;
  std::lock_guard lock(pollMutex_);
  transportActive_[transport] = active;
  for (auto& [uid, poller] : pollers_) poller.setTransportFlag(RdmTransport(transport), active);
}

void OVPollManager::setPassiveTransportAllowed(size_t transport, bool allowed) {
  if (transport >= kTransportCount) return;
  std::lock_guard lock(pollMutex_);
  passiveTransportAllowed_[transport] = allowed;
  for (auto& [uid, poller] : pollers_) poller.setTransportSetting(RdmTransport(transport), allowed);
}

void OVPollManager::setSensorPollingInterval(SensorPollingSetting setting) {
  std::lock_guard lock(pollMutex_);
  sensorPollingSetting_ = setting;
  for (auto& [uid, poller] : pollers_) poller.setSensorPollingInterval(setting);
}

bool OVPollManager::transportActive(size_t transport) const {
  std::lock_guard lock(pollMutex_);
  return transport < kTransportCount && transportActive_[transport];
}

bool OVPollManager::passiveTransportAllowed(size_t transport) const {
  std::lock_guard lock(pollMutex_);
  return transport < kTransportCount && passiveTransportAllowed_[transport];
}

void OVPollManager::checkPollingMode(int64_t now) {
  std::lock_guard lock(pollMutex_);
  for (auto& [uid, poller] : pollers_) {
    if (!poller.burstModeActive()) continue;
    const int64_t elapsed = now - poller.burstModeStart();
    if (elapsed <= kBurstLimitNanos) continue;
    OVLOG(1)
        .event("controller.poll.burst_mode_end")
        .metadata("uid", uid)
        .metadata("elapsedS", static_cast<long long>(elapsed / 1'000'000'000))
        .message("RDM poll burst mode ended");
    poller.exitBurstMode();
  }
}

void OVPollManager::enterBurstMode(int64_t now) {
  std::lock_guard lock(pollMutex_);
  for (auto& [uid, poller] : pollers_) poller.enterBurstMode(now);
}

std::vector<OVPollManager::DuePoll> OVPollManager::collectDuePolls(int64_t now) {
  std::vector<DuePoll> due;
  std::lock_guard lock(pollMutex_);
  for (auto& [uid, poller] : pollers_) {
    const std::optional<PollRequest> request = poller.nextRequestWithSensors(now);
    if (!request) continue;
    due.push_back({uid, uint8_t(request->transport), request->pid, request->index});
  }
  return due;
}

void OVPollManager::onRequestSent(const RdmUid& uid, uint8_t transport, uint16_t pid,
                                  int64_t sentAt, std::optional<uint32_t> argument) {
  std::lock_guard lock(pollMutex_);
  if (OVRdmFieldPoller* poller = findLocked(uid))
    poller->onRequestSent(RdmTransport(transport), pid, sentAt, argument);
}

void OVPollManager::onResponseReceived(const RdmUid& uid, uint8_t transport, uint16_t pid,
                                       uint8_t kind, int64_t now,
                                       std::optional<uint32_t> ackTimerMs,
                                       std::optional<uint32_t> sensorNumber, uint8_t messageCount) {
  std::lock_guard lock(pollMutex_);
  if (OVRdmFieldPoller* poller = findLocked(uid)) {
    poller->onResponseReceived(RdmTransport(transport), pid, PollResponseType(kind), now,
                               ackTimerMs, sensorNumber, messageCount);
  }
}

void OVPollManager::onDeviceInfoReceived(const RdmUid& uid, uint8_t personalityCount,
                                         uint8_t sensorCount, int16_t subDeviceCount) {
  std::lock_guard lock(pollMutex_);
  if (OVRdmFieldPoller* poller = findLocked(uid))
    poller->onDeviceInfoReceived(personalityCount, sensorCount, subDeviceCount);
}

void OVPollManager::onListInterfacesReceived(const RdmUid& uid,
                                             const std::vector<uint32_t>& interfaceIds) {
  std::lock_guard lock(pollMutex_);
  if (OVRdmFieldPoller* poller = findLocked(uid)) poller->onListInterfacesReceived(interfaceIds);
}

void OVPollManager::onSlotInfoReceived(const RdmUid& uid,
                                       const std::vector<uint16_t>& slotOffsets) {
  std::lock_guard lock(pollMutex_);
  if (OVRdmFieldPoller* poller = findLocked(uid)) poller->onSlotInfoReceived(slotOffsets);
}

void OVPollManager::requestSensorRefresh(const RdmUid& uid, bool allowPassiveTransport,
                                         int64_t now) {
  std::lock_guard lock(pollMutex_);
  if (OVRdmFieldPoller* poller = findLocked(uid))
    poller->requestSensorRefresh(now, allowPassiveTransport);
}

void OVPollManager::recordSensorSample(const RdmUid& uid, uint8_t sensor,
                                       const SensorSample& sample) {
  std::lock_guard lock(pollMutex_);
  std::deque<SensorSample>& samples = sensorHistory_[uid][sensor];
  samples.push_back(sample);
  while (samples.size() > kMaxSensorSamples) samples.pop_front();
}

std::vector<OVPollManager::SensorSample> OVPollManager::sensorHistory(const RdmUid& uid,
                                                                      uint8_t sensor) const {
  std::lock_guard lock(pollMutex_);
  const auto device = sensorHistory_.find(uid);
  if (device == sensorHistory_.end()) return {};
  const auto samples = device->second.find(sensor);
  if (samples == device->second.end()) return {};
  return {samples->second.begin(), samples->second.end()};
}

void OVPollManager::clear() {
  std::lock_guard lock(pollMutex_);
  pollers_.clear();
  sensorHistory_.clear();
}

size_t OVPollManager::pollerCount() const {
  std::lock_guard lock(pollMutex_);
  return pollers_.size();
}
