#include "RdmListInterfacesHandler.h"

#include <algorithm>
#include <cstring>

#include "OVLogging.h"
#include "RdmDeviceInfoManager.h"

using namespace rdm;

namespace {
constexpr size_t kEntryLength = 6;
}  // namespace

RdmListInterfacesHandler::RdmListInterfacesHandler() : RdmInterfaceHandler(LIST_INTERFACES, 0, 0) {}

void RdmListInterfacesHandler::handleGet(const RdmFrame& request, RdmDeviceInfoManager& table,
                                         RdmDispatchResult& result) {
  if (request.parameterDataLength() != 0) return nack(request, result, NR_FORMAT_ERROR);
  RdmFrame* reply = beginAck(request, result);
  if (reply == nullptr) return;
  size_t count = 0;
  for (const auto& [id, interface] : table.getLocalDevice()->interfaces) {
    if (count == RdmDevice::kMaxInterfaces) break;
    const size_t at = RDM_OFFSET_PARAMETER_DATA + kEntryLength * count++;
    writeRdmUint32(reply->bytes, at, interface.interfaceId);
    writeRdmUint16(reply->bytes, at + 4, interface.hardwareType);
  }
  finishAck(*reply, result, kEntryLength * count);
}

void RdmListInterfacesHandler::handleGetResponse(const RdmFrame& answer,
                                                 RdmDeviceInfoManager& table) {
  RdmDevice* device = table.getOrCreateRemoteDevice(answer.sourceUid(), true);
  if (device == nullptr) return;
  const auto data = answer.parameterData();
  if (data.size() % kEntryLength != 0) {
    OVPLOG_ERROR << "Invalid LIST_INTERFACES response length: " << data.size();
    return;
  }
  device->interfaces.clear();
  for (size_t at = 0; at + kEntryLength <= data.size(); at += kEntryLength) {
    const uint32_t id = readRdmUint32(data, at);
    // An id listed twice stays one interface.
    E137_2::Interface* interface = findOrAddInterface(*device, id);
    if (interface == nullptr) continue;
    interface->hardwareType = readRdmUint16(data, at + 4);
    OVPLOG_DEBUG << "Device " << rdmUidText(device->uid) << " interface " << id << " type "
                 << interface->hardwareType;
  }
}

std::span<uint8_t> RdmListInterfacesHandler::buildGetRequest(const RdmUid& destination,
                                                             RdmDeviceInfoManager& table,
                                                             std::span<uint8_t> buffer,
                                                             uint8_t transactionNumber) {
  return writeRequest(destination, table, buffer, transactionNumber, GET_COMMAND, LIST_INTERFACES);
}
