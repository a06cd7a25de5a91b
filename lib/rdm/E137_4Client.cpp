/*
 * Lists, downloads and uploads files on an RDM device through an exchange callback that sends one
 * request and returns its answer, or nothing when none came. A transfer opens a session with
 * initiate, moves packets while following the delays the device asked for, and ends with a check
 * of the whole file: a file CRC for a download where the device offers one, a commit for an
 * upload. The state of a running transfer sits in one Transfer object, which the progress, pause
 * and cancel helpers read. Requests that are harmless to repeat go through request, which retries
 * them; packets have retry loops of their own, because a lost answer may already have moved the
 * device on. Failures leave as exceptions.
 */
#include "E137_4Client.h"

#include <algorithm>
#include <atomic>
#include <thread>

using rdm::GET_COMMAND;
using rdm::SET_COMMAND;

namespace E137_4 {

namespace {

// Total number of tries, the first one included, not the number of retries after it.
constexpr int kAttempts = 4;
// Bounds the polling of a device that keeps answering "in progress": 1024 such answers in a row
// are accepted and the next one throws.
constexpr int kMaxInProgress = 1024;

// Reads two bytes, high byte first: 0x12 0x34 gives 0x1234. There is no length check here, so the
// caller has to know that offset + 1 lies inside the span.
uint16_t be16(std::span<const uint8_t> bytes, size_t offset) {
  return uint16_t((bytes[offset] << 8) | bytes[offset + 1]);
}

uint32_t be32(std::span<const uint8_t> bytes, size_t offset) {
  return (uint32_t(be16(bytes, offset)) << 16) | be16(bytes, offset + 2);
}

// Lets every answer but a NACK pass. An unknown PID gets its own exception type, so a caller can
// tell a device without file transfer from one that refused this request.
void throwIfNack(rdm::RDMParameterID pid, const ClientResponse& response) {
  if (response.responseType != rdm::RESPONSE_TYPE_NACK_REASON) return;
  if (response.nackReason == rdm::NR_UNKNOWN_PID)
    throw FileTransferUnsupported(rdmParameterName(pid));
  throw std::runtime_error("FTC request NACK from device for " + rdmParameterName(pid) + ": " +
                           nackReasonName(response.nackReason));
}

// Reads up to byte 35, so callers compare the answer with FTC_INITIATE_RESPONSE_LENGTH first.
TransferTiming readTiming(std::span<const uint8_t> pd) {
  TransferTiming timing;
  // A block size of 0 becomes 1: download divides by it, and upload would otherwise send packets
  // without data and never advance.
  timing.blockSize = std::max<uint8_t>(pd[21], 1);
  timing.initialDelayMs = be32(pd, 22);
  timing.interPacketDelayMs = be16(pd, 26);
  timing.accumulatedByteCount = be32(pd, 28);
  timing.accumulatedByteDelayMs = be16(pd, 32);
  timing.validationDelayMs = be16(pd, 34);
  return timing;
}

const char* const kBusyNotCleared =
    "FTC responder is busy with another file transfer; FTC_CANCEL for all responder FTC "
    "sessions did not clear it";

}  // namespace

// State of one running transfer. The two callbacks are borrowed from the arguments of download or
// upload, so the object must not outlive that call.
struct Client::Transfer {
  uint8_t sessionId = 0;
  uint8_t fileId = 0;
  uint32_t transferred = 0;
  uint32_t total = 0;
  TransferTiming timing;
  const Progress* progress = nullptr;
  const Cancel* cancel = nullptr;
};

// Hands out 1 to 254 in turn: counter values 0, 253 and 254 give 1, 254 and 1 again. 0 and 255 are
// never used for a session of ours. The atomic counter lets clients on several threads share the
// sequence.
uint8_t nextFtcSessionId() {
  static std::atomic<uint32_t> counter{0};
  return uint8_t(counter.fetch_add(1) % 254 + 1);
}

std::string nackReasonName(uint16_t reason) {
  // The reason code is the index, so the order of the names must not change. Codes past the end,
  // from 12 on, get the fallback name.
  static const char* const kNames[] = {"UNKNOWN_PID",
                                       "FORMAT_ERROR",
                                       "HARDWARE_FAULT",
                                       "PROXY_REJECT",
                                       "WRITE_PROTECT",
                                       "UNSUPPORTED_COMMAND_CLASS",
                                       "DATA_OUT_OF_RANGE",
                                       "BUFFER_FULL",
                                       "PACKET_SIZE_UNSUPPORTED",
                                       "SUB_DEVICE_OUT_OF_RANGE",
                                       "PROXY_BUFFER_FULL",
                                       "ACTION_NOT_SUPPORTED"};
  return reason < std::size(kNames) ? kNames[reason] : "UNKNOWN_NACK_REASON";
}

// Adds up the waits still ahead, without the time the requests themselves take. With 400 of 1000
// bytes done, blocks of 200, 10 ms between packets, 50 ms per 250 bytes, 500 ms validation and a
// wait of 5 ms, there are 3 packets with 2 gaps (20 ms) and 2 pauses (100 ms), 625 ms in all.
uint32_t estimateRemainingMs(uint32_t transferred, uint32_t total, const TransferTiming& timing,
                             uint32_t waitMs) {
  const uint64_t remaining = total > transferred ? total - transferred : 0;
  const uint64_t packets =
      timing.blockSize != 0 ? (remaining + timing.blockSize - 1) / timing.blockSize : 0;
  const uint64_t pauses =
      timing.accumulatedByteCount != 0 ? remaining / timing.accumulatedByteCount : 0;
  const uint64_t estimate = pauses * timing.accumulatedByteDelayMs +
                            uint64_t(timing.interPacketDelayMs) * (packets ? packets - 1 : 0) +
                            timing.validationDelayMs + waitMs;
  // The sum is built in 64 bits and capped here, so extreme delays from a device show as the
  // largest value and do not wrap to a small one.
  return estimate > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(estimate);
}

void Client::defaultSleeper(std::chrono::milliseconds duration) {
  if (duration.count() > 0) std::this_thread::sleep_for(duration);
}

Client::Client(Exchange exchange, Sleeper sleeper, size_t maxDownloadSize)
    : exchange_(std::move(exchange)),
      sleeper_(std::move(sleeper)),
      maxDownloadSize_(maxDownloadSize) {
  // An empty callback is refused at construction, so it cannot surface as std::bad_function_call
  // in the middle of a transfer.
  if (!exchange_) throw std::invalid_argument("FTC client exchange callback is required");
  if (!sleeper_) throw std::invalid_argument("FTC client sleeper callback is required");
}

// Sends a request and returns its answer, trying again after silence where a repeat does no harm.
// A NACK is an answer, so it throws at once and is not retried. Anything outside the two lists
// below gets a single try.
ClientResponse Client::request(rdm::RDMCommandClass commandClass, rdm::RDMParameterID pid,
                               std::span<const uint8_t> data) {
  int attempts = 1;
  // An initiate or cancel asked for again does what the first did: the device replaces the
  // session with the same one, or finds it already gone.
  if (commandClass == SET_COMMAND && (pid == rdm::FTC_INITIATE || pid == rdm::FTC_CANCEL)) {
    attempts = kAttempts;
  }
  // These read state without moving it. Of the download commands just the file CRC query
  // qualifies, as asking for the next packet twice would skip one; the command is the second data
  // byte, hence the size check before it.
  if (commandClass == GET_COMMAND &&
      (pid == rdm::FTC_INITIATE || pid == rdm::FTC_TRANSFER_UPLOAD || pid == rdm::FTC_COMMIT ||
       (pid == rdm::FTC_TRANSFER_DOWNLOAD && data.size() >= 2 &&
        data[1] == FTC_DOWNLOAD_FILE_CRC))) {
    attempts = kAttempts;
  }
  for (int attempt = 0; attempt < attempts; ++attempt) {
    auto response = exchange_(commandClass, pid, data);
    if (!response) continue;
    throwIfNack(pid, *response);
    return std::move(*response);
  }
  throw std::runtime_error("FTC request timed out");
}

// Opens a session. A busy device is told to cancel all its sessions, whoever started them, and is
// then asked once more. A second busy answer is returned as it is, and the callers turn it into
// kBusyNotCleared.
ClientResponse Client::initiate(std::span<const uint8_t> data) {
  ClientResponse response = request(SET_COMMAND, rdm::FTC_INITIATE, data);
  if (!response.parameterData.empty() && response.parameterData[0] == FTC_STATUS_BUSY) {
    cancel(FTC_ANY_SESSION);
    response = request(SET_COMMAND, rdm::FTC_INITIATE, data);
  }
  return response;
}

// Repeats the same cancel until the device reports it completed, waiting between tries for the
// milliseconds in bytes 1 to 4 of the answer.
void Client::cancel(uint8_t sessionId) {
  const uint8_t data[] = {sessionId};
  for (int inProgress = 0;;) {
    const ClientResponse response = request(SET_COMMAND, rdm::FTC_CANCEL, data);
    const auto& pd = response.parameterData;
    if (pd.size() != FTC_CANCEL_RESPONSE_LENGTH) {
      throw std::runtime_error("Malformed FTC cancel response");
    }
    if (pd[0] == FTC_STATUS_COMPLETED) return;
    if (pd[0] != FTC_STATUS_IN_PROGRESS) throw DeviceReportedError(pd[0]);
    if (++inProgress > kMaxInProgress) throw std::runtime_error("FTC cancel remained in progress");
    // Sleeps directly and not through pause, because pause checks for cancellation and would call
    // back into this method.
    sleeper_(std::chrono::milliseconds(be32(pd, 1)));
  }
}

// Asks the caller's callback whether to stop, and if so ends the session on the device before
// throwing. If that cancel fails, its error reaches the caller in place of TransferCancelled.
void Client::throwIfCancelled(const Transfer& transfer) {
  if (transfer.cancel == nullptr || !*transfer.cancel) return;
  if (!(*transfer.cancel)(transfer.sessionId)) return;
  cancel(transfer.sessionId);
  throw TransferCancelled();
}

// Always ends in an exception, whether or not the cancel works, so code after a call to it is not
// reached.
void Client::cancelBusyResponder(uint8_t sessionId) {
  try {
    cancel(sessionId);
  } catch (const std::exception& error) {
    throw std::runtime_error(
        std::string("FTC responder is busy with another file transfer; FTC_CANCEL failed: ") +
        error.what());
  }
  throw std::runtime_error(
      "FTC responder is busy with another file transfer; sent FTC_CANCEL for the active "
      "transfer session");
}

void Client::reportWait(const Transfer& transfer, const char* phase, uint32_t waitMs) {
  // Waits of zero are not reported, so a device that asks for no delays causes no extra progress
  // calls.
  if (transfer.progress == nullptr || !*transfer.progress || waitMs == 0) return;
  TransferProgress report;
  report.fileId = transfer.fileId;
  report.transferred = transfer.transferred;
  report.total = transfer.total;
  report.phase = phase;
  report.waitMs = waitMs;
  report.timing = transfer.timing;
  // The phase is a plain character pointer, so the view is needed to compare the text and not the
  // addresses.
  const std::string_view name(phase);
  report.estimatedRemainingMs =
      (name == "validation-delay" || name == "commit-in-progress")
          ? waitMs
          : estimateRemainingMs(transfer.transferred, transfer.total, transfer.timing, waitMs);
  (*transfer.progress)(report);
}

void Client::reportTransfer(const Transfer& transfer) {
  if (transfer.progress == nullptr || !*transfer.progress) return;
  TransferProgress report;
  report.fileId = transfer.fileId;
  report.transferred = transfer.transferred;
  report.total = transfer.total;
  report.phase = "transfer";
  report.timing = transfer.timing;
  report.estimatedRemainingMs =
      estimateRemainingMs(transfer.transferred, transfer.total, transfer.timing, 0);
  (*transfer.progress)(report);
}

// The cancel check comes after the sleep, so a request to stop made during the wait takes effect
// before anything more is sent, but not before the wait is over.
void Client::pause(const Transfer& transfer, const char* phase, uint32_t waitMs) {
  reportWait(transfer, phase, waitMs);
  sleeper_(std::chrono::milliseconds(waitMs));
  throwIfCancelled(transfer);
}

// Tells after a lost exchange whether the device stands where we do. With 400 bytes received, a
// device count of 400 means the request never arrived and the next packet can be asked for; 600
// means its answer was lost. Silence, a NACK or another session's id gives false, which leads to a
// repeat.
bool Client::deviceSentNoMore(const Transfer& transfer, size_t received) {
  const auto query = buildInitiateQuery(transfer.fileId, FTC_OPTION_DOWNLOAD);
  const auto response = exchange_(GET_COMMAND, rdm::FTC_INITIATE, query);
  if (!response || response->responseType != rdm::RESPONSE_TYPE_ACK) return false;
  const auto& pd = response->parameterData;
  return pd.size() == FTC_INITIATE_RESPONSE_LENGTH && pd[5] == transfer.sessionId &&
         be32(pd, 17) == received;
}

// Reads the whole list page by page. False means that a page went unanswered; the list is then
// incomplete, and the next call clears it before starting over.
bool Client::readFileList(FileList& list) {
  list = FileList{};
  for (int pages = 0;;) {
    const auto response = exchange_(GET_COMMAND, rdm::FTC_FILELIST, {});
    if (!response) return false;
    throwIfNack(rdm::FTC_FILELIST, *response);
    const auto& pd = response->parameterData;
    // A page holds whole records and at least one of them, so the loop below can cut it up without
    // checking each record's length.
    if (pd.empty() || pd.size() % FTC_FILE_RECORD_LENGTH != 0) {
      throw std::runtime_error("Malformed FTC file list response");
    }
    for (size_t at = 0; at < pd.size(); at += FTC_FILE_RECORD_LENGTH) {
      const std::span<const uint8_t> record(pd.data() + at, FTC_FILE_RECORD_LENGTH);
      FileInfo info;
      info.fileId = record[0];
      info.capabilities = be32(record, 1);
      const auto text = [&](size_t offset, size_t width) {
        const auto begin = record.begin() + offset;
        // A text field ends at its first zero byte, or at its full width when it has none.
        return std::string(begin, std::find(begin, begin + width, 0));
      };
      info.description = text(5, FTC_DESCRIPTION_LENGTH);
      info.suffix = text(37, FTC_SUFFIX_LENGTH);
      info.writable = (info.capabilities & FTC_CAP_WRITABLE) != 0;
      info.downloadable = (info.capabilities & FTC_CAP_DOWNLOADABLE) != 0;
      list.files.push_back(std::move(info));
    }
    if (response->responseType != rdm::RESPONSE_TYPE_ACK_OVERFLOW) return true;
    // An overflow answer announces another page. After 64 pages that all announce more, reading
    // stops and the list is marked as truncated, so a device that never finishes cannot hold the
    // caller.
    if (++pages > 63) {
      list.truncated = true;
      return true;
    }
  }
}

// Reads the file list, then asks for each file's size with one initiate query per file, which
// opens no session.
FileList Client::listFiles() {
  FileList list;
  // A page whose answer was lost has moved the device's list on, so asking again would skip
  // it: the list is read again from its start, after a request of another kind, which sets
  // the device's list back to its first page.
  const auto resetQuery = buildInitiateQuery(0, FTC_OPTION_DOWNLOAD);
  for (int attempt = 1; !readFileList(list); ++attempt) {
    // A device that answers neither is silent, not unlucky.
    if (attempt == kAttempts || !exchange_(GET_COMMAND, rdm::FTC_INITIATE, resetQuery)) {
      throw std::runtime_error("FTC request timed out");
    }
  }
  // A truncated list is returned at once, so its files carry no sizes.
  if (list.truncated) return list;
  for (FileInfo& info : list.files) {
    const auto query = buildInitiateQuery(info.fileId, FTC_OPTION_DOWNLOAD);
    const auto response = exchange_(GET_COMMAND, rdm::FTC_INITIATE, query);
    // Sizes are a bonus: a file whose query fails stays in the list with its default size and
    // block size. Each query gets a single try.
    if (!response || response->responseType == rdm::RESPONSE_TYPE_NACK_REASON) continue;
    const auto& pd = response->parameterData;
    if (pd.size() != FTC_INITIATE_RESPONSE_LENGTH ||
        (pd[0] != FTC_STATUS_COMPLETED && pd[0] != FTC_STATUS_DOWNLOAD_INITIALIZED)) {
      continue;
    }
    info.downloadSize = be32(pd, 9);
    info.downloadBlockSize = pd[21];
  }
  return list;
}

// Fetches one file into memory: open the session, collect packets until the device says the
// transfer is complete, then compare the file CRC if the device supports it. The result is handed
// over only after all these checks.
std::vector<uint8_t> Client::download(uint8_t fileId, std::span<const uint8_t> key,
                                      const Progress& progress, const Cancel& cancelFn) {
  Transfer transfer;
  transfer.sessionId = nextFtcSessionId();
  transfer.fileId = fileId;
  transfer.progress = &progress;
  transfer.cancel = &cancelFn;
  const auto initiateData =
      buildInitiateRequest(transfer.sessionId, fileId, FTC_OPTION_DOWNLOAD, 0, key, 0);
  const ClientResponse opened = initiate(initiateData);
  const auto& answer = opened.parameterData;
  if (answer.size() != FTC_INITIATE_RESPONSE_LENGTH) {
    throw std::runtime_error("Malformed FTC download initiate response");
  }
  // Checked before the status, so a caller who cancelled while the session was being opened gets
  // TransferCancelled and not a device error.
  throwIfCancelled(transfer);
  if (answer[0] == FTC_STATUS_BUSY) throw std::runtime_error(kBusyNotCleared);
  if (answer[0] != FTC_STATUS_DOWNLOAD_INITIALIZED) throw DeviceReportedError(answer[0]);

  const uint32_t size = be32(answer, 9);
  const uint32_t capabilities = be32(answer, 13);
  transfer.total = size;
  transfer.timing = readTiming(answer);
  // A download makes no accumulated-byte pauses, and no validation pause without a file CRC.
  // Clearing these values keeps them out of the time estimate.
  transfer.timing.accumulatedByteCount = 0;
  transfer.timing.accumulatedByteDelayMs = 0;
  if (!(capabilities & FTC_CAP_DOWNLOAD_FILE_CRC)) transfer.timing.validationDelayMs = 0;
  const auto sizeLimit = [] { throw std::runtime_error("FTC download exceeds the size limit"); };
  // The advertised size comes from the device: never reserve more than the limit.
  if (size > maxDownloadSize_) sizeLimit();
  std::vector<uint8_t> output;
  output.reserve(size);
  // Allows four packets more than the whole blocks of the file: 1050 bytes in blocks of 200 give 5
  // + 4 = 9, where 6 are needed. An advertised size of 0 sets no packet limit, and then the
  // transfer-complete status or the size limit ends the loop.
  const uint64_t maxPackets = size != 0 ? size / transfer.timing.blockSize + 4 : 0;

  reportTransfer(transfer);
  pause(transfer, "initial-delay", transfer.timing.initialDelayMs);

  const bool packetCrc = (capabilities & FTC_CAP_DOWNLOAD_PACKET_CRC) != 0;
  for (uint64_t packet = 0; size == 0 || packet < maxPackets; ++packet) {
    uint8_t command = FTC_DOWNLOAD_NEXT;
    int inProgress = 0;
    bool timedOut = false;
    std::optional<ClientResponse> accepted;
    // The counter moves on silence and on a bad CRC, but not on an in-progress answer, which has
    // its own limit.
    for (int attempt = 0; attempt < kAttempts && !accepted;) {
      throwIfCancelled(transfer);
      const uint8_t data[] = {transfer.sessionId, command, 0, 0, 0, 0};
      auto response = exchange_(GET_COMMAND, rdm::FTC_TRANSFER_DOWNLOAD, data);
      if (!response) {
        timedOut = true;
        // Asking for the last packet again is right when our answer was lost, but when the
        // request was lost it brings the packet before it a second time: the device's count
        // tells the two apart.
        command =
            deviceSentNoMore(transfer, output.size()) ? FTC_DOWNLOAD_NEXT : FTC_DOWNLOAD_REPEAT;
        ++attempt;
        continue;
      }
      throwIfNack(rdm::FTC_TRANSFER_DOWNLOAD, *response);
      const auto& pd = response->parameterData;
      if (pd.size() < FTC_DOWNLOAD_OVERHEAD) {
        throw std::runtime_error("Malformed FTC download transfer response");
      }
      const uint8_t status = pd[0];
      if (status == FTC_STATUS_IN_PROGRESS) {
        if (++inProgress > kMaxInProgress) {
          throw std::runtime_error("FTC download remained in progress");
        }
        pause(transfer, "status-in-progress", be32(pd, 1));
        continue;
      }
      if (status == FTC_STATUS_COMPLETED || status == FTC_STATUS_TRANSFER_COMPLETE) {
        // The last two bytes are the CRC of everything before them. They are compared only if the
        // device announced packet CRCs; on a mismatch the same packet is asked for again.
        const size_t crcAt = pd.size() - 2;
        if (packetCrc && be16(pd, crcAt) != ftcCrc16(std::span(pd).first(crcAt))) {
          command = FTC_DOWNLOAD_REPEAT;
          ++attempt;
          continue;
        }
        accepted = std::move(response);
        break;
      }
      if (status == FTC_STATUS_BUSY) cancelBusyResponder(transfer.sessionId);
      throw DeviceReportedError(status);
    }
    if (!accepted) {
      // One unanswered try is enough for the timeout message, even if the other tries failed on
      // their CRC.
      throw std::runtime_error(timedOut ? "FTC download packet request timed out"
                                        : "FTC download packet CRC mismatch");
    }
    const auto& pd = accepted->parameterData;
    // Checked again for each packet before it is stored, since a device can send more than it
    // advertised or advertise 0.
    if (output.size() + (pd.size() - FTC_DOWNLOAD_OVERHEAD) > maxDownloadSize_) sizeLimit();
    // The file data lies between a header of six bytes and the CRC at the end.
    output.insert(output.end(), pd.begin() + 6, pd.end() - 2);
    transfer.transferred = uint32_t(output.size());
    reportTransfer(transfer);
    // Leaves before the inter-packet pause, as no packet follows.
    if (pd[0] == FTC_STATUS_TRANSFER_COMPLETE) break;
    pause(transfer, "inter-packet-delay", transfer.timing.interPacketDelayMs);
  }
  // Also reached when the packet limit ran out, and catches too many bytes as well as too few.
  // With an advertised size of 0 there is nothing to compare.
  if (size != 0 && output.size() != size) {
    throw std::runtime_error("FTC download ended before the advertised file size");
  }
  if (capabilities & FTC_CAP_DOWNLOAD_FILE_CRC) {
    pause(transfer, "validation-delay", transfer.timing.validationDelayMs);
    const uint8_t data[] = {transfer.sessionId, FTC_DOWNLOAD_FILE_CRC, 0, 0, 0, 0};
    const ClientResponse response = request(GET_COMMAND, rdm::FTC_TRANSFER_DOWNLOAD, data);
    const auto& pd = response.parameterData;
    if (pd.size() != FTC_DOWNLOAD_OVERHEAD) {
      throw std::runtime_error("Malformed FTC download file CRC response");
    }
    if (pd[0] == FTC_STATUS_COMPLETED || pd[0] == FTC_STATUS_FILE_CRC_AVAILABLE) {
      // The device's CRC of the whole file is in bytes 3 and 4 of this answer, not at its end
      // where a packet carries its CRC.
      if (be16(pd, 3) != ftcCrc16(output)) {
        throw std::runtime_error("FTC download file CRC mismatch");
      }
    } else if (pd[0] == FTC_STATUS_BUSY) {
      cancelBusyResponder(transfer.sessionId);
    } else {
      throw DeviceReportedError(pd[0]);
    }
  }
  return output;
}

// Sends one file: open the session, send packets from the offset the device confirms, then commit.
// Success is reported only once the device has completed the commit.
UploadResult Client::upload(uint8_t fileId, std::span<const uint8_t> data, const Progress& progress,
                            const Cancel& cancelFn) {
  if (data.empty()) throw std::invalid_argument("Upload file is empty");
  // Sizes and offsets travel as 32-bit numbers, so a larger file could not be described to the
  // device.
  if (data.size() > 0xFFFFFFFFu) throw std::invalid_argument("Upload file is too large");
  const uint32_t size = uint32_t(data.size());
  Transfer transfer;
  transfer.sessionId = nextFtcSessionId();
  transfer.fileId = fileId;
  transfer.total = size;
  transfer.progress = &progress;
  transfer.cancel = &cancelFn;
  const uint16_t fileCrc = ftcCrc16(data);
  const auto initiateData = buildInitiateRequest(transfer.sessionId, fileId, 0, size,
                                                 data.first(std::min<size_t>(16, size)), fileCrc);
  const ClientResponse opened = initiate(initiateData);
  const auto& answer = opened.parameterData;
  if (answer.size() != FTC_INITIATE_RESPONSE_LENGTH) {
    throw std::runtime_error("Malformed FTC upload initiate response");
  }
  throwIfCancelled(transfer);
  if (answer[0] == FTC_STATUS_BUSY) throw std::runtime_error(kBusyNotCleared);
  if (answer[0] != FTC_STATUS_UPLOAD_INITIALIZED) throw DeviceReportedError(answer[0]);
  // The device names the file id in its answer, and that id, not the requested one, goes into
  // later reports and the result.
  transfer.fileId = answer[6];
  transfer.timing = readTiming(answer);

  reportTransfer(transfer);
  pause(transfer, "initial-delay", transfer.timing.initialDelayMs);

  // The number of bytes the device has confirmed, which is also the offset of the next packet.
  uint32_t accepted = 0;
  uint64_t accumulated = 0;
  while (accepted < size) {
    throwIfCancelled(transfer);
    // A larger advertised block would not fit one RDM message.
    const uint32_t block = std::min<uint32_t>(transfer.timing.blockSize, FTC_UPLOAD_MAX_DATA);
    const uint32_t n = std::min<uint32_t>(size - accepted, block);
    // Built once, outside the retry loop, so each try sends the same bytes at the same offset. A
    // device that already took them can then reject the offset, which is handled below.
    const auto packet = buildUploadPacket(transfer.sessionId, accepted, data.subspan(accepted, n));
    std::optional<ClientResponse> held;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      throwIfCancelled(transfer);
      auto response = exchange_(SET_COMMAND, rdm::FTC_TRANSFER_UPLOAD, packet);
      if (!response) {
        // Drops the CRC failure of an earlier try, so that silence on the last one is reported as
        // a timeout and not judged by an old answer.
        held.reset();
        continue;
      }
      held = std::move(response);
      throwIfNack(rdm::FTC_TRANSFER_UPLOAD, *held);
      if (held->parameterData.size() != FTC_UPLOAD_RESPONSE_LENGTH) {
        throw std::runtime_error("Malformed FTC upload transfer response");
      }
      // On the last try the failed answer is kept, and the status check below throws it as a
      // DeviceReportedError.
      if (held->parameterData[0] == FTC_STATUS_PACKET_CRC_FAILED && attempt < kAttempts - 1) {
        continue;
      }
      break;
    }
    if (!held) throw std::runtime_error("FTC request timed out");
    std::vector<uint8_t> pd = std::move(held->parameterData);
    // While the device is working, its status is polled with GET and the packet is not sent again.
    // request may repeat this query when an answer is lost.
    for (int inProgress = 0; pd[0] == FTC_STATUS_IN_PROGRESS;) {
      if (++inProgress > kMaxInProgress) {
        throw std::runtime_error("FTC upload remained in progress");
      }
      if (pd.size() <= 4) throw std::runtime_error("Malformed FTC response status");
      pause(transfer, "status-in-progress", be32(pd, 1));
      const uint8_t query[] = {transfer.sessionId};
      pd = request(GET_COMMAND, rdm::FTC_TRANSFER_UPLOAD, query).parameterData;
      if (pd.size() != FTC_UPLOAD_RESPONSE_LENGTH) {
        throw std::runtime_error("Malformed FTC upload status response");
      }
    }
    uint8_t status = pd[0];
    uint32_t count = 0;
    if (status == FTC_STATUS_BUSY) cancelBusyResponder(transfer.sessionId);
    if (status == FTC_STATUS_OFFSET_REJECTED) {
      if (pd.size() < 5) throw std::runtime_error("Malformed FTC response status");
      // The device already holds this packet (our earlier answer was lost).
      if (be32(pd, 1) != uint64_t(accepted) + n) throw DeviceReportedError(status);
      count = be32(pd, 1);
      // The rejection is turned into the status the lost answer would have carried, so the code
      // below treats both alike.
      status = count == size ? FTC_STATUS_TRANSFER_COMPLETE : FTC_STATUS_COMPLETED;
    } else {
      count = be32(pd, 5);
      if (status != FTC_STATUS_COMPLETED && status != FTC_STATUS_TRANSFER_COMPLETE) {
        throw DeviceReportedError(status);
      }
    }
    transfer.transferred = count;
    reportTransfer(transfer);
    // Only progress counts towards the next long pause. If the device reports fewer bytes than
    // before, nothing is added and the following packet starts again from the lower offset.
    accumulated += count > accepted ? count - accepted : 0;
    accepted = count;
    if (status == FTC_STATUS_TRANSFER_COMPLETE) break;
    pause(transfer, "inter-packet-delay", transfer.timing.interPacketDelayMs);
    if (transfer.timing.accumulatedByteCount != 0 && transfer.timing.accumulatedByteDelayMs != 0 &&
        accumulated >= transfer.timing.accumulatedByteCount) {
      pause(transfer, "accumulated-byte-delay", transfer.timing.accumulatedByteDelayMs);
      // Starts again from zero and drops any surplus: with a limit of 500 and packets of 200, the
      // pause comes after 600 bytes and the extra 100 are not carried over.
      accumulated = 0;
    }
  }
  // Catches a device that declares the transfer complete too early, and one that confirms more
  // bytes than the file has.
  if (accepted != size) throw std::runtime_error("FTC upload ended before all bytes were accepted");
  pause(transfer, "validation-delay", transfer.timing.validationDelayMs);

