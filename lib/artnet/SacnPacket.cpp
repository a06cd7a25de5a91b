#include "SacnPacket.h"

#include <algorithm>

namespace sacn {

std::optional<DataPacket> parseDataPacket(std::span<const uint8_t> datagram) {
  if (datagram.size() < DATA_HEADER_LENGTH) return std::nullopt;
  const uint16_t count = readU16(datagram, PROPERTY_COUNT_OFFSET);
  // The start code is one of the property values; the slots follow it.
  if (count > 0 && datagram.size() < START_CODE_OFFSET + size_t(count)) return std::nullopt;
  const uint32_t rootVector = readU32(datagram, ROOT_VECTOR_OFFSET);
  if (readU16(datagram, PREAMBLE_OFFSET) != PREAMBLE_SIZE ||
      readU16(datagram, POSTAMBLE_OFFSET) != POSTAMBLE_SIZE ||
      !std::equal(ACN_PACKET_IDENTIFIER.begin(), ACN_PACKET_IDENTIFIER.end(),
                  datagram.begin() + IDENTIFIER_OFFSET) ||
      datagram[ROOT_FLAGS_OFFSET] >> 4 != PDU_FLAGS ||
      (rootVector != VECTOR_ROOT_E131_DATA && rootVector != VECTOR_ROOT_E131_EXTENDED) ||
      datagram[DMP_FLAGS_OFFSET] >> 4 != PDU_FLAGS ||
      datagram[DMP_VECTOR_OFFSET] != VECTOR_DMP_SET_PROPERTY ||
      datagram[ADDRESS_TYPE_OFFSET] != DMP_ADDRESS_AND_DATA_TYPE ||
      readU16(datagram, FIRST_ADDRESS_OFFSET) != 0 ||
      readU16(datagram, ADDRESS_INCREMENT_OFFSET) != 1) {
    return std::nullopt;
  }
  DataPacket packet;
  std::copy_n(datagram.begin() + CID_OFFSET, packet.cid.size(), packet.cid.begin());
  packet.priority = datagram[PRIORITY_OFFSET];
  packet.syncAddress = readU16(datagram, SYNC_ADDRESS_OFFSET);
  packet.sequence = datagram[SEQUENCE_OFFSET];
  packet.options = datagram[OPTIONS_OFFSET];
  packet.universe = readU16(datagram, UNIVERSE_OFFSET);
  packet.propertyValueCount = count;
  packet.startCode = datagram[START_CODE_OFFSET];
  packet.slots = datagram.subspan(SLOTS_OFFSET, count > 0 ? count - 1u : 0u);
  return packet;
}

std::optional<uint16_t> parseSyncAddress(std::span<const uint8_t> datagram) {
  if (datagram.size() < SYNC_PACKET_LENGTH) return std::nullopt;
  return readU16(datagram, SYNC_PACKET_ADDRESS_OFFSET);
}

}  // namespace sacn
