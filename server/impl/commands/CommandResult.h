#pragma once

// What a device operation answers: the request id its commands run under, or one error.

#include <string>
#include <variant>

#include "CommandError.h"
#include "Expected.h"

// The success of an operation that was accepted but takes effect only in part; its text is
// read like the plain success text.
struct PartialSuccess {
  std::string requestId;
  friend bool operator==(const PartialSuccess&, const PartialSuccess&) = default;
};

// 0: the request id as plain text; 1: PartialSuccess.
using CommandValue = std::variant<std::string, PartialSuccess>;
using CommandResult = Expected<CommandValue, CommandError>;

// The request id of a success (either alternative), or the error's message.
std::string commandResultText(const CommandResult& result);

// The send step of a command: success with no value, or an error.
using CommandSendResult = Expected<void, CommandError>;
