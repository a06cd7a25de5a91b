/*
 * Keeps each created socket in a mutex-guarded list that owns it, while callers hold plain
 * references until they release it or the factory dies.
 */
#include "BoostUdpFactory.h"

#include <signal.h>

#include <algorithm>

#include "BoostUdpSocket.h"

BoostUdpFactory::BoostUdpFactory() {
  static std::once_flag ignored;
  std::call_once(ignored, [] { signal(SIGPIPE, SIG_IGN); });
}

BoostUdpFactory::~BoostUdpFactory() {
  // Destroyed after the lock is gone: a socket's destructor joins its receive thread, whose
  // handler could be waiting for this mutex.
  std::vector<std::unique_ptr<OVUdpSocket>> sockets;
  {
    std::lock_guard lock(mutex_);
    sockets.swap(sockets_);
  }
}

OVUdpSocket& BoostUdpFactory::createSocket() {
  std::lock_guard lock(mutex_);
  sockets_.push_back(std::make_unique<BoostUdpSocket>());
  // Refers to the heap object, so it survives the vector's growth.
  return *sockets_.back();
}

std::unique_ptr<OVUdpSocket> BoostUdpFactory::releaseSocket(OVUdpSocket& socket) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(sockets_.begin(), sockets_.end(),
                         [&](const auto& owned) { return owned.get() == &socket; });
  // Also the result of a second release.
  if (it == sockets_.end()) return nullptr;
  std::unique_ptr<OVUdpSocket> released = std::move(*it);
  sockets_.erase(it);
  return released;
}
