#include "BoostUdpSocket.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

#include "OVLogging.h"
#include "OVNetworkLinkInterface.h"
#include "OVX86NetworkLink.h"
#include "PortOwnerSnapshot.h"
#include "StringFunctions.h"

namespace {

// Full batches read back to back before the loop looks at its wake-up descriptor again.
constexpr int kReceiveRounds = 4;

// What a descriptor in the receive loop's epoll set is, kept beside it in the event's data.
enum class WaitKind : uint32_t { Primary, Wake, Extra };

uint64_t waitTag(WaitKind kind, int fd) { return (uint64_t(kind) << 32) | uint32_t(fd); }

// Adds a descriptor to the receive loop's set; 0 or the error.
int watchDescriptor(int epollFd, WaitKind kind, int fd) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = waitTag(kind, fd);
  return epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event) == 0 ? 0 : errno;
}

// Each port's short receive buffer is reported once per process.
void reportShortReceiveBuffer(uint16_t port, int granted, int asked) {
  static std::mutex mutex;
  static std::set<uint16_t> reported;
  {
    std::lock_guard lock(mutex);
    if (!reported.insert(port).second) return;
  }
  OVPLOG_WARNING << "UDP receive buffer of port " << port << " is " << granted
                 << " bytes, less than the " << asked
                 << " asked for; bursts beyond it are dropped by the kernel (raise "
                    "net.core.rmem_max)";
}

std::string dotted(uint32_t address) { return StringFunctions::ipv4ToString(IPv4(address)); }

std::string linkAddressText(const OVNetworkLinkInterface* link) {
  return dotted(link ? link->getIp().value() : 0);
}

bool isMulticast(uint32_t address) { return (address >> 28) == 0xE; }

sockaddr_in socketAddress(uint32_t address, uint16_t port) {
  sockaddr_in result{};
  result.sin_family = AF_INET;
  result.sin_addr.s_addr = htonl(address);
  result.sin_port = htons(port);
  return result;
}

[[noreturn]] void throwSystemError(int error, const char* what) {
  throw std::system_error(error, std::system_category(), what);
}

void setIntOption(int fd, int level, int option, int value, const char* what) {
  if (setsockopt(fd, level, option, &value, sizeof(value)) != 0) throwSystemError(errno, what);
}

// The interface a link stands for: by its name, which the host enumeration takes from the
// kernel, else by the index it recorded; 0 when neither names a present interface.
unsigned interfaceIndexOf(const OVNetworkLinkInterface* link) {
  if (!link) return 0;
  std::string name = link->getName();
  if (auto colon = name.find(':'); colon != std::string::npos) name.resize(colon);  // alias
  if (!name.empty()) {
    if (unsigned index = if_nametoindex(name.c_str())) return index;
  }
  if (auto* host = dynamic_cast<const OVX86NetworkLink*>(link)) {
    char buffer[IF_NAMESIZE];
    if (host->interfaceIndex && if_indextoname(host->interfaceIndex, buffer)) {
      return host->interfaceIndex;
    }
  }
  return 0;
}

void bindToInterface(int fd, unsigned index) {
#ifdef SO_BINDTOIFINDEX
  int value = int(index);
  if (setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &value, sizeof(value)) == 0) return;
  if (errno != ENOPROTOOPT) throwSystemError(errno, "BoostUdpSocket::bind to interface");
#endif
  char name[IF_NAMESIZE];
  if (!if_indextoname(index, name)) throwSystemError(errno, "BoostUdpSocket::bind to interface");
  if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, socklen_t(strlen(name))) != 0) {
    throwSystemError(errno, "BoostUdpSocket::bind to interface");
  }
}

// The exclusive-address probe: a bind of the same address, port and interface without
// SO_REUSEADDR fails with EADDRINUSE exactly when some socket already holds them.
bool probePortInUse(uint32_t address, uint16_t port, unsigned interfaceIndex) {
  if (port == 0) return false;
  int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  bool inUse = false;
  try {
    if (interfaceIndex) bindToInterface(probe, interfaceIndex);
    sockaddr_in target = socketAddress(address, port);
    inUse = bind(probe, reinterpret_cast<sockaddr*>(&target), sizeof(target)) != 0 &&
            errno == EADDRINUSE;
  } catch (const std::system_error&) {
    inUse = false;
  }
  ::close(probe);
  return inUse;
}

}  // namespace

