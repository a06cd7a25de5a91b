#include "RdmDefaultSlotValueHandler.h"

#include <algorithm>

#include "OVLogging.h"
#include "RdmDeviceInfoManager.h"

using namespace rdm;

RdmDefaultSlotValueHandler::RdmDefaultSlotValueHandler() : RdmHandler(DEFAULT_SLOT_VALUE, 0, 0) {}

void RdmDefaultSlotValueHandler::handleGet(const RdmFrame& request, RdmDeviceInfoManager& table,
                                           RdmDispatchResult& result) {
  if (request.parameterDataLength() != 0) return nack(request, result, NR_FORMAT_ERROR);
  RdmFrame* reply = beginAck(request, result);
  if (reply == nullptr) return;
  const RdmDevice& local = *table.getLocalDevice();
  const size_t count = std::min(local.usedSlots(), kMaxEntries);
  for (size_t i = 0; i < count; ++i) {
    const size_t at = RDM_OFFSET_PARAMETER_DATA + 3 * i;
    writeRdmUint16(reply->bytes, at, local.slots[i].slotOffset);
    reply->bytes[at + 2] = local.slots[i].defaultValue;
  }
  finishAck(*reply, result, 3 * count);
}

void RdmDefaultSlotValueHandler::handleGetResponse(const RdmFrame& answer,
                                                   RdmDeviceInfoManager& table) {
  RdmDevice* device = table.getOrCreateRemoteDevice(answer.sourceUid(), true);
  if (device == nullptr) return;
  const auto data = answer.parameterData();
  if (data.size() % 3 != 0) {
    OVPLOG_WARNING << "DEFAULT_SLOT_VALUE response has invalid length " << data.size() << " from "
                   << rdmUidText(device->uid);
    return;
  }
  for (size_t i = 0; i + 2 < data.size(); i += 3) {
    if (RdmSlotEntry* slot = device->findSlot(readRdmUint16(data, i))) {
      slot->defaultValue = data[i + 2];
    }
  }
}

std::span<uint8_t> RdmDefaultSlotValueHandler::writeGetRequest(const RdmUid& destination,
                                                               RdmDeviceInfoManager& table,
                                                               std::span<uint8_t> buffer,
                                                               uint8_t transactionNumber) {
  return writeRequest(destination, table, buffer, transactionNumber, GET_COMMAND,
                      DEFAULT_SLOT_VALUE);
}
