#pragma once

// A UDP socket connected to a port on loopback, for benchmarks that feed a live socket.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

// The connected socket, or -1 when the port cannot be reached.
inline int connectLoopbackSender(uint16_t port) {
  int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  target.sin_port = htons(port);
  if (sender < 0 || connect(sender, reinterpret_cast<sockaddr*>(&target), sizeof(target)) != 0) {
    if (sender >= 0) ::close(sender);
    return -1;
  }
  return sender;
}
