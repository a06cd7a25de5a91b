#include "OVUdpSocket.h"

#include <chrono>

namespace {
// How often a delivery waiting for the intake lock looks whether its socket is closing.
constexpr std::chrono::milliseconds kIntakeWaitSlice{5};
}  // namespace

constinit thread_local int DatagramDelivery::depth_ = 0;
constinit thread_local DatagramDelivery::LinkAddressAnswer DatagramDelivery::answer_{};

OVUdpSocket::OVUdpSocket()
    : intake_(std::make_shared<IntakeLock>()), currentIntake_(intake_.get()) {}

OVUdpSocket::~OVUdpSocket() = default;

void OVUdpSocket::open(uint16_t port, OVNetworkLinkInterface*) { open(port); }

bool OVUdpSocket::sendPacketWithMulticastTtl(IPv4 destination, uint16_t port,
                                             std::span<const uint8_t> data, uint8_t,
                                             OVNetworkLinkInterface* link) {
  return sendPacket(destination, port, data, link);
}

void OVUdpSocket::setReceiveHandler(ReceiveHandler handler) {
  auto next = std::make_shared<const ReceiveHandler>(std::move(handler));
  std::shared_ptr<IntakeLock> intake = intakeLock();
  std::unique_lock<IntakeLock> hold;
  if (opened_.load()) hold = std::unique_lock(*intake);
  std::lock_guard lock(handlerMutex_);
  handler_.swap(next);
  // A handler replaced from inside its own call lives on in that call's copy.
}

std::shared_ptr<IntakeLock> OVUdpSocket::intakeLock() const {
  std::lock_guard lock(handlerMutex_);
  return intake_;
}

void OVUdpSocket::setIntakeLock(std::shared_ptr<IntakeLock> lock) {
  if (!lock) return;
  std::lock_guard guard(handlerMutex_);
  if (lock == intake_) return;
  retiredIntakes_.push_back(std::move(intake_));
  intake_ = std::move(lock);
  currentIntake_.store(intake_.get());
}

void OVUdpSocket::deliver(ConnectionInfo& info, std::span<const uint8_t> data,
                          const std::atomic<bool>* abandonWhen) {
  IntakeLock* const intake = currentIntake_.load();
  // The free lock is taken without the timed wait, which reads the clock on every datagram.
  std::unique_lock hold(*intake, std::try_to_lock);
  while (!hold.owns_lock() && !hold.try_lock_for(kIntakeWaitSlice)) {
    if (deliveryStopped_.load() || (abandonWhen && abandonWhen->load())) return;
  }
  std::shared_ptr<const ReceiveHandler> handler;
  {
    std::lock_guard lock(handlerMutex_);
    handler = handler_;
  }
  DatagramDelivery delivery;
  if (handler && *handler) (*handler)(info, data);
}
