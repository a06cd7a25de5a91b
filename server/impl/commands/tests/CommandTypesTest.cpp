#include <gtest/gtest.h>

#include "CommandCheckResult.h"
#include "CommandResult.h"

namespace {

TEST(CommandResult, ReadsAsTheRequestIdOfEitherSuccessOrTheErrorsMessage) {
  EXPECT_EQ(commandResultText(CommandValue(std::string("req-1"))), "req-1");
  EXPECT_EQ(commandResultText(CommandValue(PartialSuccess{"req-2"})), "req-2");
  // Both hold 0, in different families.
  EXPECT_EQ(commandResultText(Unexpected<CommandError>(DeviceError::Unsupported)),
            "Device does not support this operation");
  EXPECT_EQ(commandResultText(Unexpected<CommandError>(ArtNetError::SendFailed)),
            "Failed to send Art-Net command");
  EXPECT_EQ(commandResultText(Unexpected<CommandError>(LlrpError(3))), "Unknown LLRP error");
}

TEST(CommandCheckResult, KindNamesFinalKindsAndTheFailureShape) {
  using Kind = CommandCheckResult::Kind;
  const std::vector<std::tuple<Kind, std::string, bool, bool>> rows = {
      {Kind::KeepWaiting, "KeepWaiting", false, false},
      {Kind::Success, "Success", true, false},
      {Kind::PartialSuccess, "PartialSuccess", true, false},
      {Kind::Failure, "Failure", true, true},
      {Kind::Timeout, "Timeout", true, true},
      {Kind(5), "Unknown", true, false},
      {Kind(-1), "Unknown", true, false},
  };
  for (const auto& [kind, name, final, failed] : rows) {
    CommandCheckResult result;
    result.kind = kind;
    EXPECT_EQ(checkKindName(kind), name);
    EXPECT_EQ(result.isFinal(), final) << name;
    EXPECT_EQ(result.isFailed(), failed) << name;
  }
  const CommandCheckResult failure = makeFailureCheck("Node refused");
  EXPECT_EQ(failure.kind, Kind::Failure);
  EXPECT_EQ(failure.message, "Node refused");
  EXPECT_TRUE(failure.observedValue.isNull());
  EXPECT_TRUE(failure.expectedValue.isNull());
}

}  // namespace
