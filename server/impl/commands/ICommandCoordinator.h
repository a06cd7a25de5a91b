#pragma once

// The single queue of outgoing device commands; serialises the commands of one dispatch key,
// offers the network's replies to the policies of the matching commands, times commands out
// on the tick and reports commands and requests to its observers.

#include <string>
#include <vector>

#include "Command.h"
#include "CommandResult.h"
#include "ICommandObserver.h"
#include "IPv4.h"

struct ArtPollReplyMembers;
struct ArtIpProgReplyMembers;
struct RdmResponseDetails;

class ICommandCoordinator {
 public:
  virtual ~ICommandCoordinator() = default;
  // Takes the command over; the request id it runs under, or why it was refused.
  virtual CommandResult submit(Command command) = 0;
  // The commands under the first one's request id; that id, or the first refusal.
  virtual CommandResult submitBatch(std::vector<Command> commands) = 0;
  // While a request is open its outcome is not reported, so more commands can join it.
  virtual void openRequest(const std::string& requestId) = 0;
  virtual void closeRequest(const std::string& requestId) = 0;
  virtual void onArtPollReply(const ArtPollReplyMembers& reply) = 0;
  virtual void onArtIpProgReply(const ArtIpProgReplyMembers& reply, IPv4 sender) = 0;
  virtual void onRdmResponse(const RdmResponseDetails& response) = 0;
  // Finishes the active command with this command id, or the only active one of this
  // request id; false when there is none. `result` must be final.
  virtual bool completeCommand(const std::string& id, const CommandCheckResult& result) = 0;
  // Not owned; there is no removal.
  virtual void addObserver(ICommandObserver* observer) = 0;
  virtual void checkTimeouts() = 0;
};
