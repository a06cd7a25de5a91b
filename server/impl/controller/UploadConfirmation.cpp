/*
 * Decides whether an accepted upload took effect and words the outcome for the user. The status
 * page's text is first reduced to an UploadStatus; decideUploadConfirmation then lets a clear
 * success or failure settle the matter and otherwise compares the versions from before the upload
 * with the current ones. An empty result means the caller should ask again later. Nothing is kept
 * between calls, so the caller supplies both version sets each time, compacted in the same way.
 */
#include "UploadConfirmation.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

using Kind = CommandCheckResult::Kind;

namespace {

bool has(std::string_view body, std::string_view needle) {
  return body.find(needle) != std::string_view::npos;
}

// Success is looked for first, so a body holding both texts counts as success. A body with neither
// is still pending, not failed.
UploadStatus flagStatus(std::string_view body, std::string_view success, std::string_view failure) {
  if (has(body, success)) return UploadStatus::Success;
  if (has(body, failure)) return UploadStatus::Failure;
  return UploadStatus::Pending;
}

// An empty version means it is not known, and JSON null says so more clearly than an empty string.
nlohmann::json textOrNull(const std::string& text) {
  return text.empty() ? nlohmann::json() : nlohmann::json(text);
}

nlohmann::json versionsObject(const UploadVersions& versions) {
  return {{"firmwareVersion", versions.firmware}, {"webVersion", versions.web}};
}

// Leaves expectedValue at its default; the partial result fills it in afterwards.
CommandCheckResult decided(Kind kind, nlohmann::json observed, std::string message) {
  CommandCheckResult result;
  result.kind = kind;
  result.observedValue = std::move(observed);
  result.message = std::move(message);
  return result;
}

}  // namespace

const char* firmwareUpdateKindText(FirmwareUpdateKind kind) {
  switch (kind) {
    case FirmwareUpdateKind::WebInterface:
      return "web";
    case FirmwareUpdateKind::Upgrade:
      return "upgrade";
    case FirmwareUpdateKind::Firmware:
      break;
  }
  return "firmware";
}

const char* uploadStatusWord(UploadStatus status) {
  switch (status) {
    case UploadStatus::Pending:
      return "pending";
    case UploadStatus::Success:
      return "success";
    case UploadStatus::Failure:
      return "failure";
    case UploadStatus::Unknown:
      break;
  }
  return "unknown";
}

UploadStatus parseUploadStatus(std::string_view body, FirmwareUpdateKind kind) {
  // Without this marker the body is not taken as an upload status at all, so the flags are not
  // read and the decision falls back on the versions.
  if (!has(body, "upload_data=1")) return UploadStatus::Unknown;
  const auto firmware = [&] { return flagStatus(body, "d_fwuploadflag=1", "d_fwuploadflag=2"); };
  const auto web = [&] { return flagStatus(body, "d_webuploadflag=1", "d_webuploadflag=2"); };
  switch (kind) {
    case FirmwareUpdateKind::Firmware:
      return firmware();
    case FirmwareUpdateKind::WebInterface:
      return web();
    // One failed half fails the whole upgrade, while success needs both. Firmware flag 1 with web
    // flag 2 is Failure; firmware flag 1 with no web flag yet is Pending.
    case FirmwareUpdateKind::Upgrade: {
      const UploadStatus a = firmware();
      const UploadStatus b = web();
      if (a == UploadStatus::Failure || b == UploadStatus::Failure) return UploadStatus::Failure;
      if (a == UploadStatus::Success && b == UploadStatus::Success) return UploadStatus::Success;
      return UploadStatus::Pending;
    }
  }
  // Reached only by a kind outside the enum, since the cases above all return.
  return UploadStatus::Unknown;
}

std::string compactVersion(std::string_view version) {
  std::string compact(version);
  // The parameter is unsigned char because std::isspace is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::erase_if(compact, [](unsigned char c) { return std::isspace(c) != 0; });
  return compact;
}

