#include "RdmInterfaceHardwareAddressHandler.h"

#include <algorithm>
#include <cstring>

#include "OVLogging.h"
#include "RdmDeviceInfoManager.h"

using namespace rdm;

RdmInterfaceHardwareAddressHandler::RdmInterfaceHardwareAddressHandler()
    : RdmInterfaceHandler(INTERFACE_HARDWARE_ADDRESS_TYPE1, 4, 10) {}

void RdmInterfaceHardwareAddressHandler::handleGet(const RdmFrame& request,
                                                   RdmDeviceInfoManager& table,
                                                   RdmDispatchResult& result) {
  const E137_2::Interface* interface = requestedLocalInterface(request, table, result, 4);
  if (interface == nullptr) return;
  RdmFrame* reply = beginInterfaceAck(request, result);
  if (reply == nullptr) return;
  std::memcpy(&reply->bytes[RDM_OFFSET_PARAMETER_DATA + 4], interface->macAddress.data(), 6);
  finishAck(*reply, result, 10);
}

void RdmInterfaceHardwareAddressHandler::handleGetResponse(const RdmFrame& answer,
                                                           RdmDeviceInfoManager& table) {
  const auto data = answer.parameterData();
  if (data.size() != 10) {
    OVPLOG_WARNING << "Invalid INTERFACE_HARDWARE_ADDRESS response length: " << data.size();
    return;
  }
  RdmDevice* device = table.getRemoteDevice(answer.sourceUid());
  if (device == nullptr) {
    OVPLOG_WARNING << "INTERFACE_HARDWARE_ADDRESS response from unknown device "
                   << rdmUidText(answer.sourceUid());
    return;
  }
  const uint32_t id = readRdmUint32(data, 0);
  E137_2::Interface* interface = findInterface(*device, id);
  if (interface == nullptr) {
    OVPLOG_WARNING << "Interface " << id << " not found for device " << rdmUidText(device->uid);
    return;
  }
  std::memcpy(interface->macAddress.data(), data.data() + 4, 6);
  OVPLOG_INFO << "Updated MAC address for interface " << id << " on device "
              << rdmUidText(device->uid);
}

std::span<uint8_t> RdmInterfaceHardwareAddressHandler::buildGetRequest(const RdmUid& destination,
                                                                       uint32_t interfaceId,
                                                                       RdmDeviceInfoManager& table,
                                                                       std::span<uint8_t> buffer,
                                                                       uint8_t transactionNumber) {
  return writeInterfaceRequest(destination, table, buffer, transactionNumber, GET_COMMAND,
                               INTERFACE_HARDWARE_ADDRESS_TYPE1, interfaceId);
}
