#include "RdmManager.h"

#include <algorithm>

#include "OVLogging.h"

using namespace rdm;

size_t copyRdmMessage(std::span<const uint8_t> message, RdmFrame& frame) {
  const size_t length = std::min(message.size(), RdmFrame::size());
  std::copy_n(message.begin(), length, frame.bytes.begin());
  return length;
}

template <size_t SubDevices, size_t N>
RdmManager<SubDevices, N>::RdmManager(RdmDeviceInfoManager& devices, OVSystemTimeInterface& clock)
    : devices_(devices),
      clock_(clock),
      dispatcher_(std::span<const RdmHandlerTableEntry, N>(rdmHandlerTable()), devices) {}

template <size_t SubDevices, size_t N>
void RdmManager<SubDevices, N>::receiveAnswer(std::span<const uint8_t> message,
                                              RdmDispatchResult& result, RdmTransport transport) {
  RdmFrame frame;
  const size_t received = copyRdmMessage(message, frame);
  receiveAnswer(frame, received, result, transport);
}

template <size_t SubDevices, size_t N>
void RdmManager<SubDevices, N>::receiveAnswerWithoutStartCode(
    std::span<const uint8_t> fromSubStartCode, RdmDispatchResult& result, RdmTransport transport) {
  RdmFrame frame;
  frame.bytes[0] = RDM_START_CODE;
  const size_t length = std::min(fromSubStartCode.size(), RdmFrame::size() - 1);
  std::copy_n(fromSubStartCode.begin(), length, frame.bytes.begin() + 1);
  receiveAnswer(frame, length + 1, result, transport);
}

template <size_t SubDevices, size_t N>
void RdmManager<SubDevices, N>::receiveAnswer(const RdmFrame& frame, size_t receivedLength,
                                              RdmDispatchResult& result, RdmTransport transport) {
  if (receivedLength < RDM_MIN_FRAME_LENGTH || receivedLength < frame.validLength()) {
    OVPLOG_WARNING << "Truncated RDM frame (" << rdmTransportMetadata(transport)
                   << "): " << receivedLength << " bytes received";
    result.ready = false;
    result.status = RDM_DISPATCH_MALFORMED_FRAME;
    return;
  }
  dispatcher_.handleMembersAndStamp(frame, result, transport, clock_.nowMicros());
}

template <size_t SubDevices, size_t N>
bool RdmManager<SubDevices, N>::handleRequest(std::span<const uint8_t> request,
                                              RdmDispatchResult& result, RdmTransport transport) {
  RdmFrame frame;
  const size_t received = copyRdmMessage(request, frame);
  return handleRequest(frame, received, result, transport);
}

template <size_t SubDevices, size_t N>
bool RdmManager<SubDevices, N>::handleRequest(const RdmFrame& request, size_t receivedLength,
                                              RdmDispatchResult& result, RdmTransport) {
  // Only the bytes received count, and the PDL must agree with the message length.
  if (receivedLength < RDM_MIN_FRAME_LENGTH || request.messageLength() < RDM_HEADER_LENGTH ||
      receivedLength < request.validLength() || !request.isPdlConsistent()) {
    result.ready = false;
    result.status = RDM_DISPATCH_MALFORMED_FRAME;
    return false;
  }
  if (!isRdmChecksumValid(request)) {
    result.ready = false;
    result.status = RDM_DISPATCH_CHECKSUM_INVALID;
    return false;
  }
  if (request.commandClass() & 1) {
    result.ready = false;
    result.status = RDM_DISPATCH_OK;
    return false;
  }
  if (result.response == nullptr) {
    result.ready = false;
    result.status = RDM_DISPATCH_OK;
    return false;
  }

  RdmDeviceInfoManager::RecordLock lock(devices_);
  if (!(request.commandClass() == GET_COMMAND && request.parameterId() == FTC_FILELIST)) {
    devices_.getLocalDevice()->ftc.fileListCursor = 0;
  }
  RdmHandler* handler = findRdmHandler(dispatcher_.table(), request.parameterId());
  if (handler == nullptr || devices_.isPidBlocked(request.parameterId())) {
    makeRdmNackResponse(*result.response, request, NR_UNKNOWN_PID);
    appendRdmChecksum(*result.response);
    result.ready = true;
    result.status = RDM_DISPATCH_OK;
    return true;
  }
  result.ready = false;
  result.status = RDM_DISPATCH_OK;
  handler->handle(request, devices_, result);
  return result.ready;
}

template class RdmManager<0, kRdmHandlerCount>;
