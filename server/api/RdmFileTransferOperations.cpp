// RDM file transfer over Art-RDM: the exchange under the E1.37-4 client, the queue of answers
// the network managers' listener fills, the running-transfer record, and the list, upload,
// download and cancel operations.

#include <array>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "ApiResponse.h"
#include "DeviceApiOV.h"
#include "DeviceNotFoundError.h"
#include "DeviceOperation.h"
#include "E137_4Client.h"
#include "FtcMessages.h"
#include "INetworkManagers.h"
#include "RdmControllerManager.h"
#include "RdmDispatchResult.h"
#include "RdmFrame.h"
#include "RdmFtcState.h"
#include "RdmParameterId.h"
#include "UIDevice.h"

namespace mx::core {

namespace {

// Applies to each wait for an answer, not to a whole transfer; exchangeRdm starts it afresh after
// every send.
constexpr int64_t kAnswerTimeoutNanos = 3'000'000'000;
// Together with the other two limits this bounds one exchange: at most nine waits of 3 s and eight
// sleeps of 10 s, about 107 s plus the time spent sending.
constexpr int kMaxAckTimerFollowUps = 8;
// The device's delay reaches 6553.5 s; a forged or confused answer must not park the transfer.
constexpr uint32_t kMaxAckTimerDelayMs = 10'000;
constexpr uint8_t kStatusTypeError = 0x04;
using detail::kWarning;

// Takes over the payload without copying it. The source, transaction number, class and parameter
// are dropped because waitForRdmResponse has already matched on them.
E137_4::ClientResponse toClientResponse(QueuedRdmResponse&& response) {
  E137_4::ClientResponse out;
  out.responseType = response.responseType;
  out.nackReason = response.nackReason;
  out.parameterData = std::move(response.data);
  return out;
}

bool sameUid(const RdmUid& a, const RdmUid& b) {
  return a.manufacturerId == b.manufacturerId && a.deviceId == b.deviceId;
}

}  // namespace

// ---- queue ----

void DeviceApiOV::FtcState::queue(const RdmResponseDetails& details) {
  if (details.packet == nullptr) return;
  const RdmFrame& frame = *details.packet;
  const size_t length = frame.messageLength();
  const size_t dataLength = frame.parameterDataLength();
  // The data length is what the frame claims about itself. Without this check a claim larger than
  // the room after the header would make the copy below read past the message.
  if (length < rdm::RDM_HEADER_LENGTH || length < rdm::RDM_HEADER_LENGTH + dataLength) return;
  const uint16_t pid = frame.parameterId();
  // Other RDM traffic is dropped here, so it neither wakes a waiting exchange nor pushes file
  // transfer answers out of the bounded queue.
  if (!E137_4::isFtcPid(pid)) return;

  QueuedRdmResponse response;
  response.sourceUid = frame.sourceUid();
  response.transactionNumber = frame.transactionNumber();
  response.commandClass = frame.commandClass();
  response.parameterId = pid;
  response.responseType = frame.responseType();
  response.nackReason = details.nackReason;
  const auto* data = frame.data() + rdm::RDM_OFFSET_PARAMETER_DATA;
  // The bytes are copied because the queued answer outlives this call, and nothing here keeps the
  // packet alive.
  response.data.assign(data, data + dataLength);
  {
    // The lock covers only the queue itself; decoding happens before it and the notification after
    // it, so a woken waiter does not run straight into a held mutex. Past the limit the oldest
    // answers go first.
    std::lock_guard lock(queueMutex);
    responses.push_back(std::move(response));
    while (responses.size() > kQueueLimit) responses.pop_front();
  }
  // Waiters look for different devices and parameters, so waking just one could pick a waiter that
  // this answer does not suit.
  queueCondition.notify_all();
}

void DeviceApiOV::onRdmResponse(const RdmResponseDetails& details) { ftc_->queue(details); }

// Removes what an earlier operation left behind for this device. It matters most after an
// ACK_TIMER, when answers are matched without their transaction number and a late one could be
// taken for the new one. Answers of other devices stay queued.
void DeviceApiOV::discardRdmResponses(const RdmUid& uid) {
  std::lock_guard lock(ftc_->queueMutex);
  std::erase_if(ftc_->responses, [&](const QueuedRdmResponse& response) {
    return sameUid(response.sourceUid, uid);
  });
}

// Takes the oldest matching answer out of the queue and leaves the others in place. The queue is
// searched before each wait, so an answer that arrived between the send and this call is found at
// once. The deadline is on the clock of timing.now; once it has passed, the result is empty.
std::optional<QueuedRdmResponse> DeviceApiOV::waitForRdmResponse(
    const RdmUid& uid, std::optional<uint8_t> transactionNumber, uint8_t commandClass,
    uint16_t parameterId, int64_t deadlineNanos) {
  FtcState& state = *ftc_;
  std::unique_lock lock(state.queueMutex);
  while (state.timing.now() < deadlineNanos) {
    for (auto it = state.responses.begin(); it != state.responses.end(); ++it) {
      if (!sameUid(it->sourceUid, uid) || it->commandClass != commandClass ||
          it->parameterId != parameterId) {
        continue;
      }
      // Without a transaction number, any number from the right device, class and parameter is
      // accepted.
      if (transactionNumber && it->transactionNumber != *transactionNumber) continue;
      // Moved out before the erase, which destroys the element and invalidates the iterator.
      QueuedRdmResponse found = std::move(*it);
      state.responses.erase(it);
      return found;
    }
    // The wait releases the lock so that queue() can add answers. It may return early or for an
    // answer meant for someone else; the loop then searches again and checks the clock.
    state.timing.waitUntil(state.queueCondition, lock, deadlineNanos);
  }
  return std::nullopt;
}

// ---- exchange ----

std::optional<uint32_t> DeviceApiOV::ackTimerDelay(std::span<const uint8_t> data) {
  // Any other length means there is no usable delay, and exchangeRdm then hands the answer on as
  // it is.
  if (data.size() != 2) return std::nullopt;
  // The two bytes are a big-endian count of tenths of a second, turned into milliseconds: 0x01
  // 0x2C is 300, so 30000 ms, which exchangeRdm cuts to 10000.
  return (uint32_t(data[0]) * 256 + data[1]) * 100;
}

// Sends one request and waits for its final answer, polling the device for as long as it replies
// with ACK_TIMER. The result is empty without network managers, after a failed send, on a timeout,
// or after too many delays; a refusal by the device is returned as an answer with its reason.
// Callers hold fileTransferMutex, so exchanges of different operations do not mix.
std::optional<E137_4::ClientResponse> DeviceApiOV::exchangeRdm(const ResolvedDevice& device,
                                                               const RdmUid& uid,
                                                               uint8_t commandClass,
                                                               uint16_t parameterId,
                                                               std::span<const uint8_t> data) {
  if (networkManagers_ == nullptr) return std::nullopt;
  const RdmExchangeTiming& timing = ftc_->timing;
  RdmControllerManager& writer = networkManagers_->rdmControllerManager();
  std::array<uint8_t, rdm::RDM_FRAME_SIZE> buffer{};

  // An empty span from the writer counts as a failed send, so callers have one result to check.
  const auto send = [&](std::span<uint8_t> bytes) {
    return !bytes.empty() &&
           networkManagers_->sendArtRdm(device, std::vector<uint8_t>(bytes.begin(), bytes.end()));
  };

  const std::span<uint8_t> request =
      writer.writeRequest(uid, buffer, commandClass, parameterId, data);
  if (!send(request)) return std::nullopt;
  // Read now because the loop below reuses the buffer for its queued-message requests.
  const uint8_t transaction = request[rdm::RDM_OFFSET_TRANSACTION_NUMBER];
  const uint8_t responseClass =
      commandClass == rdm::SET_COMMAND ? rdm::SET_COMMAND_RESPONSE : rdm::GET_COMMAND_RESPONSE;

  std::optional<QueuedRdmResponse> response = waitForRdmResponse(
      uid, transaction, responseClass, parameterId, timing.now() + kAnswerTimeoutNanos);
  bool warned = false;
  // Ends with a final answer through a break, or with none when a wait times out. Counts 0 to 7
  // each allow one poll; a ninth ACK_TIMER gives up.
  for (int followUps = 0; response; ++followUps) {
    if (response->responseType != rdm::RESPONSE_TYPE_ACK_TIMER) break;
    const std::optional<uint32_t> delay = ackTimerDelay(response->data);
    if (!delay) break;
    if (followUps == kMaxAckTimerFollowUps) return std::nullopt;
    uint32_t waitMs = *delay;
    if (waitMs > kMaxAckTimerDelayMs) {
      // Warns once per exchange, since a device may ask for the same long delay on every poll.
      if (!warned) {
        OVLOG(kWarning)
            .metadata("rdm_uid", uid)
            .metadata("parameter_id", parameterId)
            .metadata("requested_ms", *delay)
            .metadata("capped_ms", kMaxAckTimerDelayMs)
            .message("RDM ACK_TIMER delay capped");
        warned = true;
      }
      waitMs = kMaxAckTimerDelayMs;
    }
    // No queue lock is held during the sleep, so an answer that arrives meanwhile is queued and
    // found by the next wait.
    timing.sleep(std::chrono::milliseconds(waitMs));
    // Asks for the pending answer instead of repeating the request, because a repeated SET could
    // be carried out twice.
    if (!send(writer.writeQueuedMessageRequest(uid, buffer, kStatusTypeError))) {
      return std::nullopt;
    }
    // The answer now replies to the queued-message request, so the first transaction number no
    // longer applies; device, class and parameter identify it.
    response = waitForRdmResponse(uid, std::nullopt, responseClass, parameterId,
                                  timing.now() + kAnswerTimeoutNanos);
  }
  if (!response) return std::nullopt;
  return toClientResponse(std::move(*response));
}

// The client keeps a reference to the device but its own copy of the UID, so the device must
// outlive it. The operations ensure this by holding their FtcStart in a local declared before the
// client.
E137_4::Client DeviceApiOV::makeFtcClient(const ResolvedDevice& device, const RdmUid& uid) {
  return E137_4::Client([this, &device, uid](rdm::RDMCommandClass commandClass,
                                             rdm::RDMParameterID pid,
                                             std::span<const uint8_t> data) {
    return exchangeRdm(device, uid, uint8_t(commandClass), uint16_t(pid), data);
  });
}

// Takes no lock, while exchanges read the timing as they run, so call it before any transfer
// starts.
void DeviceApiOV::setRdmExchangeTiming(RdmExchangeTiming timing) {
  ftc_->timing = std::move(timing);
}

// ---- running transfer ----

void DeviceApiOV::beginFtcTransfer(const std::string& deviceId, const RdmUid& uid) {
  // Replaces the whole record, so a session or cancel request of an earlier transfer does not
  // carry over. This mutex is held only briefly, unlike fileTransferMutex, which lets a cancel get
  // through while a transfer runs.
  std::lock_guard lock(ftc_->transferMutex);
  ftc_->active = ActiveFtcTransfer{deviceId, uid, std::nullopt, false};
}

void DeviceApiOV::endFtcTransfer(const std::string& deviceId, const RdmUid& uid) {
  std::lock_guard lock(ftc_->transferMutex);
  // Clears the record only if it still belongs to this device and UID.
  if (ftc_->active && ftc_->active->deviceId == deviceId && sameUid(ftc_->active->uid, uid)) {
    ftc_->active.reset();
  }
}

// Stores the session for the cancel reply and returns whether a cancel was requested; this is how
// the request reaches the running client. Without a matching record it returns false.
bool DeviceApiOV::recordFtcSession(const std::string& deviceId, const RdmUid& uid,
                                   uint8_t sessionId) {
  std::lock_guard lock(ftc_->transferMutex);
  if (!ftc_->active || ftc_->active->deviceId != deviceId || !sameUid(ftc_->active->uid, uid)) {
    return false;
  }
  ftc_->active->sessionId = sessionId;
  return ftc_->active->cancelRequested;
}

// ---- operations ----

namespace {

// Clears the running-transfer record however the operation leaves.
class TransferRecord {
 public:
  TransferRecord(DeviceApiOV& api, const std::string& deviceId, const RdmUid& uid)
      : api_(api), deviceId_(deviceId), uid_(uid) {
    api_.beginFtcTransfer(deviceId_, uid_);
  }
  ~TransferRecord() { api_.endFtcTransfer(deviceId_, uid_); }
  // A copy would clear the record when destroyed, while the transfer was still running.
  TransferRecord(const TransferRecord&) = delete;
  TransferRecord& operator=(const TransferRecord&) = delete;

