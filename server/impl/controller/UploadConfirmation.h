#pragma once

// How an accepted firmware or web-interface upload is confirmed: what the node's
// upload-status page says, what that and the node's versions decide, and the texts the user
// sees on the way. No state: the device controller keeps the pending confirmations.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "CommandCheckResult.h"

// What a request updates.
enum class FirmwareUpdateKind : int32_t { Firmware = 0, WebInterface = 1, Upgrade = 2 };
// "firmware", "web", "upgrade"; any other value "firmware".
const char* firmwareUpdateKindText(FirmwareUpdateKind kind);

enum class UploadStatus : int32_t { Unknown = 0, Pending = 1, Success = 2, Failure = 3 };
// "unknown", "pending", "success", "failure".
const char* uploadStatusWord(UploadStatus status);

// The node's "/upload_info" answer for what the request updates.
UploadStatus parseUploadStatus(std::string_view body, FirmwareUpdateKind kind);

// A version text without its white space: versions that differ only there are the same.
std::string compactVersion(std::string_view version);

struct UploadVersions {
  std::string firmware;  // compacted
  std::string web;       // compacted
};

// The result an upload's confirmation is decided with, or nothing while it is undecided.
// `before` are the versions when the upload was registered, `current` what the node reports
// now. A chained firmware half (its web half still to follow) is not decided by a changed
// version alone.
std::optional<CommandCheckResult> decideUploadConfirmation(UploadStatus status,
                                                           FirmwareUpdateKind kind, bool chained,
                                                           const UploadVersions& before,
                                                           const UploadVersions& current);

std::string uploadAcceptedMessage(FirmwareUpdateKind kind, bool stoppedResponding);
std::string uploadConfirmedMessage(FirmwareUpdateKind kind);
std::string uploadUnconfirmedMessage(FirmwareUpdateKind kind);
std::string uploadPartlyConfirmedMessage(FirmwareUpdateKind kind, bool firmwareConfirmed,
                                         bool webConfirmed);
