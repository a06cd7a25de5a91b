#pragma once

// The single queue of outgoing device commands; serialises the commands of one dispatch key.

#include "Command.h"
#include "CommandResult.h"

class ICommandCoordinator {
 public:
  virtual ~ICommandCoordinator() = default;
  // Takes the command over; the request id it runs under, or why it was refused.
  virtual CommandResult submit(Command command) = 0;
};
