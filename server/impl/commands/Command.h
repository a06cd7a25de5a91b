#pragma once

// One unit of work sent to one device: how to send it, who judges it, how long to wait and
// whom to tell. Builders fill it and move it into the command coordinator, which owns it
// from then on; movable, not copyable (it owns its policy).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "CommandCheckResult.h"
#include "CommandCompletionPolicy.h"
#include "CommandResult.h"
#include "DevicePropertyType.h"
#include "JsonValue.h"
#include "RdmUid.h"

struct Command {
  std::string requestId;  // empty: the coordinator makes one
  std::string commandId;  // empty: the coordinator makes one
  std::string deviceId;
  std::string kind;  // the action event name, such as "api.device.identify"
  DevicePropertyType property = DevicePropertyType::unknown;
  JsonValue previousValue;
  JsonValue expectedValue;
  int64_t timeoutMs = 0;
  std::string timeoutMessage;  // empty: "Command timed out"
  std::function<CommandSendResult()> send;
  std::unique_ptr<CommandCompletionPolicy> completion;
  std::function<void(Command&)> onSent;
  std::function<void(const CommandCheckResult&)> onComplete;
  std::optional<RdmUid> targetUid;  // an RDM response is offered only from this UID
  // Commands with equal keys run one after another; none: the command starts at once.
  std::optional<std::string> dispatchKey;
};
