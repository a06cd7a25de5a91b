#pragma once

// What the tests look at inside a demo runtime.

#include "DemoRuntime.h"

namespace mx::demo {

class DemoRuntimeTestAccess {
 public:
  explicit DemoRuntimeTestAccess(DemoRuntime& runtime) : runtime_(runtime) {}

  DemoClock& clock() { return runtime_.clock; }
  DemoNetworkHub& hub() { return runtime_.hub; }
  DemoNetworkLinkManager* linkManager() { return runtime_.linkManager.get(); }
  DemoNetworkLink* serverLink() { return runtime_.serverLink; }
  const std::vector<std::unique_ptr<DemoNetworkLink>>& ownedLinks() { return runtime_.ownedLinks; }
  const std::vector<DemoNetworkLink*>& deviceLinks() { return runtime_.deviceLinks; }
  DemoUdpSocketFactory& serverSockets() { return *runtime_.serverSocketFactory; }
  std::vector<DmxGeneratorRecord>& generators() { return runtime_.generators; }
  void setPaused(bool paused) { runtime_.paused = paused; }
  size_t responderCount() { return runtime_.responders.size(); }
  size_t threadCount() { return runtime_.responderThreads.size(); }
  ResponderApp* responder(size_t index) { return runtime_.responders.at(index).get(); }

 private:
  DemoRuntime& runtime_;
};

}  // namespace mx::demo
