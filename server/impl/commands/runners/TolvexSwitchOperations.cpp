// The device-family runner's remote inputs and the switch pages of nodes with a managed
// network switch.

#include <utility>
#include <vector>

#include "ICommandCoordinator.h"
#include "ITolvexGateway.h"
#include "TolvexJsonComparison.h"
#include "TolvexPart.h"
#include "TolvexRecordWriters.h"
#include "TolvexRunnerSteps.h"

using nlohmann::json;
using tolvex::HttpResult;
using tolvex::TolvexDevice;
using tolvex::TolvexEndpoint;
using namespace tolvex_runner;
using namespace UIDeviceFactory;
namespace model = org::openapitools::server::model;

namespace {

// Handed to makeCommand by each operation below, so a change here moves the time limit of them
// all.
constexpr int64_t kSwitchTimeoutSeconds = 10;
// The model whose remote inputs take a send level in place of a send value and presets.
constexpr const char* kSendLevelModel = "MR3806J";

// This and the tables after it need static lifetime, because sendChange and verifyPage keep
// references to them in callbacks. The initializers are positional: their order must follow the
// fields of PageTexts, and event is left at its default.
const PageTexts kRemoteInputTexts{"Remote inputs update",
                                  "Sending Tolvex remote inputs update",
                                  "Fetching remote inputs to verify update",
                                  "Remote inputs verified",
                                  "Remote inputs verification mismatch after update",
                                  "Remote inputs verification mismatch",
                                  "Failed to verify remote inputs, but set command succeeded",
                                  TolvexEndpoint::RemoteInputs};
const PageTexts kRemoteInputSettingsTexts{
    "Remote input settings update",
    "Sending Tolvex remote input settings update",
    "Fetching remote input settings to verify update",
    "Remote input settings verified",
    "Remote input settings verification mismatch after update",
    "Remote input settings verification mismatch",
    "Failed to verify remote input settings, but set command succeeded",
    TolvexEndpoint::RemoteInputSettings};
const PageTexts kNetworkPortTexts{"Network ports update",
                                  "Sending Tolvex network ports update",
                                  "Fetching network ports to verify update",
                                  "Network ports verified",
                                  "Network ports verification mismatch after update",
                                  "Network ports verification mismatch",
                                  "Failed to verify network ports, but set command succeeded",
                                  TolvexEndpoint::NetworkPorts};
const PageTexts kNetworkQoSTexts{"Network QoS update",
                                 "Sending Tolvex network QoS update",
                                 "Fetching network QoS to verify update",
                                 "Network QoS verified",
                                 "Network QoS verification mismatch after update",
                                 "Network QoS verification mismatch",
                                 "Failed to verify network QoS, but set command succeeded",
                                 TolvexEndpoint::NetworkQoS};
const PageTexts kNetworkVlanTexts{"Network VLAN update",
                                  "Sending Tolvex network VLAN update",
                                  "Fetching network VLANs to verify update",
                                  "Network VLANs verified",
                                  "Network VLAN verification mismatch after update",
                                  "Network VLAN verification mismatch",
                                  "Failed to verify network VLANs, but set command succeeded",
                                  TolvexEndpoint::NetworkVlans};
const PageTexts kNetworkIgmpTexts{"Network IGMP update",
                                  "Sending Tolvex network IGMP update",
                                  "Fetching network IGMP to verify update",
                                  "Network IGMP verified",
                                  "Network IGMP verification mismatch after update",
                                  "Network IGMP verification mismatch",
                                  "Failed to verify network IGMP, but set command succeeded",
                                  TolvexEndpoint::NetworkIgmp};

// Each operation asks this before makeCommand, so a device without a client or a node record is
// refused as Unsupported and no command is built for it.
bool hasClient(const ResolvedDevice& device) {
  return device.tolvexClient() && device.tolvexDevice;
}

// A switch model passes to the node's record by key: both use the node's member names.
template <class Record, class Model>
Record switchRecord(const Model& value) {
  // The value goes through its JSON form instead of being copied member by member, so a member
  // renamed on one side alone would no longer carry across.
  Record record;
  from_json(modelJson(value), record);
  return record;
}

// Remote-input universes are Art-Net or generic ones: never exempt from the numbering.
uint16_t remoteUniverse(int32_t universe, int32_t offset) {
  return static_cast<uint16_t>(nodeUniverse(universe, 0, kTolvexDmxProtocolSacn, offset));
}

// The cast follows the type of the record's field, so one helper serves fields of different
// widths. The value argument is evaluated even when isSet is false: the getter of an unset field
// is still called and its result dropped.
template <class Field>
void setIf(bool isSet, Field& field, int32_t value) {
  if (isSet) field = static_cast<Field>(value);
}

// One entry onto the node's input of the same index; unset fields keep the node's values.
tolvex::RemoteInput remoteInputRecord(const model::TolvexRemoteInputUpdate& entry,
                                      const std::vector<tolvex::RemoteInput>& page, int32_t offset,
                                      bool sendLevel) {
  // Starts from a default record that has just the index. That is the base the entry's fields are
  // laid on when the page holds no input with this index.
  tolvex::RemoteInput record;
  record.index = static_cast<uint16_t>(entry.getIndex());
  for (const tolvex::RemoteInput& input : page) {
    if (input.index == record.index) {
      // Takes over the whole input, so this must come before the setIf calls, or it would
      // overwrite the requested values. If the page repeats an index, the first one is used.
      record = input;
      break;
    }
  }
  setIf(entry.actionEventIsSet(), record.actionEvent, entry.getActionEvent());
  setIf(entry.actionCueNumIsSet(), record.actionCueNum, entry.getActionCueNum());
  setIf(entry.actionCueModeIsSet(), record.actionCueMode, entry.getActionCueMode());
  setIf(entry.actionPresetNumIsSet(), record.actionPresetNum, entry.getActionPresetNum());
  setIf(entry.actionUserPresetNumIsSet(), record.actionUserPresetNum,
        entry.getActionUserPresetNum());
  setIf(entry.actionSendValueIsSet(), record.actionSendValue, entry.getActionSendValue());
  setIf(entry.actionSendLevelIsSet(), record.actionSendLevel, entry.getActionSendLevel());
  setIf(entry.triggerSourceIsSet(), record.triggerSource, entry.getTriggerSource());
  setIf(entry.sourcePortNumIsSet(), record.sourcePortNum, entry.getSourcePortNum());
  setIf(entry.sourcePortIsSet(), record.sourcePort, entry.getSourcePort());
  setIf(entry.sourceAddressIsSet(), record.sourceAddress, entry.getSourceAddress());
  // The sACN universe is stored as given. The offset is applied to the Art-Net and generic
  // universes below, not to this one.
  setIf(entry.sourceSacnUniverseIsSet(), record.sourceSacnUniverse, entry.getSourceSacnUniverse());
  // Each of the two universes stands in for the other when only one is given.
  const bool artNet = entry.sourceArtNetUniverseIsSet();
  const bool general = entry.sourceUniverseIsSet();
  // With sourceUniverse 5 alone, both fields are derived from 5. With Art-Net 3 and generic 5,
  // each field is derived from its own number. With neither, both keep what the page had.
  if (artNet || general) {
    record.sourceArtNetUniverse = remoteUniverse(
        artNet ? entry.getSourceArtNetUniverse() : entry.getSourceUniverse(), offset);
    record.sourceUniverse = remoteUniverse(
        general ? entry.getSourceUniverse() : entry.getSourceArtNetUniverse(), offset);
  }
  // Depends on the node's model and not on the entry, so it is written last and replaces whatever
  // mode was copied from the page.
  record.sendLevelMode = sendLevel;
  return record;
}

}  // namespace

