#include "RdmInterfaceReleaseDhcpHandler.h"

#include <algorithm>
#include <cstring>

#include "OVLogging.h"
#include "RdmDeviceInfoManager.h"

using namespace rdm;

RdmInterfaceReleaseDhcpHandler::RdmInterfaceReleaseDhcpHandler()
    : RdmInterfaceHandler(INTERFACE_RELEASE_DHCP, 4, 4) {}

void RdmInterfaceReleaseDhcpHandler::handleSet(const RdmFrame& request, RdmDeviceInfoManager& table,
                                               RdmDispatchResult& result) {
  E137_2::Interface* interface = requestedLocalInterface(request, table, result, 4);
  if (interface == nullptr) return;
  if (interface->dhcp != 1) return nack(request, result, NR_ACTION_NOT_SUPPORTED);
  OVPLOG_INFO << "RDM: Releasing DHCP lease for interface " << interface->interfaceId;
  interface->ipv4Address = 0;
  ackWithoutData(request, result);
}
