#pragma once

// A plain UDP socket on the Art-Net port for tests that talk to an Art-Net peer (olad) from
// inside a network namespace, and the few Art-Net 4 packets such tests send. Create it on the
// namespace's thread (NetworkNamespace::run), so that it binds there.

#include <cstdint>
#include <span>
#include <vector>

namespace mx::test {

inline constexpr uint16_t kArtNetPeerPort = 6454;

// "Art-Net", the OpCode (low byte first) and protocol version 14.
std::vector<uint8_t> artNetHeader(uint16_t opcode);
// The OpCode of an Art-Net packet; 0 for anything else.
uint16_t artNetOpcodeOf(std::span<const uint8_t> packet);
// ArtPoll with no flags.
std::vector<uint8_t> artPollPacket();
// ArtTodRequest (TodFull) for one Port-Address.
std::vector<uint8_t> artTodRequestPacket(uint8_t net, uint8_t address);
// ArtRdm (ArProcess) carrying an RDM message, which is given with its start code.
std::vector<uint8_t> artRdmPacket(std::span<const uint8_t> rdmWithStartCode, uint8_t net,
                                  uint8_t address);

struct ArtNetDatagram {
  uint32_t source = 0;  // host order
  std::vector<uint8_t> bytes;
};

class ArtNetPeerSocket {
 public:
  // Bound to the wildcard address (broadcast replies reach it), broadcast allowed.
  ArtNetPeerSocket();
  ~ArtNetPeerSocket();
  ArtNetPeerSocket(const ArtNetPeerSocket&) = delete;
  ArtNetPeerSocket& operator=(const ArtNetPeerSocket&) = delete;

  void send(const char* address, const std::vector<uint8_t>& packet);
  // Every datagram until `quietMs` pass without one (or the first, with `firstOnly`).
  std::vector<ArtNetDatagram> receiveFrom(int quietMs, bool firstOnly = false);
  // The same, bytes only.
  std::vector<std::vector<uint8_t>> receive(int quietMs, bool firstOnly = false);

 private:
  int fd_ = -1;
};

}  // namespace mx::test
