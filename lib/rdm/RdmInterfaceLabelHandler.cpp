#include "RdmInterfaceLabelHandler.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "OVLogging.h"
#include "RdmDeviceInfoManager.h"

using namespace rdm;

RdmInterfaceLabelHandler::RdmInterfaceLabelHandler()
    : RdmInterfaceHandler(INTERFACE_LABEL, 4, 36) {}

void RdmInterfaceLabelHandler::handleGet(const RdmFrame& request, RdmDeviceInfoManager& table,
                                         RdmDispatchResult& result) {
  const E137_2::Interface* interface = requestedLocalInterface(request, table, result, 4);
  if (interface == nullptr) return;
  RdmFrame* reply = beginInterfaceAck(request, result);
  if (reply == nullptr) return;
  std::memcpy(&reply->bytes[RDM_OFFSET_PARAMETER_DATA + 4], interface->label.data(),
              interface->label.size());
  finishAck(*reply, result, 4 + interface->label.size());
}

void RdmInterfaceLabelHandler::handleGetResponse(const RdmFrame& answer,
                                                 RdmDeviceInfoManager& table) {
  RdmDevice* device = table.getOrCreateRemoteDevice(answer.sourceUid(), true);
  if (device == nullptr) return;
  // Bytes the answer lacks count as zero.
  std::array<uint8_t, 36> in{};
  const auto data = answer.parameterData();
  std::copy_n(data.begin(), std::min(data.size(), in.size()), in.begin());
  E137_2::Interface* interface = findOrAddInterface(*device, readRdmUint32(in, 0));
  if (interface == nullptr) return;
  std::memcpy(interface->label.data(), in.data() + 4, interface->label.size());
}

std::span<uint8_t> RdmInterfaceLabelHandler::buildGetRequest(const RdmUid& destination,
                                                             uint32_t interfaceId,
                                                             RdmDeviceInfoManager& table,
                                                             std::span<uint8_t> buffer,
                                                             uint8_t transactionNumber) {
  return writeInterfaceRequest(destination, table, buffer, transactionNumber, GET_COMMAND,
                               INTERFACE_LABEL, interfaceId);
}
