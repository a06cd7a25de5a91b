#include "TolvexPart.h"

#include <nlohmann/json.hpp>

#include "ExtractionHelpers.h"
#include "StringFunctions.h"
#include "TolvexDeviceInfo.h"
#include "TolvexInfo.h"
#include "TolvexNetworkIgmp.h"
#include "TolvexNetworkIgmpGroup.h"
#include "TolvexNetworkPort.h"
#include "TolvexNetworkPortStatus.h"
#include "TolvexNetworkQoS.h"
#include "TolvexNetworkVlan.h"
#include "TolvexRecordWriters.h"
#include "TolvexZR9NetworkConfig.h"

namespace model = org::openapitools::server::model;

namespace {

// The node's universe mode that counts universes from 0 ("Tolvex Universe 1: 0-0"); users see
// them from 1.
constexpr uint8_t kUniverseModeFromZero = 0;
// Identify page: the node identifies.
constexpr uint8_t kIdentifyActive = 2;

int32_t shifted(int32_t universe, int32_t protocol, int32_t unshiftedProtocol, int32_t offset) {
  return protocol == unshiftedProtocol ? universe : universe + offset;
}

// A switch record passes by key: the node's writer and the model's reader share the keys.
template <class Model, class Record>
Model switchModel(const Record& record) {
  const nlohmann::json json = record;
  Model out;
  from_json(json, out);
  return out;
}

template <class Model, class Record>
std::vector<Model> switchModels(const std::vector<Record>& records) {
  std::vector<Model> out;
  out.reserve(records.size());
  for (const Record& record : records) out.push_back(switchModel<Model>(record));
  return out;
}

template <class Model>
nlohmann::json written(const Model& value) {
  nlohmann::json out;
  to_json(out, value);
  return out;
}

template <class Record, class Convert>
nlohmann::json listOf(const std::vector<Record>& records, Convert convert) {
  nlohmann::json out = nlohmann::json::array();
  for (const Record& record : records) out.push_back(written(convert(record)));
  return out;
}

}  // namespace

