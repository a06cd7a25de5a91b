// The device-family runner's cues and presets: the node's refresh pauses while a cue form is
// out, loads answer from their POST alone, and the edited cue and the saved preset are read
// back on their own.

#include <utility>

#include "ICommandCoordinator.h"
#include "ITolvexGateway.h"
#include "StringFunctions.h"
#include "TolvexDeviceType.h"
#include "TolvexJsonComparison.h"
#include "TolvexPart.h"
#include "TolvexRunnerSteps.h"
#include "UnifiedDevice.h"
#include "UnifiedDeviceManager.h"

using nlohmann::json;
using tolvex::HttpResult;
using tolvex::TolvexDevice;
using tolvex::TolvexEndpoint;
using Kind = CommandCheckResult::Kind;
using namespace tolvex_runner;

namespace {

constexpr int64_t kCueTimeoutSeconds = 10;
constexpr const char* kVaskDeviceType = "TOLVEX Vask";
// Only this index on a Vask takes three universes; its other presets go through the general call
// with one start universe.
constexpr int32_t kVaskSpecialPreset = 15;

// setCueOption submits through submitCueForm and not submitPage, so it uses the label itself for a
// failed POST and leaves the other texts to verifyPage.
const PageTexts kCueOptionTexts{"Update cue option",
                                nullptr,
                                "Fetching cues to verify update",
                                "Cues verified",
                                "Cue verification mismatch after update",
                                "Cue verification mismatch",
                                "Failed to verify cues, but set command succeeded",
                                TolvexEndpoint::Cues};
const PageTexts kUserPresetTexts{"Save user preset",
                                 nullptr,
                                 "Fetching user presets to verify update",
                                 "User presets verified",
                                 "User preset verification mismatch after update",
                                 "User preset verification mismatch",
                                 "Failed to verify user presets, but set command succeeded",
                                 TolvexEndpoint::UserPresets};

// Has to be asked before makeCommand, which dereferences tolvexDevice.
bool hasClient(const ResolvedDevice& device) {
  return device.tolvexClient() && device.tolvexDevice;
}

// The node's device type from its cached settings; empty while they were never read.
std::string deviceTypeOf(const IdentifyStateTables& tables, const std::string& nodeIp) {
  std::string type;
  withNodeInfo(tables, nodeIp, [&](const tolvex::TolvexDeviceInfo& info) {
    // The type is copied out because `info` is at hand only during the withNodeInfo call.
    if (info.settings) type = info.settings->deviceType;
  });
  return type;
}

// The edited cue against the cue list read back: only the members the update set count, and
// the name as the node's display shows it.
Verdict judgeCue(const json& expected, const std::vector<tolvex::Cue>& cues) {
  // The verdict starts as a mismatch with nothing observed. It is returned like that when the
  // update names no cue or the node's list lacks the cue.
  Verdict verdict{false, json::object(), expected, {}};
  if (!expected.is_object() || !expected.contains("cueNumber")) return verdict;
  for (const tolvex::Cue& cue : cues) {
    // Comparing as JSON compares the numbers by value, whatever integer type each side was stored
    // with.
    if (json(cue.number) != expected["cueNumber"]) continue;
    if (expected.contains("name") && expected["name"].is_string()) {
      // Both names go through sanitizeText, so a difference that it removes does not count as a
      // mismatch. The cleaned name also replaces the expected one in the verdict.
      verdict.expected["name"] = StringFunctions::sanitizeText(expected["name"].get<std::string>());
    }
    verdict.observed = json{{"cueNumber", cue.number},
                            {"name", StringFunctions::sanitizeText(cue.name)},
                            {"fadeTime", cue.fadeTime},
                            {"holdTime", cue.holdTime},
                            {"linkCue", cue.linkCue}};
    // Observed holds all five members but expected only those that were set. Expected cue 3 with
    // fadeTime 20 matches a cue 3 that has fadeTime 20 and any name, holdTime and linkCue; a
    // fadeTime of 10 read back is a mismatch.
    verdict.match = jsonContains(verdict.expected, verdict.observed);
    return verdict;
  }
  return verdict;
}

// The saved preset alone: its index, and its exact name when one was asked for.
bool presetSaved(const json& expected, const std::vector<tolvex::UserPreset>& presets) {
  // A null or empty expectation asks for nothing and so counts as saved, while one with members
  // but no presetIndex cannot be checked and does not.
  if (expected.is_null()) return true;
  if ((expected.is_object() || expected.is_array()) && expected.empty()) return true;
  if (!expected.is_object() || !expected.contains("presetIndex")) return false;
  for (const tolvex::UserPreset& preset : presets) {
    if (json(preset.index) != expected["presetIndex"]) continue;
    // The first preset with the index decides. If index 2 was saved as "Show", a preset 2 named
    // "show" is a mismatch, because this name is compared exactly, unlike a cue's.
    return !expected.contains("name") || json(preset.name) == expected["name"];
  }
  return false;
}

}  // namespace

