// The device-family runner's settings, DMX and output pages: each change posts the node's form
// and reads the page back.

#include <utility>
#include <vector>

#include "ICommandCoordinator.h"
#include "ITolvexGateway.h"
#include "TolvexDeviceType.h"
#include "TolvexJsonComparison.h"
#include "TolvexPart.h"
#include "TolvexRecordWriters.h"
#include "TolvexRunnerSteps.h"

using nlohmann::json;
using tolvex::HttpResult;
using tolvex::TolvexDevice;
using tolvex::TolvexEndpoint;
using Kind = CommandCheckResult::Kind;
using namespace tolvex_runner;
using namespace UIDeviceFactory;

namespace {

constexpr int64_t kPageTimeoutSeconds = 10;
constexpr const char* kPinUnsupported = "PIN settings are not supported by this device";

const PageTexts kSettingsTexts{"Settings update",
                               "Sending Tolvex settings update",
                               "Fetching settings to verify update",
                               "Settings verified",
                               "Settings verification mismatch after update",
                               "Settings verification mismatch",
                               "Failed to verify settings, but set command succeeded",
                               TolvexEndpoint::Settings};
const PageTexts kDmxPortTexts{"DMX ports update",
                              "Sending Tolvex DMX ports update",
                              "Fetching DMX ports to verify update",
                              "DMX ports verified",
                              "DMX ports verification mismatch after update",
                              "DMX ports verification mismatch",
                              "Failed to verify DMX ports, but set command succeeded",
                              TolvexEndpoint::DmxPorts};
const PageTexts kDmxInputTexts{"DMX inputs update",
                               "Sending Tolvex DMX input update",
                               "Fetching DMX inputs to verify update",
                               "DMX inputs verified",
                               "DMX inputs verification mismatch after update",
                               "DMX inputs verification mismatch",
                               "Failed to verify DMX inputs, but set command succeeded",
                               TolvexEndpoint::DmxInputs};
const PageTexts kDmxMergeTexts{"DMX merge update",
                               "Sending Tolvex DMX merge update",
                               "Fetching DMX merge to verify update",
                               "DMX merge verified",
                               "DMX merge verification mismatch after update",
                               "DMX merge verification mismatch",
                               "Failed to verify DMX merge, but set command succeeded",
                               TolvexEndpoint::DmxMerge};
const PageTexts kOutputPortTexts{"output ports update",
                                 nullptr,
                                 "Fetching output ports to verify update",
                                 "Output ports verified",
                                 "Output ports verification mismatch after update",
                                 "Output ports verification mismatch",
                                 "Failed to verify output ports, but set command succeeded",
                                 TolvexEndpoint::OutputPorts};
const PageTexts kEmergencyCueTexts{"Emergency cue update",
                                   "Sending Tolvex emergency cue update",
                                   "Fetching emergency cue to verify update",
                                   "Emergency cue verified",
                                   "Emergency cue verification mismatch after update",
                                   "Emergency cue verification mismatch",
                                   "Failed to verify emergency cue, but set command succeeded",
                                   TolvexEndpoint::EmergencyCue};

bool hasClient(const ResolvedDevice& device) {
  return device.tolvexClient() && device.tolvexDevice;
}

// The front-panel PIN never travels in a command's values: they are stored and shown.
json withoutPin(json value) {
  if (value.is_object()) {
    value.erase("pinNumber");
    value.erase("PinNum");
  }
  return value;
}

template <class Record>
void setIf(bool isSet, Record& field, int32_t value) {
  if (isSet) field = static_cast<Record>(value);
}

// One POST per entry, all at once; `done` runs after the last answer with the first failure to
// arrive, or Success.
template <class Entry, class PostOne>
void postAll(const std::vector<Entry>& entries, PostOne postOne,
             std::function<void(HttpResult)> done) {
  struct Joint {
    size_t remaining;
    HttpResult first = HttpResult::Success;
    std::function<void(HttpResult)> done;
  };
  auto joint = std::make_shared<Joint>(Joint{entries.size(), HttpResult::Success, std::move(done)});
  for (const Entry& entry : entries) {
    postOne(entry, [joint](HttpResult result) {
      if (result != HttpResult::Success && joint->first == HttpResult::Success) {
        joint->first = result;
      }
      if (--joint->remaining == 0) joint->done(joint->first);
    });
  }
}

}  // namespace

