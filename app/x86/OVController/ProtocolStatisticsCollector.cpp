#include "ProtocolStatisticsCollector.h"

#include "OVLogging.h"
#include "OVSystemTimeInterface.h"
#include "UnifiedDeviceManager.h"

const std::array<const char*, ProtocolStatisticsCollector::CounterCount>
    ProtocolStatisticsCollector::kFieldNames = {
        "artnet_poll_sent",  "artnet_poll_recv",    "artnet_tod_sent",    "artnet_tod_recv",
        "artnet_rdm_sent",   "artnet_rdm_recv",     "llrp_probe_sent",    "llrp_probe_recv",
        "llrp_rdm_sent",     "llrp_rdm_recv",       "rdm_disc_sent",      "rdm_disc_recv",
        "rdm_getset_sent",   "rdm_getset_recv",     "tolvex_index_req",   "tolvex_index_ok",
        "tolvex_index_fail", "tolvex_settings_req", "tolvex_settings_ok", "tolvex_settings_fail",
        "tolvex_status_req", "tolvex_status_ok",    "tolvex_status_fail",
};

ProtocolStatisticsCollector::ProtocolStatisticsCollector(const OVSystemTimeInterface& clock,
                                                         UnifiedDeviceManager* devices)
    : clock_(clock), devices_(devices), nextLogTime_(clock.nowMicros() + kLogPeriodUs) {}

void ProtocolStatisticsCollector::recordPollSent(std::string_view protocol) {
  if (protocol == "ArtNet") add(ArtNetPollSent);
  if (protocol == "LLRP") add(LlrpProbeSent);
}

void ProtocolStatisticsCollector::recordPollReceived(std::string_view protocol) {
  if (protocol == "ArtNet") add(ArtNetPollRecv);
  if (protocol == "LLRP") add(LlrpProbeRecv);
}

void ProtocolStatisticsCollector::recordPacketSent(std::string_view protocol,
                                                   std::string_view kind) {
  if (protocol == "ArtNet") {
    if (kind == "TodRequest") add(ArtNetTodSent);
    if (kind == "Rdm") add(ArtNetRdmSent);
  } else if (protocol == "LLRP") {
    if (kind == "RdmCmd") add(LlrpRdmSent);
  } else if (protocol == "RDM") {
    if (kind == "Discovery") add(RdmDiscSent);
    if (kind == "GetSet") add(RdmGetSetSent);
  }
}

void ProtocolStatisticsCollector::recordPacketReceived(std::string_view protocol,
                                                       std::string_view kind) {
  if (protocol == "ArtNet") {
    if (kind == "TodData") add(ArtNetTodRecv);
    if (kind == "Rdm") add(ArtNetRdmRecv);
  } else if (protocol == "LLRP") {
    if (kind == "RdmCmd") add(LlrpRdmRecv);
  } else if (protocol == "RDM") {
    if (kind == "Discovery") add(RdmDiscRecv);
    if (kind == "GetSet") add(RdmGetSetRecv);
  }
}

void ProtocolStatisticsCollector::recordTolvexRequest(std::string_view resource, bool success) {
  Counter request;
  if (resource == "index") {
    request = TolvexIndexReq;
  } else if (resource == "settings") {
    request = TolvexSettingsReq;
  } else if (resource == "status") {
    request = TolvexStatusReq;
  } else {
    return;
  }
  add(request);
  add(Counter(request + (success ? 1 : 2)));
}

void ProtocolStatisticsCollector::setOnStatisticsLogged(std::function<void()> callback) {
  onStatisticsLogged_ = std::move(callback);
}

void ProtocolStatisticsCollector::tick() {
  const int64_t now = clock_.nowMicros();
  if (now < nextLogTime_) return;
  logStatistics();
  if (devices_ != nullptr) devices_->printStatus();
  if (onStatisticsLogged_) onStatisticsLogged_();
  nextLogTime_ = now + kLogPeriodUs;
}

void ProtocolStatisticsCollector::logStatistics() {
  OVLogging::LogBuilder record(__FILE__, __PRETTY_FUNCTION__, __LINE__);
  record.withLevel(2).event("controller.statistics");
  for (size_t i = 0; i < CounterCount; ++i) {
    record.metadata(kFieldNames[i], counters_[i].exchange(0));
  }
  record.message("Protocol statistics");
}

void ProtocolStatisticsCollector::reset() {
  for (auto& counter : counters_) counter.store(0);
}