// Common path of the cue operations: `post` starts the HTTP work and has to call its callback on
// each of its paths. If it did not, the node's refresh would stay paused and `answered` would
// never end the command.
CommandResult TolvexCommandRunner::submitCueForm(
    Submission made, const char* sendLog, std::optional<std::pair<const char*, int32_t>> pair,
    Post post, std::function<void(StepPtr, HttpResult)> answered) {
  made.command.previousValue = JsonValue();
  made.command.send = [this, step = StepPtr(made.step), client = made.client, sendLog, pair,
                       post = std::move(post), answered = std::move(answered)]() {
    auto record = OVLOG(kLevelInfo);
    record.deviceId(step->deviceId);
    if (pair) record.metadata(pair->first, pair->second);
    record.message(sendLog);
    // Paused before posting, because a completion that came at once would otherwise lift the pause
    // before it was set.
    gateway_.setRefreshPaused(step->nodeIp, true);
    post(*client, [this, step, answered](HttpResult result) {
      // Resumed whatever the answer, also for a command that already timed out.
      gateway_.setRefreshPaused(step->nodeIp, false);
      // Runs after the refresh is resumed, so that a refresh or read-back started by `answered`
      // meets a node that is no longer paused.
      answered(step, result);
    });
    return CommandSendResult();
  };
  return coordinator_.submit(std::move(made.command));
}

// The node's answer to the POST settles this command: nothing is read back, and the value reported
// on success is the one that was asked for.
CommandResult TolvexCommandRunner::saveCueSettings(const ResolvedDevice& device,
                                                   const CueSettings& settings) {
  if (!hasClient(device)) return Unexpected<CommandError>(DeviceError::Unsupported);
  Submission made =
      makeCommand(device, DevicePropertyType::tolvexCueSettings, std::nullopt, kCueTimeoutSeconds);
  const json expected = modelJson(settings);
  made.command.expectedValue = expected;
  return submitCueForm(
      std::move(made), "Saving cue settings on Tolvex device", std::nullopt,
      [settings](TolvexDevice& client, auto done) {
        client.saveCueSettings(settings.getResendEthernet(),
                               static_cast<uint16_t>(settings.getFadeOffTime()),
                               static_cast<uint16_t>(settings.getResendPriority()), done);
      },
      [this, expected](StepPtr step, HttpResult result) {
        if (result != HttpResult::Success) {
          complete(*step, makeFailureCheck(httpFailureText(result, "Save cue settings")));
          return;
        }
        complete(*step, makeCheck(Kind::Success, expected, JsonValue(), "Cue settings saved"));
      });
}

// Success says that the node accepted the request to start the cue. A timeout is a plain failure
// here, where saveCue reports a partial success.
CommandResult TolvexCommandRunner::runCue(const ResolvedDevice& device, const RunCue& cue) {
  if (!hasClient(device)) return Unexpected<CommandError>(DeviceError::Unsupported);
  Submission made =
      makeCommand(device, DevicePropertyType::tolvexRunCue, std::nullopt, kCueTimeoutSeconds);
  made.command.expectedValue = modelJson(cue);
  const int32_t number = cue.getCueNumber();
  return submitCueForm(
      std::move(made), "Running cue on Tolvex device", std::make_pair("cueNumber", number),
      [cue](TolvexDevice& client, auto done) {
        client.runCue(static_cast<uint16_t>(cue.getCueNumber()), cue.getResendEthernet(), done);
      },
      [this, number](StepPtr step, HttpResult result) {
        if (result != HttpResult::Success) {
          complete(*step, makeFailureCheck(httpFailureText(result, "Run cue")));
          return;
        }
        complete(*step, makeCheck(Kind::Success, json("Cue " + std::to_string(number) + " started"),
                                  JsonValue(), "Update successful"));
      });
}

