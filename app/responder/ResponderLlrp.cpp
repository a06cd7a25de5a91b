// The device's LLRP target: its identity, its RDM path with the failure rules and the
// simulated line, and the port-conflict list of its protocols.

#include <array>
#include <tuple>

#include "OVLogging.h"
#include "OVNetworkLinkInterface.h"
#include "ResponderApp.h"

void ResponderApp::startLlrp() {
  llrp_ = std::make_unique<OV::LLRP::LlrpResponderManager>(socketManager_, networkLinkManager_);
  llrp_->setEnabled(config_.llrpEnabled, config_.llrpResponderEnabled);
  llrp_->setBoundLink(networkLink_);
  // Probe replies wait E1.33's random back-off on the device's clock.
  llrp_->probeHandler().setReplyBackoff(OV::LLRP::ProbeRequestHandler::kStandardBackoffMicros,
                                        [this] { return clock_->nowMicros(); });
  OV::LLRP::RdmCommandResponderHandler& handler = llrp_->rdmHandler();
  if (config_.rdmEnabled) {
    OV::LLRP::LlrpLocalDeviceInfo local;
    local.uid = rdmDevices_.localUid();
    local.hardwareAddress = networkLink_->getMac().bytes();
    local.componentType = config_.llrp.componentType;
    local.ipv4 = networkLink_->getIp();
    local.cid = config_.llrpCid;
    llrp_->targetTable().setLocalDevice(local);
    handler.setLocalResponder(
        [this](const RdmFrame& request, size_t length, RdmDispatchResult& result) {
          std::lock_guard lock(downstreamMutex_);
          runRdmRequest(&queuedMessages_, rdmController_, request, length, result,
                        uint64_t(clock_->nowMicros()), RdmTransport::LLRP);
        });
    handler.setPreHook([this](const RdmFrame& request, size_t length, RdmDispatchResult& result) {
      return applyLlrpFailureRule(request, length, result);
    });
  }
  handler.setReplyHook([this](const std::string& key, std::span<const uint8_t> datagram,
                              OV::LLRP::RdmCommandResponderHandler::Send send) {
    return wire_.schedule(key, datagram, uint64_t(clock_->nowMicros()), std::move(send));
  });
  llrp_->init();
}

bool ResponderApp::applyLlrpFailureRule(const RdmFrame& request, size_t length,
                                        RdmDispatchResult& result) {
  if (length < rdm::RDM_HEADER_LENGTH) return false;
  const std::string target = rdmFailureTarget(request.parameterId());
  const bool isSet = request.commandClass() == rdm::SET_COMMAND;
  const std::optional<FailureMode> mode = failureInjection_.peekMode(target);
  if (mode && ((*mode == FailureMode::AckNoChange && !isSet) ||
               *mode == FailureMode::NoResponseAfterState)) {
    return false;
  }
  const std::optional<FailureInjectionRule> rule = failureInjection_.consume(target);
  if (!rule) return false;
  if (rule->mode == FailureMode::AckNoChange) {
    makeRdmAckResponse(*result.response, request);
    result.response->bytes[rdm::RDM_OFFSET_MESSAGE_COUNT] = 0;
    appendRdmChecksum(*result.response);
    result.ready = true;
    OVPLOG_INFO << "RDM failure inject (LLRP): " << target << " → ack_no_change (state unchanged)";
    return true;
  }
  if (rule->mode == FailureMode::NoResponse) {
    OVPLOG_INFO << "RDM failure inject (LLRP): " << target << " → no_response";
    return true;
  }
  return false;  // the other modes mean nothing here; the use is spent
}

std::vector<PortConflictInfo> ResponderApp::protocolPortConflicts() {
  const std::array<std::tuple<const char*, uint16_t, bool>, 3> protocols{{
      {"artnet", 6454, config_.artNetEnabled},
      {"llrp", 5569, config_.llrpEnabled},
      {"sig-net", 5683, config_.signet.enabled},
  }};
  std::vector<PortConflictInfo> conflicts;
  for (const auto& [name, port, enabled] : protocols) {
    if (!enabled) continue;
    OVUdpSocket* socket = socketManager_.findSocket(port);
    if (socket != nullptr && socket->refreshPortShared()) conflicts.push_back({name, port});
  }
  return conflicts;
}
