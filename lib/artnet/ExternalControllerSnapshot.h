#pragma once

// Other controllers heard on the network within a window, as the live document reads them.
// ExternalControllerTracker serves it: Art-Net (ArtPoll senders) and LLRP managers apart.

#include <cstdint>
#include <vector>

#include "IPv4.h"

struct ExternalControllerSeen {
  IPv4 address;
  int64_t ageMs = 0;
  bool marked = false;  // a server of this system
};

struct ExternalControllerProtocolSnapshot {
  bool seen = false;
  int64_t lastSeenMsAgo = 0;  // the smallest age, 0 when none
  std::vector<ExternalControllerSeen> controllers;
};

struct ExternalControllerSnapshot {
  ExternalControllerProtocolSnapshot artNet;
  ExternalControllerProtocolSnapshot llrp;
  bool anySeen = false;
};

class IExternalControllerSource {
 public:
  virtual ~IExternalControllerSource() = default;
  virtual ExternalControllerSnapshot snapshot(int windowSeconds) const = 0;
};
