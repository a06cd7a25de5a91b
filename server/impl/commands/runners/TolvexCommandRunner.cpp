/*
 * Turns identify, reboot, factory reset and IP configuration requests into commands. Each
 * operation refuses a device without a client, gets a Step and a Command from makeCommand,
 * installs a send function and submits the command; the answer to the HTTP call then ends it
 * through complete(). Reboot and factory reset stop at that one answer, while identify can repeat
 * the call and then reads the state back. IP configuration merges the update into the cached page,
 * pauses the node's refresh while its call is out, and tells the callbacks about the outcome
 * before the command ends.
 */
#include "TolvexCommandRunner.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "CommandRequestId.h"
#include "ICommandCoordinator.h"
#include "INetworkManagers.h"
#include "ITolvexGateway.h"
#include "IdentifyStateUpdate.h"
#include "OVLogging.h"
#include "StringFunctions.h"
#include "TolvexDevice.h"
#include "TolvexManager.h"
#include "TolvexRunnerSteps.h"
#include "UnifiedDevice.h"
#include "UnifiedDeviceManager.h"

namespace {

using namespace tolvex_runner;
using nlohmann::json;
using tolvex::HttpResult;
using Kind = CommandCheckResult::Kind;
using model = org::openapitools::server::model::TolvexIpConfig;

// These timeouts are lower bounds: makeCommand extends them when the client's own limit plus the
// margin is longer.
constexpr int64_t kIdentifyTimeoutSeconds = 20;
constexpr int64_t kRebootTimeoutSeconds = 20;
constexpr int64_t kIpConfigTimeoutSeconds = 10;
// Repetitions come on top of the first attempt, so one identify command makes at most three set
// calls.
constexpr int kIdentifyRepetitions = 2;
constexpr uint8_t kTolvexIdentifying = 2;
constexpr const char* kIpSentNoAnswer =
    "IP configuration sent; the device did not answer (it may have moved to its new address)";

// Partial success counts as done here, so it also lets the factory reset's follow-up callback run.
bool succeeded(const CommandCheckResult& result) {
  return result.kind == Kind::Success || result.kind == Kind::PartialSuccess;
}

// The unified device's UUID is preferred because makeCommand parses this text back into
// step->uuid. The fallback text may not parse, and then the steps skip their device table updates
// and lookups.
std::string deviceIdOf(const ResolvedDevice& device) {
  return device.unifiedDevice != nullptr ? device.unifiedDevice->getId().getUuidString()
                                         : device.deviceId;
}

int httpCode(HttpResult result) { return int(result); }

}  // namespace

// Gateway and coordinator are held by reference and must outlive the runner. Send functions and
// HTTP completions capture `this`, so the runner in turn must still exist when any of them runs.
TolvexCommandRunner::TolvexCommandRunner(ITolvexGateway& gateway, ICommandCoordinator& coordinator,
                                         MonotonicNanos steadyClock)
    : gateway_(gateway), coordinator_(coordinator), steadyClock_(std::move(steadyClock)) {}

// Callbacks are looked up when a completion runs, not when a command is submitted, so a new set
// also applies to commands already in flight.
void TolvexCommandRunner::setCallbacks(Callbacks callbacks) { callbacks_ = std::move(callbacks); }

std::string TolvexCommandRunner::httpFailureText(HttpResult result, const std::string& label) {
  // Leaving out a default lets the compiler warn when a result is added to the enumeration; the
  // return after the switch covers values outside it. For example, Timeout with the label "Reboot
  // command" gives "Reboot command failed: Device response timeout".
  switch (result) {
    case HttpResult::Success:
      return "Success";
    case HttpResult::Unreachable:
      return label + " failed: Unable to reach the device";
    case HttpResult::Timeout:
      return label + " failed: Device response timeout";
    case HttpResult::InvalidResponse:
      return label + " failed: Invalid response from device";
    case HttpResult::NotFound:
      return label + " failed: Endpoint not found (device may not support this feature)";
    case HttpResult::AuthRequired:
      return label + " failed: Authentication required";
    case HttpResult::DeviceError:
      return label + " failed: Device internal error";
  }
  return label + " failed: Unknown error";
}

