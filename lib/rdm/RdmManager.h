#pragma once

// The RDM engine part every process's engine shares: the device table, the process clock
// and the dispatcher over the handler table. Received answers enter through receiveAnswer
// (or the dispatcher directly); requests to the local responder through handleRequest.

#include <cstddef>
#include <span>

#include "OVSystemTimeInterface.h"
#include "RdmDeviceInfoManager.h"
#include "RdmDispatcher.h"
#include "RdmHandlerTable.h"

template <size_t SubDevices, size_t N>
class RdmManager {
 public:
  RdmManager(RdmDeviceInfoManager& devices, OVSystemTimeInterface& clock);
  virtual ~RdmManager() = default;
  RdmManager(const RdmManager&) = delete;
  RdmManager& operator=(const RdmManager&) = delete;

  // What every receive path does with an answer's RDM bytes (from the sub-start code on,
  // the 0xCC start code included): copies them into a frame, dispatches, and after a
  // status-0 dispatch stamps the source record with the clock and marks it answering. Bytes
  // fewer than the message length + 2 are a malformed frame (status 2).
  void receiveAnswer(std::span<const uint8_t> message, RdmDispatchResult& result,
                     RdmTransport transport);
  // The same for transports that carry the message without its start code (ArtRdm: the
  // bytes from the sub-start code on).
  void receiveAnswerWithoutStartCode(std::span<const uint8_t> fromSubStartCode,
                                     RdmDispatchResult& result, RdmTransport transport);
  // The same for a frame already copied, with the number of bytes received.
  void receiveAnswer(const RdmFrame& frame, size_t receivedLength, RdmDispatchResult& result,
                     RdmTransport transport);

  // The local responder: returns result.ready. `receivedLength` is the number of bytes the
  // request arrived with.
  bool handleRequest(const RdmFrame& request, size_t receivedLength, RdmDispatchResult& result,
                     RdmTransport transport);
  bool handleRequest(std::span<const uint8_t> request, RdmDispatchResult& result,
                     RdmTransport transport);

  RdmDispatcher<N>& dispatcher() { return dispatcher_; }
  RdmDeviceInfoManager& devices() { return devices_; }
  OVSystemTimeInterface& clock() { return clock_; }

 private:
  RdmDeviceInfoManager& devices_;
  OVSystemTimeInterface& clock_;
  RdmDispatcher<N> dispatcher_;
};

extern template class RdmManager<0, kRdmHandlerCount>;
using RdmEngine = RdmManager<0, kRdmHandlerCount>;

// Copies up to 257 bytes of an RDM message into a frame; returns how many were copied.
size_t copyRdmMessage(std::span<const uint8_t> message, RdmFrame& frame);
