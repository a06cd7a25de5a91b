#pragma once

// A coordinator for tests that only look at submissions: everything but `submit` does
// nothing.

#include "ICommandCoordinator.h"

namespace mx::test {

class NullCommandCoordinator : public ICommandCoordinator {
 public:
  CommandResult submitBatch(std::vector<Command>) override {
    return Unexpected<CommandError>(DeviceError::Unsupported);
  }
  void openRequest(const std::string&) override {}
  void closeRequest(const std::string&) override {}
  void onArtPollReply(const ArtPollReplyMembers&) override {}
  void onArtIpProgReply(const ArtIpProgReplyMembers&, IPv4) override {}
  void onRdmResponse(const RdmResponseDetails&) override {}
  bool completeCommand(const std::string&, const CommandCheckResult&) override { return false; }
  void addObserver(ICommandObserver*) override {}
  void checkTimeouts() override {}
};

}  // namespace mx::test