namespace {

// The settings page with the update's fields applied; the device type stays the node's own: the
// form carries none.
tolvex::DeviceSettings appliedSettings(tolvex::DeviceSettings record,
                                       const TolvexCommandRunner::SettingsUpdate& update) {
  if (update.deviceNameIsSet()) record.deviceName = update.getDeviceName();
  setIf(update.deviceIdIsSet(), record.deviceId, update.getDeviceId());
  setIf(update.displayTimeoutIsSet(), record.displayTimeout, update.getDisplayTimeout());
  setIf(update.displayBrightnessIsSet(), record.displayBrightness, update.getDisplayBrightness());
  setIf(update.ledBrightnessIsSet(), record.ledBrightness, update.getLedBrightness());
  setIf(update.homeScreenModeIsSet(), record.homeScreenMode, update.getHomeScreenMode());
  setIf(update.globalRdmModeIsSet(), record.globalRdmMode, update.getGlobalRdmMode());
  setIf(update.pinModeIsSet(), record.pinMode, update.getPinMode());
  setIf(update.pinNumberIsSet(), record.pinNumber, update.getPinNumber());
  setIf(update.universeModeIsSet(), record.universeMode, update.getUniverseMode());
  setIf(update.artNetSyncMasterIsSet(), record.artNetSyncMaster, update.getArtNetSyncMaster());
  setIf(update.sacnSyncMasterIsSet(), record.sacnSyncMaster, update.getSacnSyncMaster());
  setIf(update.signalLossModeIsSet(), record.signalLossMode, update.getSignalLossMode());
  setIf(update.signalLossHoldTimeIsSet(), record.signalLossHoldTime,
        update.getSignalLossHoldTime());
  setIf(update.signalLossCueNumberIsSet(), record.signalLossCueNumber,
        update.getSignalLossCueNumber());
  setIf(update.signalLossFadeTimeIsSet(), record.signalLossFadeTime,
        update.getSignalLossFadeTime());
  setIf(update.startupModeIsSet(), record.startupMode, update.getStartupMode());
  setIf(update.startupCueNumberIsSet(), record.startupCueNumber, update.getStartupCueNumber());
  return record;
}

// A DMX port of the page with the entry's fields applied, its universes in the node's numbering.
tolvex::DmxPort appliedDmxPort(tolvex::DmxPort record,
                               const TolvexCommandRunner::DmxPortUpdate& entry, int32_t offset) {
  if (entry.labelIsSet()) record.label = entry.getLabel();
  setIf(entry.modeIsSet(), record.mode, entry.getMode());
  setIf(entry.sendValueIsSet(), record.sendValue, entry.getSendValue());
  setIf(entry.cueResendIsSet(), record.cueResend, entry.getCueResend());
  setIf(entry.protocolIsSet(), record.protocol, entry.getProtocol());
  setIf(entry.framerateIsSet(), record.framerate, entry.getFramerate());
  setIf(entry.rdmIsSet(), record.rdm, entry.getRdm());
  setIf(entry.mergeModeIsSet(), record.mergeMode, entry.getMergeMode());
  setIf(entry.resendProtocolIsSet(), record.resendProtocol, entry.getResendProtocol());
  setIf(entry.clonePortIsSet(), record.clonePort, entry.getClonePort());
  setIf(entry.priorityIsSet(), record.priority, entry.getPriority());
  setIf(entry.signalLossActIsSet(), record.signalLossAct, entry.getSignalLossAct());
  setIf(entry.rangeFromIsSet(), record.rangeFrom, entry.getRangeFrom());
  setIf(entry.rangeToIsSet(), record.rangeTo, entry.getRangeTo());
  setIf(entry.offsetAddrIsSet(), record.offsetAddr, entry.getOffsetAddr());
  setIf(entry.sourceIsSet(), record.source, entry.getSource());
  setIf(entry.emergencyModeIsSet(), record.emergencyMode, entry.getEmergencyMode());
  setIf(entry.emergencyLevelIsSet(), record.emergencyLevel, entry.getEmergencyLevel());
  // The record's protocols are the entry's where it sets them.
  setIf(entry.universeIsSet(), record.universe,
        nodeUniverse(entry.getUniverse(), record.protocol, kTolvexDmxProtocolSacn, offset));
  setIf(entry.mergeUniverseIsSet(), record.mergeUniverse,
        nodeUniverse(entry.getMergeUniverse(), record.protocol, kTolvexDmxProtocolSacn, offset));
  setIf(entry.resendUniverseIsSet(), record.resendUniverse,
        nodeUniverse(entry.getResendUniverse(), record.resendProtocol, kTolvexDmxProtocolSacn,
                     offset));
  return record;
}

}  // namespace

