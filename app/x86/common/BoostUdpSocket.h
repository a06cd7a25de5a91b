#pragma once

// The server program's real UDP socket: one IPv4 socket of the host, bound to one port and,
// when opened with a network link, to that link.
//
// Linux delivers no broadcast or multicast to a socket bound to a unicast address, so a
// socket opened on a link binds the any-address on the link's interface (SO_BINDTODEVICE),
// keeps the link's address as its bound address (for ConnectionInfo and the send checks),
// sends with that address as source and receives only the multicast groups it joined itself.
// Every datagram carries its destination in ConnectionInfo: the kernel hands a unicast
// datagram for any address of the interface to just one of the sockets bound there, so the
// socket layer, which knows the links of an interface, decides whose it is. It receives on a
// thread of its own and sends on the caller's thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "MonotonicClock.h"
#include "OVUdpSocket.h"

class PortOwnerSnapshot;

class BoostUdpSocket : public OVUdpSocket {
 public:
  static constexpr size_t kReceiveBufferSize = 65535;
  // Datagrams taken per receive call.
  static constexpr size_t kReceiveBatch = 32;
  // The kernel receive buffer asked for: about 50 ms of a 150,000 packets/s stream.
  static constexpr int kKernelReceiveBuffer = 8 * 1024 * 1024;
  // The longest single-socket receive wait before the loop looks for extra sockets.
  static constexpr long kSingleSocketWaitMicros = 200'000;
  static constexpr int64_t kSendWarningIntervalNanos = 60'000'000'000;

  // `clock` (monotonic nanoseconds) paces the send-failure warnings, the steady clock when
  // empty; `owners` answers the port-sharing refresh, the process-wide snapshot when null.
  explicit BoostUdpSocket(MonotonicNanos clock = {}, PortOwnerSnapshot* owners = nullptr);
  ~BoostUdpSocket() override;

  void open(uint16_t port, OVNetworkLinkInterface* link) override;
  void open(uint16_t port) override;
  void close() override;
  bool sendPacket(IPv4 destination, uint16_t port, std::span<const uint8_t> data,
                  OVNetworkLinkInterface* link = nullptr) override;
  bool sendPacketWithMulticastTtl(IPv4 destination, uint16_t port, std::span<const uint8_t> data,
                                  uint8_t ttl, OVNetworkLinkInterface* link = nullptr) override;
  void subscribeMulticast(IPv4 group, OVNetworkLinkInterface* link = nullptr) override;
  void unsubscribeMulticast(IPv4 group, OVNetworkLinkInterface* link = nullptr) override;
  bool isPortShared() override { return portShared_.load(); }
  bool refreshPortShared() override;

  // The local port actually bound (useful after opening port 0).
  uint16_t localPort() const;

 private:
  struct Membership {
    uint32_t group;
    OVNetworkLinkInterface* link;
    bool operator==(const Membership&) const = default;
  };
  // The kernel limits the groups one socket joins (net.ipv4.igmp_max_memberships): further
  // groups go to extra sockets on the same port and interface, which take only multicast and
  // unicast (the primary takes broadcast, so that none arrives twice).
  struct ExtraSocket {
    int fd = -1;
    std::vector<Membership> groups;
  };
  struct ReceiveBatch;
  struct SendFailureKey {
    uint32_t destination;
    uint16_t port;
    uint32_t linkAddress;
    int error;
    bool operator==(const SendFailureKey&) const = default;
  };
  struct SendFailureKeyHash {
    size_t operator()(const SendFailureKey& key) const;
  };
  struct SendFailureWindow {
    int64_t nextAllowed = 0;
    uint32_t suppressed = 0;
  };

  void receiveLoop(int epollFd, int wakeFd);
  // Reads one batch; false when nothing was waiting.
  bool receiveBatch(int fd, bool extra, ReceiveBatch& batch, int flags);
  void deliverOne(ReceiveBatch& batch, size_t index, bool extra);
  // A socket bound like the primary one, for receiving.
  int openBoundSocket(uint32_t bindAddress, uint16_t port);
  void raiseReceiveBuffer(int fd);
  int changeMembership(int fd, int option, uint32_t group, OVNetworkLinkInterface* link);
  int changeMembership(int option, uint32_t group, OVNetworkLinkInterface* link);
  // Joins on the primary socket, else on an extra one (opened when all are full).
  int joinAnywhere(uint32_t group, OVNetworkLinkInterface* link);
  void resubscribeMulticasts();
  void logSendFailure(IPv4 destination, uint16_t port, OVNetworkLinkInterface* link, int error);
  void closeDescriptors();
  void joinFinishedThread();

  MonotonicNanos clock_;
  PortOwnerSnapshot& owners_;
  std::atomic<int> fd_{-1};
  std::atomic<int> wakeFd_{-1};
  std::atomic<int> epollFd_{-1};  // the receive loop's set: primary, wake-up and extra sockets
  // Whether any extra socket is open: until one is, the loop waits in the primary's receive.
  std::atomic<bool> hasExtraSockets_{false};
  std::set<OVNetworkLinkInterface*> multicastRefusedLinks_;
  OVNetworkLinkInterface* boundLink_ = nullptr;
  uint32_t boundLinkAddress_ = 0;
  unsigned boundInterfaceIndex_ = 0;  // the device bound to; 0 for none
  uint16_t port_ = 0;
  std::atomic<bool> portShared_{false};
  uint32_t boundAddress_ = 0;
  std::thread receiveThread_;
  std::atomic<bool> running_{false};
  std::mutex membershipMutex_;  // memberships, refused links and extra sockets
  std::vector<Membership> memberships_;
  std::vector<ExtraSocket> extraSockets_;
  uint32_t bindAddress_ = 0;
  std::mutex sendFailureMutex_;
  std::unordered_map<SendFailureKey, SendFailureWindow, SendFailureKeyHash> sendFailureWindows_;
};
