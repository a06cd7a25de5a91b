#pragma once

// Schema tables of the Tolvex records (settings, ports, inputs, merger, outputs, IP, remote
// inputs, emergency cue, presets, cues, switch records, the information block) and of the
// Tolvex request parts and property request, with their bindings.

#include <vector>

#include "ModelBinding.h"
#include "ModelSchema.h"
#include "TolvexInfo.h"
#include "UpdateTolvexProperty.h"

namespace mx::test::model {

// ---- switch records ----

inline const Schema kTolvexNetworkQoS =
    record("TolvexNetworkQoS", {
                                   required("ptNetQosMode", Kind::Int32),
                               });

inline const Schema kTolvexNetworkVlan =
    record("TolvexNetworkVlan", {
                                    optional("idx", Kind::Int32),
                                    required("ptNetVlanId", Kind::Int32),
                                    required("ptNetVlanName", Kind::Text),
                                    required("ptNetVlanColor", Kind::Int32),
                                    required("ptNetDhcpServerEn", Kind::Int32),
                                    required("ptNetDhcpStartIP", Kind::Text),
                                    required("ptNetDhcpEndIP", Kind::Text),
                                    required("ptNetDhcpSubMask", Kind::Text),
                                    required("ptNetDhcpGateWay", Kind::Text),
                                    required("ptNetIgmpQueryEn", Kind::Int32),
                                    required("ptNetIgmpSnoopEn", Kind::Int32),
                                });

inline const Schema kTolvexNetworkPort =
    record("TolvexNetworkPort", {
                                    required("ptNetPortActive", Kind::Int32),
                                    required("ptNetPortName", Kind::Text),
                                    required("ptNetPortRate", Kind::Int32),
                                    required("ptNetPortDuplex", Kind::Int32),
                                    required("ptNetVlanTag", Kind::Int32),
                                    required("ptNetPseSupply", Kind::Int32),
                                    required("ptNetPseMode", Kind::Int32),
                                    required("ptNetPseMaxWatt", Kind::Int32),
                                });

inline const Schema kTolvexNetworkIgmp =
    record("TolvexNetworkIgmp", {
                                    optional("ptNetIgmpAutoConfig", Kind::Int32),
                                    required("ptNetQueryInterval", Kind::Int32),
                                    required("ptNetQueryMaxResponse", Kind::Int32),
                                    required("ptNetQueryLastInterval", Kind::Int32),
                                    required("ptNetQueryLastCount", Kind::Int32),
                                    required("ptNetQueryVersion", Kind::Int32),
                                    required("ptNetQueryIP", Kind::Text),
                                    required("ptNetIgmpSuppressEn", Kind::Int32),
                                });

inline const Schema kTolvexNetworkIgmpGroup =
    record("TolvexNetworkIgmpGroup", {
                                         required("gtGroupIp", Kind::Text),
                                         required("gtGroupVID", Kind::Int32),
                                         required("gtGroupPort", Kind::Int32),
                                         optional("gtGroupPorts", Kind::List, &kInt32Items),
                                     });

inline const Schema kTolvexNetworkPortStatus =
    record("TolvexNetworkPortStatus", {
                                          required("gtNetPortEn", Kind::Int32),
                                          required("gtNetPortRate", Kind::Int32),
                                          required("gtNetPortDuplex", Kind::Int32),
                                          required("gtNetPseEn", Kind::Int32),
                                          required("gtNetPseMode", Kind::Int32),
                                          required("gtNetPseAllowWatts", Kind::Text),
                                          required("gtNetPseWatts", Kind::Text),
                                      });

inline const Schema kTolvexZR9NetworkConfig = record(
    "TolvexZR9NetworkConfig", {
                                  optional("qosConfig", Kind::Record, &kTolvexNetworkQoS),
                                  optional("vlanConfigs", Kind::List, &kTolvexNetworkVlan),
                                  optional("ports", Kind::List, &kTolvexNetworkPort),
                                  optional("igmpConfig", Kind::Record, &kTolvexNetworkIgmp),
                                  optional("igmpGroups", Kind::List, &kTolvexNetworkIgmpGroup),
                                  optional("igmpDefaultConfig", Kind::Record, &kTolvexNetworkIgmp),
                                  optional("portStatus", Kind::List, &kTolvexNetworkPortStatus),
                              });

// ---- presets and cues ----

inline const Schema kTolvexPreset = record("TolvexPreset", {
                                                               optional("index", Kind::Int32),
                                                               optional("name", Kind::Text),
                                                               optional("universeA", Kind::Int32),
                                                               optional("universeB", Kind::Int32),
                                                               optional("hidden", Kind::Int32),
                                                               optional("universe2", Kind::Int32),
                                                               optional("universe3", Kind::Int32),
                                                               optional("addressMode", Kind::Text),
                                                           });

inline const Schema kTolvexCueStatus =
    record("TolvexCueStatus", {
                                  optional("runningCueName", Kind::Text),
                              });

inline const Schema kTolvexCue =
    record("TolvexCue", {
                            optional("idx", Kind::Int32),
                            optional("name", Kind::Text),
                            optional("fadeTime", Kind::Int32),
                            optional("holdTime", Kind::Int32),
                            optional("linkCue", Kind::Int32),
                            optional("dmxData", Kind::List, &kInt32Items),
                        });

inline const Schema kTolvexCueSettings =
    record("TolvexCueSettings", {
                                    optional("resendEthernet", Kind::Boolean),
                                    optional("fadeOffTime", Kind::Int32),
                                    optional("resendPriority", Kind::Int32),
                                });

// ---- settings, ports, inputs, merger, outputs, IP, remote inputs, emergency cue, presets ----

inline const Schema kTolvexDeviceSettings =
    record("TolvexDeviceSettings", {
                                       required("deviceName", Kind::Text),
                                       required("deviceType", Kind::Text),
                                       optional("deviceId", Kind::Int32),
                                       optional("displayTimeout", Kind::Int32),
                                       optional("displayBrightness", Kind::Int32),
                                       optional("ledBrightness", Kind::Int32),
                                       optional("homeScreenMode", Kind::Int32),
                                       optional("globalRdmMode", Kind::Int32),
                                       optional("pinMode", Kind::Int32),
                                       optional("pinNumber", Kind::Int32),
                                       optional("pinSet", Kind::Boolean),
                                       optional("universeMode", Kind::Int32),
                                       optional("artNetSyncMaster", Kind::Int32),
                                       optional("sacnSyncMaster", Kind::Int32),
                                       optional("signalLossMode", Kind::Int32),
                                       optional("signalLossHoldTime", Kind::Int32),
                                       optional("signalLossCueNumber", Kind::Int32),
                                       optional("signalLossFadeTime", Kind::Int32),
                                       optional("startupMode", Kind::Int32),
                                       optional("startupCueNumber", Kind::Int32),
                                       optional("zr9", Kind::Record, &kTolvexZR9NetworkConfig),
                                   });

inline const Schema kTolvexDmxPort =
    record("TolvexDmxPort",
           {
               optional("label", Kind::Text),           optional("universe", Kind::Int32),
               optional("mode", Kind::Int32),           optional("sendValue", Kind::Int32),
               optional("cueResend", Kind::Int32),      optional("protocol", Kind::Int32),
               optional("framerate", Kind::Int32),      optional("rdm", Kind::Int32),
               optional("mergeMode", Kind::Int32),      optional("mergeUniverse", Kind::Int32),
               optional("resendUniverse", Kind::Int32), optional("resendProtocol", Kind::Int32),
               optional("clonePort", Kind::Int32),      optional("priority", Kind::Int32),
               optional("signalLossAct", Kind::Int32),  optional("rangeFrom", Kind::Int32),
               optional("rangeTo", Kind::Int32),        optional("offsetAddr", Kind::Int32),
               optional("source", Kind::Int32),         optional("emergencyMode", Kind::Int32),
               optional("emergencyLevel", Kind::Int32), optional("status", Kind::Int32),
               optional("deviceCount", Kind::Int32),
           });

inline const Schema kTolvexDmxInput =
    record("TolvexDmxInput", {
                                 optional("label", Kind::Text),
                                 optional("signalLossAct", Kind::Int32),
                                 optional("source", Kind::Int32),
                                 optional("sendValue", Kind::Int32),
                                 optional("universe", Kind::Int32),
                                 optional("protocol", Kind::Int32),
                                 optional("frameRate", Kind::Int32),
                                 optional("rdm", Kind::Int32),
                                 optional("merge", Kind::Int32),
                                 optional("mergeUniverse", Kind::Int32),
                                 optional("mergeProtocol", Kind::Int32),
                                 optional("offsetAddr", Kind::Int32),
                                 optional("rangeFrom", Kind::Int32),
                                 optional("rangeTo", Kind::Int32),
                             });

inline const Schema kTolvexDmxMerge =
    record("TolvexDmxMerge", {
                                 optional("mergeMode", Kind::Int32),
                                 optional("backupTime", Kind::Int32),
                                 optional("restoreTime", Kind::Int32),
                                 optional("frameRate", Kind::Int32),
                                 optional("offsetAddr", Kind::Int32),
                                 optional("rangeFrom", Kind::Int32),
                                 optional("rangeTo", Kind::Int32),
                             });

inline const Schema kTolvexOutputPort =
    record("TolvexOutputPort", {
                                   optional("protocol", Kind::Int32),
                                   optional("universe", Kind::Int32),
                                   optional("mode", Kind::Int32),
                                   optional("sendValue", Kind::Int32),
                                   optional("dmxAddress", Kind::Int32),
                                   optional("defaultLevel", Kind::Int32),
                                   optional("limitLevel", Kind::Int32),
                                   optional("emergencyMode", Kind::Int32),
                                   optional("emergencyLevel", Kind::Int32),
                                   optional("curveMode", Kind::Int32),
                               });

inline const Schema kTolvexIpConfig =
    record("TolvexIpConfig", {
                                 optional("ipAddress", Kind::Text),
                                 optional("subnetMask", Kind::Text),
                                 optional("gateway", Kind::Text),
                                 optional("isDhcp", Kind::Boolean),
                             });

inline const Schema kTolvexRemoteInput =
    record("TolvexRemoteInput", {
                                    optional("index", Kind::Int32),
                                    optional("actionEvent", Kind::Int32),
                                    optional("actionCueNum", Kind::Int32),
                                    optional("actionCueMode", Kind::Int32),
                                    optional("actionPresetNum", Kind::Int32),
                                    optional("actionUserPresetNum", Kind::Int32),
                                    optional("actionSendValue", Kind::Int32),
                                    optional("actionSendLevel", Kind::Int32),
                                    optional("triggerSource", Kind::Int32),
                                    optional("sourcePortNum", Kind::Int32),
                                    optional("sourcePort", Kind::Int32),
                                    optional("sourceAddress", Kind::Int32),
                                    optional("sourceArtNetUniverse", Kind::Int32),
                                    optional("sourceSacnUniverse", Kind::Int32),
                                    optional("sourceUniverse", Kind::Int32),
                                });

inline const Schema kTolvexRemoteInputSettings =
    record("TolvexRemoteInputSettings", {
                                            optional("inputPriority", Kind::Int32),
                                        });

inline const Schema kTolvexEmergencyCue =
    record("TolvexEmergencyCue", {
                                     optional("cueNumber", Kind::Int32),
                                     optional("action", Kind::Int32),
                                     optional("sendValue", Kind::Int32),
                                     optional("fadeOffTime", Kind::Int32),
                                     optional("holdTime", Kind::Int32),
                                 });

inline const Schema kTolvexUserPreset =
    record("TolvexUserPreset", {
                                   optional("index", Kind::Int32),
                                   optional("owner", Kind::Int32),
                                   optional("name", Kind::Text),
                               });

inline const Schema kTolvexInfo = record(
    "TolvexInfo", {
                      optional("settings", Kind::Record, &kTolvexDeviceSettings),
                      optional("dmxPorts", Kind::List, &kTolvexDmxPort),
                      optional("outputPorts", Kind::List, &kTolvexOutputPort),
                      optional("dmxInputs", Kind::List, &kTolvexDmxInput),
                      optional("dmxMerge", Kind::Record, &kTolvexDmxMerge),
                      optional("ipConfig", Kind::Record, &kTolvexIpConfig),
                      optional("cues", Kind::List, &kTolvexCue),
                      optional("cueSettings", Kind::Record, &kTolvexCueSettings),
                      optional("cueStatus", Kind::Record, &kTolvexCueStatus),
                      optional("presets", Kind::List, &kTolvexPreset),
                      optional("userPresets", Kind::List, &kTolvexUserPreset),
                      optional("remoteInputs", Kind::List, &kTolvexRemoteInput),
                      optional("remoteInputSettings", Kind::Record, &kTolvexRemoteInputSettings),
                      optional("emergencyCue", Kind::Record, &kTolvexEmergencyCue),
                  });

// ---- request parts ----

inline const Schema kTolvexRunCue =
    record("TolvexRunCue", {
                               required("cueNumber", Kind::Int32),
                               optional("resendEthernet", Kind::Boolean),
                           });

inline const Schema kTolvexSaveCue = record("TolvexSaveCue", {
                                                                 required("cueNumber", Kind::Int32),
                                                             });

inline const Schema kTolvexCueOption =
    record("TolvexCueOption", {
                                  required("cueNumber", Kind::Int32),
                                  optional("name", Kind::Text),
                                  optional("fadeTime", Kind::Int32),
                                  optional("holdTime", Kind::Int32),
                                  optional("linkCue", Kind::Int32),
                              });

inline const Schema kTolvexLoadUserPreset =
    record("TolvexLoadUserPreset", {
                                       required("presetNumber", Kind::Int32),
                                       optional("presetWithIp", Kind::Boolean),
                                   });

inline const Schema kTolvexLoadFactoryPreset =
    record("TolvexLoadFactoryPreset", {
                                          required("presetIndex", Kind::Int32),
                                          optional("startUniverse", Kind::Int32),
                                          optional("universeA", Kind::Int32),
                                          optional("universeB", Kind::Int32),
                                          optional("universe2", Kind::Int32),
                                          optional("universe3", Kind::Int32),
                                      });

inline const Schema kTolvexSaveUserPreset =
    record("TolvexSaveUserPreset", {
                                       required("presetIndex", Kind::Int32),
                                       required("name", Kind::Text),
                                   });

inline const Schema kTolvexDeviceSettingsUpdate =
    optionalKeysOf("TolvexDeviceSettingsUpdate", kTolvexDeviceSettings);
inline const Schema kTolvexDmxPortUpdate =
    optionalKeysOf("TolvexDmxPortUpdate", kTolvexDmxPort, {"status", "deviceCount"});

// The seven request parts that are their state records' twins.
inline const Schema kTolvexDmxInputUpdate = twinOf("TolvexDmxInputUpdate", kTolvexDmxInput);
inline const Schema kTolvexDmxMergeUpdate = twinOf("TolvexDmxMergeUpdate", kTolvexDmxMerge);
inline const Schema kTolvexOutputPortUpdate = twinOf("TolvexOutputPortUpdate", kTolvexOutputPort);
inline const Schema kTolvexIpConfigUpdate = twinOf("TolvexIpConfigUpdate", kTolvexIpConfig);
inline const Schema kTolvexRemoteInputUpdate =
    twinOf("TolvexRemoteInputUpdate", kTolvexRemoteInput);
inline const Schema kTolvexRemoteInputSettingsUpdate =
    twinOf("TolvexRemoteInputSettingsUpdate", kTolvexRemoteInputSettings);
inline const Schema kTolvexEmergencyCueUpdate =
    twinOf("TolvexEmergencyCueUpdate", kTolvexEmergencyCue);

inline const Schema kUpdateTolvexProperty =
    record("UpdateTolvexProperty",
           {
               optional("settings", Kind::Record, &kTolvexDeviceSettingsUpdate),
               optional("dmxPorts", Kind::List, &kTolvexDmxPortUpdate),
               optional("dmxInputs", Kind::List, &kTolvexDmxInputUpdate),
               optional("dmxMerge", Kind::Record, &kTolvexDmxMergeUpdate),
               optional("ipConfig", Kind::Record, &kTolvexIpConfigUpdate),
               optional("networkPorts", Kind::List, &kTolvexNetworkPort),
               optional("networkQoS", Kind::Record, &kTolvexNetworkQoS),
               optional("networkVlan", Kind::Record, &kTolvexNetworkVlan),
               optional("networkIgmp", Kind::Record, &kTolvexNetworkIgmp),
               optional("cueSettings", Kind::Record, &kTolvexCueSettings),
               optional("runCue", Kind::Record, &kTolvexRunCue),
               optional("saveCue", Kind::Record, &kTolvexSaveCue),
               optional("cueOption", Kind::Record, &kTolvexCueOption),
               optional("loadUserPreset", Kind::Record, &kTolvexLoadUserPreset),
               optional("loadFactoryPreset", Kind::Record, &kTolvexLoadFactoryPreset),
               optional("saveUserPreset", Kind::Record, &kTolvexSaveUserPreset),
               optional("remoteInputs", Kind::List, &kTolvexRemoteInputUpdate),
               optional("remoteInputSettings", Kind::Record, &kTolvexRemoteInputSettingsUpdate),
               optional("outputPorts", Kind::List, &kTolvexOutputPortUpdate),
               optional("emergencyCue", Kind::Record, &kTolvexEmergencyCueUpdate),
               optional("testEmergencyCue", Kind::Boolean),
           },
           Direction::Read);

// ---- bindings, parts before wholes ----

// clang-format off
#define MX_TOLVEX_MODEL_BINDINGS(model) \
  model(TolvexNetworkQoS, MX_TOLVEX_NETWORK_QOS_MEMBERS) \
  model(TolvexNetworkVlan, MX_TOLVEX_NETWORK_VLAN_MEMBERS) \
  model(TolvexNetworkPort, MX_TOLVEX_NETWORK_PORT_MEMBERS) \
  model(TolvexNetworkIgmp, MX_TOLVEX_NETWORK_IGMP_MEMBERS) \
  model(TolvexNetworkIgmpGroup, MX_TOLVEX_NETWORK_IGMP_GROUP_MEMBERS) \
  model(TolvexNetworkPortStatus, MX_TOLVEX_NETWORK_PORT_STATUS_MEMBERS) \
  model(TolvexZR9NetworkConfig, MX_TOLVEX_ZR9_NETWORK_CONFIG_MEMBERS) \
  model(TolvexPreset, MX_TOLVEX_PRESET_MEMBERS) \
  model(TolvexCueStatus, MX_TOLVEX_CUE_STATUS_MEMBERS) \
  model(TolvexCue, MX_TOLVEX_CUE_MEMBERS) \
  model(TolvexCueSettings, MX_TOLVEX_CUE_SETTINGS_MEMBERS) \
  model(TolvexDeviceSettings, MX_TOLVEX_DEVICE_SETTINGS_MEMBERS) \
  model(TolvexDmxPort, MX_TOLVEX_DMX_PORT_MEMBERS) \
  model(TolvexDmxInput, MX_TOLVEX_DMX_INPUT_MEMBERS) \
  model(TolvexDmxMerge, MX_TOLVEX_DMX_MERGE_MEMBERS) \
  model(TolvexOutputPort, MX_TOLVEX_OUTPUT_PORT_MEMBERS) \
  model(TolvexIpConfig, MX_TOLVEX_IP_CONFIG_MEMBERS) \
  model(TolvexRemoteInput, MX_TOLVEX_REMOTE_INPUT_MEMBERS) \
  model(TolvexRemoteInputSettings, MX_TOLVEX_REMOTE_INPUT_SETTINGS_MEMBERS) \
  model(TolvexEmergencyCue, MX_TOLVEX_EMERGENCY_CUE_MEMBERS) \
  model(TolvexUserPreset, MX_TOLVEX_USER_PRESET_MEMBERS) \
  model(TolvexInfo, MX_TOLVEX_INFO_MEMBERS) \
  model(TolvexRunCue, MX_TOLVEX_RUN_CUE_MEMBERS) \
  model(TolvexSaveCue, MX_TOLVEX_SAVE_CUE_MEMBERS) \
  model(TolvexCueOption, MX_TOLVEX_CUE_OPTION_MEMBERS) \
  model(TolvexLoadUserPreset, MX_TOLVEX_LOAD_USER_PRESET_MEMBERS) \
  model(TolvexLoadFactoryPreset, MX_TOLVEX_LOAD_FACTORY_PRESET_MEMBERS) \
  model(TolvexSaveUserPreset, MX_TOLVEX_SAVE_USER_PRESET_MEMBERS) \
  model(TolvexDeviceSettingsUpdate, MX_TOLVEX_DEVICE_SETTINGS_UPDATE_MEMBERS) \
  model(TolvexDmxPortUpdate, MX_TOLVEX_DMX_PORT_SETTING_MEMBERS) \
  model(TolvexDmxInputUpdate, MX_TOLVEX_DMX_INPUT_MEMBERS) \
  model(TolvexDmxMergeUpdate, MX_TOLVEX_DMX_MERGE_MEMBERS) \
  model(TolvexOutputPortUpdate, MX_TOLVEX_OUTPUT_PORT_MEMBERS) \
  model(TolvexIpConfigUpdate, MX_TOLVEX_IP_CONFIG_MEMBERS) \
  model(TolvexRemoteInputUpdate, MX_TOLVEX_REMOTE_INPUT_MEMBERS) \
  model(TolvexRemoteInputSettingsUpdate, MX_TOLVEX_REMOTE_INPUT_SETTINGS_MEMBERS) \
  model(TolvexEmergencyCueUpdate, MX_TOLVEX_EMERGENCY_CUE_MEMBERS) \
  model(UpdateTolvexProperty, MX_UPDATE_TOLVEX_PROPERTY_MEMBERS)
// clang-format on

MX_TOLVEX_MODEL_BINDINGS(MX_TEST_MODEL_MEMBERS)

#define MX_TEST_BIND(Class, MEMBERS) bind<api::Class>(k##Class),

inline const std::vector<Binding>& tolvexModelBindings() {
  static const std::vector<Binding> bindings = {MX_TOLVEX_MODEL_BINDINGS(MX_TEST_BIND)};
  return bindings;
}

// Each request part that is a state record's twin, with that state record.
inline std::vector<std::pair<Binding, Binding>> tolvexTwins() {
  return {
      {bind<api::TolvexDmxInput>(kTolvexDmxInput),
       bind<api::TolvexDmxInputUpdate>(kTolvexDmxInputUpdate)},
      {bind<api::TolvexDmxMerge>(kTolvexDmxMerge),
       bind<api::TolvexDmxMergeUpdate>(kTolvexDmxMergeUpdate)},
      {bind<api::TolvexOutputPort>(kTolvexOutputPort),
       bind<api::TolvexOutputPortUpdate>(kTolvexOutputPortUpdate)},
      {bind<api::TolvexIpConfig>(kTolvexIpConfig),
       bind<api::TolvexIpConfigUpdate>(kTolvexIpConfigUpdate)},
      {bind<api::TolvexRemoteInput>(kTolvexRemoteInput),
       bind<api::TolvexRemoteInputUpdate>(kTolvexRemoteInputUpdate)},
      {bind<api::TolvexRemoteInputSettings>(kTolvexRemoteInputSettings),
       bind<api::TolvexRemoteInputSettingsUpdate>(kTolvexRemoteInputSettingsUpdate)},
      {bind<api::TolvexEmergencyCue>(kTolvexEmergencyCue),
       bind<api::TolvexEmergencyCueUpdate>(kTolvexEmergencyCueUpdate)},
  };
}

}  // namespace mx::test::model
