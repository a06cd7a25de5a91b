#include "RdmHandler.h"

#include "OVLogging.h"
#include "RdmDeviceInfoManager.h"

using namespace rdm;

void RdmHandler::nack(const RdmFrame& request, RdmDispatchResult& result, uint16_t reason) {
  if (result.response == nullptr) return;
  makeRdmNackResponse(*result.response, request, reason);
  result.ready = true;
}

void RdmHandler::handleGet(const RdmFrame& request, RdmDeviceInfoManager&,
                           RdmDispatchResult& result) {
  nack(request, result, NR_UNSUPPORTED_COMMAND_CLASS);
}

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
  if (result.ready && result.response != nullptr) appendRdmChecksum(*result.response);
}

std::span<uint8_t> RdmHandler::writeGetRequest(const RdmUid& destination,
                                               RdmDeviceInfoManager& table,
                                               std::span<uint8_t> buffer,
                                               uint8_t transactionNumber) const {
  RdmRequestFields fields;
  fields.destination = destination;
  fields.source = table.localUid();
  fields.transactionNumber = transactionNumber;
  fields.commandClass = GET_COMMAND;
  fields.parameterId = pid_;
  return writeRdmRequest(buffer, fields);
}
