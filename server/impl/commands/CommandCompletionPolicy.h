#pragma once

// The judge of one command, owned by the command and destroyed with it. The coordinator
// asks it, after the send, on replies from the command's device and on ticks, whether the
// command has finished. No result, or KeepWaiting, leaves the command active; anything else
// finishes it. Called with the coordinator's lock held, on the thread that feeds it.

#include <cstdint>
#include <optional>

#include "CommandCheckResult.h"

struct ArtPollReplyMembers;
struct ArtIpProgReplyMembers;
struct RdmResponseDetails;

class CommandCompletionPolicy {
 public:
  virtual ~CommandCompletionPolicy() = default;

  // Right after a successful send, after the command's own onSent function.
  virtual std::optional<CommandCheckResult> onSent() { return std::nullopt; }
  virtual std::optional<CommandCheckResult> onArtPollReply(const ArtPollReplyMembers&) {
    return std::nullopt;
  }
  virtual std::optional<CommandCheckResult> onArtIpProgReply(const ArtIpProgReplyMembers&) {
    return std::nullopt;
  }
  virtual std::optional<CommandCheckResult> onRdmResponse(const RdmResponseDetails&) {
    return std::nullopt;
  }
  // `nowWallTicks`: the tick's wall-clock time, 100 ns since 1970.
  virtual std::optional<CommandCheckResult> onTick(int64_t /*nowWallTicks*/) {
    return std::nullopt;
  }
};

// Never finishes a command by itself: an external completion or the deadline ends it.
class NoopCompletion : public CommandCompletionPolicy {};