namespace UIDeviceFactory {

model::TolvexDeviceSettings settingsModel(const tolvex::DeviceSettings& page) {
  model::TolvexDeviceSettings out;
  out.setDeviceName(page.deviceName);
  out.setDeviceType(page.deviceType);
  out.setDeviceId(page.deviceId);
  out.setDisplayTimeout(page.displayTimeout);
  out.setDisplayBrightness(page.displayBrightness);
  out.setLedBrightness(page.ledBrightness);
  out.setHomeScreenMode(page.homeScreenMode);
  out.setGlobalRdmMode(page.globalRdmMode);
  out.setPinMode(page.pinMode);
  out.setPinNumber(page.pinNumber);
  out.setUniverseMode(page.universeMode);
  out.setArtNetSyncMaster(page.artNetSyncMaster);
  out.setSacnSyncMaster(page.sacnSyncMaster);
  out.setSignalLossMode(page.signalLossMode);
  out.setSignalLossHoldTime(page.signalLossHoldTime);
  out.setSignalLossCueNumber(page.signalLossCueNumber);
  out.setSignalLossFadeTime(page.signalLossFadeTime);
  out.setStartupMode(page.startupMode);
  out.setStartupCueNumber(page.startupCueNumber);
  return out;
}

model::TolvexDmxMerge dmxMergeModel(const tolvex::DmxMerge& page) {
  model::TolvexDmxMerge merge;
  merge.setMergeMode(page.mergeMode);
  merge.setBackupTime(page.backupTime);
  merge.setRestoreTime(page.restoreTime);
  merge.setFrameRate(page.frameRate);
  merge.setOffsetAddr(page.offsetAddr);
  merge.setRangeFrom(page.rangeFrom);
  merge.setRangeTo(page.rangeTo);
  return merge;
}

model::TolvexEmergencyCue emergencyCueModel(const tolvex::EmergencyCue& page) {
  model::TolvexEmergencyCue cue;
  cue.setCueNumber(page.cueNumber);
  cue.setAction(page.action);
  cue.setSendValue(page.sendValue);
  cue.setFadeOffTime(page.fadeOffTime);
  cue.setHoldTime(page.holdTime);
  return cue;
}

int32_t universeOffset(const std::optional<tolvex::DeviceSettings>& settings) {
  return settings && settings->universeMode == kUniverseModeFromZero ? 1 : 0;
}

int32_t nodeUniverse(int32_t universe, int32_t protocol, int32_t unshiftedProtocol,
                     int32_t offset) {
  if (protocol == unshiftedProtocol || universe <= 0) return universe;
  return universe - offset;
}

namespace {

model::TolvexDeviceSettings settingsWithSwitchModel(const tolvex::TolvexDeviceInfo& info) {
  model::TolvexDeviceSettings out = settingsModel(*info.settings);
  // The row goes to every client and into the store: it says whether a PIN is set, not which.
  out.setPinNumber(0);
  out.unsetPinNumber();
  out.setPinSet(info.settings->pinNumber != 0);
  model::TolvexZR9NetworkConfig zr9;
  if (info.networkQoS) zr9.setQosConfig(switchModel<model::TolvexNetworkQoS>(*info.networkQoS));
  if (info.networkVlans) {
    zr9.setVlanConfigs(switchModels<model::TolvexNetworkVlan>(*info.networkVlans));
  }
  if (info.networkPorts) zr9.setPorts(switchModels<model::TolvexNetworkPort>(*info.networkPorts));
  if (info.networkPortStatus) {
    zr9.setPortStatus(switchModels<model::TolvexNetworkPortStatus>(*info.networkPortStatus));
  }
  if (info.networkIgmp) zr9.setIgmpConfig(switchModel<model::TolvexNetworkIgmp>(*info.networkIgmp));
  if (info.networkIgmpGroups) {
    zr9.setIgmpGroups(switchModels<model::TolvexNetworkIgmpGroup>(*info.networkIgmpGroups));
  }
  if (info.networkDefaultIgmp) {
    zr9.setIgmpDefaultConfig(switchModel<model::TolvexNetworkIgmp>(*info.networkDefaultIgmp));
  }
  out.setZr9(std::move(zr9));
  return out;
}

}  // namespace

model::TolvexDmxPort dmxPortModel(const tolvex::DmxPort& port, int32_t offset) {
  model::TolvexDmxPort out;
  out.setLabel(port.label);
  out.setUniverse(shifted(port.universe, port.protocol, kTolvexDmxProtocolSacn, offset));
  out.setMode(port.mode);
  out.setSendValue(port.sendValue);
  out.setCueResend(port.cueResend);
  out.setProtocol(port.protocol);
  out.setFramerate(port.framerate);
  out.setRdm(port.rdm);
  out.setMergeMode(port.mergeMode);
  out.setMergeUniverse(shifted(port.mergeUniverse, port.protocol, kTolvexDmxProtocolSacn, offset));
  out.setResendUniverse(
      shifted(port.resendUniverse, port.resendProtocol, kTolvexDmxProtocolSacn, offset));
  out.setResendProtocol(port.resendProtocol);
  out.setClonePort(port.clonePort);
  out.setPriority(port.priority);
  out.setSignalLossAct(port.signalLossAct);
  out.setRangeFrom(port.rangeFrom);
  out.setRangeTo(port.rangeTo);
  out.setOffsetAddr(port.offsetAddr);
  out.setSource(port.source);
  out.setEmergencyMode(port.emergencyMode);
  out.setEmergencyLevel(port.emergencyLevel);
  out.setStatus(port.status);
  out.setDeviceCount(port.deviceCount);
  return out;
}

model::TolvexDmxInput dmxInputModel(const tolvex::DmxInput& input, int32_t offset) {
  model::TolvexDmxInput out;
  out.setLabel(input.label);
  out.setSignalLossAct(input.signalLossAct);
  // Pages without a source value give the port mode in its place.
  out.setSource(input.source != 0 ? input.source : input.mode);
  out.setSendValue(input.sendValue);
  out.setUniverse(shifted(input.universe, input.protocol, kTolvexDmxProtocolSacn, offset));
  out.setProtocol(input.protocol);
  out.setFrameRate(input.framerate);
  out.setRdm(input.rdm);
  out.setMerge(input.mergeMode);
  out.setMergeUniverse(
      shifted(input.mergeUniverse, input.mergeProtocol, kTolvexDmxProtocolSacn, offset));
  out.setMergeProtocol(input.mergeProtocol);
  out.setOffsetAddr(input.offsetAddr);
  out.setRangeFrom(input.rangeFrom);
  out.setRangeTo(input.rangeTo);
  return out;
}

model::TolvexPreset presetModel(const tolvex::TolvexPreset& preset) {
  model::TolvexPreset out;
  out.setIndex(preset.index);
  out.setName(preset.name);
  out.setUniverseA(preset.universeA);
  out.setUniverseB(preset.universeB);
  out.setUniverse2(preset.universe2);
  out.setUniverse3(preset.universe3);
  out.setHidden(preset.hidden);
  if (!preset.ip.empty()) out.setAddressMode(preset.ip);
  return out;
}

model::TolvexUserPreset userPresetModel(const tolvex::UserPreset& preset) {
  model::TolvexUserPreset out;
  out.setIndex(preset.index);
  out.setOwner(preset.owner);
  out.setName(preset.name);
  return out;
}

model::TolvexRemoteInput remoteInputModel(const tolvex::RemoteInput& input, int32_t offset) {
  model::TolvexRemoteInput out;
  out.setIndex(input.index);
  out.setActionEvent(input.actionEvent);
  out.setActionCueNum(input.actionCueNum);
  out.setActionCueMode(input.actionCueMode);
  out.setActionPresetNum(input.actionPresetNum);
  out.setActionUserPresetNum(input.actionUserPresetNum);
  out.setActionSendValue(input.actionSendValue);
  out.setActionSendLevel(input.actionSendLevel);
  out.setTriggerSource(input.triggerSource);
  out.setSourcePortNum(input.sourcePortNum);
  out.setSourcePort(input.sourcePort);
  out.setSourceAddress(input.sourceAddress);
  // Nodes fill one of the two universes; each falls back on the other.
  const int32_t artNet =
      input.sourceArtNetUniverse != 0 ? input.sourceArtNetUniverse : input.sourceUniverse;
  const int32_t general =
      input.sourceUniverse != 0 ? input.sourceUniverse : input.sourceArtNetUniverse;
  out.setSourceArtNetUniverse(artNet + offset);
  out.setSourceSacnUniverse(input.sourceSacnUniverse);
  out.setSourceUniverse(general + offset);
  return out;
}

model::TolvexOutputPort outputPortModel(const tolvex::OutputPort& port,
                                        const std::optional<tolvex::OutputSource>& source,
                                        int32_t offset) {
  model::TolvexOutputPort out;
  if (source) {
    out.setProtocol(source->protocol);
    out.setUniverse(
        shifted(source->universe, source->protocol, kTolvexOutputSourceProtocolUnshifted, offset));
  } else {
    out.setProtocol(0);
    out.setUniverse(0);
  }
  out.setMode(port.mode);
  out.setSendValue(port.sendValue);
  out.setDmxAddress(port.dmxAddress);
  out.setDefaultLevel(port.defaultLevel);
  out.setLimitLevel(port.limitLevel);
  out.setEmergencyMode(port.emergencyMode);
  out.setEmergencyLevel(port.emergencyLevel);
  out.setCurveMode(port.curveMode);
  return out;
}

model::TolvexNetworkPort networkPortModel(const tolvex::NetworkPort& port) {
  return switchModel<model::TolvexNetworkPort>(port);
}

model::TolvexNetworkQoS networkQoSModel(const tolvex::NetworkQoS& qos) {
  return switchModel<model::TolvexNetworkQoS>(qos);
}

model::TolvexNetworkVlan networkVlanModel(const tolvex::NetworkVlan& vlan) {
  return switchModel<model::TolvexNetworkVlan>(vlan);
}

model::TolvexNetworkIgmp networkIgmpModel(const tolvex::NetworkIgmp& igmp) {
  return switchModel<model::TolvexNetworkIgmp>(igmp);
}

model::TolvexCue cueModel(const tolvex::Cue& cue) {
  model::TolvexCue out;
  out.setIdx(cue.number);
  out.setName(cue.name);
  out.setFadeTime(cue.fadeTime);
  out.setHoldTime(cue.holdTime);
  out.setLinkCue(cue.linkCue);
  out.setDmxData(std::vector<int32_t>(cue.dmxData.begin(), cue.dmxData.end()));
  return out;
}

std::optional<ExtractedTolvexPart> fillTolvexDevice(const UnifiedDevice& device) {
  if (!device.hasProtocol(UnifiedDevice::Protocol::TOLVEX)) return std::nullopt;
  const auto* info = dynamic_cast<const tolvex::TolvexDeviceInfo*>(
      device.getDeviceInfo(UnifiedDevice::Protocol::TOLVEX));
  if (info == nullptr) return std::nullopt;
  return tolvexPartOf(*info);
}

ExtractedTolvexPart tolvexPartOf(const tolvex::TolvexDeviceInfo& info) {
  const int32_t offset = universeOffset(info.settings);
  ExtractedTolvexPart part;
  part.macAddress = normalizeMacText(info.macAddress);
  part.firmwareVersion = info.firmwareVersion;
  part.webVersion = info.webVersion;
  part.onTime = info.onTime;
  part.httpPort = info.httpPort;
  if (!info.basePath.empty()) part.apiBasePath = info.basePath;
  // The manager keeps the node's reachability in the record's own state.
  part.status = std::string(protocolStateName(static_cast<uint8_t>(info.connectionState)));
  if (info.identify) part.identifying = info.identify->identifyStatus == kIdentifyActive;

  if (info.settings) part.settings = written(settingsWithSwitchModel(info));
  if (info.dmxPorts) {
    part.dmxPorts = listOf(*info.dmxPorts,
                           [&](const tolvex::DmxPort& port) { return dmxPortModel(port, offset); });
  }
  if (info.dmxInputs) {
    part.dmxInputs = listOf(*info.dmxInputs, [&](const tolvex::DmxInput& input) {
      return dmxInputModel(input, offset);
    });
  }
  if (info.dmxMerge) part.dmxMerge = written(dmxMergeModel(*info.dmxMerge));
  if (info.ipConfig) {
    model::TolvexIpConfig ip;
    ip.setIpAddress(info.ipConfig->ipAddress);
    ip.setSubnetMask(info.ipConfig->netmask);
    ip.setGateway(info.ipConfig->gateway);
    ip.setIsDhcp(info.ipConfig->dhcp);
    part.ipConfig = written(ip);
  }
  if (info.cues) part.cues = listOf(*info.cues, cueModel);
  if (info.presets) part.presets = listOf(*info.presets, presetModel);
  if (info.userPresets) part.userPresets = listOf(*info.userPresets, userPresetModel);
  if (info.remoteInputs) {
    part.remoteInputs = listOf(*info.remoteInputs, [&](const tolvex::RemoteInput& input) {
      return remoteInputModel(input, offset);
    });
  }
  if (info.remoteInputSettings) {
    model::TolvexRemoteInputSettings settings;
    settings.setInputPriority(info.remoteInputSettings->inputPriority);
    part.remoteInputSettings = written(settings);
  }
  if (info.cueSettings) {
    model::TolvexCueSettings settings;
    settings.setResendEthernet(info.cueSettings->resendEthernet);
    settings.setFadeOffTime(info.cueSettings->fadeOffTime);
    settings.setResendPriority(info.cueSettings->resendPriority);
    part.cueSettings = written(settings);
  }
  if (info.cueStatus) {
    model::TolvexCueStatus status;
    status.setRunningCueName(info.cueStatus->runningCueName);
    part.cueStatus = written(status);
  }
  if (info.outputPorts) {
    part.outputPorts = listOf(*info.outputPorts, [&](const tolvex::OutputPort& port) {
      return outputPortModel(port, info.outputSource, offset);
    });
  }
  if (info.emergencyCue) part.emergencyCue = written(emergencyCueModel(*info.emergencyCue));
  return part;
}

}  // namespace UIDeviceFactory