// Merges the entries into the node's inputs at send time, not here, because the page they build on
// may first have to be fetched. What is prepared here is the previous and expected values and the
// two callbacks, post and verify.
CommandResult TolvexCommandRunner::setRemoteInputs(const ResolvedDevice& device,
                                                   const std::vector<RemoteInputUpdate>& inputs) {
  if (!hasClient(device)) return Unexpected<CommandError>(DeviceError::Unsupported);
  Submission made = makeCommand(device, DevicePropertyType::tolvexRemoteInputs, std::nullopt,
                                kSwitchTimeoutSeconds);
  std::optional<tolvex::DeviceSettings> settings;
  std::optional<std::vector<tolvex::RemoteInput>> cached;
  std::string modelText;
  // Copies what is needed in a single visit under the manager's lock, so the three values belong
  // together. Without a record for the node they stay empty, and the command is still made.
  withNodeInfo(made.step->tables, made.step->nodeIp, [&](const tolvex::TolvexDeviceInfo& info) {
    settings = info.settings;
    cached = info.remoteInputs;
    modelText = info.modelName;
  });
  // The record's model name comes first, and the device type from the settings fills in when that
  // name is empty. If both are empty, the search below finds nothing and sendLevel is false.
  if (modelText.empty() && settings) modelText = settings->deviceType;
  // A substring test, so a longer model text that contains this name counts too.
  const bool sendLevel = modelText.find(kSendLevelModel) != std::string::npos;
  const int32_t offset = universeOffset(settings);
  // Stays an empty array when no page is cached, which looks the same as a cached page without
  // inputs.
  json previous = json::array();
  if (cached) {
    for (const tolvex::RemoteInput& input : *cached) {
      previous.push_back(modelJson(remoteInputModel(input, offset)));
    }
  }
  json expected = json::array();
  // The expected value keeps the universe numbers as the caller gave them. The offset is applied
  // when the records for the node are built, and the read-back goes through remoteInputModel with
  // an offset before the two are compared.
  for (const RemoteInputUpdate& entry : inputs) expected.push_back(modelJson(entry));
  made.command.previousValue = previous;
  made.command.expectedValue = expected;

  Verify verify = [this, expected](StepPtr step) {
    verifyPage<std::vector<tolvex::RemoteInput>>(
        step, kRemoteInputTexts, expected, &TolvexDevice::getRemoteInputs,
        [step, expected](const std::vector<tolvex::RemoteInput>& fresh) {
          // The offset is taken again from the record, since the settings may have changed after
          // the command was made. It stays 0 when the node has no record by now.
          int32_t readOffset = 0;
          withNodeInfo(step->tables, step->nodeIp, [&](tolvex::TolvexDeviceInfo& info) {
            // Stored before the comparison, so the record follows what the node reported even if
            // the verdict is a mismatch.
            info.remoteInputs = fresh;
            readOffset = universeOffset(info.settings);
          });
          json actual = json::array();
          for (const tolvex::RemoteInput& input : fresh) {
            actual.push_back(modelJson(remoteInputModel(input, readOffset)));
          }
          bool match = true;
          for (const json& entry : expected) {
            // An entry without fields asks for nothing and cannot cause a mismatch. If the request
            // has no entries at all, the loop does not run and match stays true.
            if (entry.is_null() || (entry.is_object() && entry.empty())) continue;
            // Inputs are paired by index, not by place in the array. After the first mismatch the
            // && skips the remaining comparisons.
            match = match && jsonArrayContainsByKey(entry, actual, "index");
          }
          // The empty partial message makes finishVerify report a match as a full success.
          return Verdict{match, actual, expected, {}};
        });
  };
  Post post = [this, step = StepPtr(made.step), inputs, cached, offset, sendLevel](
                  TolvexDevice& client, auto done) {
    // This function may be stored in the node's own pending GET. A strong pointer would then let
    // the node keep itself alive, so it holds a weak one and locks it once the page is there.
    const auto postAll = [inputs, offset, sendLevel, done,
                          node = std::weak_ptr<TolvexDevice>(step->client)](
                             const std::vector<tolvex::RemoteInput>& page) {
      const std::shared_ptr<TolvexDevice> current = node.lock();
      if (!current) {
        // done must be called on this path too: it is what completes the command when the node has
        // gone away.
        done(HttpResult::Unreachable);
        return;
      }
      std::vector<tolvex::RemoteInput> records;
      // One record goes out per requested entry, in request order. Inputs of the page that were
      // not asked for are not sent.
      for (const RemoteInputUpdate& entry : inputs) {
        records.push_back(remoteInputRecord(entry, page, offset, sendLevel));
      }
      current->setRemoteInputs(records, done);
    };
    // With no entries there is nothing to merge, so no page is fetched and the node is given an
    // empty list.
    if (inputs.empty()) {
      postAll({});
      return;
    }
    // Uses the page cached when the command was made, even an empty one, and fetches it from the
    // node when there was none. If that GET fails, done receives its result and the command ends
    // without a set request being sent.
    withPage<std::vector<tolvex::RemoteInput>>(
        step, client, done, cached, &TolvexDevice::getRemoteInputs,
        [](tolvex::TolvexDeviceInfo& info, const std::vector<tolvex::RemoteInput>& fresh) {
          info.remoteInputs = fresh;
        },
        postAll);
  };
  return submitPage(std::move(made), kRemoteInputTexts, std::move(post), verify);
}