CommandResult TolvexCommandRunner::setSettings(const ResolvedDevice& device,
                                               const SettingsUpdate& update,
                                               const std::optional<std::string>& requestId) {
  if (!hasClient(device)) return Unexpected<CommandError>(DeviceError::Unsupported);
  Submission made =
      makeCommand(device, DevicePropertyType::tolvexSettings, requestId, kPageTimeoutSeconds);
  std::optional<tolvex::DeviceSettings> cached;
  withNodeInfo(made.step->tables, made.step->nodeIp,
               [&](const tolvex::TolvexDeviceInfo& info) { cached = info.settings; });

  const json asked = modelJson(update);
  made.command.previousValue = cached ? withoutPin(json(*cached)) : json::object();
  made.command.expectedValue = withoutPin(asked);
  // The form posts every field of the page: one never read is read first, so what the update
  // leaves unset keeps the node's value, and the node's own device type says whether its form
  // carries the PIN fields (only the Pellow form does, so only there can they read back).
  struct Plan {
    json compared;
    bool pinUnsupported = false;
  };
  auto plan = std::make_shared<Plan>();
  Verify verify = [this, plan](StepPtr step) {
    verifyPage<tolvex::DeviceSettings>(
        step, kSettingsTexts, withoutPin(plan->compared), &TolvexDevice::getSettings,
        [step, plan](const tolvex::DeviceSettings& fresh) {
          withNodeInfo(step->tables, step->nodeIp,
                       [&](tolvex::TolvexDeviceInfo& info) { info.settings = fresh; });
          const json actual = modelJson(settingsModel(fresh));
          Verdict verdict{jsonContains(plan->compared, actual),
                          withoutPin(actual),
                          withoutPin(plan->compared),
                          {}};
          if (verdict.match && plan->pinUnsupported) verdict.partialMessage = kPinUnsupported;
          return verdict;
        });
  };
  const StepPtr step = made.step;
  Post post = [this, step, cached, update, asked, plan](TolvexDevice& client, auto done) {
    withPage<tolvex::DeviceSettings>(
        step, client, done, cached, &TolvexDevice::getSettings,
        [](tolvex::TolvexDeviceInfo& info, const tolvex::DeviceSettings& fresh) {
          info.settings = fresh;
        },
        [update, asked, plan, done, node = step->client](const tolvex::DeviceSettings& page) {
          const std::shared_ptr<TolvexDevice> current = node.lock();
          if (!current) {
            done(HttpResult::Unreachable);
            return;
          }
          const bool pellow = tolvex::isPellowDeviceType(page.deviceType);
          plan->compared = asked;
          if (!pellow) {
            plan->compared.erase("pinMode");
            plan->compared.erase("pinNumber");
          }
          plan->pinUnsupported =
              !pellow && (asked.contains("pinMode") || asked.contains("pinNumber"));
          current->setSettings(appliedSettings(page, update), done);
        });
  };
  return submitPage(std::move(made), kSettingsTexts, std::move(post), verify);
}