size_t BoostUdpSocket::SendFailureKeyHash::operator()(const SendFailureKey& key) const {
  uint64_t value = (uint64_t(key.destination) << 32) ^ (uint64_t(key.port) << 16) ^
                   (uint64_t(key.linkAddress) * 0x9E3779B97F4A7C15ull) ^ uint64_t(key.error);
  return std::hash<uint64_t>()(value);
}

BoostUdpSocket::BoostUdpSocket(MonotonicNanos clock, PortOwnerSnapshot* owners)
    : clock_(clock ? std::move(clock) : monotonicNanos),
      owners_(owners ? *owners : PortOwnerSnapshot::instance()) {}

BoostUdpSocket::~BoostUdpSocket() {
  close();
  joinFinishedThread();
  closeDescriptors();
}

void BoostUdpSocket::open(uint16_t port) { open(port, nullptr); }

void BoostUdpSocket::open(uint16_t port, OVNetworkLinkInterface* link) {
  // Refused before anything is stored: the receive thread of an open socket reads it.
  if (running_.load()) throwSystemError(EISCONN, "BoostUdpSocket::open");
  if (receiveThread_.joinable() && receiveThread_.get_id() == std::this_thread::get_id()) {
    // Closed from its own handler, which still runs on the thread a new open would replace.
    throwSystemError(EDEADLK, "BoostUdpSocket::open");
  }
  joinFinishedThread();
  closeDescriptors();

  boundLink_ = link;
  boundLinkAddress_ = link ? link->getIp().value() : 0;
  port_ = port;
  const bool linkHasAddress = boundLinkAddress_ != 0 && boundLinkAddress_ != 0xFFFFFFFFu;
  boundAddress_ = linkHasAddress ? boundLinkAddress_ : 0;
  boundInterfaceIndex_ = linkHasAddress ? interfaceIndexOf(link) : 0;

  // Without an interface (a link the host does not know by name) the socket binds the
  // link's unicast address and so misses broadcast, as on hosts that bind addresses.
  const uint32_t bindAddress = boundInterfaceIndex_ ? 0 : boundAddress_;
  bindAddress_ = bindAddress;
  portShared_.store(probePortInUse(bindAddress, port, boundInterfaceIndex_));

  int fd = openBoundSocket(bindAddress, port);
  sockaddr_in local{};
  socklen_t length = sizeof(local);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
    port_ = ntohs(local.sin_port);
  }
  raiseReceiveBuffer(fd);
  // Bounds the single-socket wait, so that the loop turns to the epoll set soon after an
  // extra socket joins it while the primary one is idle.
  const timeval waitLimit{0, kSingleSocketWaitMicros};
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &waitLimit, sizeof(waitLimit)) != 0) {
    const int error = errno;
    ::close(fd);
    throwSystemError(error, "BoostUdpSocket::set receive timeout");
  }
  int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) {
    const int error = errno;
    ::close(fd);
    throwSystemError(error, "BoostUdpSocket::open");
  }
  // An epoll set rather than poll: at high rates the loop waits once per batch or so, and
  // poll would register with and leave every socket's wait queue each time.
  int epollFd = epoll_create1(EPOLL_CLOEXEC);
  int error = epollFd < 0 ? errno : watchDescriptor(epollFd, WaitKind::Primary, fd);
  if (error == 0) error = watchDescriptor(epollFd, WaitKind::Wake, wakeFd);
  if (error != 0) {
    if (epollFd >= 0) ::close(epollFd);
    ::close(wakeFd);
    ::close(fd);
    throwSystemError(error, "BoostUdpSocket::open");
  }
  fd_.store(fd);
  wakeFd_.store(wakeFd);
  epollFd_.store(epollFd);

  resubscribeMulticasts();

  resumeDelivery();
  running_.store(true);
  try {
    receiveThread_ = std::thread(&BoostUdpSocket::receiveLoop, this, epollFd, wakeFd);
  } catch (...) {
    running_.store(false);
    closeDescriptors();
    throw;
  }
}

