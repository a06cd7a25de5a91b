#pragma once

// What the controller's poll manager does around its field pollers, played by the tests and
// the benchmark until the poll manager itself exists: the configured PID table, the order of
// ensurePoller, the transport flags of every tick, the answer mapping (kind, ACK_TIMER delay,
// index, message count), the request data, and the three follow-up calls.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "OVConfig.h"
#include "OVLogging.h"
#include "OVRdmFieldPoller.h"
#include "ProtocolMode.h"
#include "RdmDevice.h"
#include "RdmFrame.h"
#include "RdmParameterId.h"

namespace poll_play {

struct ConfiguredPid {
  uint16_t pid;
  bool dynamic;
  uint8_t priority;  // 0 discovery, 1 normal
};

// The 22 entries every poller is loaded with, each 60 s unless configured otherwise.
inline constexpr std::array<ConfiguredPid, 22> kConfiguredPids = {{
    {rdm::MANUFACTURER_LABEL, false, 1},
    {rdm::DEVICE_MODEL_DESCRIPTION, false, 1},
    {rdm::SOFTWARE_VERSION_LABEL, false, 1},
    {rdm::BOOT_SOFTWARE_VERSION_LABEL, false, 1},
    {rdm::BOOT_SOFTWARE_VERSION_ID, false, 1},
    {rdm::FACTORY_DEFAULTS, false, 1},
    {rdm::PRODUCT_DETAIL_ID_LIST, false, 1},
    {rdm::LANGUAGE_CAPABILITIES, false, 1},
    {rdm::LIST_INTERFACES, false, 0},
    {rdm::DEVICE_INFO, false, 0},
    {rdm::DEVICE_LABEL, true, 1},
    {rdm::DMX_START_ADDRESS, true, 1},
    {rdm::DNS_HOSTNAME, true, 1},
    {rdm::IDENTIFY_DEVICE, true, 1},
    {rdm::SLOT_INFO, false, 0},
    {rdm::DEFAULT_SLOT_VALUE, false, 1},
    {rdm::DEVICE_HOURS, true, 1},
    {rdm::LAMP_HOURS, true, 1},
    {rdm::LAMP_STRIKES, true, 1},
    {rdm::LAMP_STATE, true, 1},
    {rdm::LAMP_ON_MODE, true, 1},
    {rdm::DEVICE_POWER_CYCLES, true, 1},
}};
inline constexpr int32_t kConfiguredIntervalS = 60;

// "protocols.rdm.polling.pids.<NAME>.enabled/.type/.interval_s" decide each entry.
inline void initializePoller(OVRdmFieldPoller& poller, const OVConfig& config) {
  for (const ConfiguredPid& entry : kConfiguredPids) {
    const std::string name = rdmParameterName(rdm::RDMParameterID(entry.pid));
    if (!config.getRdmPollingPidsPidEnabled(name, true)) continue;
    const bool dynamic =
        config.getRdmPollingPidsPidType(name, entry.dynamic ? "dynamic" : "static") == "dynamic";
    const int32_t interval = config.getRdmPollingPidsPidIntervalS(name, kConfiguredIntervalS);
    if (dynamic)
      poller.addDynamicPid(entry.pid, interval, entry.priority);
    else
      poller.addStaticPid(entry.pid, interval, entry.priority);
  }
}

// The modes the tick derives the transport flags from.
struct ProtocolModes {
  ProtocolMode artNet = ProtocolMode::Active;
  ProtocolMode llrp = ProtocolMode::Active;
  ProtocolMode rdm = ProtocolMode::Active;
  bool signetActive = false;  // the Sig-Net support exists and is active
  bool allowPassiveTransport = false;
};

// One answer as the poll manager reports it to the device's poller.
struct PollAnswer {
  RdmUid source;
  uint16_t pid = 0;
  PollResponseType type = PollResponseType::Ack;
  std::optional<uint32_t> delayMs;
  std::optional<uint32_t> index;
  uint8_t messageCount = 0;
};

inline std::optional<PollResponseType> pollResponseTypeOf(uint8_t responseType) {
  switch (responseType) {
    case rdm::RESPONSE_TYPE_ACK:
      return PollResponseType::Ack;
    case rdm::RESPONSE_TYPE_ACK_TIMER:
      return PollResponseType::AckTimer;
    case rdm::RESPONSE_TYPE_ACK_OVERFLOW:
      return PollResponseType::AckOverflow;
    case rdm::RESPONSE_TYPE_NACK_REASON:
      return PollResponseType::Nack;
  }
  return std::nullopt;
}

// The bytes of the index a request of `pid` carries as data, and that an ACK's data begins
// with: 0 when the PID is not keyed by index.
inline size_t indexWidth(uint16_t pid) {
  switch (pid) {
    case rdm::SENSOR_DEFINITION:
    case rdm::SENSOR_VALUE:
    case rdm::DMX_PERSONALITY_DESCRIPTION:
      return 1;
    case rdm::SLOT_DESCRIPTION:
      return 2;
    case rdm::INTERFACE_LABEL:
    case rdm::INTERFACE_HARDWARE_ADDRESS_TYPE1:
    case rdm::IPV4_DHCP_MODE:
    case rdm::IPV4_CURRENT_ADDRESS:
      return 4;
    default:
      return 0;
  }
}

// The GET's parameter data for a request.
inline std::vector<uint8_t> requestData(const PollRequest& request) {
  std::vector<uint8_t> data;
  const size_t width = indexWidth(request.pid);
  if (width == 0 || !request.index) return data;
  for (size_t i = width; i-- > 0;) data.push_back(uint8_t(*request.index >> (8 * i)));
  return data;
}

// The answer in `frame` as the poller hears of it. Only an ACK's data begins with the index;
// a NACK carries its reason and an ACK_TIMER its estimate, so those take the index of the
// device's request in flight (when it is of the same PID).
inline std::optional<PollAnswer> pollAnswerOf(const RdmFrame& frame,
                                              const std::optional<InFlightPollRequest>& inFlight) {
  const auto type = pollResponseTypeOf(frame.responseType());
  if (!type) return std::nullopt;
  PollAnswer answer;
  answer.source = frame.sourceUid();
  answer.pid = frame.parameterId();
  answer.type = *type;
  answer.messageCount = frame[rdm::RDM_OFFSET_MESSAGE_COUNT];
  const std::span<const uint8_t> data = frame.parameterData();
  if (*type == PollResponseType::AckTimer && data.size() >= 2)
    answer.delayMs = uint32_t(readRdmUint16(data, 0)) * 100 + 200;
  const size_t width = indexWidth(answer.pid);
  if (width == 0) return answer;
  if (*type == PollResponseType::Ack || *type == PollResponseType::AckOverflow) {
    if (data.size() >= width) {
      uint32_t index = 0;
      for (size_t i = 0; i < width; ++i) index = index << 8 | data[i];
      answer.index = index;
    }
  } else if (inFlight && inFlight->pid == answer.pid) {
    answer.index = inFlight->index;
  }
  return answer;
}

// The follow-up of a stored ACK of DEVICE_INFO, LIST_INTERFACES or SLOT_INFO, from the record.
inline void applyFollowUps(OVRdmFieldPoller& poller, uint16_t pid, const RdmDevice& record) {
  if (pid == rdm::DEVICE_INFO) {
    poller.onDeviceInfoReceived(record.personalityCount, record.sensorCount,
                                int16_t(record.subDeviceCount));
  } else if (pid == rdm::LIST_INTERFACES) {
    std::vector<uint32_t> ids;
    for (const auto& [id, interface] : record.interfaces) ids.push_back(id);
    poller.onListInterfacesReceived(ids);
  } else if (pid == rdm::SLOT_INFO) {
    std::vector<uint16_t> offsets;
    for (size_t i = 0; i < record.usedSlots(); ++i) offsets.push_back(record.slots[i].slotOffset);
    poller.onSlotInfoReceived(offsets);
  }
}

// The poll manager's table of pollers, one per UID in UID order.
class PollManagerPlay {
 public:
  // Sensor authoriser: false refuses a sensor request of the UID.
  using SensorAuthoriser = std::function<bool(const RdmUid&)>;

