#include "DmxGenerator.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "ArtNetPacketLayout.h"
#include "DemoUdpSocketFactory.h"
#include "SacnPacket.h"

namespace mx::demo {

namespace {

// "MXDEMO", then 0 and 1: the same for every generator, so only the universe tells them apart.
constexpr std::array<uint8_t, 8> kCidPrefix = {0x4D, 0x58, 0x44, 0x45, 0x4D, 0x4F, 0x00, 0x01};

// ArtDmx fields after the common header.
constexpr size_t kArtDmxSequence = 12;
constexpr size_t kArtDmxPhysical = 13;
constexpr size_t kArtDmxSubUni = 14;
constexpr size_t kArtDmxNet = 15;
constexpr size_t kArtDmxLength = 16;
constexpr size_t kArtDmxData = 18;

// E1.31 flags-and-length words of a full universe: each layer runs to the end of the packet.
constexpr uint16_t flagsAndLength(size_t layerOffset) {
  return uint16_t(sacn::PDU_FLAGS << 12 | (kSacnDataPacketSize - layerOffset));
}
constexpr size_t kFramingFlagsOffset = 38;
constexpr size_t kSourceNameOffset = 44;
constexpr size_t kSourceNameLength = 64;

void writeBigEndian32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = uint8_t(value >> (24 - 8 * i));
}

void copyLevels(std::span<const uint8_t> levels, uint8_t* to) {
  std::copy_n(levels.begin(), std::min(levels.size(), kDmxUniverseSlots), to);
}

}  // namespace

DmxGeneratorRecord::DmxGeneratorRecord() = default;
DmxGeneratorRecord::~DmxGeneratorRecord() = default;
DmxGeneratorRecord::DmxGeneratorRecord(DmxGeneratorRecord&&) noexcept = default;
DmxGeneratorRecord& DmxGeneratorRecord::operator=(DmxGeneratorRecord&&) noexcept = default;

AcnCid demoGeneratorCid(uint16_t universe) {
  AcnCid cid{};
  std::copy(kCidPrefix.begin(), kCidPrefix.end(), cid.begin());
  cid[8] = uint8_t(universe);
  cid[9] = uint8_t(universe >> 8);
  return cid;
}

IPv4 sacnUniverseAddress(uint16_t universe) {
  if (universe < sacn::MIN_UNIVERSE || universe > sacn::MAX_UNIVERSE) return IPv4();
  return IPv4(sacn::multicastGroup(universe));
}

bool sendDmxFrame(DmxGeneratorRecord& generator, uint16_t universe, const DmxLevels& levels) {
  if (generator.protocol == "sacn") {
    const auto packet = buildSacnDataPacket(generator.cid, universe, ++generator.sequence, levels);
    return generator.socket->sendPacket(sacnUniverseAddress(universe), sacn::ACN_SDT_MULTICAST_PORT,
                                        packet);
  }
  const auto packet = buildArtDmxPacket(universe, ++generator.sequence, levels);
  return generator.socket->sendPacket(kVenueBroadcast, artnet::ARTNET_PORT, packet);
}

std::array<uint8_t, kArtDmxPacketSize> buildArtDmxPacket(uint16_t universe, uint8_t sequence,
                                                         std::span<const uint8_t> levels) {
  std::array<uint8_t, kArtDmxPacketSize> packet{};
  artnet::writeArtNetHeader(packet, artnet::OP_DMX);
  packet[kArtDmxSequence] = sequence;
  packet[kArtDmxPhysical] = 0;
  packet[kArtDmxSubUni] = uint8_t(universe);
  packet[kArtDmxNet] = uint8_t(universe >> 8 & 0x7F);
  artnet::writeBigEndian16(&packet[kArtDmxLength], uint16_t(kDmxUniverseSlots));
  copyLevels(levels, &packet[kArtDmxData]);
  return packet;
}

std::array<uint8_t, kSacnDataPacketSize> buildSacnDataPacket(const AcnCid& cid, uint16_t universe,
                                                             uint8_t sequence,
                                                             std::span<const uint8_t> levels) {
  using namespace sacn;
  std::array<uint8_t, kSacnDataPacketSize> packet{};
  artnet::writeBigEndian16(&packet[PREAMBLE_OFFSET], PREAMBLE_SIZE);
  artnet::writeBigEndian16(&packet[POSTAMBLE_OFFSET], POSTAMBLE_SIZE);
  std::copy(ACN_PACKET_IDENTIFIER.begin(), ACN_PACKET_IDENTIFIER.end(),
            packet.begin() + IDENTIFIER_OFFSET);
  artnet::writeBigEndian16(&packet[ROOT_FLAGS_OFFSET], flagsAndLength(ROOT_FLAGS_OFFSET));
  writeBigEndian32(&packet[ROOT_VECTOR_OFFSET], VECTOR_ROOT_E131_DATA);
  std::copy(cid.begin(), cid.end(), packet.begin() + CID_OFFSET);
  artnet::writeBigEndian16(&packet[kFramingFlagsOffset], flagsAndLength(kFramingFlagsOffset));
  writeBigEndian32(&packet[FRAMING_VECTOR_OFFSET], VECTOR_E131_DATA_PACKET);
  static_assert(sizeof kSacnSourceName <= kSourceNameLength);
  std::copy(std::begin(kSacnSourceName), std::end(kSacnSourceName) - 1,
            packet.begin() + kSourceNameOffset);
  packet[PRIORITY_OFFSET] = kSacnPriority;
  artnet::writeBigEndian16(&packet[SYNC_ADDRESS_OFFSET], 0);
  packet[SEQUENCE_OFFSET] = sequence;
  packet[OPTIONS_OFFSET] = 0;
  artnet::writeBigEndian16(&packet[UNIVERSE_OFFSET], universe);
  artnet::writeBigEndian16(&packet[DMP_FLAGS_OFFSET], flagsAndLength(DMP_FLAGS_OFFSET));
  packet[DMP_VECTOR_OFFSET] = VECTOR_DMP_SET_PROPERTY;
  packet[ADDRESS_TYPE_OFFSET] = DMP_ADDRESS_AND_DATA_TYPE;
  artnet::writeBigEndian16(&packet[FIRST_ADDRESS_OFFSET], 0);
  artnet::writeBigEndian16(&packet[ADDRESS_INCREMENT_OFFSET], 1);
  artnet::writeBigEndian16(&packet[PROPERTY_COUNT_OFFSET], uint16_t(kDmxUniverseSlots + 1));
  packet[START_CODE_OFFSET] = NULL_START_CODE;
  copyLevels(levels, &packet[SLOTS_OFFSET]);
  return packet;
}

}  // namespace mx::demo
