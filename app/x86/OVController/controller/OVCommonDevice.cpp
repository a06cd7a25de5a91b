#include "OVCommonDevice.h"

#include <stdexcept>

namespace {
template <class T>
T* required(T* value, const char* name) {
  if (value == nullptr) throw std::invalid_argument(std::string(name) + " must not be null");
  return value;
}
}  // namespace

OVCommonDevice::OVCommonDevice(OVSystemTimeInterface* timeInterface, UdpSocketFactory* udpFactory,
                               int32_t socketMode, MonotonicNanos monotonic)
    : time_(required(timeInterface, "OVCommonDevice timeInterface")),
      factory_(required(udpFactory, "OVCommonDevice udpFactory")),
      sockets_(std::make_unique<OVSocketManager>(*factory_, bindingModeFor(socketMode),
                                                 std::move(monotonic))) {}

OVCommonDevice::OVCommonDevice(std::unique_ptr<OVSystemTimeInterface> ownedTime,
                               std::unique_ptr<UdpSocketFactory> ownedFactory, int32_t socketMode,
                               MonotonicNanos monotonic)
    : ownedTime_(std::move(ownedTime)),
      time_(required(ownedTime_.get(), "OVCommonDevice timeInterface")),
      ownedFactory_(std::move(ownedFactory)),
      factory_(required(ownedFactory_.get(), "OVCommonDevice udpFactory")),
      sockets_(std::make_unique<OVSocketManager>(*factory_, bindingModeFor(socketMode),
                                                 std::move(monotonic))) {}

// The socket manager closes its sockets before the factory that made them goes.
OVCommonDevice::~OVCommonDevice() { sockets_.reset(); }

// Address, mask, gateway, broadcast, DHCP flag and MAC, all zero: the local Art-Net record
// starts without a network identity.
ArtNetNetworkIdentity OVCommonDevice::identity() const {
  return ArtNetNetworkIdentity{};
}