CommandCheckResult TolvexCommandRunner::verificationFailureResult(HttpResult result,
                                                                  const JsonValue& expected) {
  // The node accepted the change before this read, so losing contact now does not show that the
  // change was lost. An answer that rules the read out, such as AuthRequired, ends as
  // "Verification failed: Authentication required".
  if (result == HttpResult::Unreachable) {
    return makeCheck(Kind::PartialSuccess, expected, expected,
                     "Update sent, but verification could not be completed because the device was "
                     "temporarily unreachable");
  }
  if (result == HttpResult::Timeout) {
    return makeCheck(Kind::PartialSuccess, expected, expected,
                     "Update sent, but verification timed out while the device was applying "
                     "changes");
  }
  return makeFailureCheck(httpFailureText(result, "Verification"));
}

// Both preset loads share one name, and a property without a case of its own, such as
// tolvexIpConfig, becomes a plain property change. Several of these strings are written out again
// in the log calls, so a renamed kind has to be changed there too.
std::string TolvexCommandRunner::commandKindName(DevicePropertyType property) {
  switch (property) {
    case DevicePropertyType::identify:
      return "api.device.identify";
    case DevicePropertyType::tolvexReboot:
      return "api.device.reboot";
    case DevicePropertyType::tolvexFactoryReset:
      return "api.device.factory_reset";
    case DevicePropertyType::tolvexRunCue:
      return "api.device.cue_run";
    case DevicePropertyType::tolvexLoadUserPreset:
    case DevicePropertyType::tolvexLoadFactoryPreset:
      return "api.device.preset_load";
    case DevicePropertyType::tolvexFirmwareUpdate:
      return "api.device.tolvex_firmware_upload";
    case DevicePropertyType::tolvexWebInterfaceUpdate:
      return "api.device.tolvex_web_upload";
    default:
      return "api.device.property_change";
  }
}

// The caller must have checked device.tolvexDevice, which is dereferenced here. The step is
// returned still writable, so that the caller can add to it before the send function captures it
// as const.
TolvexCommandRunner::Submission TolvexCommandRunner::makeCommand(
    const ResolvedDevice& device, DevicePropertyType property,
    const std::optional<std::string>& requestId, int64_t timeoutSeconds) {
  auto step = std::make_shared<Step>();
  step->commandId = StringFunctions::generateUuidString();
  step->requestId = chooseRequestId(requestId);
  step->deviceId = deviceIdOf(device);
  step->uuid = StringFunctions::parseUuid(step->deviceId);
  // The step refers to the client weakly, so a chain of completions does not keep it alive, and
  // identify has to lock it before each call. The Submission and the send functions hold it
  // strongly.
  step->client = device.tolvexDevice;
  step->nodeIp = device.tolvexDevice->ip();
  if (device.networkManagers != nullptr) {
    step->tables.unified = &device.networkManagers->unifiedDeviceManager();
    step->tables.tolvex = &device.networkManagers->tolvexManager();
  }
  const int64_t clientLimitMs = std::max<int64_t>(device.tolvexDevice->timeoutMs(), 0);
  // With a 20 s timeout, a client limit of 5000 ms gives max(20000, 7000) = 20000 ms, while a
  // limit of 30000 ms gives max(20000, 32000) = 32000 ms.
  const int64_t timeoutMs = std::max(timeoutSeconds * 1000, clientLimitMs + kDeadlineMarginMs);
  step->clientLimitNs = clientLimitMs * 1'000'000;
  // The deadline counts from the building of the command, so any wait before the send function
  // runs comes off the time left for repetitions and the read-back.
  step->deadlineNs = steadyClock_() + timeoutMs * 1'000'000;

  Command command;
  command.requestId = step->requestId;
  command.commandId = step->commandId;
  command.deviceId = step->deviceId;
  command.kind = commandKindName(property);
  command.property = property;
  command.timeoutMs = timeoutMs;
  command.matcher = commandExactMatcher();
  command.completion = std::make_unique<NoopCompletion>();
  return {std::move(command), std::move(step), device.tolvexDevice};
}

bool TolvexCommandRunner::limitFits(const Step& step) const {
  // With a limit of 5 s and a deadline at 20 s, a further call may start up to and including
  // second 15.
  return steadyClock_() + step.clientLimitNs <= step.deadlineNs;
}

void TolvexCommandRunner::complete(const Step& step, const CommandCheckResult& result) {
  // By command id: an answer that arrives after its command ended finds nothing.
  coordinator_.completeCommand(step.commandId, result);
}

