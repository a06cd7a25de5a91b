#include "ArtNetPeerSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace mx::test {

namespace {
constexpr uint16_t kOpPoll = 0x2000;
constexpr uint16_t kOpTodRequest = 0x8000;
constexpr uint16_t kOpRdm = 0x8300;
constexpr uint8_t kProtocolVersion = 14;
constexpr uint8_t kRdmVersion = 0x01;  // RDM standard V1.0
constexpr size_t kTodRequestLength = 56;
}  // namespace

std::vector<uint8_t> artNetHeader(uint16_t opcode) {
  return {'A',
          'r',
          't',
          '-',
          'N',
          'e',
          't',
          0,
          uint8_t(opcode),
          uint8_t(opcode >> 8),
          0,
          kProtocolVersion};
}

uint16_t artNetOpcodeOf(std::span<const uint8_t> packet) {
  if (packet.size() < 12 || std::memcmp(packet.data(), "Art-Net", 8) != 0) return 0;
  return uint16_t(packet[8] | (packet[9] << 8));
}

std::vector<uint8_t> artPollPacket() {
  std::vector<uint8_t> packet = artNetHeader(kOpPoll);
  packet.push_back(0);  // Flags
  packet.push_back(0);  // DiagPriority
  return packet;
}

std::vector<uint8_t> artTodRequestPacket(uint8_t net, uint8_t address) {
  std::vector<uint8_t> packet = artNetHeader(kOpTodRequest);
  packet.insert(packet.end(), 9, 0);  // Filler1-2, Spare1-7
  packet.push_back(net);
  packet.push_back(0);  // Command: TodFull
  packet.push_back(1);  // AdCount
  packet.push_back(address);
  packet.resize(kTodRequestLength, 0);
  return packet;
}

std::vector<uint8_t> artRdmPacket(std::span<const uint8_t> rdmWithStartCode, uint8_t net,
                                  uint8_t address) {
  std::vector<uint8_t> packet = artNetHeader(kOpRdm);
  packet.push_back(kRdmVersion);
  packet.insert(packet.end(), 8, 0);  // Filler2, Spare1-5, FifoAvail, FifoMax
  packet.push_back(net);
  packet.push_back(0);  // Command: ArProcess
  packet.push_back(address);
  if (!rdmWithStartCode.empty()) {
    packet.insert(packet.end(), rdmWithStartCode.begin() + 1, rdmWithStartCode.end());
  }
  return packet;
}

ArtNetPeerSocket::ArtNetPeerSocket() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(kArtNetPeerPort);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
}

ArtNetPeerSocket::~ArtNetPeerSocket() { ::close(fd_); }

void ArtNetPeerSocket::send(const char* address, const std::vector<uint8_t>& packet) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kArtNetPeerPort);
  ::inet_pton(AF_INET, address, &to.sin_addr);
  ::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

std::vector<ArtNetDatagram> ArtNetPeerSocket::receiveFrom(int quietMs, bool firstOnly) {
  std::vector<ArtNetDatagram> out;
  pollfd pfd{fd_, POLLIN, 0};
  while (::poll(&pfd, 1, quietMs) == 1) {
    ArtNetDatagram datagram;
    datagram.bytes.resize(1500);
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n = ::recvfrom(fd_, datagram.bytes.data(), datagram.bytes.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n <= 0) break;
    datagram.bytes.resize(size_t(n));
    datagram.source = ntohl(from.sin_addr.s_addr);
    out.push_back(std::move(datagram));
    if (firstOnly) break;
  }
  return out;
}

std::vector<std::vector<uint8_t>> ArtNetPeerSocket::receive(int quietMs, bool firstOnly) {
  std::vector<std::vector<uint8_t>> out;
  for (ArtNetDatagram& datagram : receiveFrom(quietMs, firstOnly)) {
    out.push_back(std::move(datagram.bytes));
  }
  return out;
}

}  // namespace mx::test