// Builds the node's record from the request alone, so unlike setRemoteInputs it has no page to
// fetch before it posts.
CommandResult TolvexCommandRunner::setRemoteInputSettings(
    const ResolvedDevice& device, const RemoteInputSettingsUpdate& settings) {
  if (!hasClient(device)) return Unexpected<CommandError>(DeviceError::Unsupported);
  Submission made = makeCommand(device, DevicePropertyType::tolvexRemoteInputs, std::nullopt,
                                kSwitchTimeoutSeconds);
  std::optional<tolvex::RemoteInputSettings> cached;
  withNodeInfo(made.step->tables, made.step->nodeIp,
               [&](const tolvex::TolvexDeviceInfo& info) { cached = info.remoteInputSettings; });
  model::TolvexRemoteInputSettingsUpdate before;
  // Without a cached page the priority is left unset in the previous value, so no made-up number
  // is reported as the old one.
  if (cached) before.setInputPriority(cached->inputPriority);
  made.command.previousValue = modelJson(before);
  const json expected = modelJson(settings);
  made.command.expectedValue = expected;
  tolvex::RemoteInputSettings record;
  record.inputPriority = static_cast<uint8_t>(settings.getInputPriority());
  Verify verify = [this, expected](StepPtr step) {
    verifyPage<tolvex::RemoteInputSettings>(
        step, kRemoteInputSettingsTexts, expected, &TolvexDevice::getRemoteInputSettings,
        [step, expected](const tolvex::RemoteInputSettings& fresh) {
          withNodeInfo(step->tables, step->nodeIp,
                       [&](tolvex::TolvexDeviceInfo& info) { info.remoteInputSettings = fresh; });
          // The read-back is put into the same model type as the request, so both sides of the
          // comparison use the same keys.
          model::TolvexRemoteInputSettingsUpdate read;
          read.setInputPriority(fresh.inputPriority);
          const json actual = modelJson(read);
          return Verdict{jsonContains(expected, actual), actual, expected, {}};
        });
  };
  return submitPage(
      std::move(made), kRemoteInputSettingsTexts,
      [record](TolvexDevice& client, auto done) { client.setRemoteInputSettings(record, done); },
      verify);
}

