/*
 * Pairs getter member functions of TolvexDevice with the page path expected for each, so that one
 * loop can run the same checks over them. A test walks getters(), calls a case's start with a
 * device and an Outcome, lets its HTTP side answer, and then reads the Outcome. The value types
 * differ from getter to getter; the getter template hides that type behind std::function, which is
 * what lets the cases share one vector.
 */
#pragma once

// Every page getter of a Tolvex device with its page, started with a callback that notes what
// it delivered. Shared by the unit tests (fake client) and the peer tests (fake node).

#include <functional>
#include <vector>

#include "TolvexDevice.h"

namespace tolvex::test {

// What a getter's callback saw.
struct Outcome {
  // A count rather than a flag, so a callback delivered twice shows up as 2. Check it before the
  // other fields: while it is 0, result still holds its initial Success.
  int calls = 0;
  HttpResult result = HttpResult::Success;
  // True when the delivered value equals a value-initialized T.
  bool isDefault = false;
};

template <class T>
using Getter = void (TolvexDevice::*)(const TolvexDevice::ReadCallback<T>&) const;

struct GetterCase {
  const char* name;
  const char* page;
  std::function<void(const TolvexDevice&, Outcome&)> start;
};

template <class T>
inline GetterCase getter(const char* name, const char* page, Getter<T> read) {
  // The read pointer is copied into the case, but the inner callback refers to the caller's
  // Outcome. That Outcome must stay alive until the callback can no longer run.
  return {name, page, [read](const TolvexDevice& device, Outcome& outcome) {
            (device.*read)([&outcome](HttpResult result, const T& value) {
              ++outcome.calls;
              outcome.result = result;
              // This needs an operator== on each page type, so a new getter whose type lacks one
              // does not compile here.
              outcome.isDefault = value == T{};
            });
          }};
}

inline const std::vector<GetterCase>& getters() {
  using D = TolvexDevice;
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::vector<GetterCase> cases = {
      getter("getIndex", "/index.json", &D::getIndex),
      getter("getIpConfig", "/IP.json", &D::getIpConfig),
      getter("getSettings", "/Setting.json", &D::getSettings),
      getter("getIdentify", "/Identify.json", &D::getIdentify),
      getter("getDmxPorts", "/DMXPorts.json", &D::getDmxPorts),
      getter("getDmxInputs", "/DMXInputab.json", &D::getDmxInputs),
      getter("getDmxInputsPellow", "/DMXInputAB.json", &D::getDmxInputsPellow),
      getter("getDmxMerge", "/DMXInputMerger.json", &D::getDmxMerge),
      getter("getOutputSource", "/OutputSource.json", &D::getOutputSource),
      getter("getOutputPorts", "/OutputPorts.json", &D::getOutputPorts),
      getter("getRemoteInputs", "/RemoteInputs.json", &D::getRemoteInputs),
      getter("getRemoteInputSettings", "/RemoteInputsSetting.json", &D::getRemoteInputSettings),
      getter("getNetworkPorts", "/NetPortsSet.json", &D::getNetworkPorts),
      getter("getNetworkPortStatus", "/NetPortsGet.json", &D::getNetworkPortStatus),
      getter("getNetworkQoS", "/NetQosSet.json", &D::getNetworkQoS),
      getter("getNetworkVlans", "/NetVlanSet.json", &D::getNetworkVlans),
      getter("getNetworkIgmp", "/NetIgmpSet.json", &D::getNetworkIgmp),
      getter("getNetworkDefaultIgmp", "/NetIgmpDefault.json", &D::getNetworkDefaultIgmp),
      getter("getNetworkIgmpGroups", "/NetIgmpGroupGet.json", &D::getNetworkIgmpGroups),
      getter("getCues", "/Cues.json", &D::getCues),
      getter("getCueSettings", "/CuesSetting.json", &D::getCueSettings),
      getter("getCueStatus", "/CuesStatus.json", &D::getCueStatus),
      getter("getPresets", "/Presets.json", &D::getPresets),
      getter("getUserPresets", "/UserPresets.json", &D::getUserPresets),
      getter("getEmergencyCue", "/EmergencyKey.json", &D::getEmergencyCue),
  };
  return cases;
}

}  // namespace tolvex::test
