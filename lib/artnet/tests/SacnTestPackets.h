#pragma once

// E1.31 packets for tests, laid out from the standard's tables (root layer, framing layer,
// DMP layer; synchronization packet), independent of the receiver's parser.

#include <cstdint>
#include <numeric>
#include <vector>

#include "SacnPacket.h"

namespace sacn_test {

struct DataPacketFields {
  AcnCid cid{};
  uint8_t priority = 100;
  uint16_t syncAddress = 0;
  uint8_t sequence = 1;
  uint8_t options = 0;
  uint16_t universe = 1;
  uint8_t startCode = 0;
  std::vector<uint8_t> slots;
};

inline AcnCid cidOf(uint8_t n) {
  AcnCid cid{};
  cid.fill(n);
  return cid;
}

inline void putU16(std::vector<uint8_t>& out, size_t at, uint16_t value) {
  out[at] = uint8_t(value >> 8);
  out[at + 1] = uint8_t(value);
}

inline void putU32(std::vector<uint8_t>& out, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + size_t(i)] = uint8_t(value >> (24 - 8 * i));
}

// Flags 0x7 in the top nibble and the PDU length from `at` to the end.
inline void putFlagsAndLength(std::vector<uint8_t>& out, size_t at) {
  putU16(out, at, uint16_t(0x7000 | (out.size() - at)));
}

inline std::vector<uint8_t> dataPacket(const DataPacketFields& fields) {
  std::vector<uint8_t> out(126 + fields.slots.size());
  putU16(out, 0, 0x0010);
  putU16(out, 2, 0x0000);
  const char id[] = "ASC-E1.17";
  for (size_t i = 0; i < 9; ++i) out[4 + i] = uint8_t(id[i]);
  putFlagsAndLength(out, 16);
  putU32(out, 18, 0x00000004);  // VECTOR_ROOT_E131_DATA
  for (size_t i = 0; i < 16; ++i) out[22 + i] = fields.cid[i];
  putFlagsAndLength(out, 38);
  putU32(out, 40, 0x00000002);  // VECTOR_E131_DATA_PACKET
  const char name[] = "test source";
  for (size_t i = 0; i < sizeof(name); ++i) out[44 + i] = uint8_t(name[i]);
  out[108] = fields.priority;
  putU16(out, 109, fields.syncAddress);
  out[111] = fields.sequence;
  out[112] = fields.options;
  putU16(out, 113, fields.universe);
  putFlagsAndLength(out, 115);
  out[117] = 0x02;  // VECTOR_DMP_SET_PROPERTY
  out[118] = 0xA1;
  putU16(out, 119, 0x0000);
  putU16(out, 121, 0x0001);
  putU16(out, 123, uint16_t(fields.slots.size() + 1));
  out[125] = fields.startCode;
  for (size_t i = 0; i < fields.slots.size(); ++i) out[126 + i] = fields.slots[i];
  return out;
}

inline std::vector<uint8_t> syncPacket(uint16_t syncAddress, uint8_t sequence = 1,
                                       AcnCid cid = cidOf(9)) {
  std::vector<uint8_t> out(49);
  putU16(out, 0, 0x0010);
  const char id[] = "ASC-E1.17";
  for (size_t i = 0; i < 9; ++i) out[4 + i] = uint8_t(id[i]);
  putFlagsAndLength(out, 16);
  putU32(out, 18, 0x00000008);  // VECTOR_ROOT_E131_EXTENDED
  for (size_t i = 0; i < 16; ++i) out[22 + i] = cid[i];
  putFlagsAndLength(out, 38);
  putU32(out, 40, 0x00000001);  // VECTOR_E131_EXTENDED_SYNCHRONIZATION
  out[44] = sequence;
  putU16(out, 45, syncAddress);
  return out;
}

inline std::vector<uint8_t> ramp(size_t count, uint8_t first = 1) {
  std::vector<uint8_t> slots(count);
  std::iota(slots.begin(), slots.end(), first);
  return slots;
}

}  // namespace sacn_test