// Converts the ports to node records up front and sends just those. The cached page serves the
// previous value and is not merged into the request.
CommandResult TolvexCommandRunner::setNetworkPorts(const ResolvedDevice& device,
                                                   const std::vector<NetworkPort>& ports) {
  if (!hasClient(device)) return Unexpected<CommandError>(DeviceError::Unsupported);
  Submission made = makeCommand(device, DevicePropertyType::tolvexNetworkPorts, std::nullopt,
                                kSwitchTimeoutSeconds);
  std::optional<std::vector<tolvex::NetworkPort>> cached;
  withNodeInfo(made.step->tables, made.step->nodeIp,
               [&](const tolvex::TolvexDeviceInfo& info) { cached = info.networkPorts; });
  json previous = json::array();
  if (cached) {
    for (const tolvex::NetworkPort& port : *cached)
      previous.push_back(modelJson(networkPortModel(port)));
  }
  json expected = json::array();
  std::vector<tolvex::NetworkPort> records;
  // One pass builds both forms in the same order: the JSON that is compared and reported, and the
  // records that are sent.
  for (const NetworkPort& port : ports) {
    expected.push_back(modelJson(port));
    records.push_back(switchRecord<tolvex::NetworkPort>(port));
  }
  made.command.previousValue = previous;
  made.command.expectedValue = expected;
  Verify verify = [this, expected](StepPtr step) {
    verifyPage<std::vector<tolvex::NetworkPort>>(
        step, kNetworkPortTexts, expected, &TolvexDevice::getNetworkPorts,
        [step, expected](const std::vector<tolvex::NetworkPort>& fresh) {
          // The whole page replaces the cached one before the verdict, so the next command's
          // previous value starts from what the node last reported.
          withNodeInfo(step->tables, step->nodeIp,
                       [&](tolvex::TolvexDeviceInfo& info) { info.networkPorts = fresh; });
          json actual = json::array();
          for (const tolvex::NetworkPort& port : fresh) {
            actual.push_back(modelJson(networkPortModel(port)));
          }
          return Verdict{jsonArrayContains(expected, actual), actual, expected, {}};
        });
  };
  return submitPage(
      std::move(made), kNetworkPortTexts,
      [records](TolvexDevice& client, auto done) { client.setNetworkPorts(records, done); },
      verify);
}

