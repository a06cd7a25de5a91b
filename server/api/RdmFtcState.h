#pragma once

// The file-transfer state of the device API: the queue the RDM response listener fills, the
// one running transfer, and the lock that lets one file-transfer operation run at a time.
// Lock order: the file-transfer lock first; the queue and transfer locks are leaves and never
// held together.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "DeviceApiOV.h"

namespace mx::core {

struct ActiveFtcTransfer {
  std::string deviceId;
  RdmUid uid;
  std::optional<uint8_t> sessionId;
  bool cancelRequested = false;
};

struct DeviceApiOV::FtcState {
  static constexpr size_t kQueueLimit = 64;

  // Runs on the managers' receive threads: copies and signals only.
  void queue(const RdmResponseDetails& details);

  std::mutex fileTransferMutex;
  std::mutex queueMutex;
  std::condition_variable queueCondition;
  std::deque<QueuedRdmResponse> responses;
  std::mutex transferMutex;
  std::optional<ActiveFtcTransfer> active;
  RdmExchangeTiming timing;
};

}  // namespace mx::core
