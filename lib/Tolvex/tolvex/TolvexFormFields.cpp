#include "TolvexFormFields.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "TolvexDeviceType.h"
#include "TolvexRecordWriters.h"

namespace tolvex {

namespace {

void append(FormFields& fields, std::string name, std::string value) {
  fields.emplace_back(std::move(name), std::move(value));
}

void appendNumber(FormFields& fields, std::string name, int64_t value) {
  append(fields, std::move(name), std::to_string(value));
}

void appendEndFlag(FormFields& fields) { append(fields, "EndFlag", "1"); }

// One to three digits, at most 255; -1 otherwise.
int octetValue(std::string_view part) {
  if (part.empty() || part.size() > 3) return -1;
  int value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value <= 255 ? value : -1;
}

}  // namespace

FormFields formFieldsOfObject(const nlohmann::json& object) {
  FormFields fields;
  for (auto member = object.begin(); member != object.end(); ++member) {
    const nlohmann::json& value = member.value();
    if (value.is_string()) {
      append(fields, member.key(), value.get<std::string>());
    } else if (value.is_number_unsigned()) {
      appendNumber(fields, member.key(), static_cast<int32_t>(value.get<uint64_t>()));
    } else if (value.is_number_integer()) {
      appendNumber(fields, member.key(), static_cast<int32_t>(value.get<int64_t>()));
    } else if (value.is_number_float()) {
      char text[512];
      std::snprintf(text, sizeof text, "%f", value.get<double>());
      append(fields, member.key(), text);
    }
  }
  appendEndFlag(fields);
  return fields;
}

template <class Record>
FormFields toFormFields(const Record& record) {
  return formFieldsOfObject(nlohmann::json(record));
}

template FormFields toFormFields(const Cue&);
template FormFields toFormFields(const DmxInput&);
template FormFields toFormFields(const DmxMerge&);
template FormFields toFormFields(const DmxPort&);
template FormFields toFormFields(const EmergencyCue&);
template FormFields toFormFields(const NetworkIgmp&);
template FormFields toFormFields(const NetworkPort&);
template FormFields toFormFields(const NetworkQoS&);
template FormFields toFormFields(const NetworkVlan&);
template FormFields toFormFields(const OutputPort&);
template FormFields toFormFields(const OutputSource&);
template FormFields toFormFields(const RemoteInputSettings&);

std::string zeroPadIpv4(const std::string& address) {
  std::string padded;
  size_t start = 0;
  int parts = 0;
  while (true) {
    const size_t dot = address.find('.', start);
    const std::string_view part = std::string_view(address).substr(
        start, dot == std::string::npos ? std::string::npos : dot - start);
    const int value = octetValue(part);
    if (value < 0 || ++parts > 4) return address;
    char text[4];
    std::snprintf(text, sizeof text, "%03d", value);
    if (!padded.empty()) padded += '.';
    padded += text;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts == 4 ? padded : address;
}

FormFields ipConfigFormFields(const IpConfig& config) {
  FormFields fields;
  append(fields, "ipaddress", zeroPadIpv4(config.ipAddress));
  append(fields, "netmask", zeroPadIpv4(config.netmask));
  append(fields, "gateway", zeroPadIpv4(config.gateway.empty() ? "0.0.0.0" : config.gateway));
  append(fields, "addressmode", config.dhcp ? "0" : "3");
  appendEndFlag(fields);
  return fields;
}

FormFields remoteInputFormFields(const RemoteInput& input) {
  FormFields fields;
  appendNumber(fields, "idx", int64_t{input.index} + 1);
  appendNumber(fields, "rmActionEvent", input.actionEvent);
  appendNumber(fields, "rmActCueNum", input.actionCueNum);
  appendNumber(fields, "rmActCueMode", input.actionCueMode);
  if (input.sendLevelMode) {
    appendNumber(fields, "rmActSendLevel", input.actionSendLevel);
  } else {
    appendNumber(fields, "rmActSendValue", input.actionSendValue);
    appendNumber(fields, "rmActPresetNum", input.actionPresetNum);
    appendNumber(fields, "rmActUserPresetNum", input.actionUserPresetNum);
  }
  appendNumber(fields, "rmTriggerSource", input.triggerSource);
  appendNumber(fields, "rmSourcePort", input.sourcePort);
  appendNumber(fields, "rmSourceaddress", input.sourceAddress);
  appendNumber(fields, "rmSourceArtNetUniverse", input.sourceArtNetUniverse);
  appendNumber(fields, "rmSourcesACNUniverse", input.sourceSacnUniverse);
  appendEndFlag(fields);
  return fields;
}

FormFields settingsFormFields(const DeviceSettings& settings) {
  FormFields fields;
  append(fields, "DeviceName", settings.deviceName);
  appendNumber(fields, "DeviceID", settings.deviceId);
  appendNumber(fields, "DisplayTimeout", settings.displayTimeout);
  appendNumber(fields, "DisplayBrightness", settings.displayBrightness);
  appendNumber(fields, "LEDBrightness", settings.ledBrightness);
  appendNumber(fields, "HomeScreenMode", settings.homeScreenMode);
  appendNumber(fields, "UniverseMode", settings.universeMode);
  appendNumber(fields, "GlobalRDMmode", settings.globalRdmMode);
  appendNumber(fields, "ArtNetSyncMaster", settings.artNetSyncMaster);
  appendNumber(fields, "sACNSyncMaster", settings.sacnSyncMaster);
  appendNumber(fields, "signallossmode", settings.signalLossMode);
  appendNumber(fields, "signallossHoldtime", settings.signalLossHoldTime);
  appendNumber(fields, "signallossCueNUM", settings.signalLossCueNumber);
  appendNumber(fields, "signallossfadetime", settings.signalLossFadeTime);
  append(fields, "signallossSendValue", "");
  appendNumber(fields, "startupmode", settings.startupMode);
  appendNumber(fields, "startupCueNUM", settings.startupCueNumber);
  if (isPellowDeviceType(settings.deviceType)) {
    appendNumber(fields, "PINMode", settings.pinMode);
    appendNumber(fields, "PinNum", settings.pinNumber);
  }
  appendEndFlag(fields);
  return fields;
}

size_t removeFormFields(FormFields& fields, std::string_view name) {
  return std::erase_if(fields, [&](const auto& pair) { return pair.first == name; });
}

void insertFormFieldAtFront(FormFields& fields, std::string name, std::string value) {
  fields.insert(fields.begin(), {std::move(name), std::move(value)});
}

const std::vector<EnumFieldOptions>& enumOptionTable() {
  static const std::vector<EnumFieldOptions> table = [] {
    const std::vector<std::pair<const char*, std::vector<const char*>>> rows = {
        {"portMode", {"Disable", "Input", "Output", "Send Value"}},
        {"protocol", {"Artnet", "sACN", "None"}},
        {"framerate", {"10Hz", "15Hz", "20Hz", "25Hz", "30Hz", "35Hz", "40Hz"}},
        {"enableFlag", {"Disable", "Enable"}},
        {"mergeMode", {"OFF", "HTP", "LTP", "Toggle", "Backup"}},
        {"mergerMode",
         {"OFF", "HTP Channel", "LTP Channel", "Backup", "Toggle", "HTP Frame", "LTP Frame"}},
        {"portSource", {"A", "B", "Merge", "Disabled"}},
        {"inputSource", {"DMX", "Network", "Send Value"}},
        {"ipAddressMode", {"IP", "2.X.X.X", "10.X.X.X", "Custom IP"}},
        {"displayTimeout", {"Disable", "10 Sec", "30 Sec", "1 Min", "5 Min", "10 Min"}},
        {"universeMode", {"Tolvex Universe 1: 0-0", "Tolvex Universe 1: 0-1"}},
        {"homeScreenMode", {"Device Info", "Cue Browser", "Universe Browser"}},
        {"startupMode", {"Cue", "Wait For Data", "Send 0"}},
        {"signalLossMode", {"Fade to 0", "Cue", "Disable DMX"}},
        {"signalLossHoldTime",
         {"Forever", "0 Sec", "10 Sec", "30 Sec", "1 Min", "5 Min", "10 Min", "60 Min"}},
        {"qosMode", {"Off", "Optimized", "Dante"}},
        {"vlanColor", {"Blue", "Red", "Green", "Orange", "Purple", "Cyan", "White"}},
        {"zr9PortRate", {"Auto", "10Mbps", "100Mbps", "1000Mbps"}},
        {"zr9PortDuplex", {"Half", "Full"}},
        {"zr9VlanTag",
         {"A: VLANA", "B: VLANB", "C: VLANC", "D: VLAND", "E: VLANE", "F: VLANF", "TRUNK: TRUNK"}},
        {"zr9PseMode", {"PoE (802.3af)", "PoE+ (802.3at)"}},
    };
    std::vector<EnumFieldOptions> built;
    for (const auto& [name, labels] : rows) {
      EnumFieldOptions field{name, {}};
      for (const char* label : labels) {
        field.options.push_back({static_cast<int32_t>(field.options.size()), label});
      }
      built.push_back(std::move(field));
    }
    return built;
  }();
  return table;
}

nlohmann::json enumCatalog() {
  nlohmann::json catalog = nlohmann::json::object();
  for (const EnumFieldOptions& field : enumOptionTable()) {
    nlohmann::json& options = catalog[field.name];
    options = nlohmann::json::array();
    for (const EnumOption& option : field.options) {
      options.push_back({{"value", option.value}, {"label", option.label}});
    }
  }
  return catalog;
}

}  // namespace tolvex