CommandResult TolvexCommandRunner::identify(const ResolvedDevice& device, uint8_t state,
                                            const std::optional<std::string>& requestId,
                                            Completion onComplete) {
  if (!device.tolvexClient() || !device.tolvexDevice) {
    return Unexpected<CommandError>(DeviceError::Unsupported);
  }
  Submission made =
      makeCommand(device, DevicePropertyType::identify, requestId, kIdentifyTimeoutSeconds);
  // The state has to be in the step before the lambda below captures it as const; later passes
  // read the target from there alone.
  made.step->state = state;
  made.command.expectedValue = json(unsigned(state));
  made.command.onComplete = std::move(onComplete);
  // Capturing the client keeps it alive until the send function runs, so that the weak pointer in
  // the step can still be locked then.
  made.command.send = [this, step = std::shared_ptr<const Step>(made.step),
                       client = device.tolvexDevice]() {
    OVLOG(kLevelInfo)
        .status(kStatusRequested)
        .metadata("target", step->state != 0 ? "on" : "off")
        .message("Sending Tolvex identify status");
    sendIdentifyWithRetry(step, kIdentifyRepetitions);
    return CommandSendResult();
  };
  return coordinator_.submit(std::move(made.command));
}

// Each failed attempt calls this again from its own completion with one retry fewer. With a client
// limit of 8 s and a deadline at 20 s, a first timeout at 8 s leaves room for a second attempt (8
// + 8 = 16), but a second one at 16 s does not (24), so the command fails then although a retry is
// left.
void TolvexCommandRunner::sendIdentifyWithRetry(std::shared_ptr<const Step> step, int retriesLeft) {
  const std::shared_ptr<tolvex::TolvexDevice> client = step->client.lock();
  if (!client) {
    complete(*step, makeFailureCheck(httpFailureText(HttpResult::Unreachable, "Identify")));
    return;
  }
  client->setIdentify(
      step->state != 0,
      [this, step, retriesLeft](HttpResult result) {
        if (result == HttpResult::Success) {
          if (limitFits(*step)) {
            verifyIdentify(step);
          } else {
            // The node accepted the state but no time is left to read it back, so this is handled
            // like a read-back that timed out and not as a failed command.
            identifyReadBackFailed(*step, HttpResult::Timeout);
          }
          return;
        }
        // Only missing answers are worth repeating; the other failures end the command at once. A
        // timed-out call may have reached the node, which does no harm because the repeat sends
        // the same on or off target and not a toggle.
        const bool repeatable = result == HttpResult::Unreachable || result == HttpResult::Timeout;
        if (repeatable && retriesLeft > 0 && limitFits(*step)) {
          OVLOG(kLevelWarning)
              .requestId(step->requestId)
              .metadata("retriesLeft", int32_t(retriesLeft))
              .error(httpFailureText(result, "Identify"))
              .message("Tolvex identify attempt failed, retrying");
          sendIdentifyWithRetry(step, retriesLeft - 1);
          return;
        }
        complete(*step, makeFailureCheck(httpFailureText(result, "Identify")));
      },
      step->requestId);
}

void TolvexCommandRunner::verifyIdentify(std::shared_ptr<const Step> step) {
  OVLOG(kLevelDebug)
      .requestId(step->requestId)
      .event("api.device.identify")
      .metadata("target", step->state != 0 ? "on" : "off")
      .message("Verifying Tolvex identify state");
  const std::shared_ptr<tolvex::TolvexDevice> client = step->client.lock();
  if (!client) {
    // Unlike a client lost before the set call, this one is gone after the node accepted the
    // state, so the command still ends as an unverified success.
    identifyReadBackFailed(*step, HttpResult::Unreachable);
    return;
  }
  client->getIdentify([this, step](HttpResult result, const tolvex::IdentifyState& read) {
    if (result != HttpResult::Success) {
      identifyReadBackFailed(*step, result);
      return;
    }
    const uint8_t status = read.identifyStatus;
    // The tables take what the node reports, even where it contradicts the request.
    if (step->uuid) applyIdentifyStateToDevice(step->tables, *step->uuid, status != 0);
    const bool wantOn = step->state != 0;
    // A request for on that reads back 2 is a Success; one that reads back 0 is a PartialSuccess
    // carrying 0 as the observed value and the requested state as the expected one.
    if ((status == kTolvexIdentifying) == wantOn) {
      complete(*step, makeCheck(Kind::Success, json(unsigned(step->state)), JsonValue(),
                                "TOLVEX identify verified"));
    } else {
      complete(*step,
               makeCheck(Kind::PartialSuccess, json(int(status)), json(unsigned(step->state)),
                         "Identify state not confirmed after set"));
    }
  });
}

