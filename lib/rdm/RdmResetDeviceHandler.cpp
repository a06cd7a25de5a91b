#include "RdmResetDeviceHandler.h"

#include "RdmDeviceInfoManager.h"

using namespace rdm;

RdmResetDeviceHandler::RdmResetDeviceHandler() : RdmHandler(RESET_DEVICE, 1, 1) {}

void RdmResetDeviceHandler::handleSet(const RdmFrame& request, RdmDeviceInfoManager& table,
                                      RdmDispatchResult& result) {
  if (request.parameterDataLength() != 1) return nack(request, result, NR_DATA_OUT_OF_RANGE);
  const auto& approval = table.resetApproval();
  if (approval && !approval(request[RDM_OFFSET_PARAMETER_DATA], table, result))
    return nack(request, result, NR_ACTION_NOT_SUPPORTED);
  ackWithoutData(request, result);
}

std::span<uint8_t> RdmResetDeviceHandler::writeSetRequest(const RdmUid& destination,
                                                          uint8_t resetKind,
                                                          RdmDeviceInfoManager& table,
                                                          std::span<uint8_t> buffer,
                                                          uint8_t transactionNumber) {
  const uint8_t data[] = {resetKind};
  return writeRequest(destination, table, buffer, transactionNumber, SET_COMMAND, RESET_DEVICE,
                      data);
}