  const auto commit = buildCommitRequest(transfer.sessionId, 0);
  // The commit itself is sent once, as request does not repeat this SET; the polling below uses
  // GET, which it may repeat.
  std::vector<uint8_t> pd = request(SET_COMMAND, rdm::FTC_COMMIT, commit).parameterData;
  if (pd.size() != FTC_COMMIT_RESPONSE_LENGTH) {
    throw std::runtime_error("Malformed FTC commit response");
  }
  for (int inProgress = 0; pd[0] == FTC_STATUS_IN_PROGRESS;) {
    if (++inProgress > kMaxInProgress) throw std::runtime_error("FTC commit remained in progress");
    // The wait time takes bytes 1 to 4, so the answer needs at least five bytes before it can be
    // read.
    if (pd.size() < 5) throw std::runtime_error("Malformed FTC response status");
    pause(transfer, "commit-in-progress", be32(pd, 1));
    pd = request(GET_COMMAND, rdm::FTC_COMMIT, commit).parameterData;
    if (pd.size() != FTC_COMMIT_RESPONSE_LENGTH) {
      throw std::runtime_error("Malformed FTC commit status response");
    }
  }
  if (pd[0] == FTC_STATUS_BUSY) cancelBusyResponder(transfer.sessionId);
  if (pd[0] != FTC_STATUS_COMPLETED) throw DeviceReportedError(pd[0]);
  return UploadResult{transfer.fileId, size, fileCrc};
}

}  // namespace E137_4
