#include "TolvexRecordWriters.h"

#include <nlohmann/json.hpp>

#include "PortBitmask.h"

namespace tolvex {

using nlohmann::json;

void to_json(json& value, const DeviceSettings& record) {
  value = json{{"DeviceName", record.deviceName},
               {"DeviceType", record.deviceType},
               {"DeviceID", record.deviceId},
               {"DisplayTimeout", record.displayTimeout},
               {"DisplayBrightness", record.displayBrightness},
               {"LEDBrightness", record.ledBrightness},
               {"HomeScreenMode", record.homeScreenMode},
               {"GlobalRDMmode", record.globalRdmMode},
               {"PINMode", record.pinMode},
               {"PinNum", record.pinNumber},
               {"UniverseMode", record.universeMode},
               {"ArtNetSyncMaster", record.artNetSyncMaster},
               {"sACNSyncMaster", record.sacnSyncMaster},
               {"signallossmode", record.signalLossMode},
               {"signallossHoldtime", record.signalLossHoldTime},
               {"signallossCueNUM", record.signalLossCueNumber},
               {"signallossfadetime", record.signalLossFadeTime},
               {"startupmode", record.startupMode},
               {"startupCueNUM", record.startupCueNumber}};
}

void to_json(json& value, const Cue& record) {
  value = json{{"idx", record.number},
               {"Name", record.name},
               {"fadeTime", record.fadeTime},
               {"holdTime", record.holdTime},
               {"linkCue", record.linkCue}};
}

void to_json(json& value, const DmxInput& record) {
  value = json{{"ptLabel", record.label},
               {"ptMode", record.mode},
               {"ptPriority", record.priority},
               {"ptSignallossAct", record.signalLossAct},
               {"ptSendValue", record.sendValue},
               {"ptUniverse", record.universe},
               {"ptProtocol", record.protocol},
               {"ptFramerate", record.framerate},
               {"ptRDM", record.rdm},
               {"ptMergeMode", record.mergeMode},
               {"ptMergeUniverse", record.mergeUniverse},
               {"ptMergeProtocol", record.mergeProtocol},
               {"ptOffsetAddr", record.offsetAddr},
               {"ptRangeFrom", record.rangeFrom},
               {"ptRangeTo", record.rangeTo}};
}

void to_json(json& value, const DmxMerge& record) {
  value = json{{"MergerMode", record.mergeMode},          {"MergerBackupTime", record.backupTime},
               {"MergerRestoreTime", record.restoreTime}, {"MergerFrameRate", record.frameRate},
               {"MergerOffsetAddr", record.offsetAddr},   {"MergerRangeFrom", record.rangeFrom},
               {"MergerRangeTo", record.rangeTo}};
}

void to_json(json& value, const DmxPort& record) {
  value = json{{"ptLabel", record.label},
               {"ptUniverse", record.universe},
               {"ptMode", record.mode},
               {"ptSendValue", record.sendValue},
               {"ptCueResend", record.cueResend},
               {"ptProtocol", record.protocol},
               {"ptFramerate", record.framerate},
               {"ptRDM", record.rdm},
               {"ptMergeMode", record.mergeMode},
               {"ptMergeUniverse", record.mergeUniverse},
               {"ptResendUniverse", record.resendUniverse},
               {"ptResendProtocol", record.resendProtocol},
               {"ptClonePort", record.clonePort},
               {"ptPriority", record.priority},
               {"ptSignallossAct", record.signalLossAct},
               {"ptRangeFrom", record.rangeFrom},
               {"ptRangeTo", record.rangeTo},
               {"ptOffsetAddr", record.offsetAddr},
               {"ptSource", record.source},
               {"ptEmergencyMode", record.emergencyMode},
               {"ptEmergencyLevel", record.emergencyLevel}};
}

void to_json(json& value, const EmergencyCue& record) {
  value = json{{"ptEmergencyCueNum", record.cueNumber},
               {"stEmergencyAction", record.action},
               {"ptEmergencySendValue", record.sendValue},
               {"ptEmergencyFadeOffTime", record.fadeOffTime},
               {"ptEmergencyHoldTime", record.holdTime}};
}

void to_json(json& value, const OutputPort& record) {
  value = json{{"ptMode", record.mode},
               {"ptSendValue", record.sendValue},
               {"ptDMXAddress", record.dmxAddress},
               {"ptDefaultLevel", record.defaultLevel},
               {"ptLimitLevel", record.limitLevel},
               {"ptEmergencyMode", record.emergencyMode},
               {"ptEmergencyLevel", record.emergencyLevel},
               {"ptCurveMode", record.curveMode}};
}

void to_json(json& value, const OutputSource& record) {
  value = json{{"ptProtocol", record.protocol}, {"ptUniverse", record.universe}};
}

void to_json(json& value, const RemoteInputSettings& record) {
  value = json{{"rmInputPriority", record.inputPriority}};
}

void to_json(json& value, const NetworkIgmp& record) {
  value = json{{"ptNetQueryInterval", record.queryInterval},
               {"ptNetQueryMaxResponse", record.queryMaxResponse},
               {"ptNetQueryLastInterval", record.queryLastInterval},
               {"ptNetQueryLastCount", record.queryLastCount},
               {"ptNetQueryVersion", record.queryVersion},
               {"ptNetIgmpSuppressEn", record.suppressEnabled},
               {"ptNetQueryIP", record.queryIp}};
  if (record.autoConfig) value["ptNetIgmpAutoConfig"] = *record.autoConfig;
}

void to_json(json& value, const NetworkIgmpGroup& record) {
  const std::vector<int32_t> ports =
      record.ports.empty() ? bitmaskToPortNumbers(static_cast<uint32_t>(record.portMask))
                           : record.ports;
  value = json{{"gtGroupIp", record.groupIp},
               {"gtGroupVID", record.vlanId},
               {"gtGroupPort", record.portMask},
               {"gtGroupPorts", ports}};
}

void to_json(json& value, const NetworkPort& record) {
  value = json{{"ptNetPortActive", record.active}, {"ptNetPortDuplex", record.duplex},
               {"ptNetPortRate", record.rate},     {"ptNetPseMaxWatt", record.pseMaxWatt},
               {"ptNetPseMode", record.pseMode},   {"ptNetPseSupply", record.pseSupply},
               {"ptNetVlanTag", record.vlanTag},   {"ptNetPortName", record.name}};
}

void to_json(json& value, const NetworkPortStatus& record) {
  value = json{{"gtNetPortEn", record.portEnabled},    {"gtNetPortRate", record.portRate},
               {"gtNetPortDuplex", record.portDuplex}, {"gtNetPseEn", record.pseEnabled},
               {"gtNetPseMode", record.pseMode},       {"gtNetPseAllowWatts", record.pseAllowWatts},
               {"gtNetPseWatts", record.pseWatts}};
}

void to_json(json& value, const NetworkQoS& record) {
  value = json{{"ptNetQosMode", record.qosMode}};
}

void to_json(json& value, const NetworkVlan& record) {
  value = json{{"ptNetVlanId", record.vlanId},
               {"ptNetVlanColor", record.vlanColor},
               {"ptNetDhcpServerEn", record.dhcpServerEnabled},
               {"ptNetIgmpQueryEn", record.igmpQueryEnabled},
               {"ptNetIgmpSnoopEn", record.igmpSnoopEnabled},
               {"ptNetVlanName", record.vlanName},
               {"ptNetDhcpStartIP", record.dhcpStartIp},
               {"ptNetDhcpEndIP", record.dhcpEndIp},
               {"ptNetDhcpSubMask", record.dhcpSubnetMask},
               {"ptNetDhcpGateWay", record.dhcpGateway}};
  if (record.idx) value["idx"] = *record.idx;
}

}  // namespace tolvex