// Works in order of trust: the page's success, the page's failure, then changed versions. Pending
// and Unknown both reach the version check, so a device whose page says nothing useful can still
// be confirmed.
std::optional<CommandCheckResult> decideUploadConfirmation(UploadStatus status,
                                                           FirmwareUpdateKind kind, bool chained,
                                                           const UploadVersions& before,
                                                           const UploadVersions& current) {
  using K = FirmwareUpdateKind;
  const bool upgrade = kind == K::Upgrade;
  // The page's word is enough here even if the version reads the same, as when the same firmware
  // is uploaded again. It also settles a chained firmware half.
  if (status == UploadStatus::Success) {
    if (kind == K::Firmware)
      return decided(Kind::Success, textOrNull(current.firmware), uploadConfirmedMessage(kind));
    if (kind == K::WebInterface)
      return decided(Kind::Success, textOrNull(current.web), uploadConfirmedMessage(kind));
    if (upgrade)
      return decided(Kind::Success, versionsObject(current), uploadConfirmedMessage(kind));
    return std::nullopt;
  }
  if (status == UploadStatus::Failure) {
    const char* message = kind == K::Firmware ? "Firmware update failed according to the device "
                                                "upload status."
                          : kind == K::WebInterface
                              ? "Web interface update failed according to the device upload "
                                "status."
                          : upgrade ? "Firmware and web update failed according to the device "
                                      "upload status."
                                    : "Update failed according to the device upload status.";
    // The nullptr becomes a JSON null: a failure reports no observed version.
    return decided(Kind::Failure, nullptr, message);
  }
  // An empty current version means nothing was reported and is no change. With "1.0" before, ""
  // gives false and "1.1" gives true; with "" before, "1.1" also counts as changed.
  const bool firmwareChanged = !current.firmware.empty() && current.firmware != before.firmware;
  const bool webChanged = !current.web.empty() && current.web != before.web;
  // A chained half is held back here, so it needs the page's success before its web half may
  // follow.
  if (kind == K::Firmware && firmwareChanged && !chained)
    return decided(Kind::Success, current.firmware, uploadConfirmedMessage(kind));
  if (kind == K::WebInterface && webChanged)
    return decided(Kind::Success, current.web, uploadConfirmedMessage(kind));
  // One changed version already ends the wait with PartialSuccess. Firmware going from "1.0" to
  // "1.1" while web stays "2.0" is partial; the other half is not waited for here.
  if (upgrade && (firmwareChanged || webChanged)) {
    if (firmwareChanged && webChanged)
      return decided(Kind::Success, versionsObject(current), uploadConfirmedMessage(kind));
    CommandCheckResult partly =
        decided(Kind::PartialSuccess, versionsObject(current),
                uploadPartlyConfirmedMessage(kind, firmwareChanged, webChanged));
    // The versions from before the upload are put beside the observed ones, so the result shows
    // which half moved.
    partly.expectedValue = versionsObject(before);
    return partly;
  }
  // Still undecided; the caller has to end the wait itself, as no time limit is applied here.
  return std::nullopt;
}

// firmwareUpdatePhaseFor searches for "Web interface file accepted", so rewording that text
// changes the phase the API shows.
std::string uploadAcceptedMessage(FirmwareUpdateKind kind, bool stoppedResponding) {
  std::string message;
  switch (kind) {
    case FirmwareUpdateKind::Firmware:
      message = "Firmware file accepted by device.";
      break;
    case FirmwareUpdateKind::WebInterface:
      message = "Web interface file accepted by device.";
      break;
    case FirmwareUpdateKind::Upgrade:
      message = "Firmware and web files accepted by device.";
      break;
    default:
      message = "Update accepted by device.";
  }
  message += stoppedResponding
                 ? " The device stopped responding during upload. Waiting up to 180s for "
                   "confirmation because the update may already be applying."
                 : " Waiting up to 180s for the device to restart and confirm the update.";
  return message;
}

std::string uploadConfirmedMessage(FirmwareUpdateKind kind) {
  switch (kind) {
    case FirmwareUpdateKind::Firmware:
      return "Firmware update confirmed.";
    case FirmwareUpdateKind::WebInterface:
      return "Web interface update confirmed.";
    case FirmwareUpdateKind::Upgrade:
      return "Firmware and web update confirmed.";
  }
  return "Update confirmed.";
}

std::string uploadUnconfirmedMessage(FirmwareUpdateKind kind) {
  // Stays in place for a kind outside the enum, so the sentence is complete in that case too.
  const char* files = "Update was";
  switch (kind) {
    case FirmwareUpdateKind::Firmware:
      files = "Firmware file was";
      break;
    case FirmwareUpdateKind::WebInterface:
      files = "Web interface file was";
      break;
    case FirmwareUpdateKind::Upgrade:
      files = "Firmware and web files were";
      break;
  }
  return std::string(files) +
         " accepted, but the final state could not be confirmed. The update may still have "
         "worked.";
}

// Names a half only for an upgrade with exactly one half confirmed. Both flags set, neither set,
// or another kind gives the general unconfirmed text.
std::string uploadPartlyConfirmedMessage(FirmwareUpdateKind kind, bool firmwareConfirmed,
                                         bool webConfirmed) {
  if (kind == FirmwareUpdateKind::Upgrade && firmwareConfirmed && !webConfirmed)
    return "Firmware update was confirmed, but the web interface update could not be confirmed.";
  if (kind == FirmwareUpdateKind::Upgrade && webConfirmed && !firmwareConfirmed)
    return "Web interface update was confirmed, but the firmware update could not be confirmed.";
  return uploadUnconfirmedMessage(kind);
}