CommandResult TolvexCommandRunner::saveCue(const ResolvedDevice& device, const SaveCue& cue) {
  if (!hasClient(device)) return Unexpected<CommandError>(DeviceError::Unsupported);
  Submission made =
      makeCommand(device, DevicePropertyType::tolvexSaveCue, std::nullopt, kCueTimeoutSeconds);
  const json expected = modelJson(cue);
  made.command.expectedValue = expected;
  return submitCueForm(
      std::move(made), "Saving cue on Tolvex device",
      std::make_pair("cueNumber", cue.getCueNumber()),
      [cue](TolvexDevice& client, auto done) {
        // The number must already fit 16 bits, as the cast would turn 65537 into 1.
        client.saveCueNumber(static_cast<uint16_t>(cue.getCueNumber()), done);
      },
      [this, expected](StepPtr step, HttpResult result) {
        // Asked for whatever the result, since a POST without an answer may still have changed the
        // cue list; the refreshed page then shows what the node really holds.
        gateway_.requestRefresh(step->nodeIp, uint32_t(TolvexEndpoint::Cues));
        if (result == HttpResult::Success) {
          complete(*step, makeCheck(Kind::Success, expected, JsonValue(), "Cue saved"));
        } else if (result == HttpResult::Unreachable || result == HttpResult::Timeout) {
          // Sent, but nothing says the node ever got it.
          complete(*step, makeCheck(Kind::PartialSuccess, expected, JsonValue(),
                                    "Cue save sent; device confirmation was not available"));
        } else {
          complete(*step, makeFailureCheck(httpFailureText(result, "Save cue")));
        }
      });
}

CommandResult TolvexCommandRunner::setCueOption(const ResolvedDevice& device,
                                                const CueOption& option) {
  if (!hasClient(device)) return Unexpected<CommandError>(DeviceError::Unsupported);
  Submission made =
      makeCommand(device, DevicePropertyType::tolvexCueOption, std::nullopt, kCueTimeoutSeconds);
  // A copy of the cue list as cached when the command is built, left empty if the cues were never
  // read. An empty copy makes withPage below fetch the list before the edit.
  std::optional<std::vector<tolvex::Cue>> cached;
  withNodeInfo(made.step->tables, made.step->nodeIp,
               [&](const tolvex::TolvexDeviceInfo& info) { cached = info.cues; });
  const json expected = modelJson(option);
  made.command.expectedValue = expected;
  const StepPtr step = made.step;
  // The work may take two HTTP calls, a first read and then the edit. A failed read is handed to
  // `done` as well, so it resumes the refresh and fails the command just as a failed edit does.
  Post post = [this, step, cached, option](TolvexDevice& client, auto done) {
    withPage<std::vector<tolvex::Cue>>(
        step, client, done, cached, &TolvexDevice::getCues,
        [](tolvex::TolvexDeviceInfo& info, const std::vector<tolvex::Cue>& fresh) {
          info.cues = fresh;
        },
        [option, done,
         node = std::weak_ptr<TolvexDevice>(step->client)](const std::vector<tolvex::Cue>& cues) {
          // The list may have come from an HTTP read, during which the client can have gone away,
          // so it is locked again here. Calling `done` on this path is what resumes the refresh
          // and ends the command.
          const std::shared_ptr<TolvexDevice> current = node.lock();
          if (!current) {
            done(HttpResult::Unreachable);
            return;
          }
          // The cue as the node holds it, with what the option sets.
          tolvex::Cue record;
          // The number is set first, so a cue missing from the list is sent with this number, the
          // option's values and a default record's values for the rest.
          record.number = static_cast<uint16_t>(option.getCueNumber());
          for (const tolvex::Cue& cue : cues) {
            if (cue.number == record.number) record = cue;
          }
          // The edit sends a whole cue. If cue 4 is held with fadeTime 20 and holdTime 50 and the
          // option sets only holdTime 80, the node gets fadeTime 20 and holdTime 80; without the
          // merge the fade would be overwritten.
          if (option.nameIsSet()) record.name = option.getName();
          if (option.fadeTimeIsSet()) record.fadeTime = static_cast<uint16_t>(option.getFadeTime());
          if (option.holdTimeIsSet()) record.holdTime = static_cast<uint16_t>(option.getHoldTime());
          if (option.linkCueIsSet()) record.linkCue = static_cast<uint16_t>(option.getLinkCue());
          current->editCue(record, done);
        });
  };
  return submitCueForm(
      std::move(made), "Updating cue option on Tolvex device",
      std::make_pair("cueIdx", option.getCueNumber()), std::move(post),
      [this, expected](StepPtr done, HttpResult result) {
        if (result != HttpResult::Success) {
          complete(*done, makeFailureCheck(httpFailureText(result, kCueOptionTexts.label)));
          return;
        }
        gateway_.requestRefresh(done->nodeIp, uint32_t(TolvexEndpoint::Cues));
        verifyPage<std::vector<tolvex::Cue>>(
            done, kCueOptionTexts, expected, &TolvexDevice::getCues,
            [done, expected](const std::vector<tolvex::Cue>& fresh) {
              // The fresh list is cached before it is judged, so it is kept even on a mismatch and
              // the next edit merges into what the node reported.
              withNodeInfo(done->tables, done->nodeIp,
                           [&](tolvex::TolvexDeviceInfo& info) { info.cues = fresh; });
              return judgeCue(expected, fresh);
            });
      });
}