int BoostUdpSocket::openBoundSocket(uint32_t bindAddress, uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throwSystemError(errno, "BoostUdpSocket::open");
  try {
    setIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1, "BoostUdpSocket::set reuse_address");
    setIntOption(fd, SOL_SOCKET, SO_BROADCAST, 1, "BoostUdpSocket::set broadcast");
    setIntOption(fd, IPPROTO_IP, IP_PKTINFO, 1, "BoostUdpSocket::set pktinfo");
    // Only the groups this socket joined, not every group some socket of the host joined.
    setIntOption(fd, IPPROTO_IP, IP_MULTICAST_ALL, 0, "BoostUdpSocket::set multicast_all");
    if (boundInterfaceIndex_) {
      bindToInterface(fd, boundInterfaceIndex_);
      ip_mreqn outbound{};
      outbound.imr_address.s_addr = htonl(boundLinkAddress_);
      outbound.imr_ifindex = int(boundInterfaceIndex_);
      if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &outbound, sizeof(outbound)) != 0) {
        throwSystemError(errno, "BoostUdpSocket::set multicast outbound_interface");
      }
    }
    sockaddr_in local = socketAddress(bindAddress, port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
      throwSystemError(errno, "BoostUdpSocket::bind");
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  return fd;
}

// Toward the kernel's limit: forced where the process may, else as far as rmem_max allows.
void BoostUdpSocket::raiseReceiveBuffer(int fd) {
  const int asked = kKernelReceiveBuffer;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &asked, sizeof(asked)) != 0) {
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &asked, sizeof(asked));
  }
  int granted = 0;
  socklen_t length = sizeof(granted);
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &length) != 0) return;
  // Linux reports twice the size it was given, the other half being its bookkeeping.
  if (granted / 2 < asked) reportShortReceiveBuffer(port_, granted / 2, asked);
}

void BoostUdpSocket::close() {
  stopDelivery();
  const bool wasRunning = running_.exchange(false);
  if (receiveThread_.joinable() && receiveThread_.get_id() == std::this_thread::get_id()) {
    // Called from our own handler: the loop ends once the handler returns. The descriptors
    // stay open until another thread joins the loop (open, close or the destructor), so no
    // one can reach a descriptor number that was closed here and given out again.
    return;
  }
  if (wasRunning) {
    // Ends a wait in the receive call (the kernel wakes it although the datagram socket is
    // not connected and the call reports ENOTCONN) and one in the epoll set.
    if (int fd = fd_.load(); fd >= 0) (void)::shutdown(fd, SHUT_RD);
    uint64_t one = 1;
    (void)!::write(wakeFd_.load(), &one, sizeof(one));
  }
  joinFinishedThread();
  closeDescriptors();
}

void BoostUdpSocket::joinFinishedThread() {
  if (receiveThread_.joinable() && receiveThread_.get_id() != std::this_thread::get_id()) {
    receiveThread_.join();
  }
}

void BoostUdpSocket::closeDescriptors() {
  if (int fd = fd_.exchange(-1); fd >= 0) ::close(fd);
  if (int wakeFd = wakeFd_.exchange(-1); wakeFd >= 0) ::close(wakeFd);
  if (int epollFd = epollFd_.exchange(-1); epollFd >= 0) ::close(epollFd);
  std::lock_guard lock(membershipMutex_);
  for (const ExtraSocket& extra : extraSockets_) ::close(extra.fd);
  extraSockets_.clear();
  hasExtraSockets_.store(false);
}

uint16_t BoostUdpSocket::localPort() const { return port_; }

// One receive call's worth of datagrams. The buffers are not zeroed: the kernel touches
// only the pages a datagram fills, so the batch costs memory only as large datagrams arrive.
struct BoostUdpSocket::ReceiveBatch {
  struct alignas(cmsghdr) Control {
    char bytes[CMSG_SPACE(sizeof(in_pktinfo))];
  };
  std::unique_ptr<uint8_t[]> buffers{new uint8_t[kReceiveBatch * kReceiveBufferSize]};
  std::array<mmsghdr, kReceiveBatch> messages{};
  std::array<iovec, kReceiveBatch> chunks{};
  std::array<sockaddr_in, kReceiveBatch> sources{};
  std::array<Control, kReceiveBatch> controls{};
  bool failed = false;  // the last receive failed with an error other than a time-out

