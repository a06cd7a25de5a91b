#pragma once

#include <cstdint>
#include <string>

#include "ProtocolMode.h"

// One protocol engine as the controller and the unified device manager see it.
class IProtocolManager {
 public:
  // The engine numbers of protocolIndex(); UnifiedDeviceManager::addProtocolManager maps
  // them to UnifiedDevice::Protocol, which numbers protocols differently.
  static constexpr int ArtNetIndex = 0;
  static constexpr int RdmIndex = 1;
  static constexpr int LlrpIndex = 2;
  static constexpr int SacnIndex = 3;
  static constexpr int RdmnetIndex = 4;
  static constexpr int TolvexIndex = 5;
  static constexpr int SignetIndex = 6;

  virtual ~IProtocolManager() = default;
  virtual int protocolIndex() const = 0;
  virtual std::string name() const = 0;
  // Expires the engine's silent devices; `now` is the process clock in microseconds.
  virtual void removeTimeoutedDevices(int64_t now) = 0;
  // The same mode again changes nothing.
  virtual void setMode(ProtocolMode mode) = 0;
  virtual ProtocolMode getMode() const = 0;
  // Empties the engine's table of remote devices.
  virtual void clearDevices() = 0;
};