// Follows the same path as the port change, but the page is a single object, so the comparison
// needs no key to pair entries.
CommandResult TolvexCommandRunner::setNetworkQoS(const ResolvedDevice& device,
                                                 const NetworkQoS& qos) {
  if (!hasClient(device)) return Unexpected<CommandError>(DeviceError::Unsupported);
  Submission made = makeCommand(device, DevicePropertyType::tolvexNetworkQoS, std::nullopt,
                                kSwitchTimeoutSeconds);
  std::optional<tolvex::NetworkQoS> cached;
  withNodeInfo(made.step->tables, made.step->nodeIp,
               [&](const tolvex::TolvexDeviceInfo& info) { cached = info.networkQoS; });
  // An empty object stands for a previous value that is not known, in place of the array the list
  // pages use.
  made.command.previousValue = cached ? modelJson(networkQoSModel(*cached)) : json::object();
  const json expected = modelJson(qos);
  made.command.expectedValue = expected;
  const tolvex::NetworkQoS record = switchRecord<tolvex::NetworkQoS>(qos);
  Verify verify = [this, expected](StepPtr step) {
    verifyPage<tolvex::NetworkQoS>(
        step, kNetworkQoSTexts, expected, &TolvexDevice::getNetworkQoS,
        [step, expected](const tolvex::NetworkQoS& fresh) {
          withNodeInfo(step->tables, step->nodeIp,
                       [&](tolvex::TolvexDeviceInfo& info) { info.networkQoS = fresh; });
          // Goes through networkQoSModel, as the previous value does, so old and observed values
          // have the same shape in the command's result.
          const json actual = modelJson(networkQoSModel(fresh));
          return Verdict{jsonContains(expected, actual), actual, expected, {}};
        });
  };
  return submitPage(
      std::move(made), kNetworkQoSTexts,
      [record](TolvexDevice& client, auto done) { client.setNetworkQoS(record, done); }, verify);
}

// Sends one VLAN, not the list. Most of the work is finding its place in the node's list, because
// both the request to the node and the read-back identify the VLAN by that place.
CommandResult TolvexCommandRunner::setNetworkVlan(const ResolvedDevice& device,
                                                  const NetworkVlan& vlan) {
  if (!hasClient(device)) return Unexpected<CommandError>(DeviceError::Unsupported);
  Submission made = makeCommand(device, DevicePropertyType::tolvexNetworkVlan, std::nullopt,
                                kSwitchTimeoutSeconds);
  std::optional<std::vector<tolvex::NetworkVlan>> cached;
  withNodeInfo(made.step->tables, made.step->nodeIp,
               [&](const tolvex::TolvexDeviceInfo& info) { cached = info.networkVlans; });
  // The form names the VLAN by its place in the node's list: given, else found by id, else by
  // name.
  std::optional<size_t> position;
  // idx counts from 1 and position from 0, so idx 3 becomes position 2. A given idx is not checked
  // against the cached list here; the previous value below allows for one beyond its end.
  if (vlan.idxIsSet() && vlan.getIdx() > 0) {
    position = size_t(vlan.getIdx() - 1);
  } else if (cached) {
    // The test of position in the loop condition ends the search at the first hit. With cached ids
    // 1, 20 and 30 and a requested id of 20, position becomes 1, which is idx 2.
    for (size_t i = 0; i < cached->size() && !position; ++i) {
      if ((*cached)[i].vlanId == vlan.getPtNetVlanId()) position = i;
    }
    // Runs its body just when no id matched, so an id hit wins over a name hit. This lets a VLAN
    // be found by its name when the request gives it a new id.
    for (size_t i = 0; i < cached->size() && !position; ++i) {
      if ((*cached)[i].vlanName == vlan.getPtNetVlanName()) position = i;
    }
  }
  tolvex::NetworkVlan record = switchRecord<tolvex::NetworkVlan>(vlan);
  // Drops any idx copied from the form. The record then carries one just when a position was
  // settled above, and otherwise goes out without it.
  record.idx.reset();
  json expected = modelJson(vlan);
  json previous = json::object();
  if (position) {
    const int32_t idx = int32_t(*position + 1);
    record.idx = idx;
    // The position can lie past the cached list, or there may be no list. With idx 6 and four
    // cached VLANs the old content is unknown, so the previous value is just the idx 6.
    if (cached && *position < cached->size()) {
      model::TolvexNetworkVlan shown = networkVlanModel((*cached)[*position]);
      shown.setIdx(idx);
      previous = modelJson(shown);
    } else {
      previous = json{{"idx", idx}};
    }
    // Adds the place found by id or name, since the read-back is compared by idx. A VLAN found at
    // position 1 is then expected at idx 2.
    if (!vlan.idxIsSet()) expected["idx"] = idx;
  }
  made.command.previousValue = previous;
  made.command.expectedValue = expected;
  Verify verify = [this, expected](StepPtr step) {
    verifyPage<std::vector<tolvex::NetworkVlan>>(
        step, kNetworkVlanTexts, expected, &TolvexDevice::getNetworkVlans,
        [step, expected](const std::vector<tolvex::NetworkVlan>& fresh) {
          withNodeInfo(step->tables, step->nodeIp,
                       [&](tolvex::TolvexDeviceInfo& info) { info.networkVlans = fresh; });
          json actual = json::array();
          // Numbers the entries from 1, the same way the request was numbered. The two must stay
          // in step, or the comparison would pick a different VLAN.
          for (size_t i = 0; i < fresh.size(); ++i) {
            model::TolvexNetworkVlan shown = networkVlanModel(fresh[i]);
            shown.setIdx(int32_t(i + 1));  // the place on the page, whatever the node says
            actual.push_back(modelJson(shown));
          }
          return Verdict{jsonArrayContainsByKey(expected, actual, "idx"), actual, expected, {}};
        });
  };
  return submitPage(
      std::move(made), kNetworkVlanTexts,
      [record](TolvexDevice& client, auto done) { client.setNetworkVlan(record, done); }, verify);
}

