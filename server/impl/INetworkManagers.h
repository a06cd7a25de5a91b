#pragma once

// The server layer's handle on the controller's protocol engines. Only the tick lock is
// declared so far; the managers' accessors follow it in slot order.

#include "ITickLockSource.h"

class INetworkManagers : public ITickLockSource {
 public:
  ~INetworkManagers() override = default;
};
