#include "RdmFieldHandlers.h"

#include "OVLogging.h"

void RdmFactoryDefaultsHandler::handleSet(const RdmFrame& request, RdmDeviceInfoManager& table,
                                          RdmDispatchResult& result) {
  // E1.20 restores the defaults with a SET without data; a one-byte form is taken as well,
  // a non-zero byte restoring and a zero byte only clearing the flag.
  const uint8_t pdl = request.parameterDataLength();
  if (pdl > 1) return nack(request, result, rdm::NR_DATA_OUT_OF_RANGE);
  const bool restoring = pdl == 0 || request[rdm::RDM_OFFSET_PARAMETER_DATA] != 0;
  if (restoring && table.factoryDefaultsApproval() &&
      !table.factoryDefaultsApproval()(request, table, result)) {
    OVPLOG_ERROR << "RDM FACTORY_DEFAULTS request rejected";
    return nack(request, result, rdm::NR_ACTION_NOT_SUPPORTED);
  }
  if (result.response == nullptr) return;
  makeRdmAckResponse(*result.response, request);
  result.ready = true;
  setLocalValue(table, restoring);
}