// Sends the form directly when it gives the auto-configuration. Otherwise the node's own setting
// is needed first, from the cached page or from a GET.
CommandResult TolvexCommandRunner::setNetworkIgmp(const ResolvedDevice& device,
                                                  const NetworkIgmp& igmp) {
  if (!hasClient(device)) return Unexpected<CommandError>(DeviceError::Unsupported);
  Submission made = makeCommand(device, DevicePropertyType::tolvexNetworkIgmp, std::nullopt,
                                kSwitchTimeoutSeconds);
  std::optional<tolvex::NetworkIgmp> cached;
  withNodeInfo(made.step->tables, made.step->nodeIp,
               [&](const tolvex::TolvexDeviceInfo& info) { cached = info.networkIgmp; });
  made.command.previousValue = cached ? modelJson(networkIgmpModel(*cached)) : json::object();
  const json expected = modelJson(igmp);
  made.command.expectedValue = expected;
  // This record alone is not enough for the post: whether the auto-configuration was given is
  // taken from the form and captured beside it as autoConfigSet.
  const tolvex::NetworkIgmp asked = switchRecord<tolvex::NetworkIgmp>(igmp);
  Verify verify = [this, expected](StepPtr step) {
    verifyPage<tolvex::NetworkIgmp>(
        step, kNetworkIgmpTexts, expected, &TolvexDevice::getNetworkIgmp,
        [step, expected](const tolvex::NetworkIgmp& fresh) {
          withNodeInfo(step->tables, step->nodeIp,
                       [&](tolvex::TolvexDeviceInfo& info) { info.networkIgmp = fresh; });
          // Observed and previous values both pass through networkIgmpModel, while the expected
          // value is the form itself, without an auto-configuration filled in from the node.
          const json actual = modelJson(networkIgmpModel(fresh));
          return Verdict{jsonContains(expected, actual), actual, expected, {}};
        });
  };
  Post post = [this, step = StepPtr(made.step), asked, cached,
               autoConfigSet = igmp.ptNetIgmpAutoConfigIsSet()](TolvexDevice& client, auto done) {
    if (autoConfigSet) {
      client.setNetworkIgmp(asked, done);
      return;
    }
    // An auto-configuration left unset keeps the node's own.
    withPage<tolvex::NetworkIgmp>(
        step, client, done, cached, &TolvexDevice::getNetworkIgmp,
        [](tolvex::TolvexDeviceInfo& info, const tolvex::NetworkIgmp& fresh) {
          info.networkIgmp = fresh;
        },
        [asked, done,
         node = std::weak_ptr<TolvexDevice>(step->client)](const tolvex::NetworkIgmp& page) {
          const std::shared_ptr<TolvexDevice> current = node.lock();
          if (!current) {
            done(HttpResult::Unreachable);
            return;
          }
          // Works on a copy because the captured record is const inside this lambda. Just the
          // auto-configuration comes from the page; the other fields stay as requested.
          tolvex::NetworkIgmp record = asked;
          record.autoConfig = page.autoConfig;
          current->setNetworkIgmp(record, done);
        });
  };
  return submitPage(std::move(made), kNetworkIgmpTexts, std::move(post), verify);
}
