#pragma once

// The socket layer's reports of failed binds, recovered binds and shared ports, written into
// the registries. The callbacks hold the registries weakly, so a socket that outlives the
// runtime that owned them reports into nothing.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "IPortConflictRegistry.h"
#include "IProtocolErrorRegistry.h"

struct SocketProblemCallbacks {
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  std::function<void(uint16_t port, const std::string& message)> bindFailure;
  std::function<void(uint16_t port)> bindRecovered;
  std::function<void(uint16_t port, bool shared)> portShared;

  // Empty clock: the system clock.
  static SocketProblemCallbacks intoRegistries(std::weak_ptr<IProtocolErrorRegistry> errors,
                                               std::weak_ptr<IPortConflictRegistry> conflicts,
                                               Clock clock = {});
};
