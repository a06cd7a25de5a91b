/*
 * Turns a node's DMX port, input, merge, output and remote input values into records. Each record
 * type has a table tying JSON member names to fields and conversion rules, and its from_json hands
 * value, record and table to the shared reader. Rows take effect in table order, which matters
 * where two rows write the same field or a derived row computes from fields read so far. Ports and
 * inputs also supply their own starting record, because their page defaults differ from those of a
 * newly built one.
 */
#include "TolvexDmxRecords.h"

#include "TolvexFieldTable.h"

namespace tolvex {

namespace {

using fields::Field;
using fields::Rule;

// What a page element without a member means; a new port (DmxPort{}) differs in its universes.
DmxPort dmxPortPageDefaults() {
  // Only the universes are replaced. The other fields keep the initialisers of DmxPort, so
  // changing one of those also changes what a missing member reads as.
  DmxPort port;
  port.universe = 0;
  port.mergeUniverse = 0;
  port.resendUniverse = 0;
  return port;
}

// Several of these member names recur in the input and output tables, but each row points into its
// own record type, so a change here does not reach the others.
const Field<DmxPort> kDmxPortFields[] = {
    {"ptLabel", Rule::Text, &DmxPort::label},
    {"ptUniverse", Rule::Plain, &DmxPort::universe},
    {"ptMode", Rule::Plain, &DmxPort::mode},
    {"ptSendValue", Rule::Plain, &DmxPort::sendValue},
    {"ptCueResend", Rule::Plain, &DmxPort::cueResend},
    {"ptProtocol", Rule::Plain, &DmxPort::protocol},
    {"ptFramerate", Rule::Plain, &DmxPort::framerate},
    {"ptRDM", Rule::Plain, &DmxPort::rdm},
    {"ptMergeMode", Rule::Plain, &DmxPort::mergeMode},
    {"ptMergeUniverse", Rule::Plain, &DmxPort::mergeUniverse},
    {"ptResendUniverse", Rule::Plain, &DmxPort::resendUniverse},
    {"ptResendProtocol", Rule::Plain, &DmxPort::resendProtocol},
    {"ptClonePort", Rule::Plain, &DmxPort::clonePort},
    {"ptPriority", Rule::Plain, &DmxPort::priority},
    {"ptSignallossAct", Rule::Plain, &DmxPort::signalLossAct},
    {"ptRangeFrom", Rule::Plain, &DmxPort::rangeFrom},
    {"ptRangeTo", Rule::Plain, &DmxPort::rangeTo},
    {"ptOffsetAddr", Rule::Plain, &DmxPort::offsetAddr},
    {"ptSource", Rule::Plain, &DmxPort::source},
    {"ptEmergencyMode", Rule::Plain, &DmxPort::emergencyMode},
    {"ptEmergencyLevel", Rule::Plain, &DmxPort::emergencyLevel},
};

// As for ports, and the page's send value is 0 where a new input has 255.
DmxInput dmxInputPageDefaults() {
  // An element without "ptSendValue" therefore reads as 0, while one that sends 255 still ends at
  // 255, because the rows run after these assignments.
  DmxInput input;
  input.sendValue = 0;
  input.universe = 0;
  input.mergeUniverse = 0;
  return input;
}

const Field<DmxInput> kDmxInputFields[] = {
    {"ptLabel", Rule::Text, &DmxInput::label},
    {"ptMode", Rule::Plain, &DmxInput::mode},
    {"ptPriority", Rule::Plain, &DmxInput::priority},
    {"ptSignallossAct", Rule::Plain, &DmxInput::signalLossAct},
    {"ptSource", Rule::Plain, &DmxInput::source},
    {"ptSendValue", Rule::Plain, &DmxInput::sendValue},
    {"ptUniverse", Rule::Plain, &DmxInput::universe},
    {"ptProtocol", Rule::Plain, &DmxInput::protocol},
    {"ptFramerate", Rule::Plain, &DmxInput::framerate},
    {"ptRDM", Rule::Plain, &DmxInput::rdm},
    {"ptMergeMode", Rule::Plain, &DmxInput::mergeMode},
    {"ptMergeUniverse", Rule::Plain, &DmxInput::mergeUniverse},
    {"ptMergeProtocol", Rule::Plain, &DmxInput::mergeProtocol},
    {"ptOffsetAddr", Rule::Plain, &DmxInput::offsetAddr},
    {"ptRangeFrom", Rule::Plain, &DmxInput::rangeFrom},
    {"ptRangeTo", Rule::Plain, &DmxInput::rangeTo},
};

// No starting record goes with this table, so a missing member keeps the initialiser of DmxMerge.
const Field<DmxMerge> kDmxMergeFields[] = {
    {"MergerMode", Rule::Plain, &DmxMerge::mergeMode},
    {"MergerBackupTime", Rule::Plain, &DmxMerge::backupTime},
    {"MergerRestoreTime", Rule::Plain, &DmxMerge::restoreTime},
    {"MergerFrameRate", Rule::Plain, &DmxMerge::frameRate},
    {"MergerOffsetAddr", Rule::Plain, &DmxMerge::offsetAddr},
    {"MergerRangeFrom", Rule::Plain, &DmxMerge::rangeFrom},
    {"MergerRangeTo", Rule::Plain, &DmxMerge::rangeTo},
};

const Field<OutputPort> kOutputPortFields[] = {
    {"ptMode", Rule::Plain, &OutputPort::mode},
    {"ptSendValue", Rule::Plain, &OutputPort::sendValue},
    {"ptDMXAddress", Rule::Plain, &OutputPort::dmxAddress},
    {"ptDefaultLevel", Rule::Plain, &OutputPort::defaultLevel},
    {"ptLimitLevel", Rule::Plain, &OutputPort::limitLevel},
    {"ptEmergencyMode", Rule::Plain, &OutputPort::emergencyMode},
    {"ptEmergencyLevel", Rule::Plain, &OutputPort::emergencyLevel},
    {"ptCurveMode", Rule::Plain, &OutputPort::curveMode},
};

const Field<OutputSource> kOutputSourceFields[] = {
    {"ptProtocol", Rule::Plain, &OutputSource::protocol},
    {"ptUniverse", Rule::Plain, &OutputSource::universe},
};

// The protocol-specific universes fall back to the common one when the node leaves them out.
void protocolUniversesFromCommon(RemoteInput& input) {
  // Has to run after "rmSourceUniverse" and before the two specific rows, which then overwrite the
  // copies. With a common universe of 5 and an sACN universe of 9, the record ends with Art-Net 5
  // and sACN 9. Run later, it would wipe out the 9.
  input.sourceArtNetUniverse = input.sourceUniverse;
  input.sourceSacnUniverse = input.sourceUniverse;
}

// A node that gives no common universe means the Art-Net one.
void commonUniverseFromArtNet(RemoteInput& input) {
  // Runs last, once the Art-Net universe is final. A common universe sent as 0 counts as not
  // given: with Art-Net 7 it becomes 7, while the sACN universe keeps its own value or the 0
  // copied earlier. If both are 0, the common one stays 0.
  if (input.sourceUniverse == 0) input.sourceUniverse = input.sourceArtNetUniverse;
}

// Nodes spell two members two ways; the later row of each pair wins when both are present.
const Field<RemoteInput> kRemoteInputFields[] = {
    {"rmActionEvent", Rule::Plain, &RemoteInput::actionEvent},
    {"rmActCueNum", Rule::Plain, &RemoteInput::actionCueNum},
    {"rmActCueMode", Rule::Plain, &RemoteInput::actionCueMode},
    {"rmActPresetNum", Rule::Plain, &RemoteInput::actionPresetNum},
    {"rmActUserPresetNum", Rule::Plain, &RemoteInput::actionUserPresetNum},
    {"rmActSendValue", Rule::Plain, &RemoteInput::actionSendValue},
    {"rmActSendLevel", Rule::Plain, &RemoteInput::actionSendLevel},
    {"rmTriggerSource", Rule::Plain, &RemoteInput::triggerSource},
    {"rmSourcePortNum", Rule::Plain, &RemoteInput::sourcePortNum},
    {"rmSourcePort", Rule::Plain, &RemoteInput::sourcePort},
    {"rmSourceAddress", Rule::Plain, &RemoteInput::sourceAddress},
    {"rmSourceaddress", Rule::Plain, &RemoteInput::sourceAddress},
    {"rmSourceUniverse", Rule::Plain, &RemoteInput::sourceUniverse},
    {{}, Rule::Derived, &protocolUniversesFromCommon},
    {"rmSourceArtNetUniverse", Rule::Plain, &RemoteInput::sourceArtNetUniverse},
    {"rmSourcesACNUniverse", Rule::Plain, &RemoteInput::sourceSacnUniverse},
    {{}, Rule::Derived, &commonUniverseFromArtNet},
};

const Field<RemoteInputSettings> kRemoteInputSettingsFields[] = {
    {"rmInputPriority", Rule::Plain, &RemoteInputSettings::inputPriority},
};

}  // namespace

// The fourth argument is the state the record starts from, whatever it held before. Without it a
// missing universe would read as that of a new port instead of 0.
void from_json(const nlohmann::json& value, DmxPort& record) {
  fields::readRecord(value, record, kDmxPortFields, dmxPortPageDefaults());
}

void from_json(const nlohmann::json& value, DmxInput& record) {
  fields::readRecord(value, record, kDmxInputFields, dmxInputPageDefaults());
}

void from_json(const nlohmann::json& value, DmxMerge& record) {
  fields::readRecord(value, record, kDmxMergeFields);
}

void from_json(const nlohmann::json& value, OutputPort& record) {
  fields::readRecord(value, record, kOutputPortFields);
}

void from_json(const nlohmann::json& value, OutputSource& record) {
  fields::readRecord(value, record, kOutputSourceFields);
}

// The two derived rows are part of the table, so the fallbacks between universes are already
// settled when this returns, and callers need no further step.
void from_json(const nlohmann::json& value, RemoteInput& record) {
  fields::readRecord(value, record, kRemoteInputFields);
}

void from_json(const nlohmann::json& value, RemoteInputSettings& record) {
  fields::readRecord(value, record, kRemoteInputSettingsFields);
}

}  // namespace tolvex