 private:
  DeviceApiOV& api_;
  // Only a reference, so the string must outlive this object; the operations pass their own
  // parameter.
  const std::string& deviceId_;
  RdmUid uid_;
};

nlohmann::json fileJson(const E137_4::FileInfo& file) {
  return {{"fileId", file.fileId},
          {"description", file.description},
          {"suffix", file.suffix},
          {"capabilities", file.capabilities},
          {"writable", file.writable},
          {"downloadable", file.downloadable},
          {"downloadSize", file.downloadSize},
          {"downloadBlockSize", file.downloadBlockSize}};
}

}  // namespace

struct DeviceApiOV::FtcStart {
  ResolvedDevice device;
  RdmUid uid;
};

// Runs before fileTransferMutex is taken, so a request for an unknown device, or one without an
// RDM UID, fails at once instead of waiting for a running transfer.
DeviceApiOV::FtcStart DeviceApiOV::startFtcOperation(const std::string& deviceId) {
  ResolvedDevice device = resolveDeviceOrThrow(deviceId);
  if (networkManagers_ == nullptr) throw std::runtime_error("RDM FTC is unavailable");
  const std::optional<RdmUid> uid = device.findRdmDevice();
  if (!uid) throw std::invalid_argument("Device does not expose an RDM UID");
  return {std::move(device), *uid};
}

// Makes no TransferRecord, so a cancel during a listing finds nothing to cancel.
nlohmann::json DeviceApiOV::deviceDeviceIdRdmFtcFilesGet(const std::string& deviceId) {
  const FtcStart start = startFtcOperation(deviceId);
  std::lock_guard transferLock(ftc_->fileTransferMutex);
  // Must follow the lock: done earlier, it could throw away answers that a running transfer with
  // the same device is waiting for.
  discardRdmResponses(start.uid);
  const E137_4::FileList list = makeFtcClient(start.device, start.uid).listFiles();
  nlohmann::json files = nlohmann::json::array();
  for (const E137_4::FileInfo& file : list.files) files.push_back(fileJson(file));
  return {{"files", std::move(files)}, {"truncated", list.truncated}};
}

nlohmann::json DeviceApiOV::deviceDeviceIdRdmFtcFileUploadPost(const std::string& deviceId,
                                                               uint8_t fileId,
                                                               std::span<const uint8_t> data) {
  const FtcStart start = startFtcOperation(deviceId);
  std::lock_guard transferLock(ftc_->fileTransferMutex);
  discardRdmResponses(start.uid);
  // Declared after the lock and so destroyed before it is released: the record is gone before the
  // next transfer can begin its own.
  TransferRecord record(*this, deviceId, start.uid);
  E137_4::Client client = makeFtcClient(start.device, start.uid);
  const E137_4::UploadResult result = client.upload(
      fileId, data,
      [&](const E137_4::TransferProgress& progress) {
        ftcProgressToJson(deviceId, "upload", progress);
      },
      [&](uint8_t sessionId) { return recordFtcSession(deviceId, start.uid, sessionId); });
  return {
      {"status", "ok"}, {"fileId", result.fileId}, {"size", result.size}, {"crc16", result.crc16}};
}

void DeviceApiOV::deviceDeviceIdRdmFtcFileDownloadGet(const std::string& deviceId, uint8_t fileId,
                                                      std::span<const uint8_t> key,
                                                      std::vector<uint8_t>& bytes,
                                                      std::string& fileName) {
  const FtcStart start = startFtcOperation(deviceId);
  std::lock_guard transferLock(ftc_->fileTransferMutex);
  discardRdmResponses(start.uid);
  TransferRecord record(*this, deviceId, start.uid);
  E137_4::Client client = makeFtcClient(start.device, start.uid);
  std::string description;
  std::string suffix = "bin";
  // The listing only supplies the description and suffix for the file name. If the id is not in
  // it, the suffix stays "bin" and the download is still attempted.
  for (const E137_4::FileInfo& file : client.listFiles().files) {
    if (file.fileId != fileId) continue;
    description = file.description;
    suffix = file.suffix;
    break;
  }
  bytes = client.download(
      fileId, key,
      [&](const E137_4::TransferProgress& progress) {
        ftcProgressToJson(deviceId, "download", progress);
      },
      [&](uint8_t sessionId) { return recordFtcSession(deviceId, start.uid, sessionId); });
  std::string deviceName;
  if (start.device.uiDevice) deviceName = start.device.uiDevice->getDeviceName();
  if (deviceName.empty()) deviceName = deviceId;
  // Set only after the download has returned, so a failed transfer leaves the caller's file name
  // unchanged.
  fileName =
      http::makeFtcFileName(deviceName, fileId, description, suffix, ftc_->timing.wallTicks());
}

// Only sets a flag and does not wait for the transfer to stop; the client sees it the next time it
// reports its session through recordFtcSession. The session id in the reply is null until one has
// been recorded.
nlohmann::json DeviceApiOV::deviceDeviceIdRdmFtcCancelPost(const std::string& deviceId) {
  std::lock_guard lock(ftc_->transferMutex);
  if (!ftc_->active || ftc_->active->deviceId != deviceId) return {{"cancelRequested", false}};
  ftc_->active->cancelRequested = true;
  nlohmann::json reply = {{"cancelRequested", true}, {"sessionId", nullptr}};
  if (ftc_->active->sessionId) reply["sessionId"] = *ftc_->active->sessionId;
  return reply;
}

void DeviceApiOV::ftcProgressToJson(const std::string& deviceId, const std::string& direction,
                                    const E137_4::TransferProgress& progress) {
  if (!jsonPublisher_) return;
  nlohmann::json document = {{"deviceId", deviceId},
                             {"direction", direction},
                             {"fileId", progress.fileId},
                             {"transferred", progress.transferred},
                             {"total", progress.total}};
  if (!progress.phase.empty()) document["phase"] = progress.phase;
  if (progress.waitMs != 0) document["waitMs"] = progress.waitMs;
  const E137_4::TransferTiming& timing = progress.timing;
  // A block size of zero leaves out the whole timing object, so clients must treat it as optional,
  // like "phase" and "waitMs".
  if (timing.blockSize != 0) {
    document["timing"] = {{"blockSize", timing.blockSize},
                          {"initialDelayMs", timing.initialDelayMs},
                          {"interPacketDelayMs", timing.interPacketDelayMs},
                          {"accumulatedByteCount", timing.accumulatedByteCount},
                          {"accumulatedByteDelayMs", timing.accumulatedByteDelayMs},
                          {"validationDelayMs", timing.validationDelayMs}};
  }
  document["estimatedRemainingMs"] = progress.estimatedRemainingMs;
  jsonPublisher_(document);
}

}  // namespace mx::core
