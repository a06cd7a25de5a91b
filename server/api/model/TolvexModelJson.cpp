// JSON readers and writers of the Tolvex records. One file per group, so nlohmann/json.hpp is
// compiled a few times rather than once per record.

#include <nlohmann/json.hpp>

#include "TolvexCue.h"
#include "TolvexCueOption.h"
#include "TolvexCueSettings.h"
#include "TolvexCueStatus.h"
#include "TolvexDeviceSettings.h"
#include "TolvexDeviceSettingsUpdate.h"
#include "TolvexDmxInput.h"
#include "TolvexDmxMerge.h"
#include "TolvexDmxPort.h"
#include "TolvexDmxPortUpdate.h"
#include "TolvexEmergencyCue.h"
#include "TolvexInfo.h"
#include "TolvexIpConfig.h"
#include "TolvexLoadFactoryPreset.h"
#include "TolvexLoadUserPreset.h"
#include "TolvexNetworkIgmp.h"
#include "TolvexNetworkIgmpGroup.h"
#include "TolvexNetworkPort.h"
#include "TolvexNetworkPortStatus.h"
#include "TolvexNetworkQoS.h"
#include "TolvexNetworkVlan.h"
#include "TolvexOutputPort.h"
#include "TolvexPreset.h"
#include "TolvexRemoteInput.h"
#include "TolvexRemoteInputSettings.h"
#include "TolvexRunCue.h"
#include "TolvexSaveCue.h"
#include "TolvexSaveUserPreset.h"
#include "TolvexSummary.h"
#include "TolvexUserPreset.h"
#include "TolvexZR9NetworkConfig.h"
#include "UpdateTolvexProperty.h"

namespace org::openapitools::server::model {

MX_MODEL_JSON(TolvexSummary, MX_TOLVEX_SUMMARY_MEMBERS)

MX_MODEL_JSON(TolvexNetworkQoS, MX_TOLVEX_NETWORK_QOS_MEMBERS)

MX_MODEL_JSON(TolvexNetworkVlan, MX_TOLVEX_NETWORK_VLAN_MEMBERS)

MX_MODEL_JSON(TolvexNetworkPort, MX_TOLVEX_NETWORK_PORT_MEMBERS)

MX_MODEL_JSON(TolvexNetworkIgmp, MX_TOLVEX_NETWORK_IGMP_MEMBERS)

MX_MODEL_JSON(TolvexNetworkIgmpGroup, MX_TOLVEX_NETWORK_IGMP_GROUP_MEMBERS)

MX_MODEL_JSON(TolvexNetworkPortStatus, MX_TOLVEX_NETWORK_PORT_STATUS_MEMBERS)

MX_MODEL_JSON(TolvexZR9NetworkConfig, MX_TOLVEX_ZR9_NETWORK_CONFIG_MEMBERS)

MX_MODEL_JSON(TolvexPreset, MX_TOLVEX_PRESET_MEMBERS)

MX_MODEL_JSON(TolvexCueStatus, MX_TOLVEX_CUE_STATUS_MEMBERS)

MX_MODEL_JSON(TolvexCue, MX_TOLVEX_CUE_MEMBERS)

MX_MODEL_JSON(TolvexCueSettings, MX_TOLVEX_CUE_SETTINGS_MEMBERS)

MX_MODEL_JSON(TolvexDeviceSettings, MX_TOLVEX_DEVICE_SETTINGS_MEMBERS)

MX_MODEL_JSON(TolvexDmxPort, MX_TOLVEX_DMX_PORT_MEMBERS)

MX_MODEL_JSON(TolvexDmxInput, MX_TOLVEX_DMX_INPUT_MEMBERS)

MX_MODEL_JSON(TolvexDmxMerge, MX_TOLVEX_DMX_MERGE_MEMBERS)

MX_MODEL_JSON(TolvexOutputPort, MX_TOLVEX_OUTPUT_PORT_MEMBERS)

MX_MODEL_JSON(TolvexIpConfig, MX_TOLVEX_IP_CONFIG_MEMBERS)

MX_MODEL_JSON(TolvexRemoteInput, MX_TOLVEX_REMOTE_INPUT_MEMBERS)

MX_MODEL_JSON(TolvexRemoteInputSettings, MX_TOLVEX_REMOTE_INPUT_SETTINGS_MEMBERS)

MX_MODEL_JSON(TolvexEmergencyCue, MX_TOLVEX_EMERGENCY_CUE_MEMBERS)

MX_MODEL_JSON(TolvexUserPreset, MX_TOLVEX_USER_PRESET_MEMBERS)

MX_MODEL_JSON(TolvexInfo, MX_TOLVEX_INFO_MEMBERS)

MX_MODEL_JSON(TolvexDeviceSettingsUpdate, MX_TOLVEX_DEVICE_SETTINGS_UPDATE_MEMBERS)

MX_MODEL_JSON(TolvexDmxPortUpdate, MX_TOLVEX_DMX_PORT_SETTING_MEMBERS)

MX_MODEL_JSON(TolvexRunCue, MX_TOLVEX_RUN_CUE_MEMBERS)

MX_MODEL_JSON(TolvexSaveCue, MX_TOLVEX_SAVE_CUE_MEMBERS)

MX_MODEL_JSON(TolvexCueOption, MX_TOLVEX_CUE_OPTION_MEMBERS)

MX_MODEL_JSON(TolvexLoadUserPreset, MX_TOLVEX_LOAD_USER_PRESET_MEMBERS)

MX_MODEL_JSON(TolvexLoadFactoryPreset, MX_TOLVEX_LOAD_FACTORY_PRESET_MEMBERS)

MX_MODEL_JSON(TolvexSaveUserPreset, MX_TOLVEX_SAVE_USER_PRESET_MEMBERS)

MX_MODEL_READER(UpdateTolvexProperty, MX_UPDATE_TOLVEX_PROPERTY_MEMBERS)

}  // namespace org::openapitools::server::model