CommandResult TolvexCommandRunner::setDmxPorts(const ResolvedDevice& device,
                                               const std::vector<DmxPortUpdate>& ports) {
  if (!hasClient(device)) return Unexpected<CommandError>(DeviceError::Unsupported);
  Submission made =
      makeCommand(device, DevicePropertyType::tolvexDmxPorts, std::nullopt, kPageTimeoutSeconds);
  std::optional<tolvex::DeviceSettings> settings;
  std::optional<std::vector<tolvex::DmxPort>> cached;
  withNodeInfo(made.step->tables, made.step->nodeIp, [&](const tolvex::TolvexDeviceInfo& info) {
    settings = info.settings;
    cached = info.dmxPorts;
  });
  json previous = json::array();
  if (cached) {
    const int32_t offset = universeOffset(settings);
    for (const tolvex::DmxPort& port : *cached)
      previous.push_back(modelJson(dmxPortModel(port, offset)));
  }

  std::vector<std::pair<size_t, DmxPortUpdate>> kept;
  json expected = json::array();
  for (size_t i = 0; i < ports.size(); ++i) {
    expected.push_back(modelJson(ports[i]));
    if (!expected.back().empty()) kept.emplace_back(i, ports[i]);
  }
  made.command.previousValue = previous;
  made.command.expectedValue = expected;
  if (kept.empty()) return submitNothingToSend(std::move(made));

  Verify verify = [this, expected](StepPtr step) {
    verifyPage<std::vector<tolvex::DmxPort>>(
        step, kDmxPortTexts, expected, &TolvexDevice::getDmxPorts,
        [step, expected](const std::vector<tolvex::DmxPort>& fresh) {
          int32_t readOffset = 0;
          withNodeInfo(step->tables, step->nodeIp, [&](tolvex::TolvexDeviceInfo& info) {
            info.dmxPorts = fresh;
            readOffset = universeOffset(info.settings);
          });
          json actual = json::array();
          for (const tolvex::DmxPort& port : fresh) {
            actual.push_back(modelJson(dmxPortModel(port, readOffset)));
          }
          return Verdict{jsonArrayContains(expected, actual), actual, expected, {}};
        });
  };
  // Each port's form posts every field of the port: a page never read is read first (and the
  // settings, whose universe mode numbers the universes), so what an entry leaves unset keeps
  // the node's value.
  const StepPtr step = made.step;
  Post post = [this, step, settings, cached, kept](TolvexDevice& client, auto done) {
    withPage<tolvex::DeviceSettings>(
        step, client, done, settings, &TolvexDevice::getSettings,
        [](tolvex::TolvexDeviceInfo& info, const tolvex::DeviceSettings& fresh) {
          info.settings = fresh;
        },
        [this, step, cached, kept, done](const tolvex::DeviceSettings& readSettings) {
          const std::shared_ptr<TolvexDevice> current = step->client.lock();
          if (!current) {
            done(HttpResult::Unreachable);
            return;
          }
          const int32_t offset = universeOffset(readSettings);
          withPage<std::vector<tolvex::DmxPort>>(
              step, *current, done, cached, &TolvexDevice::getDmxPorts,
              [](tolvex::TolvexDeviceInfo& info, const std::vector<tolvex::DmxPort>& fresh) {
                info.dmxPorts = fresh;
              },
              [kept, offset, done, current](const std::vector<tolvex::DmxPort>& page) {
                std::vector<std::pair<size_t, tolvex::DmxPort>> records;
                for (const auto& [index, entry] : kept) {
                  const tolvex::DmxPort base =
                      index < page.size() ? page[index] : tolvex::DmxPort{};
                  records.emplace_back(index, appliedDmxPort(base, entry, offset));
                }
                postAll(
                    records,
                    [&current](const auto& entry, auto one) {
                      current->setDmxPort(entry.first, entry.second, one);
                    },
                    done);
              });
        });
  };
  return submitPage(std::move(made), kDmxPortTexts, std::move(post), verify);
}