  explicit PollManagerPlay(const OVConfig& config = OVConfig::instance()) : config_(config) {}

  void setSensorPollingInterval(SensorPollingSettings settings) {
    sensorPolling_ = settings;
    for (auto& [uid, poller] : pollers_) poller->setSensorPollingInterval(settings);
  }
  void setSensorAuthoriser(SensorAuthoriser authoriser) { authoriser_ = std::move(authoriser); }

  // A new poller is made, loaded, given the manager's flags and sensor option; every call
  // then sets the transports the device was reported over and starts a burst.
  OVRdmFieldPoller& ensurePoller(const RdmUid& uid, bool artRdm, bool llrp,
                                 std::optional<bool> signet, int64_t now) {
    auto& slot = pollers_[uid];
    if (!slot) {
      slot = std::make_unique<OVRdmFieldPoller>(uid, config_);
      initializePoller(*slot, config_);
      for (uint8_t t = 0; t < 3; ++t) {
        slot->setTransportFlag(RdmTransport(t), active_[t]);
        slot->setTransportSetting(RdmTransport(t), passive_[t]);
      }
      slot->setSensorPollingInterval(sensorPolling_);
    }
    slot->setTransportAvailable(RdmTransport::ART_RDM, artRdm);
    slot->setTransportAvailable(RdmTransport::LLRP, llrp);
    if (signet) slot->setTransportAvailable(RdmTransport::SIGNET, *signet);
    slot->enterBurstMode(now);
    return *slot;
  }

