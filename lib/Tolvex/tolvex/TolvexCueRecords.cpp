#include "TolvexCueRecords.h"

#include "TolvexFieldTable.h"

namespace tolvex {

namespace {

using fields::Field;
using fields::Rule;

// Names come as "name" or "Name"; "name" is read last so that it wins, and a member of another
// kind is passed over.
// clang-format off
const Field<Cue> kCueFields[] = {
    {"Name", Rule::StringIfString, &Cue::name},
    {"name", Rule::StringIfString, &Cue::name},
    {"fadeTime", Rule::Plain, &Cue::fadeTime},
    {"holdTime", Rule::Plain, &Cue::holdTime},
    {"linkCue", Rule::Plain, &Cue::linkCue},
    {"dmxdata", Rule::FillSlots, &Cue::dmxData},
};
// clang-format on

const Field<CueSettings> kCueSettingsFields[] = {
    {"CuesResendEth", Rule::NonZeroFlag, &CueSettings::resendEthernet},
    {"CuesFadeOffTime", Rule::Plain, &CueSettings::fadeOffTime},
    {"CuesResendPri", Rule::Plain, &CueSettings::resendPriority},
};

const Field<CueStatus> kCueStatusFields[] = {
    {"CueRunningName", Rule::Text, &CueStatus::runningCueName},
};

const Field<EmergencyCue> kEmergencyCueFields[] = {
    {"ptEmergencyCueNum", Rule::Plain, &EmergencyCue::cueNumber},
    {"stEmergencyAction", Rule::Plain, &EmergencyCue::action},
    {"ptEmergencySendValue", Rule::Plain, &EmergencyCue::sendValue},
    {"ptEmergencyFadeOffTime", Rule::Plain, &EmergencyCue::fadeOffTime},
    {"ptEmergencyHoldTime", Rule::Plain, &EmergencyCue::holdTime},
};

const Field<TolvexPreset> kTolvexPresetFields[] = {
    {"Name", Rule::StringIfString, &TolvexPreset::name},
    {"name", Rule::StringIfString, &TolvexPreset::name},
    {"universeA", Rule::Plain, &TolvexPreset::universeA},
    {"universeB", Rule::Plain, &TolvexPreset::universeB},
    {"universe2", Rule::Plain, &TolvexPreset::universe2},
    {"universe3", Rule::Plain, &TolvexPreset::universe3},
    {"hidden", Rule::Plain, &TolvexPreset::hidden},
    {"ip", Rule::Text, &TolvexPreset::ip},
};

// Nothing here can fail: a user preset element of any kind gives a preset. "Owner" wins over
// "owner", "name" over "Name".
const Field<UserPreset> kUserPresetFields[] = {
    {"owner", Rule::WholeNumber, &UserPreset::owner},
    {"Owner", Rule::WholeNumber, &UserPreset::owner},
    {"Name", Rule::StringIfString, &UserPreset::name},
    {"name", Rule::StringIfString, &UserPreset::name},
};

}  // namespace

void from_json(const nlohmann::json& value, Cue& record) {
  fields::readRecord(value, record, kCueFields);
}

void from_json(const nlohmann::json& value, CueSettings& record) {
  fields::readRecord(value, record, kCueSettingsFields);
}

void from_json(const nlohmann::json& value, CueStatus& record) {
  fields::readRecord(value, record, kCueStatusFields);
}

void from_json(const nlohmann::json& value, EmergencyCue& record) {
  fields::readRecord(value, record, kEmergencyCueFields);
}

void from_json(const nlohmann::json& value, TolvexPreset& record) {
  fields::readRecord(value, record, kTolvexPresetFields);
}

void from_json(const nlohmann::json& value, UserPreset& record) {
  fields::readRecord(value, record, kUserPresetFields);
}

}  // namespace tolvex