  ReceiveBatch() {
    for (size_t i = 0; i < kReceiveBatch; ++i) {
      chunks[i] = {buffers.get() + i * kReceiveBufferSize, kReceiveBufferSize};
      msghdr& message = messages[i].msg_hdr;
      message.msg_name = &sources[i];
      message.msg_iov = &chunks[i];
      message.msg_iovlen = 1;
      message.msg_control = controls[i].bytes;
    }
    prepare(kReceiveBatch);
  }

  // Restores the lengths the kernel rewrote, in the first `used` entries only: a call at
  // high rates takes a few datagrams, and walking all entries each time costs more.
  void prepare(size_t used) {
    for (size_t i = 0; i < used; ++i) {
      msghdr& message = messages[i].msg_hdr;
      message.msg_namelen = sizeof(sockaddr_in);
      message.msg_controllen = sizeof(controls[i].bytes);
      message.msg_flags = 0;
      messages[i].msg_len = 0;
    }
  }
};

void BoostUdpSocket::receiveLoop(int epollFd, int wakeFd) {
  ReceiveBatch batch;
  std::array<epoll_event, 16> events;
  const int primaryFd = fd_.load();
  while (running_.load()) {
    if (!hasExtraSockets_.load()) {
      // One socket to read: wait in the receive itself, which takes what else is queued, so a
      // wake-up costs one call. close() ends the wait with a shutdown of the socket; an extra
      // socket opened meanwhile is watched from the next wait's time-out on.
      if (!receiveBatch(primaryFd, false, batch, MSG_WAITFORONE) && batch.failed) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      continue;
    }
    // Waiting for readiness and reading without blocking: a zero-length datagram is read (and
    // dropped) like any other, so it can never leave the socket looking idle while full.
    const int ready = epoll_wait(epollFd, events.data(), int(events.size()), 1000);
    if (ready < 0) {
      if (errno != EINTR) {
        OVPLOG_ERROR << "Error waiting for UDP packets: " << std::strerror(errno);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      continue;
    }
    if (!running_.load()) break;
    for (int i = 0; i < ready; ++i) {
      const uint64_t tag = events[size_t(i)].data.u64;
      const auto kind = WaitKind(tag >> 32);
      const int fd = int(uint32_t(tag));
      if (kind == WaitKind::Wake) {
        uint64_t count;
        (void)!::read(wakeFd, &count, sizeof(count));
        continue;
      }
      for (int round = 0; round < kReceiveRounds && running_.load(); ++round) {
        if (!receiveBatch(fd, kind == WaitKind::Extra, batch, MSG_DONTWAIT)) break;
      }
    }
  }
}

bool BoostUdpSocket::receiveBatch(int fd, bool extra, ReceiveBatch& batch, int flags) {
  batch.failed = false;
  const int count = recvmmsg(fd, batch.messages.data(), unsigned(kReceiveBatch), flags, nullptr);
  // The kernel rewrites the entries it fills (and, failing, none), so only those are reset.
  const struct Reset {
    ReceiveBatch& batch;
    int count;
    ~Reset() { batch.prepare(count > 0 ? size_t(count) : 0); }
  } reset{batch, count};
  if (count < 0) {
    // EAGAIN: nothing waiting, or the blocking wait's time-out.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    if (errno != EINTR && running_.load()) {
      OVPLOG_ERROR << "Error receiving UDP packet: " << std::strerror(errno);
      batch.failed = true;
      return false;
    }
    return true;
  }
  // A handler may close the socket: the rest of the batch is then not delivered.
  for (int i = 0; i < count && running_.load(); ++i) deliverOne(batch, size_t(i), extra);
  // A short batch emptied the queue.
  return size_t(count) == kReceiveBatch;
}

