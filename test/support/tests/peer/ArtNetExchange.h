#pragma once

// A bare Art-Net exchange for the fixtures' own tests: one packet out from port 6454, the
// first answer with the wanted OpCode back.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace fixturetest {

// "Art-Net\0", OpCode little-endian, ProtVer 14, the rest zero.
inline std::vector<uint8_t> artNetHeader(uint16_t opCode, size_t length) {
  std::vector<uint8_t> packet(length, 0);
  const char id[] = "Art-Net";
  std::copy(id, id + 8, packet.begin());
  packet[8] = uint8_t(opCode);
  packet[9] = uint8_t(opCode >> 8);
  packet[11] = 14;
  return packet;
}

// Sends `packet` to `destination` (unicast or broadcast) from port 6454 and returns the
// first datagram with `opCode`; empty when none came within 2 s.
inline std::vector<uint8_t> askArtNet(const char* destination, const std::vector<uint8_t>& packet,
                                      uint16_t opCode) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(6454);
  ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  sockaddr_in to = local;
  ::inet_pton(AF_INET, destination, &to.sin_addr);
  ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  std::vector<uint8_t> answer;
  pollfd pfd{fd, POLLIN, 0};
  while (::poll(&pfd, 1, 2000) == 1) {
    std::vector<uint8_t> buffer(1024);
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0) break;
    buffer.resize(size_t(n));
    if (buffer.size() >= 10 && buffer[8] == uint8_t(opCode) && buffer[9] == uint8_t(opCode >> 8)) {
      answer = buffer;
      break;
    }
  }
  ::close(fd);
  return answer;
}

}  // namespace fixturetest
