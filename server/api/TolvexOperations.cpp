#include "TolvexOperations.h"

namespace mx::core {

namespace {

using Update = org::openapitools::server::model::UpdateTolvexProperty;

constexpr const char* kChange = "api.device.property_change";

// One row: member, activity, action, suffix, and the controller operation the member goes to.
// Extra arguments follow the part (the settings call's request id).
#define MX_TOLVEX_ROW(member, Member, activity, action, suffix, call, ...)              \
  TolvexOperation {                                                                     \
#member, activity, action, suffix, [](const Update& u) { return u.member##IsSet(); }, \
        [](IDeviceController& c, const ResolvedDevice& d, const Update& u) -> CommandResult { \
          return c.call(d, u.get##Member() __VA_OPT__(, ) __VA_ARGS__);                     \
        } \
  }

const TolvexOperation kOperations[] = {
    // The settings change goes without a request id: the pipeline makes one.
    MX_TOLVEX_ROW(settings, Settings, "settings", kChange, "settings", setSettings, std::nullopt),
    MX_TOLVEX_ROW(dmxPorts, DmxPorts, "dmx_ports", kChange, "dmx-ports", setDmxPorts),
    MX_TOLVEX_ROW(dmxInputs, DmxInputs, "dmx_inputs", kChange, "dmx-inputs", setDmxInputs),
    MX_TOLVEX_ROW(dmxMerge, DmxMerge, "dmx_merge", kChange, "dmx-merge", setDmxMerge),
    MX_TOLVEX_ROW(ipConfig, IpConfig, "ip_config", kChange, "ip-config", setIpConfig),
    MX_TOLVEX_ROW(networkPorts, NetworkPorts, "network_ports", kChange, "network-ports",
                  setNetworkPorts),
    MX_TOLVEX_ROW(networkQoS, NetworkQoS, "network_qos", kChange, "network-qos", setNetworkQoS),
    MX_TOLVEX_ROW(networkVlan, NetworkVlan, "network_vlan", kChange, "network-vlan",
                  setNetworkVlan),
    MX_TOLVEX_ROW(networkIgmp, NetworkIgmp, "network_igmp", kChange, "network-igmp",
                  setNetworkIgmp),
    MX_TOLVEX_ROW(cueSettings, CueSettings, "cue_settings", kChange, "cue-settings",
                  saveCueSettings),
    MX_TOLVEX_ROW(runCue, RunCue, "run_cue", "api.device.cue_run", "run-cue", runCue),
    MX_TOLVEX_ROW(saveCue, SaveCue, "save_cue", kChange, "save-cue", saveCue),
    MX_TOLVEX_ROW(cueOption, CueOption, "cue_option", kChange, "cue-option", setCueOption),
    MX_TOLVEX_ROW(loadUserPreset, LoadUserPreset, "load_user_preset", "api.device.preset_load",
                  "load-user-preset", loadUserPreset),
    MX_TOLVEX_ROW(loadFactoryPreset, LoadFactoryPreset, "load_factory_preset",
                  "api.device.preset_load", "load-factory-preset", loadFactoryPreset),
    MX_TOLVEX_ROW(saveUserPreset, SaveUserPreset, "save_user_preset", kChange, "save-user-preset",
                  saveUserPreset),
    MX_TOLVEX_ROW(remoteInputs, RemoteInputs, "remote_inputs", kChange, "remote-inputs",
                  setRemoteInputs),
    MX_TOLVEX_ROW(remoteInputSettings, RemoteInputSettings, "remote_input_settings", kChange,
                  "remote-input-settings", setRemoteInputSettings),
    MX_TOLVEX_ROW(outputPorts, OutputPorts, "output_ports", kChange, "output-ports",
                  setOutputPorts),
    MX_TOLVEX_ROW(emergencyCue, EmergencyCue, "emergency_cue", kChange, "emergency-cue",
                  setEmergencyCue),
    TolvexOperation{
        "testEmergencyCue", "test_emergency_cue", kChange, "test-emergency-cue",
        [](const Update& u) { return u.testEmergencyCueIsSet(); },
        [](IDeviceController& c, const ResolvedDevice& d, const Update& u) -> CommandResult {
          if (!u.getTestEmergencyCue()) return Unexpected<CommandError>(DeviceError::Unsupported);
          return c.testEmergencyCue(d);
        }},
};

#undef MX_TOLVEX_ROW

}  // namespace

std::span<const TolvexOperation> tolvexOperations() { return kOperations; }

const TolvexOperation* firstTolvexOperation(const Update& update) {
  for (const TolvexOperation& operation : kOperations) {
    if (operation.isSet(update)) return &operation;
  }
  return nullptr;
}

int countTolvexOperations(const Update& update) {
  int count = 0;
  for (const TolvexOperation& operation : kOperations) count += operation.isSet(update) ? 1 : 0;
  return count;
}

}  // namespace mx::core
