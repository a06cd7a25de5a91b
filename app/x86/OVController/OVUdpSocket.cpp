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
  currentHandler_.store(handler_.get());
  // A call that may still run the old handler (this one's own caller, or a delivery under an
  // intake lock replaced meanwhile) keeps it alive until the last call in progress ends.
  // The store above comes before this read, and a call's count before its read of the
  // handler, so a call not counted here already sees the new handler.
  if (next && callsInProgress_.load() > 0) {
    retiredHandlers_.push_back(std::move(next));
    handlersRetired_.store(true);
  }
}

void OVUdpSocket::releaseRetiredHandlers() {
  std::vector<std::shared_ptr<const ReceiveHandler>> released;
  {
    std::lock_guard lock(handlerMutex_);
    if (callsInProgress_.load() != 0) return;  // the call still running releases them
    released.swap(retiredHandlers_);
    handlersRetired_.store(false);
  }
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
  // Counted rather than copied: a count and a pointer read instead of a mutex and a
  // reference count per datagram at every socket layer.
  struct CallInProgress {
    OVUdpSocket& socket;
    explicit CallInProgress(OVUdpSocket& owner) : socket(owner) { socket.callsInProgress_++; }
    ~CallInProgress() {
      if (--socket.callsInProgress_ == 0 && socket.handlersRetired_.load()) {
        socket.releaseRetiredHandlers();
      }
    }
  } call(*this);
  const ReceiveHandler* handler = currentHandler_.load();
  DatagramDelivery delivery;
  if (handler && *handler) (*handler)(info, data);
}
