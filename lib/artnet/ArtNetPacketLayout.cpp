#include "ArtNetPacketLayout.h"

#include <cstring>

namespace artnet {

void writeArtNetHeader(std::span<uint8_t> packet, uint16_t opCode) {
  static constexpr char kId[8] = {'A', 'r', 't', '-', 'N', 'e', 't', '\0'};
  std::memcpy(packet.data(), kId, sizeof kId);
  packet[8] = uint8_t(opCode);
  packet[9] = uint8_t(opCode >> 8);
  packet[10] = 0;
  packet[11] = ARTNET_PROTOCOL_VERSION;
}

uint16_t readOpCode(std::span<const uint8_t> packet) {
  if (packet.size() < 10) return 0;
  return uint16_t(packet[8] | packet[9] << 8);
}

}  // namespace artnet
