/*
 * Lists the local device's slots in one reply and replaces the slot list of a remote device's
 * record with the one it reports. Both directions use packed entries of five bytes: offset, type
 * and label id, with the 16-bit numbers high byte first. The entries stored here are the ones a
 * slot is later looked up in by its offset.
 */
#include "RdmSlotInfoHandler.h"

#include <algorithm>

#include "OVLogging.h"
#include "RdmDeviceInfoManager.h"

using namespace rdm;

RdmSlotInfoHandler::RdmSlotInfoHandler() : RdmHandler(SLOT_INFO, 0, 0) {}

void RdmSlotInfoHandler::handleGet(const RdmFrame& request, RdmDeviceInfoManager& table,
                                   RdmDispatchResult& result) {
  if (request.parameterDataLength() != 0) return nack(request, result, NR_FORMAT_ERROR);
  RdmFrame* reply = beginAck(request, result);
  if (reply == nullptr) return;
  const RdmDevice& local = *table.getLocalDevice();
  const size_t count = local.usedSlots();
  for (size_t i = 0; i < count; ++i) {
    // Entry 2 starts at data byte 10: its offset fills bytes 10 and 11, its type byte 12 and its
    // label id bytes 13 and 14.
    const size_t at = RDM_OFFSET_PARAMETER_DATA + 5 * i;
    writeRdmUint16(reply->bytes, at, local.slots[i].slotOffset);
    reply->bytes[at + 2] = local.slots[i].slotType;
    writeRdmUint16(reply->bytes, at + 3, local.slots[i].slotLabelId);
  }
  finishAck(*reply, result, 5 * count);
}

void RdmSlotInfoHandler::handleGetResponse(const RdmFrame& answer, RdmDeviceInfoManager& table) {
  RdmDevice* device = table.getOrCreateRemoteDevice(answer.sourceUid(), true);
  if (device == nullptr) return;
  const auto data = answer.parameterData();
  // A length that is no multiple of five would cut an entry in two, so the whole answer is dropped
  // and the old list stays. An empty answer passes and sets the slot count to 0.
  if (data.size() % 5 != 0) {
    OVPLOG_WARNING << "SLOT_INFO response has invalid length " << data.size() << " from "
                   << rdmUidText(device->uid);
    return;
  }
  // Entries past the record's fixed array are ignored.
  const size_t count = std::min(data.size() / 5, RdmDevice::kMaxSlots);
  for (size_t i = 0; i < count; ++i) {
    RdmSlotEntry& slot = device->slots[i];
    slot.slotOffset = readRdmUint16(data, 5 * i);
    slot.slotType = data[5 * i + 2];
    slot.slotLabelId = readRdmUint16(data, 5 * i + 3);
  }
  device->slotCount = uint16_t(count);
}

std::span<uint8_t> RdmSlotInfoHandler::buildGetRequest(const RdmUid& destination,
                                                       RdmDeviceInfoManager& table,
                                                       std::span<uint8_t> buffer,
                                                       uint8_t transactionNumber) {
  return writeRequest(destination, table, buffer, transactionNumber, GET_COMMAND, SLOT_INFO);
}
