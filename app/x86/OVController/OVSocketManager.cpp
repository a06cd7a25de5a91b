#include "OVSocketManager.h"

#include <algorithm>

#include "OVLogging.h"
#include "OVNetworkLinkInterface.h"
#include "OVNetworkLinkManagerInterface.h"
#include "UdpSocketFactory.h"

OVSocketManager::OVSocketManager(UdpSocketFactory& factory, SocketBindingMode mode,
                                 MonotonicNanos clock)
    : factory_(factory), mode_(mode), clock_(std::move(clock)) {}

OVSocketManager::~OVSocketManager() {
  closeAll();
  std::vector<std::shared_ptr<InterfaceAwareUdpSocket>> interfaceAware;
  std::vector<DirectSocket> direct;
  {
    std::lock_guard lock(mutex_);
    bindFailureCallback_ = {};
    bindRecoveredCallback_ = {};
    portSharedCallback_ = {};
    interfaceAware.swap(interfaceAwareSockets_);
    direct.swap(directSockets_);
  }
}

OVUdpSocket* OVSocketManager::openUdpSocket(uint16_t port, OVUdpSocket::ReceiveHandler receive) {
  std::lock_guard lock(mutex_);
  if (sockets_.containsKey(port)) return nullptr;

  OVUdpSocket* socket = nullptr;
  if (mode_ == SocketBindingMode::PerLink && OVNetworkLinkManagerInterface::getInstance()) {
    auto interfaceAware = std::make_shared<InterfaceAwareUdpSocket>(factory_, port, clock_);
    if (bindFailureCallback_) interfaceAware->setBindFailureCallback(bindFailureCallback_);
    if (bindRecoveredCallback_) interfaceAware->setBindRecoveredCallback(bindRecoveredCallback_);
    if (portSharedCallback_) interfaceAware->setPortSharedCallback(portSharedCallback_);
    socket = interfaceAware.get();
    interfaceAwareSockets_.push_back(std::move(interfaceAware));
  } else {
    if (!factory_.canCreateSocket()) return nullptr;
    socket = &factory_.createSocket();
    if (mode_ == SocketBindingMode::Direct) {
      if (auto owned = factory_.releaseSocket(*socket)) {
        directSockets_.push_back({port, std::move(owned)});
      }
    }
  }
  socket->setIntakeLock(intakeLockLocked(port));
  // Not yet open, so no delivery is under way and this takes no intake lock.
  if (receive) socket->setReceiveHandler(std::move(receive));
  sockets_.add(port, socket);

  if (mode_ == SocketBindingMode::Direct) {
    try {
      socket->open(port);
    } catch (const std::exception& error) {
      const char* text = error.what() ? error.what() : "(null)";
      OVPLOG_WARNING << "OVSocketManager could not bind UDP socket for port " << port << ": "
                     << text;
      // Never opened, so no receive thread and no handler call to wait for.
      std::vector<TakenSocket> taken;
      takeOutLocked(port, taken);
      taken.clear();
      if (bindFailureCallback_) bindFailureCallback_(port, text);
      return nullptr;
    }
    return socket;
  }
  try {
    socket->open(port);
  } catch (...) {
    // Only a factory socket (no link manager) throws here; the port stays free to retry.
    sockets_.removeKey(port);
    throw;
  }
  return socket;
}

void OVSocketManager::closeUdpSocket(uint16_t port) {
  std::vector<TakenSocket> taken;
  {
    std::lock_guard lock(mutex_);
    takeOutLocked(port, taken);
  }
  closeTaken(taken);
}

void OVSocketManager::closeAll() {
  std::vector<TakenSocket> taken;
  {
    std::lock_guard lock(mutex_);
    std::vector<uint16_t> ports;
    for (const auto& [port, socket] : sockets_) {
      if (ports.size() == SocketTable::capacity) break;
      ports.push_back(port);
    }
    for (uint16_t port : ports) takeOutLocked(port, taken);
  }
  closeTaken(taken);
}