CommandResult TolvexCommandRunner::setDmxInputs(const ResolvedDevice& device,
                                                const std::vector<DmxInputUpdate>& inputs) {
  if (!hasClient(device)) return Unexpected<CommandError>(DeviceError::Unsupported);
  Submission made =
      makeCommand(device, DevicePropertyType::tolvexDmxInputs, std::nullopt, kPageTimeoutSeconds);
  std::optional<tolvex::DeviceSettings> settings;
  std::optional<std::vector<tolvex::DmxInput>> cached;
  withNodeInfo(made.step->tables, made.step->nodeIp, [&](const tolvex::TolvexDeviceInfo& info) {
    settings = info.settings;
    cached = info.dmxInputs;
  });
  const int32_t offset = universeOffset(settings);
  json previous = json::array();
  if (cached) {
    for (const tolvex::DmxInput& input : *cached) {
      previous.push_back(modelJson(dmxInputModel(input, offset)));
    }
  }

  std::vector<std::pair<size_t, tolvex::DmxInput>> kept;
  json expected = json::array();
  for (size_t i = 0; i < inputs.size(); ++i) {
    expected.push_back(modelJson(inputs[i]));
    if (expected.back().empty()) continue;
    // The base is the input as users see it, so that the universes convert back alike.
    const tolvex::DmxInput base = cached && i < cached->size() ? (*cached)[i] : tolvex::DmxInput{};
    json merged = modelJson(dmxInputModel(base, offset));
    merged.update(expected.back());
    org::openapitools::server::model::TolvexDmxInput entry;
    from_json(merged, entry);
    tolvex::DmxInput record;  // the priority keeps its default
    record.label = entry.getLabel();
    record.signalLossAct = static_cast<uint8_t>(entry.getSignalLossAct());
    record.mode = record.source = static_cast<uint8_t>(entry.getSource());
    record.sendValue = static_cast<uint16_t>(entry.getSendValue());
    record.protocol = static_cast<uint8_t>(entry.getProtocol());
    record.universe = static_cast<uint16_t>(
        nodeUniverse(entry.getUniverse(), entry.getProtocol(), kTolvexDmxProtocolSacn, offset));
    record.framerate = static_cast<uint8_t>(entry.getFrameRate());
    record.rdm = static_cast<uint8_t>(entry.getRdm());
    record.mergeMode = static_cast<uint8_t>(entry.getMerge());
    record.mergeProtocol = static_cast<uint8_t>(entry.getMergeProtocol());
    record.mergeUniverse = static_cast<uint16_t>(nodeUniverse(
        entry.getMergeUniverse(), entry.getMergeProtocol(), kTolvexDmxProtocolSacn, offset));
    record.offsetAddr = static_cast<uint16_t>(entry.getOffsetAddr());
    record.rangeFrom = static_cast<uint16_t>(entry.getRangeFrom());
    record.rangeTo = static_cast<uint16_t>(entry.getRangeTo());
    kept.emplace_back(i, record);
  }
  made.command.previousValue = previous;
  made.command.expectedValue = expected;
  if (kept.empty()) return submitNothingToSend(std::move(made));

  const bool pellow = settings && tolvex::isPellowDeviceType(settings->deviceType);
  Verify verify = [this, expected, pellow](StepPtr step) {
    verifyPage<std::vector<tolvex::DmxInput>>(
        step, kDmxInputTexts, expected,
        pellow ? &TolvexDevice::getDmxInputsPellow : &TolvexDevice::getDmxInputs,
        [step, expected](const std::vector<tolvex::DmxInput>& fresh) {
          int32_t readOffset = 0;
          withNodeInfo(step->tables, step->nodeIp, [&](tolvex::TolvexDeviceInfo& info) {
            info.dmxInputs = fresh;
            readOffset = universeOffset(info.settings);
          });
          json actual = json::array();
          for (const tolvex::DmxInput& input : fresh) {
            actual.push_back(modelJson(dmxInputModel(input, readOffset)));
          }
          return Verdict{jsonArrayContains(expected, actual), actual, expected, {}};
        });
  };
  return submitPage(
      std::move(made), kDmxInputTexts,
      [kept](TolvexDevice& client, auto done) {
        postAll(
            kept,
            [&client](const auto& entry, auto one) {
              client.setDmxInput(entry.first + 1, entry.second, one);
            },
            done);
      },
      verify);
}

