/*
 * Pairs calls on TolvexDevice with the request they must cause, so that a test can loop over rows
 * instead of spelling out each write by hand. writeCases() fills a few structs with sample values,
 * copies them into the lambdas of its rows and puts the expected page and form pairs beside them.
 * A test runs a row's write with a device and its own completion, then compares what was sent with
 * page and fields. The pairs count in their order, and each row closes with the pair EndFlag=1.
 */
#pragma once

// One row per Tolvex write: how to start it, its page and the exact form pairs the node must
// receive. Shared by the unit tests (fake client) and the peer tests (fake node).

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "TolvexDevice.h"

namespace tolvex::test {

using Completion = TolvexDevice::Completion;

// The non-zero numbers all differ, so a swap of two fields shows up in the editCue row: 7 must
// come out as idx, 10 as fadeTime and 4 as linkCue.
inline tolvex::Cue sampleCue() {
  tolvex::Cue cue;
  cue.number = 7;
  cue.name = "Intro";
  cue.fadeTime = 10;
  // Zero is sent like any other value: the row expects the pair holdTime=0, not a missing pair.
  cue.holdTime = 0;
  cue.linkCue = 4;
  return cue;
}

// The type steers which pairs go out and is not sent as a pair itself. With "TOLVEX Vask" the row
// expects 18 pairs; with "TOLVEX Pellow" it expects the same ones plus PINMode and PinNum before
// EndFlag, which makes 20. Both rows come from this function, so the type is the sole difference
// between them.
inline tolvex::DeviceSettings sampleSettings(const std::string& type) {
  tolvex::DeviceSettings settings;
  settings.deviceName = "Stage Left";
  settings.deviceType = type;
  settings.deviceId = 12;
  // Set for both types, so the row that is not Pellow shows that the pin pairs are left out
  // because of the type and not because they hold no value.
  settings.pinMode = 1;
  settings.pinNumber = 4711;
  // Larger than a byte can hold, so a narrowing on the way to the form would show: 300 would turn
  // into 44.
  settings.signalLossHoldTime = 300;
  return settings;
}

// The pairs for the port built in writeCases(), without idx, which the row puts in front. That
// port sets label, mode, protocol, universe and source; the other values are the defaults of
// DmxPort, so a changed default there breaks this list too. The pt names run in byte order, where
// capitals sort before small letters: ptRDM comes before ptRangeFrom. EndFlag stands last, outside
// that order.
inline const FormFields kDmxPortFields = {{"ptClonePort", "0"},
                                          {"ptCueResend", "1"},
                                          {"ptEmergencyLevel", "255"},
                                          {"ptEmergencyMode", "0"},
                                          {"ptFramerate", "0"},
                                          {"ptLabel", "Port & 1"},
                                          {"ptMergeMode", "0"},
                                          {"ptMergeUniverse", "1"},
                                          {"ptMode", "2"},
                                          {"ptOffsetAddr", "1"},
                                          {"ptPriority", "100"},
                                          {"ptProtocol", "1"},
                                          {"ptRDM", "0"},
                                          {"ptRangeFrom", "1"},
                                          {"ptRangeTo", "512"},
                                          {"ptResendProtocol", "2"},
                                          {"ptResendUniverse", "1"},
                                          {"ptSendValue", "255"},
                                          {"ptSignallossAct", "0"},
                                          {"ptSource", "2"},
                                          {"ptUniverse", "7"},
                                          {"EndFlag", "1"}};

// Works on a copy because the shared list is a constant. The new pair goes before the first one,
// so the old order and the closing EndFlag stay as they are: the 22 port pairs become 23 with idx
// at the front.
inline FormFields withFront(const FormFields& fields, std::string name, std::string value) {
  FormFields all = fields;
  all.insert(all.begin(), {std::move(name), std::move(value)});
  return all;
}

struct WriteCase {
  // Printed with a failed check, so where one method has several rows it has to name the input as
  // well as the method.
  const char* what;
  // Starts the write and passes the completion on; the outcome comes through that completion, not
  // as a return value. The device is const, so a row can call const methods only.
  std::function<void(const TolvexDevice&, const Completion&)> write;
  // Leaves out the device's base path: for a device made with /web-api, the row's /edit_cues goes
  // out as /web-api/edit_cues.
  const char* page;
  // Holds the plain text before form escaping, in the order of sending.
  FormFields fields;
};

// Builds a fresh table on each call. The lambdas outlive this function, so they capture the
// structs below by copy; a capture by reference would dangle as soon as the table is returned.
inline std::vector<WriteCase> writeCases() {
  tolvex::DmxPort port;
  // An ampersand separates pairs in a form body, so this label arrives whole only if the sender
  // escapes it.
  port.label = "Port & 1";
  port.mode = 2;
  port.protocol = 1;
  port.universe = 7;
  port.source = 2;
  tolvex::DmxInput input;
  input.label = "In";
  // Has no counterpart in the setDmxInput row: an input sends no ptSource pair, even with a source
  // set.
  input.source = 2;
  tolvex::OutputPort output;
  // The one value that differs from the defaults, so the rest of the setOutputPort row shows what
  // a default OutputPort sends.
  output.dmxAddress = 33;
  tolvex::NetworkIgmp igmp;
  igmp.autoConfig = 1;
  igmp.queryIp = "192.168.1.1";
  tolvex::NetworkVlan vlan;
  // Sent unchanged as idx 3. The DHCP texts of this struct stay empty, and the row expects them as
  // pairs with an empty value.
  vlan.idx = 3;
  vlan.vlanId = 20;
  vlan.vlanName = "Lights";
  tolvex::IpConfig ip{"192.168.1.5", "255.255.255.0", "", false};
  // Five different numbers, because positional values are easy to mix up. In this order they come
  // out as the cue number 4, the action 1, the send value 255, the fade-off time 3 and the hold
  // time 9.
  tolvex::EmergencyCue emergency{4, 1, 255, 3, 9};
  using D = TolvexDevice;
  // Some expected values are derived from the argument. User preset numbers are shifted within 16
  // bits: saveUserPreset adds 100, so 0 gives 100 and 65500 gives 65600 - 65536 = 64;
  // loadUserPreset adds 99, so 1 gives 100 and 65500 gives 63. setDmxPort and setOutputPort send
  // an idx one above their argument, 0 as 1 and 2 as 3, while setDmxInput sends its 1 unchanged.
  // setIdentify sends 2 for on and 0 for off.
  return {
      {"editCue",
       [](const D& d, const Completion& c) { d.editCue(sampleCue(), c); },
       "/edit_cues",
       {{"idx", "7"},
        {"Name", "Intro"},
        {"fadeTime", "10"},
        {"holdTime", "0"},
        {"linkCue", "4"},
        {"EndFlag", "1"}}},
      {"factoryReset",
       [](const D& d, const Completion& c) { d.factoryReset(c); },
       "/Reset_Default",
       {{"ResetDefault", "1"}, {"EndFlag", "1"}}},
      {"loadFactoryPreset",
       [](const D& d, const Completion& c) { d.loadFactoryPreset(4, 10, c); },
       "/save_preset_tolvex",
       {{"idx", "4"}, {"universe", "10"}, {"PresetNum", "4"}, {"EndFlag", "1"}}},
      {"loadFactoryPresetVaskPreset16",
       [](const D& d, const Completion& c) { d.loadFactoryPresetVaskPreset16(15, 1, 2, 3, c); },
       "/save_preset_tolvex",
       {{"idx", "15"},
        {"universe", "1"},
        {"universe2", "2"},
        {"universe3", "3"},
        {"PresetNum", "15"},
        {"EndFlag", "1"}}},
      {"loadFactoryPresetPellow",
       [](const D& d, const Completion& c) { d.loadFactoryPresetPellow(2, 5, 6, c); },
       "/save_preset_tolvex",
       {{"idx", "2"},
        {"universeA", "5"},
        {"universeB", "6"},
        {"PresetNum", "2"},
        {"EndFlag", "1"}}},
      {"loadUserPreset 1 with IP",
       [](const D& d, const Completion& c) { d.loadUserPreset(1, true, c); },
       "/load_preset_tolvex",
       {{"PresetWithIP", "1"}, {"PresetNum", "100"}, {"EndFlag", "1"}}},
      {"loadUserPreset 65500 wraps",
       [](const D& d, const Completion& c) { d.loadUserPreset(65500, false, c); },
       "/load_preset_tolvex",
       {{"PresetWithIP", "0"}, {"PresetNum", "63"}, {"EndFlag", "1"}}},
      {"reboot",
       [](const D& d, const Completion& c) { d.reboot(c); },
       "/Reboot_Device",
       {{"RebootDevice", "1"}, {"EndFlag", "1"}}},
      {"runCue",
       [](const D& d, const Completion& c) { d.runCue(5, false, c); },
       "/run_cues",
       {{"CuesResendEth", "0"}, {"RunCue", "5"}, {"EndFlag", "1"}}},
      {"saveCueNumber",
       [](const D& d, const Completion& c) { d.saveCueNumber(9, c); },
       "/save_cues",
       {{"CueNum", "9"}, {"EndFlag", "1"}}},
      {"saveCueSettings",
       [](const D& d, const Completion& c) { d.saveCueSettings(true, 30, 100, c); },
       "/run_cues",
       {{"CuesResendEth", "1"},
        {"CuesFadeOffTime", "30"},
        {"CuesResendPri", "100"},
        {"EndFlag", "1"}}},
      {"saveUserPreset 0, a name with form characters",
       [](const D& d, const Completion& c) { d.saveUserPreset(0, "A&B=C 100% +1 Bühne", c); },
       "/save_user_preset",
       {{"idx", "100"}, {"name", "A&B=C 100% +1 Bühne"}, {"EndFlag", "1"}}},
      {"saveUserPreset 65500 wraps",
       [](const D& d, const Completion& c) { d.saveUserPreset(65500, "", c); },
       "/save_user_preset",
       {{"idx", "64"}, {"name", ""}, {"EndFlag", "1"}}},
      {"setDmxInput 1",
       [input](const D& d, const Completion& c) { d.setDmxInput(1, input, c); },
       "/save_dmx_port",
       {{"idx", "1"},
        {"ptFramerate", "0"},
        {"ptLabel", "In"},
        {"ptMergeMode", "0"},
        {"ptMergeProtocol", "0"},
        {"ptMergeUniverse", "1"},
        {"ptMode", "0"},
        {"ptOffsetAddr", "1"},
        {"ptPriority", "100"},
        {"ptProtocol", "0"},
        {"ptRDM", "0"},
        {"ptRangeFrom", "1"},
        {"ptRangeTo", "512"},
        {"ptSendValue", "255"},
        {"ptSignallossAct", "0"},
        {"ptUniverse", "1"},
        {"EndFlag", "1"}}},
      {"setDmxMerge",
       [](const D& d, const Completion& c) { d.setDmxMerge({}, c); },
       "/save_dmx_port",
       {{"idx", "3"},
        {"MergerBackupTime", "0"},
        {"MergerFrameRate", "0"},
        {"MergerMode", "0"},
        {"MergerOffsetAddr", "1"},
        {"MergerRangeFrom", "1"},
        {"MergerRangeTo", "512"},
        {"MergerRestoreTime", "0"},
        {"EndFlag", "1"}}},
      {"setDmxPort 0", [port](const D& d, const Completion& c) { d.setDmxPort(0, port, c); },
       "/save_dmx_port", withFront(kDmxPortFields, "idx", "1")},
      {"setEmergencyCue",
       [emergency](const D& d, const Completion& c) { d.setEmergencyCue(emergency, c); },
       "/save_emergency_key",
       {{"ptEmergencyCueNum", "4"},
        {"ptEmergencyFadeOffTime", "3"},
        {"ptEmergencyHoldTime", "9"},
        {"ptEmergencySendValue", "255"},
        {"stEmergencyAction", "1"},
        {"EndFlag", "1"}}},
      {"setIdentify on",
       [](const D& d, const Completion& c) { d.setIdentify(true, c, "id-1"); },
       "/set_identify",
       {{"IdentifyStatus", "2"}, {"EndFlag", "1"}}},
      {"setIdentify off",
       [](const D& d, const Completion& c) { d.setIdentify(false, c, ""); },
       "/set_identify",
       {{"IdentifyStatus", "0"}, {"EndFlag", "1"}}},
      {"setIpConfig",
       [ip](const D& d, const Completion& c) { d.setIpConfig(ip, c); },
       "/save_info",
       {{"ipaddress", "192.168.001.005"},
        {"netmask", "255.255.255.000"},
        {"gateway", "000.000.000.000"},
        {"addressmode", "3"},
        {"EndFlag", "1"}}},
      {"setNetworkIgmp",
       [igmp](const D& d, const Completion& c) { d.setNetworkIgmp(igmp, c); },
       "/save_network_port",
       {{"ptNetIgmpAutoConfig", "1"},
        {"ptNetIgmpSuppressEn", "0"},
        {"ptNetQueryIP", "192.168.1.1"},
        {"ptNetQueryInterval", "0"},
        {"ptNetQueryLastCount", "0"},
        {"ptNetQueryLastInterval", "0"},
        {"ptNetQueryMaxResponse", "0"},
        {"ptNetQueryVersion", "0"},
        {"EndFlag", "1"}}},
      {"setNetworkQoS",
       [](const D& d, const Completion& c) { d.setNetworkQoS({2}, c); },
       "/save_network_port",
       {{"ptNetQosMode", "2"}, {"EndFlag", "1"}}},
      {"setNetworkVlan",
       [vlan](const D& d, const Completion& c) { d.setNetworkVlan(vlan, c); },
       "/save_network_port",
       {{"idx", "3"},
        {"ptNetDhcpEndIP", ""},
        {"ptNetDhcpGateWay", ""},
        {"ptNetDhcpServerEn", "0"},
        {"ptNetDhcpStartIP", ""},
        {"ptNetDhcpSubMask", ""},
        {"ptNetIgmpQueryEn", "0"},
        {"ptNetIgmpSnoopEn", "0"},
        {"ptNetVlanColor", "0"},
        {"ptNetVlanId", "20"},
        {"ptNetVlanName", "Lights"},
        {"EndFlag", "1"}}},
      {"setOutputPort 2",
       [output](const D& d, const Completion& c) { d.setOutputPort(2, output, c); },
       "/save_dmx_port",
       {{"idx", "3"},
        {"ptCurveMode", "0"},
        {"ptDMXAddress", "33"},
        {"ptDefaultLevel", "0"},
        {"ptEmergencyLevel", "0"},
        {"ptEmergencyMode", "0"},
        {"ptLimitLevel", "100"},
        {"ptMode", "0"},
        {"ptSendValue", "0"},
        {"EndFlag", "1"}}},
      {"setOutputSource",
       [](const D& d, const Completion& c) {
         // Protocol first, then universe. 300 does not fit in a byte, so a narrowed universe would
         // arrive as 44.
         d.setOutputSource({1, 300}, c);
       },
       "/save_output_source",
       {{"ptProtocol", "1"}, {"ptUniverse", "300"}, {"EndFlag", "1"}}},
      {"setRemoteInputSettings",
       [](const D& d, const Completion& c) { d.setRemoteInputSettings({50}, c); },
       "/save_input",
       {{"rmInputPriority", "50"}, {"EndFlag", "1"}}},
      {"setSettings, not Pellow",
       [](const D& d, const Completion& c) { d.setSettings(sampleSettings("TOLVEX Vask"), c); },
       "/save_setting",
       {{"DeviceName", "Stage Left"},
        {"DeviceID", "12"},
        {"DisplayTimeout", "1"},
        {"DisplayBrightness", "5"},
        {"LEDBrightness", "6"},
        {"HomeScreenMode", "1"},
        {"UniverseMode", "1"},
        {"GlobalRDMmode", "1"},
        {"ArtNetSyncMaster", "0"},
        {"sACNSyncMaster", "0"},
        {"signallossmode", "0"},
        {"signallossHoldtime", "300"},
        {"signallossCueNUM", "0"},
        {"signallossfadetime", "5"},
        {"signallossSendValue", ""},
        {"startupmode", "0"},
        {"startupCueNUM", "1"},
        {"EndFlag", "1"}}},
      {"setSettings, Pellow",
       [](const D& d, const Completion& c) { d.setSettings(sampleSettings("TOLVEX Pellow"), c); },
       "/save_setting",
       {{"DeviceName", "Stage Left"}, {"DeviceID", "12"},
        {"DisplayTimeout", "1"},      {"DisplayBrightness", "5"},
        {"LEDBrightness", "6"},       {"HomeScreenMode", "1"},
        {"UniverseMode", "1"},        {"GlobalRDMmode", "1"},
        {"ArtNetSyncMaster", "0"},    {"sACNSyncMaster", "0"},
        {"signallossmode", "0"},      {"signallossHoldtime", "300"},
        {"signallossCueNUM", "0"},    {"signallossfadetime", "5"},
        {"signallossSendValue", ""},  {"startupmode", "0"},
        {"startupCueNUM", "1"},       {"PINMode", "1"},
        {"PinNum", "4711"},           {"EndFlag", "1"}}},
      {"testEmergencyCue",
       [](const D& d, const Completion& c) { d.testEmergencyCue(c); },
       "/save_emergency_key",
       {{"ptEmergencyTest", "1"}, {"EndFlag", "1"}}},
  };
}

}  // namespace tolvex::test
