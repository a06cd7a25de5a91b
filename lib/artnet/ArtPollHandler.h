#pragma once

// Answers an ArtPoll with the local node's ArtPollReplies (one per bind index, each after a
// random delay so that many nodes do not answer at once) and, when asked, an ArtDiagData;
// records the poller as an external controller. Serves the controller and simulated nodes.

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>

#include "ArtNetHandler.h"
#include "ArtNetPacketLayout.h"
#include "MonotonicClock.h"

class ArtNetDeviceInfo;
class ExternalControllerTracker;

class ArtPollHandler : public ArtNetHandler {
 public:
  static constexpr size_t FLAGS = 12;
  static constexpr size_t DIAG_PRIORITY = 13;
  static constexpr size_t TARGET_TOP = 14;
  static constexpr size_t TARGET_BOTTOM = 16;
  static constexpr size_t ESTA_MAN = 18;
  static constexpr size_t OEM = 20;
  static constexpr uint8_t FLAG_DIAGNOSTICS = 0x04;
  static constexpr uint8_t FLAG_DIAG_UNICAST = 0x08;
  static constexpr uint8_t FLAG_TARGETED = 0x20;
  static constexpr size_t DIAG_DATA_LENGTH = 530;

  // Null tracker: the process-wide one; no clock: the monotonic clock.
  explicit ArtPollHandler(ExternalControllerTracker* tracker = nullptr, MonotonicNanos clock = {});

  // Polls shorter than 22 bytes (older Art-Net versions send 14) read as zero-padded.
  void handle(std::span<const uint8_t> packet, ArtNetDeviceInfoManager& manager,
              const ConnectionInfo& connection, ArtNetScheduler* scheduler) override;
  void name(char* buffer, size_t size) const override;

  // The next reply delay in microseconds: 100 ms + (x mod 500) ms.
  uint64_t nextReplyDelay(const ArtNetDeviceInfoManager& manager);

 private:
  static IPv4 diagnosticsBroadcast(const ArtNetDeviceInfo& local, const ConnectionInfo& connection);

  ExternalControllerTracker* tracker_;
  MonotonicNanos clock_;
  std::atomic<uint32_t> state_{0};  // 0: not seeded yet
};

namespace artnet {
// An ArtDiagData image (530 bytes) carrying `text` (at most 511 characters).
std::array<uint8_t, ArtPollHandler::DIAG_DATA_LENGTH> buildArtDiagData(uint8_t priority,
                                                                       uint8_t logicalPort,
                                                                       std::string_view text);
}  // namespace artnet
