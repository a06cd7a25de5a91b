/*
 * Converts a node's index, IP, settings and identify pages into records. Each record type has a
 * table of rows naming a JSON member, a conversion rule and the target field, and its from_json
 * passes that table to the shared reader. Rows take effect in table order, so a later row can
 * override an earlier one. A new record field stays at its default until it gets a row here.
 */
#include "TolvexDeviceRecords.h"

#include "TolvexFieldTable.h"

namespace tolvex {

namespace {

using fields::Field;
using fields::Rule;

// "DisplayVer" is always read; "WebVer", read after it, wins when present.
const Field<DeviceIndex> kDeviceIndexFields[] = {
    {"FirmwareVer", Rule::Text, &DeviceIndex::firmwareVersion},
    {"BootVer", Rule::Text, &DeviceIndex::bootVersion},
    {"DisplayVer", Rule::Text, &DeviceIndex::webVersion},
    {"WebVer", Rule::Text, &DeviceIndex::webVersion},
    {"MACAddress", Rule::Text, &DeviceIndex::macAddress},
    {"RDMUID", Rule::Text, &DeviceIndex::rdmUid},
    {"OnTime", Rule::Text, &DeviceIndex::onTime},
};

// Address mode 0 is DHCP; a page without the member therefore reads as DHCP.
void dhcpWithoutAddressMode(IpConfig& config) { config.dhcp = true; }

// The derived row must stay first. It sets dhcp to true, then "addressmode", if present, decides:
// 0 keeps true, 1 gives false. Placed last, it would turn every static configuration into DHCP.
const Field<IpConfig> kIpConfigFields[] = {
    {{}, Rule::Derived, &dhcpWithoutAddressMode},
    {"addressmode", Rule::ZeroFlag, &IpConfig::dhcp},
    {"ipaddress", Rule::DottedText, &IpConfig::ipAddress},
    {"netmask", Rule::DottedText, &IpConfig::netmask},
    {"gateway", Rule::DottedText, &IpConfig::gateway},
};

// Member names must keep the node's mixed spelling, since JSON lookup is case-sensitive. A missing
// member leaves the initialiser of DeviceSettings: without "DisplayBrightness" the record holds 5.
const Field<DeviceSettings> kDeviceSettingsFields[] = {
    {"DeviceName", Rule::Text, &DeviceSettings::deviceName},
    {"DeviceType", Rule::Text, &DeviceSettings::deviceType},
    {"DeviceID", Rule::Plain, &DeviceSettings::deviceId},
    {"DisplayTimeout", Rule::Plain, &DeviceSettings::displayTimeout},
    {"DisplayBrightness", Rule::Plain, &DeviceSettings::displayBrightness},
    {"LEDBrightness", Rule::Plain, &DeviceSettings::ledBrightness},
    {"HomeScreenMode", Rule::Plain, &DeviceSettings::homeScreenMode},
    {"GlobalRDMmode", Rule::Plain, &DeviceSettings::globalRdmMode},
    {"PINMode", Rule::Plain, &DeviceSettings::pinMode},
    {"PinNum", Rule::Plain, &DeviceSettings::pinNumber},
    {"UniverseMode", Rule::Plain, &DeviceSettings::universeMode},
    {"ArtNetSyncMaster", Rule::Plain, &DeviceSettings::artNetSyncMaster},
    {"sACNSyncMaster", Rule::Plain, &DeviceSettings::sacnSyncMaster},
    {"signallossmode", Rule::Plain, &DeviceSettings::signalLossMode},
    {"signallossHoldtime", Rule::Plain, &DeviceSettings::signalLossHoldTime},
    {"signallossCueNUM", Rule::Plain, &DeviceSettings::signalLossCueNumber},
    {"signallossfadetime", Rule::Plain, &DeviceSettings::signalLossFadeTime},
    {"startupmode", Rule::Plain, &DeviceSettings::startupMode},
    {"startupCueNUM", Rule::Plain, &DeviceSettings::startupCueNumber},
};

// Lenient, so the identify page never fails once its envelope is accepted.
const Field<IdentifyState> kIdentifyStateFields[] = {
    {"IdentifyStatus", Rule::Lenient, &IdentifyState::identifyStatus},
};

}  // namespace

// The JSON library finds these overloads by argument-dependent lookup, so they have to stay in the
// namespace of their record types.
void from_json(const nlohmann::json& value, DeviceIndex& record) {
  fields::readRecord(value, record, kDeviceIndexFields);
}

void from_json(const nlohmann::json& value, IpConfig& record) {
  fields::readRecord(value, record, kIpConfigFields);
}

void from_json(const nlohmann::json& value, DeviceSettings& record) {
  fields::readRecord(value, record, kDeviceSettingsFields);
}

void from_json(const nlohmann::json& value, IdentifyState& record) {
  fields::readRecord(value, record, kIdentifyStateFields);
}

}  // namespace tolvex
