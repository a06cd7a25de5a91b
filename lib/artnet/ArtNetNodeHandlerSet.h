#pragma once

// The nine handlers that make an Art-Net engine a node, with their dispatch table: what a
// simulated device's node engine holds (and the node tests build), built before the engine
// that points at them. The table-of-devices requests go to `tod`.

#include <array>

#include "ArtNetControllerHandlers.h"
#include "ArtNetNodeHandlers.h"
#include "ArtPollHandler.h"

class ArtTodController;
class ExternalControllerTracker;
class IObservedUniverseRegistry;

struct ArtNetNodeHandlerSet {
  // Null tracker or registry: the process-wide ones.
  explicit ArtNetNodeHandlerSet(ArtTodController* tod, ExternalControllerTracker* tracker = nullptr,
                                IObservedUniverseRegistry* observed = nullptr)
      : poll(tracker),
        dmx(observed, tracker),
        todRequest(tod),
        todControl(tod),
        table{&poll, &dmx, &sync, &address, &input, &ipProg, &rdm, &todRequest, &todControl} {}
  ArtNetNodeHandlerSet(const ArtNetNodeHandlerSet&) = delete;
  ArtNetNodeHandlerSet& operator=(const ArtNetNodeHandlerSet&) = delete;

  ArtPollHandler poll;
  ArtDmxHandler dmx;
  ArtSyncHandler sync;
  ArtAddressHandler address;
  ArtInputHandler input;
  ArtIpProgHandler ipProg;
  ArtRdmHandler rdm;
  ArtTodRequestHandler todRequest;
  ArtTodControlHandler todControl;
  std::array<ArtNetHandler*, 9> table;
};
