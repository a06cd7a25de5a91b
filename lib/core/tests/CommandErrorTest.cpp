#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CommandError.h"

namespace {

TEST(CommandError, EveryValueReadsItsFixedMessageAndOutsideValuesTheirFamilysUnknown) {
  const std::vector<std::pair<CommandError, std::string>> cases = {
      {DeviceError::Unsupported, "Device does not support this operation"},
      {DeviceError::NotFound, "Device not found"},
      {DeviceError::InvalidPort, "Invalid port number"},
      {DeviceError::NoPortAtIndex, "No port found at specified index"},
      {DeviceError::InvalidParameter, "Invalid parameter"},
      {DeviceError::AlreadyPending, "Request already pending"},
      {DeviceError::ScheduleFailed, "Failed to schedule command"},
      {DeviceError::PausedForFirmwareUpdate,
       "Device communication is paused for a firmware update"},
      {DeviceError(8), "Unknown device error"},
      {DeviceError(-1), "Unknown device error"},
      {ArtNetError::SendFailed, "Failed to send Art-Net command"},
      {ArtNetError::Timeout, "Art-Net request timed out"},
      {ArtNetError::StateUnchanged, "State did not change after multiple polls"},
      {ArtNetError(3), "Unknown Art-Net error"},
      {RdmError::BuildFailed, "Failed to build RDM request"},
      {RdmError::SendFailed, "Failed to send RDM command"},
      {RdmError::CommandFailed, "RDM command failed"},
      {RdmError::Rejected, "Device rejected command"},
      {RdmError::Timeout, "RDM request timed out"},
      {RdmError(5), "Unknown RDM error"},
      {LlrpError::DeviceNotFound, "LLRP device not found"},
      {LlrpError::SendFailed, "Failed to send LLRP command"},
      {LlrpError::Timeout, "LLRP request timed out"},
      {LlrpError(3), "Unknown LLRP error"},
  };
  for (const auto& [error, message] : cases) EXPECT_EQ(commandErrorMessage(error), message);
}

TEST(CommandError, EqualOnlyInOneFamilyWithOneValue) {
  EXPECT_NE(CommandError(DeviceError::Unsupported), CommandError(ArtNetError::SendFailed));
  EXPECT_EQ(CommandError(DeviceError::ScheduleFailed), CommandError(DeviceError::ScheduleFailed));
  EXPECT_NE(CommandError(RdmError::SendFailed), CommandError(LlrpError::SendFailed));
}

}  // namespace
