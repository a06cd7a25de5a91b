/*
 * Turns an update session's stage, result and message into the words the API shows, and byte
 * counts into a percentage. The functions keep no state, so the session's owner can call them at
 * any time. The phase depends on message wording produced elsewhere, so those texts and the
 * searches here must change together.
 */
#include "FirmwareUpdateSession.h"

#include <algorithm>

const char* firmwareUpdateStageText(FirmwareUpdateStage stage) {
  switch (stage) {
    case FirmwareUpdateStage::Accepted:
      return "accepted";
    case FirmwareUpdateStage::Completed:
      return "completed";
    default:
      return "uploading";
  }
}

const char* firmwareUpdateResultText(FirmwareUpdateResult result) {
  switch (result) {
    case FirmwareUpdateResult::Success:
      return "success";
    case FirmwareUpdateResult::PartialSuccess:
      return "partial_success";
    case FirmwareUpdateResult::Timeout:
      return "timeout";
    default:
      return "failure";
  }
}

// The message outranks the stage: an accepted session whose message holds "Web interface file
// accepted", as uploadAcceptedMessage words it, reads "web_confirming" and not "confirming".
std::string firmwareUpdatePhaseFor(std::string_view stage, std::string_view message) {
  // The first three texts are those of the firmware-then-web chain.
  if (message.find("Waiting for device to settle") != std::string_view::npos) return "settling";
  if (message.find("Starting web interface upload") != std::string_view::npos)
    return "web_uploading";
  if (message.find("Web interface file accepted") != std::string_view::npos)
    return "web_confirming";
  if (stage == "accepted") return "confirming";
  if (stage == "completed") return "completed";
  return "uploading";
}

uint32_t uploadProgressPercent(uint64_t sent, uint64_t total) {
  // An unknown or empty size reads as no progress and avoids a division by zero. Otherwise 50 of
  // 200 bytes gives 50 * 70 / 200 = 17.
  if (total == 0) return 0;
  // Division first would lose the fraction; sizes stay far below 2^57 bytes.
  const uint64_t percent = std::min<uint64_t>(sent, total) * 70 / total;
  return static_cast<uint32_t>(std::min<uint64_t>(percent, 70));
}
