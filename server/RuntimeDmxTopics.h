#pragma once

// The DMX topics of the network WebSocket adapter, served by the monitor of whichever runtime
// generation is current. Each call holds that generation's access scope, so its clean-up
// (which stops and releases the monitor before the controller its taps live in) waits for
// the call; with no runtime, a topic is only recorded and no overview is sent.

#include "NetworkWsOV.h"

class MarlixRuntimeHost;

class RuntimeDmxTopics : public mx::ws::IDmxTopicMonitor {
 public:
  // The host outlives this object.
  explicit RuntimeDmxTopics(const MarlixRuntimeHost& host) : host_(host) {}

  Result subscribe(const std::string& topic, const std::string& sessionId) override;
  // Empty when no runtime runs.
  std::string overviewFrame() override;

 private:
  const MarlixRuntimeHost& host_;
};