CommandResult TolvexCommandRunner::setDmxMerge(const ResolvedDevice& device,
                                               const DmxMergeUpdate& merge) {
  if (!hasClient(device)) return Unexpected<CommandError>(DeviceError::Unsupported);
  Submission made =
      makeCommand(device, DevicePropertyType::tolvexDmxMerge, std::nullopt, kPageTimeoutSeconds);
  std::optional<tolvex::DmxMerge> cached;
  withNodeInfo(made.step->tables, made.step->nodeIp,
               [&](const tolvex::TolvexDeviceInfo& info) { cached = info.dmxMerge; });
  tolvex::DmxMerge record = cached.value_or(tolvex::DmxMerge{});
  made.command.previousValue = modelJson(dmxMergeModel(record));
  setIf(merge.mergeModeIsSet(), record.mergeMode, merge.getMergeMode());
  setIf(merge.backupTimeIsSet(), record.backupTime, merge.getBackupTime());
  setIf(merge.restoreTimeIsSet(), record.restoreTime, merge.getRestoreTime());
  setIf(merge.frameRateIsSet(), record.frameRate, merge.getFrameRate());
  setIf(merge.offsetAddrIsSet(), record.offsetAddr, merge.getOffsetAddr());
  setIf(merge.rangeFromIsSet(), record.rangeFrom, merge.getRangeFrom());
  setIf(merge.rangeToIsSet(), record.rangeTo, merge.getRangeTo());
  const json expected = modelJson(merge);
  made.command.expectedValue = expected;
  Verify verify = [this, expected](StepPtr step) {
    verifyPage<tolvex::DmxMerge>(
        step, kDmxMergeTexts, expected, &TolvexDevice::getDmxMerge,
        [step, expected](const tolvex::DmxMerge& fresh) {
          withNodeInfo(step->tables, step->nodeIp,
                       [&](tolvex::TolvexDeviceInfo& info) { info.dmxMerge = fresh; });
          const json actual = modelJson(dmxMergeModel(fresh));
          return Verdict{jsonContains(expected, actual), actual, expected, {}};
        });
  };
  return submitPage(
      std::move(made), kDmxMergeTexts,
      [record](TolvexDevice& client, auto done) { client.setDmxMerge(record, done); }, verify);
}

CommandResult TolvexCommandRunner::submitNothingToSend(Submission made) {
  made.command.send = [this, step = StepPtr(made.step)]() {
    complete(*step, makeCheck(Kind::Success, JsonValue(), JsonValue(), "Update successful"));
    return CommandSendResult();
  };
  return coordinator_.submit(std::move(made.command));
}