void BoostUdpSocket::deliverOne(ReceiveBatch& batch, size_t index, bool extra) {
  msghdr& message = batch.messages[index].msg_hdr;
  const size_t size = batch.messages[index].msg_len;
  if (size == 0) return;
  const in_pktinfo* packetInfo = nullptr;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO) {
      packetInfo = reinterpret_cast<const in_pktinfo*>(CMSG_DATA(header));
    }
  }

  const sockaddr_in& source = batch.sources[index];
  ConnectionInfo info;
  info.sourceIp = IPv4(ntohl(source.sin_addr.s_addr));
  info.sourcePort = ntohs(source.sin_port);
  info.localIp = IPv4(boundLinkAddress_);
  info.localPort = port_;
  info.link = boundLink_;
  if (packetInfo) {
    const uint32_t destination = ntohl(packetInfo->ipi_addr.s_addr);
    info.destinationIp = IPv4(destination);
    // The kernel gives a datagram for one of the host's addresses that address as its local
    // address, and a broadcast or group datagram the interface's address.
    info.destinationIsLocal =
        destination == ntohl(packetInfo->ipi_spec_dst.s_addr) && !isMulticast(destination);
    // Broadcast reaches every socket on the port: the primary one delivers it.
    if (extra && !info.destinationIsLocal && !isMulticast(destination)) return;
  }

  if ((message.msg_flags & MSG_TRUNC) || size == kReceiveBufferSize) {
    OVPLOG_WARNING << "Probably received truncated UDP packet since our buffer with size "
                   << kReceiveBufferSize << " was too short. Packet from "
                   << StringFunctions::ipv4ToString(info.sourceIp) << " port " << info.sourcePort;
  }
  try {
    deliver(info, std::span<const uint8_t>(batch.buffers.get() + index * kReceiveBufferSize,
                                           std::min(size, kReceiveBufferSize)));
  } catch (const std::exception& error) {
    OVPLOG_ERROR << "UDP receive handler failed: " << error.what();
  } catch (...) {
    OVPLOG_ERROR << "UDP receive handler failed";
  }
}

bool BoostUdpSocket::sendPacket(IPv4 destination, uint16_t port, std::span<const uint8_t> data,
                                OVNetworkLinkInterface* link) {
  if (destination.isEmpty()) {
    OVPLOG_WARNING << "BoostUdp::sendPacket refusing to send packet to"
                   << StringFunctions::ipv4ToString(destination) << " port " << port << " via link "
                   << linkAddressText(link);
    return false;
  }
  if (link && boundLink_ && link != boundLink_) {
    OVPLOG_WARNING << "BoostUdpSocket::sendPacket requested link " << linkAddressText(link)
                   << " on socket bound to " << dotted(boundLinkAddress_);
    return false;
  }
  const int fd = fd_.load();
  if (link && isMulticast(destination.value())) {
    if (link->isUsable()) {
      ip_mreqn outbound{};
      outbound.imr_address.s_addr = htonl(link->getIp().value());
      outbound.imr_ifindex =
          int(link == boundLink_ ? boundInterfaceIndex_ : interfaceIndexOf(link));
      if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &outbound, sizeof(outbound)) != 0) {
        int error = errno;
        OVLOG(3)
            .event("network.socket.multicast_interface_error")
            .metadata("errorValue", int32_t(error))
            .metadata("outboundInterface", StringFunctions::ipv4ToString(link->getIp()))
            .error(std::strerror(error))
            .message("Failed to set multicast outbound interface");
      }
    } else {
      bool first;
      {
        std::lock_guard lock(membershipMutex_);
        first = multicastRefusedLinks_.insert(link).second;
      }
      if (first) {
        OVLOG(2)
            .event("network.socket.multicast_interface_error")
            .metadata("interfaceIp", link->getIp())
            .message("Skipping multicast send: interface does not support multicast");
      }
      return false;
    }
  }

  sockaddr_in target = socketAddress(destination.value(), port);
  iovec chunk{const_cast<uint8_t*>(data.data()), data.size()};
  msghdr message{};
  message.msg_name = &target;
  message.msg_namelen = sizeof(target);
  message.msg_iov = &chunk;
  message.msg_iovlen = 1;
  // A socket bound to an interface sends with the link's address as source and out of that
  // interface, whatever address the routing table would pick.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  if (boundInterfaceIndex_) {
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = IPPROTO_IP;
    header->cmsg_type = IP_PKTINFO;
    header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo packetInfo{};
    packetInfo.ipi_ifindex = int(boundInterfaceIndex_);
    packetInfo.ipi_spec_dst.s_addr = htonl(boundLinkAddress_);
    std::memcpy(CMSG_DATA(header), &packetInfo, sizeof(packetInfo));
  }

  ssize_t sent = sendmsg(fd, &message, MSG_NOSIGNAL);
  // The link may carry an address its host has not taken yet (a device told to use a new one
  // before the host's script has applied it): the kernel refuses that source (or finds no
  // route from it), so the datagram leaves with the interface's own address instead.
  const bool sourceRefused =
      sent < 0 && (errno == EINVAL || errno == EADDRNOTAVAIL || errno == ENETUNREACH);
  if (sourceRefused && boundInterfaceIndex_ && boundLinkAddress_ != 0) {
    in_pktinfo packetInfo{};
    packetInfo.ipi_ifindex = int(boundInterfaceIndex_);
    std::memcpy(CMSG_DATA(CMSG_FIRSTHDR(&message)), &packetInfo, sizeof(packetInfo));
    sent = sendmsg(fd, &message, MSG_NOSIGNAL);
  }
  if (sent < 0) {
    int error = errno;
    logSendFailure(destination, port, link, error);
    OVLOG(3)
        .event("network.socket.send_error")
        .metadata("destinationIp", destination)
        .metadata("destinationPort", port)
        .metadata("boundIp", IPv4(boundLinkAddress_))
        .metadata("boundPort", port_)
        .metadata("errorValue", int32_t(error))
        .error(std::strerror(error))
        .message("UDP send failed");
    return false;
  }
  if (size_t(sent) < data.size()) {
    OVLOG(3)
        .event("network.socket.send_partial")
        .metadata("sent", int64_t(sent))
        .metadata("total", int64_t(data.size()))
        .message("UDP send incomplete");
  }
  return true;
}