// Shared ending of both preset loads; `user` selects only the wording and the log key. Success, a
// lost connection and the remaining failures each take their own way out, and each completes the
// command once.
void TolvexCommandRunner::presetLoadAnswered(StepPtr step, HttpResult result, bool user,
                                             int32_t number) {
  // Lasts until the function returns, so the log records below carry the command's ids although
  // they are written from an HTTP completion.
  OVLogging::ScopedLogContext scope(
      makeCommandLogContext(step->requestId, step->deviceId, "api.device.preset_load"));
  const std::string what =
      std::string(user ? "User preset " : "Factory preset ") + std::to_string(number);
  if (result == HttpResult::Success) {
    // A preset is not tied to one page, so the node's whole refresh state is reset where the cue
    // operations ask for a single endpoint. This is done before the command is reported as
    // complete.
    gateway_.resetRefreshState(step->nodeIp);
    complete(*step,
             makeCheck(Kind::Success, json(what + " loaded"), JsonValue(), "Update successful"));
    return;
  }
  // Only Unreachable is read as a possible success; a Timeout falls through to the failure at the
  // end.
  if (result == HttpResult::Unreachable) {
    OVLOG(kLevelInfo)
        .deviceId(step->deviceId)
        .metadata(user ? "presetNumber" : "presetIdx", number)
        .message(user ? "Connection lost after user preset load \xEF\xBF\xBD treating as possible "
                        "success (device may have changed IP)"
                      : "Connection lost after factory preset load \xEF\xBF\xBD treating as "
                        "possible success (device may have changed IP)");
    if (callbacks_.onPresetConnectionLost) {
      // The lookup gives null when the id did not parse, there is no unified table or the device
      // is not found, so the callback must accept a null device.
      UnifiedDevice* found = step->uuid && step->tables.unified
                                 ? step->tables.unified->findByUuid(*step->uuid)
                                 : nullptr;
      callbacks_.onPresetConnectionLost(step->deviceId, step->nodeIp, found);
    }
    // The node may have applied it and moved, or never have been reached.
    complete(*step, makeCheck(Kind::PartialSuccess, json(what + " applied (device reconnecting)"),
                              JsonValue(), "Update successful"));
    return;
  }
  complete(*step, makeFailureCheck(
                      httpFailureText(result, user ? "Load user preset" : "Load factory preset")));
}

CommandResult TolvexCommandRunner::loadUserPreset(const ResolvedDevice& device,
                                                  const LoadUserPreset& preset) {
  if (!hasClient(device)) return Unexpected<CommandError>(DeviceError::Unsupported);
  Submission made = makeCommand(device, DevicePropertyType::tolvexLoadUserPreset, std::nullopt,
                                kCueTimeoutSeconds);
  made.command.expectedValue = modelJson(preset);
  const int32_t number = preset.getPresetNumber();
  // Only an explicit false leaves the IP settings out: unset gives true, set to true gives true,
  // set to false gives false.
  const bool withIp = !preset.presetWithIpIsSet() || preset.getPresetWithIp();
  // Submitted directly and not through submitCueForm, so the node's refresh is not paused around
  // the load.
  made.command.send = [this, step = StepPtr(made.step), client = made.client, number, withIp]() {
    OVLOG(kLevelInfo)
        .deviceId(step->deviceId)
        .metadata("presetNumber", number)
        .metadata("presetWithIp", withIp ? "1" : "0")
        .message("Loading user preset on device");
    client->loadUserPreset(static_cast<uint16_t>(number), withIp,
                           [this, step, number](HttpResult result) {
                             presetLoadAnswered(step, result, true, number);
                           });
    return CommandSendResult();
  };
  return coordinator_.submit(std::move(made.command));
}

