/*
 * Routes an RDM frame to the operation for its command class and gives derived handlers the tools
 * to build replies. A request handler either calls nack() or starts an ACK with beginAck(), writes
 * its data and ends with finishAck(). Both ways set `ready`, which makes handle() append the
 * checksum as the last step. The defaults refuse requests and drop responses, so a derived class
 * overrides only what it supports.
 */
#include "RdmHandler.h"

#include <algorithm>

#include "OVLogging.h"
#include "RdmDeviceInfoManager.h"

using namespace rdm;

// Without a reply buffer nothing is written and `ready` is left as it was.
void RdmHandler::nack(const RdmFrame& request, RdmDispatchResult& result, uint16_t reason) {
  if (result.response == nullptr) return;
  makeRdmNackResponse(*result.response, request, reason);
  result.ready = true;
}

// Does not set `ready`: a handler that stops before finishAck() sends no half-built reply.
RdmFrame* RdmHandler::beginAck(const RdmFrame& request, RdmDispatchResult& result) {
  if (result.response == nullptr) return nullptr;
  makeRdmAckResponse(*result.response, request);
  return result.response;
}

void RdmHandler::finishAck(RdmFrame& reply, RdmDispatchResult& result, size_t pdl) {
  // The clamp comes before the narrowing casts. With the 24-byte header, 4 data bytes give a
  // message length of 28, and the maximum of 231 gives 255, the largest value the length byte can
  // hold.
  pdl = std::min(pdl, RDM_MAX_PARAMETER_DATA_LENGTH);
  reply.bytes[RDM_OFFSET_PARAMETER_DATA_LENGTH] = uint8_t(pdl);
  reply.bytes[RDM_OFFSET_MESSAGE_LENGTH] = uint8_t(RDM_HEADER_LENGTH + pdl);
  result.ready = true;
}

void RdmHandler::ackWithoutData(const RdmFrame& request, RdmDispatchResult& result) {
  if (RdmFrame* reply = beginAck(request, result)) finishAck(*reply, result, 0);
}

void RdmHandler::answerWordList(const RdmFrame& request, RdmDispatchResult& result,
                                std::span<const uint16_t> words, bool lowByteFirst) {
  if (request.parameterDataLength() != 0) return nack(request, result, NR_FORMAT_ERROR);
  RdmFrame* reply = beginAck(request, result);
  if (reply == nullptr) return;
  // The division rounds down, so 231 bytes hold 115 words and one byte stays unused. Words beyond
  // that are dropped without an overflow mark.
  const size_t count = std::min(words.size(), RDM_MAX_PARAMETER_DATA_LENGTH / 2);
  for (size_t i = 0; i < count; ++i) {
    // writeRdmUint16 puts the high byte first, so swapping beforehand sends the low byte first:
    // 0x656E becomes 0x6E65 and goes out as 6E 65.
    const uint16_t word = lowByteFirst ? uint16_t((words[i] << 8) | (words[i] >> 8)) : words[i];
    writeRdmUint16(reply->bytes, RDM_OFFSET_PARAMETER_DATA + 2 * i, word);
  }
  finishAck(*reply, result, 2 * count);
}

void RdmHandler::handleGet(const RdmFrame& request, RdmDeviceInfoManager&,
                           RdmDispatchResult& result) {
  nack(request, result, NR_UNSUPPORTED_COMMAND_CLASS);
}

// Has the signature of the other request operations but is not reached from handle(); a derived
// class has to call or forward to it.
void RdmHandler::rejectDataOutOfRange(const RdmFrame& request, RdmDeviceInfoManager&,
                                      RdmDispatchResult& result) {
  nack(request, result, NR_DATA_OUT_OF_RANGE);
}

void RdmHandler::handleSet(const RdmFrame& request, RdmDeviceInfoManager&,
                           RdmDispatchResult& result) {
  nack(request, result, NR_UNSUPPORTED_COMMAND_CLASS);
}

void RdmHandler::handleDiscovery(const RdmFrame& request, RdmDeviceInfoManager&,
                                 RdmDispatchResult& result) {
  nack(request, result, NR_UNSUPPORTED_COMMAND_CLASS);
}

void RdmHandler::handleGetResponse(const RdmFrame&, RdmDeviceInfoManager&) {}
void RdmHandler::handleSetResponse(const RdmFrame&, RdmDeviceInfoManager&) {}
void RdmHandler::handleDiscoveryResponse(const RdmFrame&, RdmDeviceInfoManager&) {}

// The response classes get no `result`, since an answer is never answered. `ready` is not cleared
// here, so the caller must pass it in as false.
void RdmHandler::handle(const RdmFrame& frame, RdmDeviceInfoManager& table,
                        RdmDispatchResult& result) {
  switch (frame.commandClass()) {
    case DISCOVERY_COMMAND:
      handleDiscovery(frame, table, result);
      break;
    case DISCOVERY_COMMAND_RESPONSE:
      handleDiscoveryResponse(frame, table);
      break;
    case GET_COMMAND:
      handleGet(frame, table, result);
      break;
    case GET_COMMAND_RESPONSE:
      handleGetResponse(frame, table);
      break;
    case SET_COMMAND:
      handleSet(frame, table, result);
      break;
    case SET_COMMAND_RESPONSE:
      handleSetResponse(frame, table);
      break;
    default:
      OVPLOG_WARNING << "Unimplemented RDM command class " << int(frame.commandClass());
      break;
  }
  // The checksum must come last because handlers still change data, lengths and the response type
  // until they return.
  if (result.ready && result.response != nullptr) appendRdmChecksum(*result.response);
}

std::span<uint8_t> RdmHandler::writeGetRequest(const RdmUid& destination,
                                               RdmDeviceInfoManager& table,
                                               std::span<uint8_t> buffer,
                                               uint8_t transactionNumber) const {
  return writeRequest(destination, table, buffer, transactionNumber, GET_COMMAND, pid_);
}

// The source is the local UID from the table, so a caller cannot send in another device's name.
// `data` is only referenced and must stay valid until this returns.
std::span<uint8_t> RdmHandler::writeRequest(const RdmUid& destination, RdmDeviceInfoManager& table,
                                            std::span<uint8_t> buffer, uint8_t transactionNumber,
                                            uint8_t commandClass, uint16_t pid,
                                            std::span<const uint8_t> data) {
  RdmRequestFields fields;
  fields.destination = destination;
  fields.source = table.localUid();
  fields.transactionNumber = transactionNumber;
  fields.commandClass = commandClass;
  fields.parameterId = pid;
  fields.data = data;
  return writeRdmRequest(buffer, fields);
}