CommandResult TolvexCommandRunner::setOutputPorts(const ResolvedDevice& device,
                                                  const std::vector<OutputPortUpdate>& ports) {
  if (!hasClient(device)) return Unexpected<CommandError>(DeviceError::Unsupported);
  json expected = json::array();
  size_t position = 0;
  size_t changing = 0;
  for (size_t i = 0; i < ports.size(); ++i) {
    expected.push_back(modelJson(ports[i]));
    if (expected.back().empty()) continue;
    position = i;
    ++changing;
  }
  if (changing != 1) return Unexpected<CommandError>(DeviceError::InvalidParameter);
  Submission made =
      makeCommand(device, DevicePropertyType::tolvexOutputPorts, std::nullopt, kPageTimeoutSeconds);
  std::optional<tolvex::DeviceSettings> settings;
  std::optional<tolvex::OutputSource> source;
  std::optional<std::vector<tolvex::OutputPort>> cached;
  withNodeInfo(made.step->tables, made.step->nodeIp, [&](const tolvex::TolvexDeviceInfo& info) {
    settings = info.settings;
    source = info.outputSource;
    cached = info.outputPorts;
  });
  const int32_t offset = universeOffset(settings);
  json previous = json::array();
  if (cached) {
    for (const tolvex::OutputPort& port : *cached) {
      previous.push_back(modelJson(outputPortModel(port, source, offset)));
    }
  }
  made.command.previousValue = previous;
  made.command.expectedValue = expected;

  const OutputPortUpdate& entry = ports[position];
  std::optional<tolvex::OutputSource> newSource;
  if (entry.protocolIsSet() || entry.universeIsSet()) {
    tolvex::OutputSource next = source.value_or(tolvex::OutputSource{});
    setIf(entry.protocolIsSet(), next.protocol, entry.getProtocol());
    setIf(entry.universeIsSet(), next.universe,
          nodeUniverse(entry.getUniverse(), next.protocol, kTolvexOutputSourceProtocolUnshifted,
                       offset));
    newSource = next;
  }
  // The port's fields the entry leaves unset keep the node's values.
  const auto applied = [entry](tolvex::OutputPort port) {
    setIf(entry.modeIsSet(), port.mode, entry.getMode());
    setIf(entry.sendValueIsSet(), port.sendValue, entry.getSendValue());
    setIf(entry.dmxAddressIsSet(), port.dmxAddress, entry.getDmxAddress());
    setIf(entry.defaultLevelIsSet(), port.defaultLevel, entry.getDefaultLevel());
    setIf(entry.limitLevelIsSet(), port.limitLevel, entry.getLimitLevel());
    setIf(entry.emergencyModeIsSet(), port.emergencyMode, entry.getEmergencyMode());
    setIf(entry.emergencyLevelIsSet(), port.emergencyLevel, entry.getEmergencyLevel());
    setIf(entry.curveModeIsSet(), port.curveMode, entry.getCurveMode());
    return port;
  };

  Verify verify = [this, expected](StepPtr step) {
    verifyPage<std::vector<tolvex::OutputPort>>(
        step, kOutputPortTexts, expected, &TolvexDevice::getOutputPorts,
        [step, expected](const std::vector<tolvex::OutputPort>& fresh) {
          std::optional<tolvex::OutputSource> readSource;
          int32_t readOffset = 0;
          withNodeInfo(step->tables, step->nodeIp, [&](tolvex::TolvexDeviceInfo& info) {
            info.outputPorts = fresh;
            readSource = info.outputSource;
            readOffset = universeOffset(info.settings);
          });
          json actual = json::array();
          for (const tolvex::OutputPort& port : fresh) {
            actual.push_back(modelJson(outputPortModel(port, readSource, readOffset)));
          }
          return Verdict{jsonArrayContains(expected, actual), actual, expected, {}};
        });
  };
  const StepPtr step = made.step;
  Post post = [this, step, position, cached, newSource, applied](TolvexDevice& client, auto done) {
    OVLOG(kLevelInfo)
        .deviceId(step->deviceId)
        .metadata("portIndex", uint32_t(position + 1))
        .message("Sending Tolvex output port update");
    const auto sendPort = [this, step, position, cached, applied, done,
                           node = std::weak_ptr<TolvexDevice>(step->client)]() {
      const std::shared_ptr<TolvexDevice> current = node.lock();
      if (!current) {
        done(HttpResult::Unreachable);
        return;
      }
      withPage<std::vector<tolvex::OutputPort>>(
          step, *current, done, cached, &TolvexDevice::getOutputPorts,
          [](tolvex::TolvexDeviceInfo& info, const std::vector<tolvex::OutputPort>& fresh) {
            info.outputPorts = fresh;
          },
          [position, applied, done, current](const std::vector<tolvex::OutputPort>& page) {
            const tolvex::OutputPort base =
                position < page.size() ? page[position] : tolvex::OutputPort{};
            current->setOutputPort(position, applied(base), done);
          });
    };
    if (!newSource) {
      sendPort();
      return;
    }
    client.setOutputSource(*newSource, [this, step, newSource, sendPort](HttpResult result) {
      if (result != HttpResult::Success) {
        OVLOG(kLevelWarning)
            .deviceId(step->deviceId)
            .metadata("ip", step->nodeIp)
            .message("Output source save failed");
        complete(*step, makeFailureCheck(httpFailureText(result, "output source update")));
        return;
      }
      // The read-back of the ports reads no source: it compares with this one.
      withNodeInfo(step->tables, step->nodeIp,
                   [&](tolvex::TolvexDeviceInfo& info) { info.outputSource = newSource; });
      sendPort();
    });
  };
  return submitPage(std::move(made), kOutputPortTexts, std::move(post), verify);
}

