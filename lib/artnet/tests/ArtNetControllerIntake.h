#pragma once

// The controller's Art-Net intake for tests against live peers: node table, the ten
// controller handlers and the dispatcher, on a clock the test moves. Hand every datagram of
// port 6454 to `dispatcher.handleBuffer`.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "ArtNetControllerHandlers.h"
#include "ArtNetDispatcher.h"
#include "ArtNetRemoteDeviceManager.h"
#include "ArtPollHandler.h"
#include "ExternalControllerTracker.h"
#include "IntakeLock.h"
#include "OVControllerArtNetDeviceInfoManager.h"
#include "OVSystemTimeInterface.h"

namespace artnet_test {

// The test's clock as the node table reads it.
class TestClock : public OVSystemTimeInterface {
 public:
  explicit TestClock(const std::atomic<int64_t>& micros) : micros_(micros) {}
  int64_t nowMicros() const override { return micros_.load(); }

 private:
  const std::atomic<int64_t>& micros_;
};

struct ControllerIntake {
  ControllerIntake(ArtNetScheduler& scheduler, const std::atomic<int64_t>& micros,
                   std::shared_ptr<IntakeLock> lock)
      : clock(micros), table(&scheduler), dispatcher(handlers(), manager, &scheduler) {
    table.setTimeInterface(&clock);
    manager.setRemoteDeviceManager(&table);
    dispatcher.setIntakeLock(std::move(lock));
  }
  std::array<ArtNetHandler*, 10> handlers() {
    return {&poll, &reply, &diag, &dmx, &sync, &todRequest, &todData, &todControl, &rdm, &ipProg};
  }
  size_t routeCount() {
    size_t count = 0;
    table.forEachTodEntry([&](const RdmUid&, const ArtNetTodEntry&) { return ++count, true; });
    return count;
  }

  TestClock clock;
  ArtNetRemoteDeviceManager table;
  OVControllerArtNetDeviceInfoManager manager;
  ExternalControllerTracker tracker;
  ArtPollHandler poll{&tracker};
  ArtPollReplyHandler reply{&table};
  ArtDiagDataHandler diag;
  ArtDmxHandler dmx{nullptr, &tracker};
  ArtSyncHandler sync;
  ArtTodRequestHandler todRequest{&table};
  ArtTodDataHandler todData{&table};
  ArtTodControlHandler todControl{&table};
  ArtRdmHandler rdm;
  ArtIpProgReplyHandler ipProg{&table};
  ArtNetDispatcher<10> dispatcher;
};

}  // namespace artnet_test
