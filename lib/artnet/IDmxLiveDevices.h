#pragma once

// The API's cached live-data document, as far as the DMX overview reads it: the devices and
// the universes of their ports. (The server's network API hands out its own reply type; the
// runtime converts it to this one.)

#include <memory>
#include <optional>
#include <string>
#include <vector>

struct NetworkLivePort {
  std::string protocol;             // as the device reports it ("artnet", "sACN", "Sig-Net", ...)
  std::optional<int64_t> universe;  // none when the port has no universe set
};

struct NetworkLiveDevice {
  std::string id;
  std::vector<NetworkLivePort> ports;
};

struct NetworkLiveData {
  std::vector<NetworkLiveDevice> devices;
};

class IDmxLiveDevices {
 public:
  virtual ~IDmxLiveDevices() = default;
  // The cached live data; null while there is none. May throw.
  virtual std::shared_ptr<const NetworkLiveData> getLiveData() = 0;
};
