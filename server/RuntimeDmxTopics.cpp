#include "RuntimeDmxTopics.h"

#include "DmxUniverseMonitor.h"
#include "MarlixRuntimeHost.h"
#include "MonotonicClock.h"

mx::ws::IDmxTopicMonitor::Result RuntimeDmxTopics::subscribe(const std::string& topic,
                                                             const std::string& sessionId) {
  RuntimeAccessScope scope = host_.access();
  if (!scope || !scope->dmxUniverseMonitor) return {};
  auto result = scope->dmxUniverseMonitor->subscribe(topic, sessionId);
  return {result.ok, result.code, result.message};
}

std::string RuntimeDmxTopics::overviewFrame() {
  RuntimeAccessScope scope = host_.access();
  if (!scope || !scope->dmxUniverseMonitor) return {};
  return scope->dmxUniverseMonitor->buildOverviewEnvelope(monotonicNanos());
}
