#include "RdmInterfaceApplyConfigurationHandler.h"

#include <algorithm>
#include <cstring>

#include "OVLogging.h"
#include "RdmDeviceInfoManager.h"

using namespace rdm;

RdmInterfaceApplyConfigurationHandler::RdmInterfaceApplyConfigurationHandler()
    : RdmInterfaceHandler(INTERFACE_APPLY_CONFIGURATION, 4, 4) {}

void RdmInterfaceApplyConfigurationHandler::handleSet(const RdmFrame& request,
                                                      RdmDeviceInfoManager& table,
                                                      RdmDispatchResult& result) {
  const E137_2::Interface* interface = requestedLocalInterface(request, table, result, 4);
  if (interface == nullptr) return;
  const auto& hook = table.applyConfigurationHook();
  if (hook && !hook(interface->interfaceId, *interface))
    return nack(request, result, NR_HARDWARE_FAULT);
  OVPLOG_INFO << "RDM: Applying network configuration for interface " << interface->interfaceId;
  ackWithoutData(request, result);
}

std::span<uint8_t> RdmInterfaceApplyConfigurationHandler::buildSetRequest(
    const RdmUid& destination, uint32_t interfaceId, RdmDeviceInfoManager& table,
    std::span<uint8_t> buffer, uint8_t transactionNumber) {
  return writeInterfaceRequest(destination, table, buffer, transactionNumber, SET_COMMAND,
                               INTERFACE_APPLY_CONFIGURATION, interfaceId);
}
