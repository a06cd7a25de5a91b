#include "RdmDispatcher.h"

#include <exception>
#include <iomanip>

#include "OVLogging.h"

using namespace rdm;

template <size_t N>
RdmDispatcher<N>::RdmDispatcher(std::span<const RdmHandlerTableEntry, N> table,
                                RdmDeviceInfoManager& devices)
    : table_(table), devices_(devices), listeners_(std::make_shared<const ListenerList>()) {}

template <size_t N>
void RdmDispatcher<N>::handleMembers(const RdmFrame& frame, RdmDispatchResult& result,
                                     RdmTransport transport) {
  dispatch(frame, result, transport, std::nullopt);
}

template <size_t N>
void RdmDispatcher<N>::handleMembersAndStamp(const RdmFrame& frame, RdmDispatchResult& result,
                                             RdmTransport transport, int64_t nowMicros) {
  dispatch(frame, result, transport, nowMicros);
}

template <size_t N>
void RdmDispatcher<N>::dispatch(const RdmFrame& frame, RdmDispatchResult& result,
                                RdmTransport transport, std::optional<int64_t> stampMicros) {
  RdmFrame scratch;
  RdmFrame* const callerResponse = result.response;
  if (result.response == nullptr) result.response = &scratch;

  if (!frame.isPdlConsistent()) {
    OVPLOG_WARNING << "Malformed RDM frame from " << rdmUidText(frame.sourceUid())
                   << ": message length " << int(frame.messageLength()) << ", PDL "
                   << int(frame.parameterDataLength());
    result.ready = false;
    result.status = RDM_DISPATCH_MALFORMED_FRAME;
  } else if (!isRdmChecksumValid(frame)) {
    OVPLOG_WARNING << "CRC of incoming packet INVALID: " << std::hex
                   << readRdmUint16(frame.bytes, frame.messageLength()) << std::dec;
    result.ready = false;
    result.status = RDM_DISPATCH_CHECKSUM_INVALID;
  } else if (RdmHandler* handler = findRdmHandler(table_, frame.parameterId());
             handler == nullptr) {
    const uint16_t pid = frame.parameterId();
    OVPLOG_WARNING << "PID not found for src=" << rdmUidText(frame.sourceUid())
                   << " dst=" << rdmUidText(frame.destinationUid()) << " Pid=" << pid << " (0x"
                   << std::hex << std::setfill('0') << std::setw(2) << (pid & 0xFF) << " "
                   << std::setw(2) << (pid >> 8) << std::dec << ")";
    makeRdmNackResponse(*result.response, frame, NR_UNKNOWN_PID);
    appendRdmChecksum(*result.response);
    result.ready = false;
    result.status = RDM_DISPATCH_PID_UNKNOWN;
  } else {
    // Handler, stamp and record writes in one hold; queued notices go out at its release.
    RdmDeviceInfoManager::RecordLock lock(devices_);
    if (frame.responseType() == RESPONSE_TYPE_ACK) handler->handle(frame, devices_, result);
    if (stampMicros && result.status == RDM_DISPATCH_OK) {
      devices_.markAnswered(frame.sourceUid(), *stampMicros);
    }
  }

  // A PID-unknown or malformed answer is still an answer: only status 0 stamps the device.
  notify(frame, result, transport);
  if (callerResponse == nullptr) {
    result.response = nullptr;
    result.ready = false;
  }
}

template <size_t N>
void RdmDispatcher<N>::notify(const RdmFrame& frame, const RdmDispatchResult& result,
                              RdmTransport transport) const {
  std::shared_ptr<const ListenerList> listeners;
  {
    std::lock_guard lock(listenersMutex_);
    listeners = listeners_;
  }
  if (listeners->empty()) return;
  RdmResponseDetails details;
  details.packet = &frame;
  details.result = &result;
  details.transport = transport;
  if (frame.responseType() == RESPONSE_TYPE_NACK_REASON && frame.parameterDataLength() >= 2) {
    details.nackReason = readRdmUint16(frame.bytes, RDM_OFFSET_PARAMETER_DATA);
  }
  for (const RdmResponseListener& listener : *listeners) {
    try {
      listener(details);
    } catch (const std::exception& error) {
      OVPLOG_WARNING << "RDM response listener failed: " << error.what();
    } catch (...) {
      OVPLOG_WARNING << "RDM response listener failed";
    }
  }
}

template <size_t N>
void RdmDispatcher<N>::addResponseListener(RdmResponseListener listener) {
  std::lock_guard lock(listenersMutex_);
  auto next = std::make_shared<ListenerList>(*listeners_);
  next->push_back(std::move(listener));
  listeners_ = std::move(next);
}

template <size_t N>
void RdmDispatcher<N>::clearResponseListeners() {
  std::lock_guard lock(listenersMutex_);
  listeners_ = std::make_shared<const ListenerList>();
}

template <size_t N>
size_t RdmDispatcher<N>::responseListenerCount() const {
  std::lock_guard lock(listenersMutex_);
  return listeners_->size();
}

template class RdmDispatcher<kRdmHandlerCount>;
