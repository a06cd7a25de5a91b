#pragma once

// The platform of a controller over the socket layer's fakes (Direct mode), without Sig-Net
// and with no Tolvex HTTP client: what the controller tests and the tick benchmark build on.

#include <memory>

#include "OVController.h"

namespace controller_test {

inline std::unique_ptr<tolvex::IHttpClient> noHttpClients() { return nullptr; }

// A process clock that stands still.
class FixedTime : public OVSystemTimeInterface {
 public:
  int64_t nowMicros() const override { return 1'700'000'000'000'000; }
};

inline OVControllerPlatform fakePlatform(OVSystemTimeInterface& time, UdpSocketFactory& factory,
                                         MonotonicNanos monotonic) {
  OVControllerPlatform p;
  p.timeInterface = &time;
  p.udpFactory = &factory;
  p.socketMode = 1;
  p.tolvexHttpClientFactory = noHttpClients;
  p.monotonic = std::move(monotonic);
  return p;
}

}  // namespace controller_test
