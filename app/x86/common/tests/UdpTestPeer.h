#pragma once

// A plain UDP socket that plays the other side in the live socket tests, and a collector
// of what a receive handler was given.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "ConnectionInfo.h"

namespace udptest {

struct Datagram {
  ConnectionInfo info;
  std::vector<uint8_t> bytes;
};

// Everything a handler receives; `waitFor` gives up after a generous safety time-out.
class Received {
 public:
  void add(const ConnectionInfo& info, std::span<const uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    datagrams_.push_back({info, {bytes.begin(), bytes.end()}});
    changed_.notify_all();
  }
  bool waitFor(size_t count, std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return datagrams_.size() >= count; });
  }
  std::vector<Datagram> all() {
    std::lock_guard lock(mutex_);
    return datagrams_;
  }
  size_t size() {
    std::lock_guard lock(mutex_);
    return datagrams_.size();
  }
  void clear() {
    std::lock_guard lock(mutex_);
    datagrams_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Datagram> datagrams_;
};

inline sockaddr_in address(uint32_t hostOrder, uint16_t port) {
  sockaddr_in result{};
  result.sin_family = AF_INET;
  result.sin_addr.s_addr = htonl(hostOrder);
  result.sin_port = htons(port);
  return result;
}

class Peer {
 public:
  // Binds `bindAddress` (host order) on a free port, or on `port`.
  explicit Peer(uint32_t bindAddress = INADDR_LOOPBACK, uint16_t port = 0, bool reuse = false) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one));
    if (reuse) setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in local = address(bindAddress, port);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
      ::close(fd_);
      throw std::runtime_error("test peer cannot bind");
    }
    socklen_t length = sizeof(local);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    port_ = ntohs(local.sin_port);
    timeval timeout{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  }
  ~Peer() { ::close(fd_); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  uint16_t port() const { return port_; }
  int fd() const { return fd_; }

  void send(uint32_t destination, uint16_t port, const std::vector<uint8_t>& bytes) {
    sockaddr_in target = address(destination, port);
    if (sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&target),
               sizeof(target)) != ssize_t(bytes.size())) {
      throw std::runtime_error("test peer cannot send");
    }
  }
  // One datagram and its source address (host order); empty bytes after the time-out.
  std::vector<uint8_t> receive(uint32_t* source = nullptr) {
    std::vector<uint8_t> buffer(65536);
    sockaddr_in from{};
    socklen_t length = sizeof(from);
    ssize_t size =
        recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (size < 0) return {};
    if (source) *source = ntohl(from.sin_addr.s_addr);
    buffer.resize(size_t(size));
    return buffer;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A port no socket holds right now.
inline uint16_t freePort() {
  Peer probe(INADDR_ANY);
  return probe.port();
}

}  // namespace udptest
