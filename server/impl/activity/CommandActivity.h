#pragma once

// The activity entry and log record of one finished command.

#include "Command.h"
#include "IDeviceActivityLogger.h"

// One log record and one activity event for the command's outcome. Installs the command's log
// context on the calling thread for the call.
void logActivity(const Command& command, const CommandCheckResult& result,
                 IDeviceActivityLogger& logger);
// The CommandFailedActivity of a command that ended in Failure or Timeout.
void logFailureActivity(const Command& command, const CommandCheckResult& result,
                        IDeviceActivityLogger& logger);
// Truth of a JSON value as identify reads it: "true", "1", "2", true, a non-zero number.
bool jsonTruth(const nlohmann::json& value);
