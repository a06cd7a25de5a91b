#pragma once

// The demo's DMX sources: each generator of the venue scene sends a full universe from its own
// simulated link, as Art-Net ArtDmx or as an E1.31 data packet, so the server sees live DMX as
// it would from a lighting console.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>

#include "DemoWaveforms.h"
#include "IPv4.h"
#include "Uuid.h"

namespace mx::demo {

class DemoNetworkLink;
class DemoUdpSocket;
class DemoUdpSocketFactory;

constexpr size_t kArtDmxPacketSize = 530;
constexpr size_t kSacnDataPacketSize = 638;
constexpr char kSacnSourceName[] = "Marlix Demo Venue";
constexpr uint8_t kSacnPriority = 100;
// Where ArtDmx goes: the directed broadcast address of the venue subnet.
constexpr IPv4 kVenueBroadcast = IPv4::fromOctets(10, 42, 0, 255);

using DmxLevels = std::array<uint8_t, kDmxUniverseSlots>;

// One generator: built once from its scene entry with the runtime's network, and sending
// from the tick thread only.
struct DmxGeneratorRecord {
  DmxGeneratorRecord();
  ~DmxGeneratorRecord();
  DmxGeneratorRecord(DmxGeneratorRecord&&) noexcept;
  DmxGeneratorRecord& operator=(DmxGeneratorRecord&&) noexcept;

  std::unique_ptr<nlohmann::json> sceneEntry;  // a copy of the scene's generator object
  std::string protocol;                        // "artnet" unless the entry says otherwise
  DemoNetworkLink* link = nullptr;             // owned by the runtime
  std::unique_ptr<DemoUdpSocketFactory> socketFactory;
  DemoUdpSocket* socket = nullptr;  // made and owned by `socketFactory`
  uint8_t sequence = 0;             // of the last packet sent
  AcnCid cid{};                     // zero for Art-Net
};

// The source id of an sACN generator: a fixed prefix and the universe, low byte first.
AcnCid demoGeneratorCid(uint16_t universe);

// The 239.255.hi.lo group of an sACN universe; 0.0.0.0 outside universes 1 to 63999.
IPv4 sacnUniverseAddress(uint16_t universe);

// One frame of the generator: its sequence advances, then the packet goes out, an sACN frame to
// the universe's multicast group on UDP 5568 and ArtDmx to the venue broadcast on UDP 6454.
// False when the socket refused it.
bool sendDmxFrame(DmxGeneratorRecord& generator, uint16_t universe, const DmxLevels& levels);

std::array<uint8_t, kArtDmxPacketSize> buildArtDmxPacket(uint16_t universe, uint8_t sequence,
                                                         std::span<const uint8_t> levels);
std::array<uint8_t, kSacnDataPacketSize> buildSacnDataPacket(const AcnCid& cid, uint16_t universe,
                                                             uint8_t sequence,
                                                             std::span<const uint8_t> levels);

}  // namespace mx::demo
