#pragma once

// Opens at most one UDP socket per port for the engines of one controller. In `PerLink` mode
// (the server program) each port gets an InterfaceAwareUdpSocket that binds every enabled
// network link; in `Direct` mode (the demo server) each port gets one factory socket.
//
// Each port has one intake lock (`intakeLock`), kept across close and reopen, under which
// every receive handler of that port's socket runs: the engine behind the port sees one
// datagram at a time on whichever link's thread it arrived, and may hold the lock in its
// tick to keep its handlers out. Receive handlers must not call the manager.
//
// The manager's mutex comes after every intake lock: a holder of one may call the manager
// (`intakeLock`, `findSocket`, `closeUdpSocket`, ...), so the manager takes no intake lock
// under its mutex; a socket is closed and its handler cleared after the mutex is released.
//
// A send may reconcile a binding away, which waits for that binding's receive thread to
// leave the handler. An engine that sends while holding a lock of its own that its receive
// handler also takes can therefore deadlock: in ticks that send, take the port's intake lock
// first, before the engine's own locks.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "IPv4.h"
#include "InterfaceAwareUdpSocket.h"
#include "StaticMultimap.h"

class UdpSocketFactory;

enum class SocketBindingMode : int {
  PerLink = 0,  // one socket per enabled link while a link manager is registered
  Direct = 1,   // one factory socket per port; the sockets choose links themselves
};

class OVSocketManager {
 public:
  using SocketTable = StaticMultimap<uint16_t, OVUdpSocket*, 4>;

  OVSocketManager(UdpSocketFactory& factory, SocketBindingMode mode, MonotonicNanos clock = {});
  ~OVSocketManager();
  OVSocketManager(const OVSocketManager&) = delete;
  OVSocketManager& operator=(const OVSocketManager&) = delete;

  // The socket of a new port; null when the port is already open (find it with
  // `findSocket`) or, in `Direct` mode, when no socket can be made or bound. `receive` is
  // installed before the socket opens: a socket may deliver at once (a replay's first
  // datagrams are due the moment it opens), and a handler set after the open misses those.
  OVUdpSocket* openUdpSocket(uint16_t port, OVUdpSocket::ReceiveHandler receive = {});
  void closeUdpSocket(uint16_t port);
  void closeAll();
  // Reconciles every interface-aware socket with the enabled links.
  void refreshBindings();

  // The open socket of a port, or null.
  OVUdpSocket* findSocket(uint16_t port) const;
  SocketTable sockets() const;

  // The lock every receive handler of the port's socket runs under, made on first use.
  std::shared_ptr<IntakeLock> intakeLock(uint16_t port);
  // Lets a port share a lock with another (one engine on two ports).
  void setIntakeLock(uint16_t port, std::shared_ptr<IntakeLock> lock);

  void setBindFailureCallback(InterfaceAwareUdpSocket::BindFailureCallback callback);
  void setBindRecoveredCallback(InterfaceAwareUdpSocket::BindRecoveredCallback callback);
  // Also set on every interface-aware socket made so far.
  void setPortSharedCallback(InterfaceAwareUdpSocket::PortSharedCallback callback);

 private:
  struct DirectSocket {
    uint16_t port;
    std::unique_ptr<OVUdpSocket> socket;
  };

  // A socket taken out of the tables, with what owned it, to be closed and destroyed once the
  // mutex is released.
  struct TakenSocket {
    OVUdpSocket* socket = nullptr;
    std::shared_ptr<InterfaceAwareUdpSocket> interfaceAware;
    std::unique_ptr<OVUdpSocket> direct;
  };

  std::shared_ptr<IntakeLock> intakeLockLocked(uint16_t port);
  void takeOutLocked(uint16_t port, std::vector<TakenSocket>& taken);
  static void closeTaken(std::vector<TakenSocket>& taken);

  UdpSocketFactory& factory_;
  SocketBindingMode mode_;
  MonotonicNanos clock_;
  mutable std::recursive_mutex mutex_;
  SocketTable sockets_;
  // Shared so that a refresh can run outside the mutex.
  std::vector<std::shared_ptr<InterfaceAwareUdpSocket>> interfaceAwareSockets_;
  std::vector<DirectSocket> directSockets_;
  std::map<uint16_t, std::shared_ptr<IntakeLock>> intakeLocks_;
  InterfaceAwareUdpSocket::BindFailureCallback bindFailureCallback_;
  InterfaceAwareUdpSocket::BindRecoveredCallback bindRecoveredCallback_;
  InterfaceAwareUdpSocket::PortSharedCallback portSharedCallback_;
};

// True for datagrams this host sent itself or that carry no usable source: 0.0.0.0,
// 127.0.0.0/8, `extra` (when not 0.0.0.0) and the address of any known network link. While a
// socket delivers a datagram on this thread, the link manager is asked once per source: the
// engines behind a socket check the same source at several layers.
bool isLocalOrIgnoredAddress(IPv4 source, IPv4 extra);