CommandResult TolvexCommandRunner::loadFactoryPreset(const ResolvedDevice& device,
                                                     const LoadFactoryPreset& preset) {
  if (!hasClient(device)) return Unexpected<CommandError>(DeviceError::Unsupported);
  Submission made = makeCommand(device, DevicePropertyType::tolvexLoadFactoryPreset, std::nullopt,
                                kCueTimeoutSeconds);
  made.command.expectedValue = modelJson(preset);
  // The type is read when the command is built, not when it is sent. While the settings were never
  // read it is empty and so cannot equal the Vask type.
  const std::string type = deviceTypeOf(made.step->tables, made.step->nodeIp);
  const int32_t index = preset.getPresetIndex();
  const auto u16 = [](int32_t value) { return static_cast<uint16_t>(value); };
  made.command.send = [this, step = StepPtr(made.step), client = made.client, type, preset, index,
                       u16]() {
    // One completion serves all three calls below, so the result handling does not depend on which
    // form was sent.
    const auto answered = [this, step, index](HttpResult result) {
      presetLoadAnswered(step, result, false, index);
    };
    // The Pellow test comes first and needs two universes. After it, a Vask with index 15 sends
    // three universes, while a Vask with index 14, or another type with index 15, sends only the
    // start universe.
    if (tolvex::isPellowDeviceType(type)) {
      OVLOG(kLevelInfo)
          .deviceId(step->deviceId)
          .metadata("presetIndex", index)
          .metadata("universeA", preset.getUniverseA())
          .metadata("universeB", preset.getUniverseB())
          .message("Loading Pellow factory preset");
      client->loadFactoryPresetPellow(u16(index), u16(preset.getUniverseA()),
                                      u16(preset.getUniverseB()), answered);
    } else if (type == kVaskDeviceType && index == kVaskSpecialPreset) {
      OVLOG(kLevelInfo)
          .deviceId(step->deviceId)
          .metadata("universe", preset.getStartUniverse())
          .metadata("universe2", preset.getUniverse2())
          .metadata("universe3", preset.getUniverse3())
          .message("Loading Vask factory preset 15");
      client->loadFactoryPresetVaskPreset16(u16(index), u16(preset.getStartUniverse()),
                                            u16(preset.getUniverse2()), u16(preset.getUniverse3()),
                                            answered);
    } else {
      OVLOG(kLevelInfo)
          .deviceId(step->deviceId)
          .metadata("presetIndex", index)
          .metadata("startUniverse", preset.getStartUniverse())
          .message("Loading factory preset");
      client->loadFactoryPreset(u16(index), u16(preset.getStartUniverse()), answered);
    }
    return CommandSendResult();
  };
  return coordinator_.submit(std::move(made.command));
}

// Unlike the loads, this save goes through submitPage, so an accepted POST is followed by a
// read-back of the preset list, and the verdict on that list decides the result.
CommandResult TolvexCommandRunner::saveUserPreset(const ResolvedDevice& device,
                                                  const SaveUserPreset& preset) {
  if (!hasClient(device)) return Unexpected<CommandError>(DeviceError::Unsupported);
  Submission made = makeCommand(device, DevicePropertyType::tolvexSaveUserPreset, std::nullopt,
                                kCueTimeoutSeconds);
  const json expected = modelJson(preset);
  made.command.expectedValue = expected;
  const StepPtr step = made.step;
  // The lambda captures the step because its log record needs the device id, and a copy of the
  // preset because it runs after this method's arguments may be gone.
  Post post = [step, preset](TolvexDevice& client, auto done) {
    OVLOG(kLevelInfo)
        .deviceId(step->deviceId)
        .metadata("presetIndex", preset.getPresetIndex())
        .metadata("name", preset.getName())
        .message("Saving user preset on device");
    client.saveUserPreset(static_cast<uint16_t>(preset.getPresetIndex()), preset.getName(), done);
  };
  Verify verify = [this, expected](StepPtr readBack) {
    verifyPage<std::vector<tolvex::UserPreset>>(
        readBack, kUserPresetTexts, expected, &TolvexDevice::getUserPresets,
        [readBack, expected](const std::vector<tolvex::UserPreset>& fresh) {
          // The list just read replaces the cached one before the verdict, so the cache follows
          // the node even when the saved preset is missing from it.
          withNodeInfo(readBack->tables, readBack->nodeIp,
                       [&](tolvex::TolvexDeviceInfo& info) { info.userPresets = fresh; });
          // The whole list is reported as the observed value, which shows on a mismatch what the
          // node holds instead. The verdict itself looks only at the saved preset.
          json actual = json::array();
          for (const tolvex::UserPreset& p : fresh) {
            org::openapitools::server::model::TolvexUserPreset shown;
            shown.setIndex(p.index);
            shown.setName(p.name);
            actual.push_back(modelJson(shown));
          }
          return Verdict{presetSaved(expected, fresh), actual, expected, {}};
        });
  };
  return submitPage(std::move(made), kUserPresetTexts, std::move(post), verify);
}