  // The tick's flags for every poller, then the end of bursts older than 10 s.
  void tick(const ProtocolModes& modes, int64_t now) {
    const bool rdmActive = modes.rdm == ProtocolMode::Active;
    const bool rdmOn = modes.rdm != ProtocolMode::Disabled;
    active_ = {modes.artNet == ProtocolMode::Active && rdmActive,
               modes.llrp == ProtocolMode::Active && rdmActive, modes.signetActive && rdmActive};
    passive_ = {modes.allowPassiveTransport && rdmOn && modes.artNet == ProtocolMode::Passive,
                modes.allowPassiveTransport && rdmOn && modes.llrp == ProtocolMode::Passive, false};
    for (auto& [uid, poller] : pollers_) {
      for (uint8_t t = 0; t < 3; ++t) {
        poller->setTransportFlag(RdmTransport(t), active_[t]);
        poller->setTransportSetting(RdmTransport(t), passive_[t]);
      }
      if (poller->burstModeActive() && now - poller->burstModeStart() > kBurstLimitNanos) {
        OVLOG(1)
            .event("controller.poll.burst_mode_end")
            .metadata("uid", uid)
            .metadata("elapsedS",
                      static_cast<long long>((now - poller->burstModeStart()) / 1'000'000'000))
            .message("Burst mode ended by time");
        poller->exitBurstMode();
      }
    }
  }

  // One request per poller that has one due.
  std::vector<std::pair<RdmUid, PollRequest>> collectRequests(int64_t now) {
    std::vector<std::pair<RdmUid, PollRequest>> out;
    for (auto& [uid, poller] : pollers_) {
      std::optional<PollRequest> request = poller->nextRequestWithSensors(now);
      if (request && poller->isSensorRequest(*request) && !sensorAllowed(uid)) {
        poller->deferSensorRequest(*request, now);
        request = poller->nextRequestWithoutSensors(now);
      }
      if (request) out.emplace_back(uid, *request);
    }
    return out;
  }

  // Reports an answer to its device's poller, then the follow-up of a stored ACK. Returns the
  // answer as reported, or none when no poller has the UID or the kind is unknown.
  std::optional<PollAnswer> answer(const RdmFrame& frame, RdmTransport transport, int64_t now,
                                   const RdmDevice* record) {
    OVRdmFieldPoller* poller = find(frame.sourceUid());
    if (poller == nullptr) return std::nullopt;
    const auto answer = pollAnswerOf(frame, poller->inFlightRequest());
    if (!answer) return std::nullopt;
    poller->onResponseReceived(transport, answer->pid, answer->type, now, answer->delayMs,
                               answer->index, answer->messageCount);
    if (record != nullptr && answer->type == PollResponseType::Ack)
      applyFollowUps(*poller, answer->pid, *record);
    return answer;
  }

  OVRdmFieldPoller* find(const RdmUid& uid) {
    const auto it = pollers_.find(uid);
    return it == pollers_.end() ? nullptr : it->second.get();
  }
  std::map<RdmUid, std::unique_ptr<OVRdmFieldPoller>>& pollers() { return pollers_; }

 private:
  static constexpr int64_t kBurstLimitNanos = 10'000'000'000;

  bool sensorAllowed(const RdmUid& uid) const {
    if (!authoriser_) return true;
    try {
      return authoriser_(uid);
    } catch (...) {
      return false;
    }
  }

  const OVConfig& config_;
  std::map<RdmUid, std::unique_ptr<OVRdmFieldPoller>> pollers_;
  std::array<bool, 3> active_{true, true, true};
  std::array<bool, 3> passive_{false, false, false};
  SensorPollingSettings sensorPolling_;
  SensorAuthoriser authoriser_;
};

}  // namespace poll_play
