#pragma once

// Firmware and web-interface images to a Tolvex node, each one command. The send step starts
// the multipart upload and returns; the HTTP completion fails the command or hands the
// accepted upload to the device controller, which completes it once the node confirms the
// new image. While an image goes out, the node's client runs with a longer limit.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CommandCheckResult.h"
#include "CommandResult.h"
#include "ITolvexCommandRunner.h"
#include "ResolvedDevice.h"

class ICommandCoordinator;
namespace mx::core {
struct TolvexUploadFile;
}

class TolvexUploadRunner {
 public:
  using Completion = std::function<void(const CommandCheckResult&)>;
  using UploadFile = std::shared_ptr<const mx::core::TolvexUploadFile>;
  using Bytes = std::vector<uint8_t>;

  // The client's limit while an image goes out.
  static constexpr int32_t kTransferLimitMs = 120000;
  // How long the node may take to confirm an accepted image, after the transfer.
  static constexpr int64_t kConfirmationWindowMs = 180000;
  static constexpr int64_t kDeadlineMarginMs = 5000;
  // The command must outlive a full transfer and the whole confirmation window after it.
  static constexpr int64_t kUploadDeadlineMs =
      kTransferLimitMs + kConfirmationWindowMs + kDeadlineMarginMs;

  explicit TolvexUploadRunner(ICommandCoordinator& coordinator);

  // Only onUploadProgress and onUploadAwaitingConfirmation are used. Set before any upload.
  void setCallbacks(TolvexRunnerCallbacks callbacks);

  CommandResult uploadFirmware(const ResolvedDevice& device, UploadFile file,
                               const std::optional<std::string>& requestId);
  CommandResult uploadFirmwareBytes(const ResolvedDevice& device, const Bytes& bytes,
                                    const std::string& fileName,
                                    const std::optional<std::string>& requestId,
                                    Completion onComplete);
  CommandResult uploadFirmwareBytesNoCallback(const ResolvedDevice& device, const Bytes& bytes,
                                              const std::string& fileName,
                                              const std::optional<std::string>& requestId);
  CommandResult uploadWebInterface(const ResolvedDevice& device, UploadFile file,
                                   const std::optional<std::string>& requestId);
  CommandResult uploadWebInterfaceBytes(const ResolvedDevice& device, const Bytes& bytes,
                                        const std::string& fileName,
                                        const std::optional<std::string>& requestId,
                                        Completion onComplete);
  CommandResult uploadWebInterfaceBytesNoCallback(const ResolvedDevice& device, const Bytes& bytes,
                                                  const std::string& fileName,
                                                  const std::optional<std::string>& requestId);

  // The client's file name as it may go into the multipart header, logs and events: cut at
  // the first bad UTF-8 or control character, without '"' and '\'.
  static std::string safeFileName(std::string_view clientName);

 private:
  struct Image;
  CommandResult upload(const ResolvedDevice& device, bool firmware, Image image,
                       const std::optional<std::string>& requestId, Completion onComplete);

  ICommandCoordinator& coordinator_;
  TolvexRunnerCallbacks callbacks_;
};