void OVSocketManager::takeOutLocked(uint16_t port, std::vector<TakenSocket>& taken) {
  TakenSocket entry;
  if (OVUdpSocket** socket = sockets_.findValue(port); socket) entry.socket = *socket;
  sockets_.removeKey(port);
  for (auto it = interfaceAwareSockets_.begin(); it != interfaceAwareSockets_.end();) {
    if ((*it)->port() != port) {
      ++it;
      continue;
    }
    if ((*it).get() == entry.socket) {
      entry.interfaceAware = std::move(*it);
    } else {
      taken.push_back({nullptr, std::move(*it), nullptr});
    }
    it = interfaceAwareSockets_.erase(it);
  }
  for (auto it = directSockets_.begin(); it != directSockets_.end();) {
    if (it->port != port) {
      ++it;
      continue;
    }
    if (it->socket.get() == entry.socket) {
      entry.direct = std::move(it->socket);
    } else {
      taken.push_back({nullptr, nullptr, std::move(it->socket)});
    }
    it = directSockets_.erase(it);
  }
  taken.push_back(std::move(entry));
}

void OVSocketManager::closeTaken(std::vector<TakenSocket>& taken) {
  // Closing waits for the socket's receive threads and clearing the handler takes the port's
  // intake lock, which a caller of this manager may hold: both happen outside the mutex.
  for (TakenSocket& entry : taken) {
    if (entry.socket == nullptr) continue;
    entry.socket->close();
    entry.socket->setReceiveHandler({});
  }
  taken.clear();
}

void OVSocketManager::refreshBindings() {
  std::vector<std::shared_ptr<InterfaceAwareUdpSocket>> sockets;
  {
    std::lock_guard lock(mutex_);
    sockets = interfaceAwareSockets_;
  }
  for (const auto& socket : sockets) socket->syncBindings();
}

OVUdpSocket* OVSocketManager::findSocket(uint16_t port) const {
  std::lock_guard lock(mutex_);
  OVUdpSocket* const* socket = sockets_.findValue(port);
  return socket ? *socket : nullptr;
}

OVSocketManager::SocketTable OVSocketManager::sockets() const {
  std::lock_guard lock(mutex_);
  return sockets_;
}

std::shared_ptr<IntakeLock> OVSocketManager::intakeLock(uint16_t port) {
  std::lock_guard lock(mutex_);
  return intakeLockLocked(port);
}

std::shared_ptr<IntakeLock> OVSocketManager::intakeLockLocked(uint16_t port) {
  auto& lock = intakeLocks_[port];
  if (!lock) lock = std::make_shared<IntakeLock>();
  return lock;
}

void OVSocketManager::setIntakeLock(uint16_t port, std::shared_ptr<IntakeLock> intake) {
  if (!intake) return;
  std::lock_guard lock(mutex_);
  intakeLocks_[port] = intake;
  if (OVUdpSocket** socket = sockets_.findValue(port); socket && *socket) {
    (*socket)->setIntakeLock(intake);
  }
}

void OVSocketManager::setBindFailureCallback(
    InterfaceAwareUdpSocket::BindFailureCallback callback) {
  std::lock_guard lock(mutex_);
  bindFailureCallback_ = std::move(callback);
}

void OVSocketManager::setBindRecoveredCallback(
    InterfaceAwareUdpSocket::BindRecoveredCallback callback) {
  std::lock_guard lock(mutex_);
  bindRecoveredCallback_ = std::move(callback);
}

void OVSocketManager::setPortSharedCallback(InterfaceAwareUdpSocket::PortSharedCallback callback) {
  std::lock_guard lock(mutex_);
  portSharedCallback_ = std::move(callback);
  for (const auto& socket : interfaceAwareSockets_)
    socket->setPortSharedCallback(portSharedCallback_);
}

bool isLocalOrIgnoredAddress(IPv4 source, IPv4 extra) {
  if (source.isEmpty() || source.octet(0) == 127) return true;
  if (!extra.isEmpty() && source == extra) return true;
  auto* manager = OVNetworkLinkManagerInterface::getInstance();
  if (manager == nullptr) return false;
  DatagramDelivery::LinkAddressAnswer* answer = DatagramDelivery::linkAddressAnswer();
  if (answer == nullptr) return manager->hasLinkAddress(source);
  if (answer->manager != manager || answer->source != source.value()) {
    *answer = {manager, source.value(), manager->hasLinkAddress(source)};
  }
  return answer->isLinkAddress;
}