void TolvexCommandRunner::identifyReadBackFailed(const Step& step, HttpResult result) {
  // With no reading to go by, the requested state is stored as if confirmed. This happens before
  // complete(), so whoever is told of the result finds the tables already updated.
  if (step.uuid) applyIdentifyStateToDevice(step.tables, *step.uuid, step.state != 0);
  OVLOG(kLevelWarning)
      .requestId(step.requestId)
      .event("api.device.identify")
      .status(kStatusFallback)
      .error(httpFailureText(result, "Identify verify"))
      .message("Identify set but read-back unavailable; assuming applied");
  complete(step, makeCheck(Kind::Success, json(unsigned(step.state)), JsonValue(),
                           "TOLVEX identify triggered (unverified)"));
}

// Success means that the node answered the request, not that it has come back up. The call is made
// once, since a repeat after a lost answer could restart the node twice.
CommandResult TolvexCommandRunner::rebootDevice(const ResolvedDevice& device,
                                                const std::optional<std::string>& requestId) {
  if (!device.tolvexClient() || !device.tolvexDevice) {
    return Unexpected<CommandError>(DeviceError::Unsupported);
  }
  Submission made =
      makeCommand(device, DevicePropertyType::tolvexReboot, requestId, kRebootTimeoutSeconds);
  made.command.send = [this, step = std::shared_ptr<const Step>(made.step),
                       client = device.tolvexDevice]() {
    OVLOG(kLevelInfo)
        .deviceId(step->deviceId)
        .requestId(step->requestId)
        .event("api.device.reboot")
        .status(kStatusRequested)
        .message("Sending reboot command to Tolvex device");
    client->reboot([this, step](HttpResult result) {
      if (result == HttpResult::Success) {
        complete(*step, makeCheck(Kind::Success, json("Device rebooted successfully"), JsonValue(),
                                  "Update successful"));
      } else {
        complete(*step, makeFailureCheck(httpFailureText(result, "Reboot command")));
      }
    });
    return CommandSendResult();
  };
  return coordinator_.submit(std::move(made.command));
}

CommandResult TolvexCommandRunner::factoryResetDevice(const ResolvedDevice& device,
                                                      const std::optional<std::string>& requestId) {
  if (!device.tolvexClient() || !device.tolvexDevice) {
    return Unexpected<CommandError>(DeviceError::Unsupported);
  }
  Submission made =
      makeCommand(device, DevicePropertyType::tolvexFactoryReset, requestId, kRebootTimeoutSeconds);
  // The callback hangs on the command's end and not on the HTTP answer, so it follows the result
  // the coordinator reports. The device id is copied because the lambda holds no step.
  made.command.onComplete = [this, deviceId = made.step->deviceId](const CommandCheckResult& r) {
    if (succeeded(r) && callbacks_.onDeviceResetting) callbacks_.onDeviceResetting(deviceId);
  };
  made.command.send = [this, step = std::shared_ptr<const Step>(made.step),
                       client = device.tolvexDevice]() {
    OVLOG(kLevelWarning)
        .deviceId(step->deviceId)
        .requestId(step->requestId)
        .event("api.device.factory_reset")
        .status(kStatusRequested)
        .message("Sending FACTORY RESET command to Tolvex device");
    client->factoryReset([this, step](HttpResult result) {
      if (result == HttpResult::Success) {
        complete(*step, makeCheck(Kind::Success, json("Device factory reset successfully"),
                                  JsonValue(), "Update successful"));
      } else {
        complete(*step, makeFailureCheck(httpFailureText(result, "Factory reset command")));
      }
    });
    return CommandSendResult();
  };
  return coordinator_.submit(std::move(made.command));
}

