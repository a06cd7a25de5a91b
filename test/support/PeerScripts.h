#pragma once

// What the peer tests that run the project's own python3 scripts need: the script's path in
// the source tree, a python3 with python3-websockets, and a free loopback port.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "ProcessRunner.h"

namespace mx::test {

// The file at `relative` in the source tree; empty when MARLIX_SOURCE_DIR is not set (ctest
// sets it).
inline std::string sourceFile(const std::string& relative) {
  const char* source = std::getenv("MARLIX_SOURCE_DIR");
  return source && *source ? std::string(source) + "/" + relative : std::string();
}

// Debian's python3 has python3-websockets; a python3 earlier on PATH may not. Empty when
// neither has it.
inline std::string pythonWithWebsockets() {
  for (const char* python : {"python3", "/usr/bin/python3"})
    if (runProcess({python, "-c", "import websockets"}).exitCode == 0) return python;
  return {};
}

// A TCP port on 127.0.0.1 that was free a moment ago.
inline uint16_t freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace mx::test
