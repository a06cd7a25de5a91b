#include "RdmFieldHandlers.h"

#include "OVLogging.h"

void RdmFactoryDefaultsHandler::handleSet(const RdmFrame& request, RdmDeviceInfoManager& table,
                                          RdmDispatchResult& result) {
  const bool restoring =
      request.parameterDataLength() == 1 && request[rdm::RDM_OFFSET_PARAMETER_DATA] != 0;
  if (restoring && table.factoryDefaultsApproval() &&
      !table.factoryDefaultsApproval()(request, table, result)) {
    OVPLOG_ERROR << "RDM FACTORY_DEFAULTS request rejected";
    return nack(request, result, rdm::NR_ACTION_NOT_SUPPORTED);
  }
  RdmFunctionFieldHandler::handleSet(request, table, result);
}
