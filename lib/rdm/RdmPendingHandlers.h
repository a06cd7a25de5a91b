#pragma once

// Handlers of PIDs whose own behaviour is built elsewhere: for now each carries its PID and
// its declared data-length bounds and answers as the base handler does (every request
// NR_UNSUPPORTED_COMMAND_CLASS, every answer ignored).

#include "RdmHandler.h"
#include "RdmParameterId.h"

#define MX_RDM_BASE_HANDLER(Name, Pid, MinPdl, MaxPdl) \
  class Name final : public RdmHandler {               \
   public:                                             \
    Name() : RdmHandler(rdm::Pid, MinPdl, MaxPdl) {}   \
  };

MX_RDM_BASE_HANDLER(RdmDeviceInfoHandler, DEVICE_INFO, 0, 19)
MX_RDM_BASE_HANDLER(RdmProductDetailIdListHandler, PRODUCT_DETAIL_ID_LIST, 0, 0)
MX_RDM_BASE_HANDLER(RdmLanguageCapabilitiesHandler, LANGUAGE_CAPABILITIES, 0, 0)
MX_RDM_BASE_HANDLER(RdmSupportedParametersHandler, SUPPORTED_PARAMETERS, 0, 0)
MX_RDM_BASE_HANDLER(RdmPersonalityHandler, DMX_PERSONALITY, 0, 2)
MX_RDM_BASE_HANDLER(RdmDmxPersonalityDescriptionHandler, DMX_PERSONALITY_DESCRIPTION, 1, 35)
MX_RDM_BASE_HANDLER(RdmSlotInfoHandler, SLOT_INFO, 0, 0)
MX_RDM_BASE_HANDLER(RdmSlotDescriptionHandler, SLOT_DESCRIPTION, 2, 34)
MX_RDM_BASE_HANDLER(RdmDefaultSlotValueHandler, DEFAULT_SLOT_VALUE, 0, 0)
MX_RDM_BASE_HANDLER(RdmListInterfacesHandler, LIST_INTERFACES, 0, 0)
MX_RDM_BASE_HANDLER(RdmInterfaceLabelHandler, INTERFACE_LABEL, 4, 36)
MX_RDM_BASE_HANDLER(RdmInterfaceHardwareAddressHandler, INTERFACE_HARDWARE_ADDRESS_TYPE1, 4, 10)
MX_RDM_BASE_HANDLER(RdmInterfaceApplyConfigurationHandler, INTERFACE_APPLY_CONFIGURATION, 4, 4)
MX_RDM_BASE_HANDLER(RdmInterfaceReleaseDhcpHandler, INTERFACE_RELEASE_DHCP, 4, 4)
MX_RDM_BASE_HANDLER(RdmIpv4CurrentAddressHandler, IPV4_CURRENT_ADDRESS, 4, 10)
MX_RDM_BASE_HANDLER(RdmIpv4DefaultRouteHandler, IPV4_DEFAULT_ROUTE, 0, 8)
MX_RDM_BASE_HANDLER(RdmIpv4DhcpModeHandler, IPV4_DHCP_MODE, 4, 5)
MX_RDM_BASE_HANDLER(RdmIpv4StaticAddressHandler, IPV4_STATIC_ADDRESS, 4, 9)
MX_RDM_BASE_HANDLER(RdmIpv4ZeroconfModeHandler, IPV4_ZEROCONF_MODE, 4, 5)
MX_RDM_BASE_HANDLER(RdmDnsHostnameHandler, DNS_HOSTNAME, 0, 63)
MX_RDM_BASE_HANDLER(RdmSensorDefinitionHandler, SENSOR_DEFINITION, 1, 45)
MX_RDM_BASE_HANDLER(RdmSensorValueHandler, SENSOR_VALUE, 1, 9)
MX_RDM_BASE_HANDLER(RdmRecordSensorsHandler, RECORD_SENSORS, 1, 1)
MX_RDM_BASE_HANDLER(RdmResetDeviceHandler, RESET_DEVICE, 1, 1)

#undef MX_RDM_BASE_HANDLER
