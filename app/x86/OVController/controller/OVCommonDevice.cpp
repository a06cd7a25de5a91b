#include "OVCommonDevice.h"

#include <stdexcept>

namespace {
template <class T>
T* required(T* value, const char* name) {
  if (value == nullptr) throw std::invalid_argument(std::string(name) + " must not be null");
  return value;
}
}  // namespace

OVCommonDevice::OVCommonDevice(Parts parts, int32_t socketMode, MonotonicNanos monotonic)
    : ownedTime_(std::move(parts.ownedTime)),
      time_(required(parts.timeInterface, "OVCommonDevice timeInterface")),
      ownedFactory_(std::move(parts.ownedFactory)),
      factory_(required(parts.udpFactory, "OVCommonDevice udpFactory")),
      sockets_(std::make_unique<OVSocketManager>(*factory_, bindingModeFor(socketMode),
                                                 std::move(monotonic))) {}

// The socket manager closes its sockets before the factory that made them goes.
OVCommonDevice::~OVCommonDevice() { sockets_.reset(); }

// Address, mask, gateway, broadcast, DHCP flag and MAC, all zero: the local Art-Net record
// starts without a network identity.
ArtNetNetworkIdentity OVCommonDevice::identity() const { return ArtNetNetworkIdentity{}; }
