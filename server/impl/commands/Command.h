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
#include "CommandMatcher.h"
#include "CommandResult.h"
#include "DevicePropertyType.h"
#include "IPv4.h"
#include "JsonValue.h"
#include "RdmUid.h"

struct Command {
  std::string requestId;  // empty: the coordinator makes one
  std::string commandId;  // empty: the coordinator makes one
  std::string deviceId;
  // The action event name, such as "api.device.identify": the log context while the command
  // starts and finishes. Empty: no context is installed.
  std::string kind;
  DevicePropertyType property = DevicePropertyType::unknown;
  JsonValue previousValue;
  JsonValue expectedValue;
  int64_t timeoutMs = 0;
  std::string timeoutMessage;  // empty: "Command timed out"
  std::function<CommandSendResult()> send;
  // For the policy's comparisons; the coordinator never calls it.
  CommandMatcher matcher;
  std::unique_ptr<CommandCompletionPolicy> completion;
  std::function<void(Command&)> onSent;
  std::function<void(const CommandCheckResult&)> onComplete;
  // ArtPollReplies and ArtIpProgReplies are offered only from this address (host order).
  std::optional<IPv4> targetIp;
  // When set, an ArtPollReply is offered only with this bind index.
  std::optional<uint8_t> bindIndex;
  std::optional<RdmUid> targetUid;  // an RDM response is offered only from this UID
  // Commands with equal keys run one after another; none: the command starts at once.
  std::optional<std::string> dispatchKey;

  // Stamped by the coordinator when the command starts; zero until then. Wall-clock times
  // count 100 ns since 1970, steady ones nanoseconds; a zero steady deadline never passes.
  int64_t startedAt = 0;
  int64_t deadline = 0;
  int64_t startedSteady = 0;
  int64_t deadlineSteady = 0;
};
