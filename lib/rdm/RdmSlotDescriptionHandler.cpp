/*
 * Serves the text of a local slot and stores the texts remote devices send for theirs. On the wire
 * a 16-bit slot offset, high byte first, precedes the text, which has no terminator. A text is
 * stored only in a slot entry the device's record already holds, so the slot list has to arrive
 * before the descriptions.
 */
#include "RdmSlotDescriptionHandler.h"

#include <algorithm>
#include <cstring>

#include "OVLogging.h"
#include "RdmDeviceInfoManager.h"

using namespace rdm;

// The longest data is 34 bytes: 2 of offset and 32 of text.
RdmSlotDescriptionHandler::RdmSlotDescriptionHandler() : RdmHandler(SLOT_DESCRIPTION, 2, 34) {}

void RdmSlotDescriptionHandler::handleGet(const RdmFrame& request, RdmDeviceInfoManager& table,
                                          RdmDispatchResult& result) {
  if (request.parameterDataLength() != 2) return nack(request, result, NR_FORMAT_ERROR);
  const RdmSlotEntry* slot =
      table.getLocalDevice()->findSlot(readRdmUint16(request.bytes, RDM_OFFSET_PARAMETER_DATA));
  // An unknown slot and a slot with an empty description both give length 0 and so get the same
  // NACK.
  const size_t length = slot ? rdmLabelText(slot->description).size() : 0;
  if (length == 0) return nack(request, result, NR_DATA_OUT_OF_RANGE);
  RdmFrame* reply = beginAck(request, result);
  if (reply == nullptr) return;
  // The offset goes back as received.
  reply->bytes[RDM_OFFSET_PARAMETER_DATA] = request[RDM_OFFSET_PARAMETER_DATA];
  reply->bytes[RDM_OFFSET_PARAMETER_DATA + 1] = request[RDM_OFFSET_PARAMETER_DATA + 1];
  std::memcpy(&reply->bytes[RDM_OFFSET_PARAMETER_DATA + 2], slot->description.data(), length);
  finishAck(*reply, result, length + 2);
}

void RdmSlotDescriptionHandler::handleGetResponse(const RdmFrame& answer,
                                                  RdmDeviceInfoManager& table) {
  RdmDevice* device = table.getOrCreateRemoteDevice(answer.sourceUid(), true);
  if (device == nullptr) return;
  const auto data = answer.parameterData();
  // Two bytes are enough: an offset without text is valid and clears the stored description. The
  // check also keeps data.size() - 2 below from wrapping around.
  if (data.size() <= 1) {
    OVPLOG_WARNING << "SLOT_DESCRIPTION response too short from " << rdmUidText(device->uid);
    return;
  }
  const uint16_t offset = readRdmUint16(data, 0);
  RdmSlotEntry* slot = device->findSlot(offset);
  if (slot == nullptr) {
    OVPLOG_WARNING << "SLOT_DESCRIPTION response for unknown slot offset " << offset << " from "
                   << rdmUidText(device->uid);
    return;
  }
  // Clearing first keeps the tail of a longer old text from showing behind a shorter new one.
  slot->description.fill('\0');
  std::memcpy(slot->description.data(), data.data() + 2,
              std::min(data.size() - 2, slot->description.size()));
}

std::span<uint8_t> RdmSlotDescriptionHandler::writeGetRequest(const RdmUid& destination,
                                                              uint16_t slotOffset,
                                                              RdmDeviceInfoManager& table,
                                                              std::span<uint8_t> buffer,
                                                              uint8_t transactionNumber) {
  // High byte first: offset 258 becomes {1, 2}.
  const uint8_t data[] = {uint8_t(slotOffset >> 8), uint8_t(slotOffset)};
  return writeRequest(destination, table, buffer, transactionNumber, GET_COMMAND, SLOT_DESCRIPTION,
                      data);
}
