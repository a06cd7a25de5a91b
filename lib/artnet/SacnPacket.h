#pragma once

// E1.31 (sACN) wire layout as this program receives it: the data packet and the
// synchronization packet, all multi-byte fields big-endian.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

using AcnCid = std::array<uint8_t, 16>;

namespace sacn {

inline constexpr uint16_t ACN_SDT_MULTICAST_PORT = 5568;
inline constexpr uint16_t PREAMBLE_SIZE = 0x0010;
inline constexpr uint16_t POSTAMBLE_SIZE = 0;
inline constexpr std::array<uint8_t, 12> ACN_PACKET_IDENTIFIER = {'A', 'S', 'C', '-', 'E', '1',
                                                                  '.', '1', '7', 0,   0,   0};
inline constexpr uint32_t VECTOR_ROOT_E131_DATA = 4;
inline constexpr uint32_t VECTOR_ROOT_E131_EXTENDED = 8;
inline constexpr uint32_t VECTOR_E131_DATA_PACKET = 2;
inline constexpr uint32_t VECTOR_E131_EXTENDED_SYNCHRONIZATION = 1;
inline constexpr uint8_t VECTOR_DMP_SET_PROPERTY = 2;
inline constexpr uint8_t DMP_ADDRESS_AND_DATA_TYPE = 0xA1;
inline constexpr uint8_t PDU_FLAGS = 0x7;
inline constexpr uint8_t OPTION_PREVIEW_DATA = 0x80;
inline constexpr uint8_t OPTION_STREAM_TERMINATED = 0x40;
inline constexpr uint8_t OPTION_FORCE_SYNCHRONIZATION = 0x20;
inline constexpr uint8_t NULL_START_CODE = 0;
inline constexpr uint16_t MIN_UNIVERSE = 1;
inline constexpr uint16_t MAX_UNIVERSE = 63999;

// Offsets into a data packet.
inline constexpr size_t PREAMBLE_OFFSET = 0;
inline constexpr size_t POSTAMBLE_OFFSET = 2;
inline constexpr size_t IDENTIFIER_OFFSET = 4;
inline constexpr size_t ROOT_FLAGS_OFFSET = 16;
inline constexpr size_t ROOT_VECTOR_OFFSET = 18;
inline constexpr size_t CID_OFFSET = 22;
inline constexpr size_t FRAMING_VECTOR_OFFSET = 40;
inline constexpr size_t SOURCE_NAME_OFFSET = 44;
inline constexpr size_t SOURCE_NAME_LENGTH = 64;
inline constexpr size_t PRIORITY_OFFSET = 108;
inline constexpr size_t SYNC_ADDRESS_OFFSET = 109;
inline constexpr size_t SEQUENCE_OFFSET = 111;
inline constexpr size_t OPTIONS_OFFSET = 112;
inline constexpr size_t UNIVERSE_OFFSET = 113;
inline constexpr size_t DMP_FLAGS_OFFSET = 115;
inline constexpr size_t DMP_VECTOR_OFFSET = 117;
inline constexpr size_t ADDRESS_TYPE_OFFSET = 118;
inline constexpr size_t FIRST_ADDRESS_OFFSET = 119;
inline constexpr size_t ADDRESS_INCREMENT_OFFSET = 121;
inline constexpr size_t PROPERTY_COUNT_OFFSET = 123;
inline constexpr size_t START_CODE_OFFSET = 125;
inline constexpr size_t SLOTS_OFFSET = 126;
// Offsets into a synchronization packet.
inline constexpr size_t SYNC_SEQUENCE_OFFSET = 44;
inline constexpr size_t SYNC_PACKET_ADDRESS_OFFSET = 45;

// The dispatcher reads the two vectors; a data packet carries at least the start code; a
// synchronization packet ends with two reserved bytes after its address.
inline constexpr size_t KEY_LENGTH = 44;
inline constexpr size_t DATA_HEADER_LENGTH = 126;
inline constexpr size_t SYNC_PACKET_LENGTH = 49;

inline uint16_t readU16(std::span<const uint8_t> bytes, size_t offset) {
  return uint16_t(bytes[offset] << 8 | bytes[offset + 1]);
}
inline uint32_t readU32(std::span<const uint8_t> bytes, size_t offset) {
  return uint32_t(bytes[offset]) << 24 | uint32_t(bytes[offset + 1]) << 16 |
         uint32_t(bytes[offset + 2]) << 8 | bytes[offset + 3];
}

// Root vector in the high half, framing vector in the low half.
constexpr uint32_t handlerKey(uint32_t rootVector, uint32_t framingVector) {
  return (rootVector & 0xFFFF) << 16 | (framingVector & 0xFFFF);
}

// The 239.255.hi.lo group of a universe.
constexpr uint32_t multicastGroup(uint16_t universe) { return 0xEFFF0000u + universe; }

// The fields of a checked data packet; `slots` points into the datagram.
struct DataPacket {
  AcnCid cid{};
  uint8_t priority = 0;
  uint16_t syncAddress = 0;
  uint8_t sequence = 0;
  uint8_t options = 0;
  uint16_t universe = 0;
  uint16_t propertyValueCount = 0;
  uint8_t startCode = 0;
  std::span<const uint8_t> slots;  // property value count - 1 slots after the start code
};

// The data packet's fields when the datagram passes every check of its layout (lengths
// first, then the ACN framing this receiver understands); nothing otherwise.
std::optional<DataPacket> parseDataPacket(std::span<const uint8_t> datagram);

// The synchronization address of a synchronization packet long enough to carry one.
std::optional<uint16_t> parseSyncAddress(std::span<const uint8_t> datagram);

// E1.31 6.7.2: a packet is out of order when it is at most 19 steps behind the last one or
// repeats it, counted modulo 256 so that the wrap from 255 to 0 is no jump. Anything
// further ahead or behind is taken as new: after a loss burst the stream goes on. Two zeros
// are kept, for sources that never count.
constexpr bool isOutOfSequence(uint8_t last, uint8_t next) {
  const int difference = int(int8_t(uint8_t(next - last)));
  return difference <= 0 && difference > -20 && !(last == 0 && next == 0);
}

// ArtDmx: the same window, with Sequence 0 meaning the sender does not count.
constexpr bool isArtDmxOutOfSequence(uint8_t last, uint8_t next) {
  return last != 0 && next != 0 && isOutOfSequence(last, next);
}

}  // namespace sacn
