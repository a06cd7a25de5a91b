#include "RdmIpv4ZeroconfModeHandler.h"

#include <algorithm>
#include <cstring>

#include "OVLogging.h"
#include "RdmDeviceInfoManager.h"

using namespace rdm;

RdmIpv4ZeroconfModeHandler::RdmIpv4ZeroconfModeHandler()
    : RdmInterfaceHandler(IPV4_ZEROCONF_MODE, 4, 5) {}

void RdmIpv4ZeroconfModeHandler::handleGet(const RdmFrame& request, RdmDeviceInfoManager& table,
                                           RdmDispatchResult& result) {
  const E137_2::Interface* interface = requestedLocalInterface(request, table, result, 4);
  if (interface == nullptr) return;
  RdmFrame* reply = beginInterfaceAck(request, result);
  if (reply == nullptr) return;
  reply->bytes[RDM_OFFSET_PARAMETER_DATA + 4] = interface->zeroconfMode;
  finishAck(*reply, result, 5);
}

void RdmIpv4ZeroconfModeHandler::handleSet(const RdmFrame& request, RdmDeviceInfoManager& table,
                                           RdmDispatchResult& result) {
  E137_2::Interface* interface = requestedLocalInterface(request, table, result, 5);
  if (interface == nullptr) return;
  interface->zeroconfMode = request[RDM_OFFSET_PARAMETER_DATA + 4];
  ackWithoutData(request, result);
}

void RdmIpv4ZeroconfModeHandler::handleGetResponse(const RdmFrame& answer,
                                                   RdmDeviceInfoManager& table) {
  if (E137_2::Interface* interface = answeredInterface(answer, table, 5, "IPV4_ZEROCONF_MODE"))
    interface->zeroconfMode = answer[RDM_OFFSET_PARAMETER_DATA + 4];
}
