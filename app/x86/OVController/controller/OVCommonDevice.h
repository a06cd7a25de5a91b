#pragma once

// The device part of every controller: the process clock, the UDP socket factory and the
// socket manager over that factory. Built from a platform record it borrows the clock and
// the factory; the server program's own constructors hand them over to be owned.

#include <cstdint>
#include <memory>

#include "ArtNetDeviceInfo.h"
#include "MonotonicClock.h"
#include "OVSocketManager.h"
#include "OVSystemTimeInterface.h"
#include "UdpSocketFactory.h"

class OVCommonDevice {
 public:
  static constexpr size_t kIdentitySize = 23;

  // The clock and factory in use: borrowed from a platform record, or owned.
  struct Parts {
    OVSystemTimeInterface* timeInterface = nullptr;
    UdpSocketFactory* udpFactory = nullptr;
    std::unique_ptr<OVSystemTimeInterface> ownedTime;
    std::unique_ptr<UdpSocketFactory> ownedFactory;

    static Parts borrowed(OVSystemTimeInterface* time, UdpSocketFactory* factory) {
      return {time, factory, nullptr, nullptr};
    }
    static Parts owned(std::unique_ptr<OVSystemTimeInterface> time,
                       std::unique_ptr<UdpSocketFactory> factory) {
      OVSystemTimeInterface* timeInterface = time.get();
      UdpSocketFactory* udpFactory = factory.get();
      return {timeInterface, udpFactory, std::move(time), std::move(factory)};
    }
  };

  // Throws std::invalid_argument naming a missing clock or factory.
  OVCommonDevice(Parts parts, int32_t socketMode, MonotonicNanos monotonic = monotonicNanos);
  virtual ~OVCommonDevice();
  OVCommonDevice(const OVCommonDevice&) = delete;
  OVCommonDevice& operator=(const OVCommonDevice&) = delete;

  OVSystemTimeInterface& timeInterface() { return *time_; }
  UdpSocketFactory& udpFactory() { return *factory_; }
  OVSocketManager& socketManager() { return *sockets_; }
  // The seed of the local Art-Net device information: all zero.
  ArtNetNetworkIdentity identity() const;

  static SocketBindingMode bindingModeFor(int32_t socketMode) {
    return socketMode == 1 ? SocketBindingMode::Direct : SocketBindingMode::PerLink;
  }

 private:
  std::unique_ptr<OVSystemTimeInterface> ownedTime_;
  OVSystemTimeInterface* time_;
  std::unique_ptr<UdpSocketFactory> ownedFactory_;
  UdpSocketFactory* factory_;
  std::unique_ptr<OVSocketManager> sockets_;
};
