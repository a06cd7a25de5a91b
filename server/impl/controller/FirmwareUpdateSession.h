#pragma once

// One device's firmware or web-interface update as the controller follows it: from the
// upload through the node's acceptance to the end, and the texts the API reads of it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "FirmwareUpdateSessionSnapshot.h"
#include "UploadConfirmation.h"

enum class FirmwareUpdateStage : int32_t { Uploading = 0, Accepted = 1, Completed = 2 };
// "uploading", "accepted", "completed"; any other value "uploading".
const char* firmwareUpdateStageText(FirmwareUpdateStage stage);

enum class FirmwareUpdateResult : int32_t {
  Success = 0,
  PartialSuccess = 1,
  Failure = 2,
  Timeout = 3,
};
// "success", "partial_success", "failure", "timeout"; any other value "failure".
const char* firmwareUpdateResultText(FirmwareUpdateResult result);

// The phase the API shows, derived from the stage text and the session's message.
std::string firmwareUpdatePhaseFor(std::string_view stage, std::string_view message);

struct FirmwareUpdateSession {
  std::string requestId;
  std::string deviceId;  // the device's UUID text
  FirmwareUpdateKind kind = FirmwareUpdateKind::Firmware;
  FirmwareUpdateStage stage = FirmwareUpdateStage::Uploading;
  FirmwareUpdateResult result = FirmwareUpdateResult::Failure;
  std::string message;
  uint32_t progress = 0;               // percent
  std::optional<int64_t> acceptedAt;   // wall clock, 100-ns ticks since 1970
  std::optional<int64_t> completedAt;  // steady clock, nanoseconds
  std::optional<int64_t> clearAt;      // steady clock, nanoseconds
  mx::impl::FirmwareUpdateSessionSnapshot lastPublished;
  bool published = false;
};

// Upload progress as the session shows it: the transfer fills 0 to 70 percent.
uint32_t uploadProgressPercent(uint64_t sent, uint64_t total);