void BoostUdpSocket::logSendFailure(IPv4 destination, uint16_t port, OVNetworkLinkInterface* link,
                                    int error) {
  SendFailureKey key{destination.value(), port, link ? link->getIp().value() : 0, error};
  uint32_t suppressed = 0;
  {
    std::lock_guard lock(sendFailureMutex_);
    SendFailureWindow& window = sendFailureWindows_[key];
    int64_t now = clock_();
    if (now < window.nextAllowed) {
      ++window.suppressed;
      return;
    }
    suppressed = window.suppressed;
    window.nextAllowed = now + kSendWarningIntervalNanos;
    window.suppressed = 0;
  }
  std::string text =
      "BoostUdpSocket::sendPacket failed sending " + StringFunctions::ipv4ToString(destination) +
      ":" + std::to_string(port) + " via link " + linkAddressText(link) + " from bound link " +
      dotted(boundLinkAddress_) + ":" + std::to_string(port_) + ": " + std::strerror(error);
  if (suppressed > 0) {
    text += " (" + std::to_string(suppressed) + " similar warnings suppressed)";
  }
  OVPLOG_WARNING << text;
}

bool BoostUdpSocket::sendPacketWithMulticastTtl(IPv4 destination, uint16_t port,
                                                std::span<const uint8_t> data, uint8_t ttl,
                                                OVNetworkLinkInterface* link) {
  int value = ttl;
  if (setsockopt(fd_.load(), IPPROTO_IP, IP_MULTICAST_TTL, &value, sizeof(value)) != 0) {
    OVPLOG_WARNING << "Failed to set multicast TTL to " << int(ttl) << ": " << std::strerror(errno);
    return false;
  }
  return sendPacket(destination, port, data, link);
}

int BoostUdpSocket::changeMembership(int fd, int option, uint32_t group,
                                     OVNetworkLinkInterface* link) {
  ip_mreqn request{};
  request.imr_multiaddr.s_addr = htonl(group);
  if (link) {
    request.imr_address.s_addr = htonl(link->getIp().value());
    request.imr_ifindex = int(link == boundLink_ && boundInterfaceIndex_ ? boundInterfaceIndex_
                                                                         : interfaceIndexOf(link));
  }
  return setsockopt(fd, IPPROTO_IP, option, &request, sizeof(request)) == 0 ? 0 : errno;
}