// Sends a complete IP record built from a partial update. The device id is worked out before the
// transport check so that the refusal can be logged with it.
CommandResult TolvexCommandRunner::setIpConfig(const ResolvedDevice& device,
                                               const Callbacks::IpConfigUpdate& update) {
  const std::string deviceId = deviceIdOf(device);
  if (!device.tolvexClient() || !device.tolvexDevice) {
    OVLOG(kLevelError)
        .deviceId(deviceId)
        .message("Tolvex IP address change failed: device has no Tolvex transport");
    return Unexpected<CommandError>(DeviceError::Unsupported);
  }
  Submission made = makeCommand(device, DevicePropertyType::tolvexIpConfig, std::nullopt,
                                kIpConfigTimeoutSeconds);
  const std::shared_ptr<const Step> step = made.step;

  // The cached page is copied under the manager's lock, found by the node's address: the tick
  // replaces it on another thread.
  std::optional<tolvex::IpConfig> cached;
  if (device.networkManagers != nullptr) {
    tolvex::TolvexManager& manager = device.networkManagers->tolvexManager();
    auto lock = manager.lock();
    if (const tolvex::TolvexDeviceInfo* info = manager.getDeviceInfo(step->nodeIp)) {
      cached = info->ipConfig;
    }
  }
  model current;
  if (cached) {
    current.setIpAddress(cached->ipAddress);
    current.setSubnetMask(cached->netmask);
    current.setGateway(cached->gateway);
    current.setIsDhcp(cached->dhcp);
  }
  // The call takes all four members, so those the update leaves unset come from the cached page:
  // an update with only a new gateway repeats the cached address, netmask and DHCP flag.
  tolvex::IpConfig record;
  record.ipAddress = update.ipAddressIsSet() ? update.getIpAddress() : current.getIpAddress();
  record.netmask = update.subnetMaskIsSet() ? update.getSubnetMask() : current.getSubnetMask();
  record.gateway = update.gatewayIsSet() ? update.getGateway() : current.getGateway();
  record.dhcp = update.isDhcpIsSet() ? update.getIsDhcp() : current.getIsDhcp();

  made.command.previousValue = json(current);
  made.command.expectedValue = json(static_cast<const model&>(update));
  made.command.send = [this, step, record, update, client = device.tolvexDevice]() {
    // Pausing must come before the call and resuming first in its completion, ahead of the
    // branches: otherwise an early answer or a new return path could leave the node's refresh
    // paused.
    gateway_.setRefreshPaused(step->nodeIp, true);
    client->setRequestId(step->requestId);
    client->setIpConfig(record, [this, step, record, update](HttpResult result) {
      gateway_.setRefreshPaused(step->nodeIp, false);
      const std::string& oldIp = step->nodeIp;
      const std::string& newIp = record.ipAddress;
      const auto logged = [&](int level, const char* message) {
        auto entry = OVLOG(level);
        entry.deviceId(step->deviceId).requestId(step->requestId);
        if (result != HttpResult::Success) entry.metadata("httpResult", int32_t(httpCode(result)));
        entry.metadata("oldIp", oldIp).metadata("newIp", newIp).message(message);
      };
      // A node that moves to its new address may be unable to answer from the old one, so a
      // missing answer is handled as a change that probably went out and not as a refusal.
      if (result == HttpResult::Success || result == HttpResult::Unreachable ||
          result == HttpResult::Timeout) {
        const bool answered = result == HttpResult::Success;
        logged(kLevelInfo, answered ? "Tolvex IP address change accepted by device"
                                    : "Tolvex IP address change request sent; waiting for "
                                      "rediscovery");
        // The callback runs before the command ends and must accept a null device, which it gets
        // when the id did not parse, there are no tables or the lookup finds nothing.
        if (callbacks_.onIpChangeApplied) {
          UnifiedDevice* found = step->uuid && step->tables.unified
                                     ? step->tables.unified->findByUuid(*step->uuid)
                                     : nullptr;
          callbacks_.onIpChangeApplied(step->deviceId, oldIp, newIp, found);
        }
        // Unanswered, the change may or may not have reached the node.
        complete(*step, makeCheck(answered ? Kind::Success : Kind::PartialSuccess, json(newIp),
                                  JsonValue(), answered ? "Update successful" : kIpSentNoAnswer));
        return;
      }
      // A refused login is not retried around it over another transport.
      const bool takenOver =
          result != HttpResult::AuthRequired && callbacks_.onIpChangeFailed &&
          callbacks_.onIpChangeFailed(step->deviceId, update, result, step->requestId);
      // Taken over, the retry runs under a request of its own: this command fails now rather
      // than waiting out its deadline.
      if (!takenOver) logged(kLevelError, "Tolvex IP address change failed");
      complete(*step, makeFailureCheck(httpFailureText(result, "IP configuration update")));
    });
    return CommandSendResult();
  };
  CommandResult submitted = coordinator_.submit(std::move(made.command));
  // Errors from submitting are logged here and also returned; failures after sending are logged in
  // the completion above.
  if (!submitted) {
    OVLOG(kLevelError)
        .deviceId(deviceId)
        .requestId(step->requestId)
        .error(std::string(commandErrorMessage(submitted.error())))
        .message("Tolvex IP address change failed");
  }
  return submitted;
}