CommandResult TolvexCommandRunner::setEmergencyCue(const ResolvedDevice& device,
                                                   const EmergencyCueUpdate& cue) {
  if (!hasClient(device)) return Unexpected<CommandError>(DeviceError::Unsupported);
  Submission made = makeCommand(device, DevicePropertyType::tolvexEmergencyCue, std::nullopt,
                                kPageTimeoutSeconds);
  std::optional<tolvex::EmergencyCue> cached;
  withNodeInfo(made.step->tables, made.step->nodeIp,
               [&](const tolvex::TolvexDeviceInfo& info) { cached = info.emergencyCue; });
  made.command.previousValue = modelJson(
      cached ? emergencyCueModel(*cached) : org::openapitools::server::model::TolvexEmergencyCue());
  const json expected = modelJson(cue);
  made.command.expectedValue = expected;
  Verify verify = [this, expected](StepPtr step) {
    verifyPage<tolvex::EmergencyCue>(
        step, kEmergencyCueTexts, expected, &TolvexDevice::getEmergencyCue,
        [step, expected](const tolvex::EmergencyCue& fresh) {
          withNodeInfo(step->tables, step->nodeIp,
                       [&](tolvex::TolvexDeviceInfo& info) { info.emergencyCue = fresh; });
          const json actual = modelJson(emergencyCueModel(fresh));
          return Verdict{jsonContains(expected, actual), actual, expected, {}};
        });
  };
  Post post = [this, step = StepPtr(made.step), cached, cue](TolvexDevice& client, auto done) {
    withPage<tolvex::EmergencyCue>(
        step, client, done, cached, &TolvexDevice::getEmergencyCue,
        [](tolvex::TolvexDeviceInfo& info, const tolvex::EmergencyCue& fresh) {
          info.emergencyCue = fresh;
        },
        [cue, done, node = std::weak_ptr<TolvexDevice>(step->client)](tolvex::EmergencyCue record) {
          const std::shared_ptr<TolvexDevice> current = node.lock();
          if (!current) {
            done(HttpResult::Unreachable);
            return;
          }
          // Fields the update leaves unset keep the node's values.
          if (cue.cueNumberIsSet()) record.cueNumber = cue.getCueNumber();
          if (cue.actionIsSet()) record.action = cue.getAction();
          if (cue.sendValueIsSet()) record.sendValue = cue.getSendValue();
          if (cue.fadeOffTimeIsSet()) record.fadeOffTime = cue.getFadeOffTime();
          if (cue.holdTimeIsSet()) record.holdTime = cue.getHoldTime();
          current->setEmergencyCue(record, done);
        });
  };
  return submitPage(std::move(made), kEmergencyCueTexts, std::move(post), verify);
}

CommandResult TolvexCommandRunner::testEmergencyCue(const ResolvedDevice& device) {
  if (!hasClient(device)) return Unexpected<CommandError>(DeviceError::Unsupported);
  Submission made = makeCommand(device, DevicePropertyType::tolvexTestEmergencyCue, std::nullopt,
                                kPageTimeoutSeconds);
  made.command.send = [this, step = StepPtr(made.step), client = made.client]() {
    OVLOG(kLevelInfo).deviceId(step->deviceId).message("Sending emergency cue test");
    gateway_.setRefreshPaused(step->nodeIp, true);
    client->testEmergencyCue([this, step](HttpResult result) {
      OVLogging::ScopedLogContext scope(
          makeCommandLogContext(step->requestId, step->deviceId, "api.device.property_change"));
      gateway_.setRefreshPaused(step->nodeIp, false);
      if (result != HttpResult::Success) {
        complete(*step, makeFailureCheck(httpFailureText(result, "Emergency cue test")));
        return;
      }
      complete(*step,
               makeCheck(Kind::Success, JsonValue(), JsonValue(), "Emergency cue test triggered"));
      OVLOG(kLevelInfo).deviceId(step->deviceId).message("Emergency cue test triggered");
    });
    return CommandSendResult();
  };
  return coordinator_.submit(std::move(made.command));
}