// Leaves the group on whichever socket joined it.
int BoostUdpSocket::changeMembership(int option, uint32_t group, OVNetworkLinkInterface* link) {
  if (option == IP_ADD_MEMBERSHIP) return joinAnywhere(group, link);
  int error = changeMembership(fd_.load(), option, group, link);
  if (error != EADDRNOTAVAIL) return error;
  std::lock_guard lock(membershipMutex_);
  const Membership membership{group, link};
  for (ExtraSocket& extra : extraSockets_) {
    if (std::find(extra.groups.begin(), extra.groups.end(), membership) == extra.groups.end())
      continue;
    error = changeMembership(extra.fd, option, group, link);
    if (error == 0) std::erase(extra.groups, membership);
    return error;
  }
  return error;
}

int BoostUdpSocket::joinAnywhere(uint32_t group, OVNetworkLinkInterface* link) {
  int error = changeMembership(fd_.load(), IP_ADD_MEMBERSHIP, group, link);
  if (error != ENOBUFS) return error;
  std::lock_guard lock(membershipMutex_);
  const Membership membership{group, link};
  for (ExtraSocket& extra : extraSockets_) {
    error = changeMembership(extra.fd, IP_ADD_MEMBERSHIP, group, link);
    if (error == 0) extra.groups.push_back(membership);
    if (error != ENOBUFS) return error;
  }
  if (fd_.load() < 0) return error;
  int fd;
  try {
    fd = openBoundSocket(bindAddress_, port_);
  } catch (const std::system_error& failure) {
    return failure.code().value();
  }
  raiseReceiveBuffer(fd);
  error = changeMembership(fd, IP_ADD_MEMBERSHIP, group, link);
  // The receive loop reads it from the next wait on.
  if (error == 0) error = watchDescriptor(epollFd_.load(), WaitKind::Extra, fd);
  if (error != 0) {
    ::close(fd);
    return error;
  }
  extraSockets_.push_back({fd, {membership}});
  hasExtraSockets_.store(true);
  return 0;
}

void BoostUdpSocket::subscribeMulticast(IPv4 group, OVNetworkLinkInterface* link) {
  changeMembership(IP_DROP_MEMBERSHIP, group.value(), link);
  int error = changeMembership(IP_ADD_MEMBERSHIP, group.value(), link);
  if (error == EADDRINUSE) {
    OVPLOG_INFO << "Multicast group " << StringFunctions::ipv4ToString(group)
                << " already joined, continuing";
  } else if (error != 0) {
    OVPLOG_WARNING << "Failed to join multicast group " << StringFunctions::ipv4ToString(group)
                   << " on link " << linkAddressText(link) << ": " << std::strerror(error);
    return;
  }
  std::lock_guard lock(membershipMutex_);
  Membership membership{group.value(), link};
  if (std::find(memberships_.begin(), memberships_.end(), membership) == memberships_.end()) {
    memberships_.push_back(membership);
  }
}

void BoostUdpSocket::unsubscribeMulticast(IPv4 group, OVNetworkLinkInterface* link) {
  if (int error = changeMembership(IP_DROP_MEMBERSHIP, group.value(), link); error != 0) {
    OVPLOG_WARNING << "Failed to leave multicast group " << StringFunctions::ipv4ToString(group)
                   << " on link " << linkAddressText(link) << ": " << std::strerror(error);
    return;
  }
  std::lock_guard lock(membershipMutex_);
  std::erase(memberships_, Membership{group.value(), link});
}

void BoostUdpSocket::resubscribeMulticasts() {
  std::vector<Membership> memberships;
  {
    std::lock_guard lock(membershipMutex_);
    memberships = memberships_;
  }
  for (const auto& membership : memberships) {
    changeMembership(IP_DROP_MEMBERSHIP, membership.group, membership.link);
    int error = changeMembership(IP_ADD_MEMBERSHIP, membership.group, membership.link);
    if (error != 0 && error != EADDRINUSE) {
      OVPLOG_WARNING << "Failed to (re)join multicast group " << dotted(membership.group) << ": "
                     << std::strerror(error);
    }
  }
}

bool BoostUdpSocket::refreshPortShared() {
  bool shared =
      findForeignUdpPortOwner(owners_, htonl(boundAddress_), htons(port_), uint32_t(getpid()));
  portShared_.store(shared);
  return shared;
}
