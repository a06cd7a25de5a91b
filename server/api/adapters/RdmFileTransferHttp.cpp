#include "RdmFileTransferHttp.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <climits>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "ApiResponse.h"
#include "BoundedJson.h"
#include "DeviceNotFoundError.h"
#include "E137_4Client.h"
#include "OVLogging.h"
#include "StringFunctions.h"
#include "WorkerPool.h"
#include "WritablePaths.h"

namespace mx::http {

using core::PartDecision;
using core::PartHeader;
using core::UploadPart;
using core::UploadResult;

namespace {

constexpr const char* kBusyText = "An RDM file transfer is already running for this device";
constexpr const char* kFileIdText = "fileId must be in range 0..254";

// One id for the spellings of one device (case, braces), so a second transfer is seen.
std::string deviceKey(const std::string& deviceId) {
  auto uuid = StringFunctions::parseUuid(deviceId);
  return uuid ? StringFunctions::uuidToString(*uuid) : deviceId;
}

// What a reply helper answers, kept to be sent later.
template <class Write>
core::Response captured(Write write) {
  std::optional<core::Response> response;
  write(core::Reply([&](std::optional<core::Response> r) { response = std::move(r); }));
  return response ? std::move(*response) : core::Response(500);
}

// The transfer's failure as the client sees it.
core::Response transferFailure(const std::exception& error) {
  int status = 500;
  if (dynamic_cast<const mx::core::DeviceNotFoundError*>(&error)) {
    status = 404;
  } else if (dynamic_cast<const std::invalid_argument*>(&error)) {
    status = 400;
  } else if (dynamic_cast<const E137_4::TransferCancelled*>(&error)) {
    status = 409;
  } else if (dynamic_cast<const E137_4::DeviceReportedError*>(&error)) {
    status = 422;
  }
  return captured([&](const core::Reply& reply) { response::msg(reply, status, error.what()); });
}

// Gives the device back when the job is gone: run, failed, or dropped from the queue.
struct SlotClaim {
  SlotClaim(std::shared_ptr<FtcTransferSlots> s, std::string k)
      : slots(std::move(s)), key(std::move(k)) {}
  ~SlotClaim() { release(); }
  void release() {
    if (!released.exchange(true)) slots->release(key);
  }
  SlotClaim(const SlotClaim&) = delete;
  SlotClaim& operator=(const SlotClaim&) = delete;
  std::shared_ptr<FtcTransferSlots> slots;
  std::string key;
  std::atomic<bool> released{false};
};

std::filesystem::path ftcSpoolPath() {
  std::filesystem::path folder = resolveWritableRoot() / "uploads" / "rdm-ftc";
  ensureWritableDirectory(folder);
  return folder / StringFunctions::generateUuidString();
}

}  // namespace

std::optional<std::uint8_t> parseFtcFileId(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
  text.remove_prefix(start);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return std::nullopt;
  long long value = 0;
  auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (error != std::errc() || stop != text.data() + text.size()) return std::nullopt;
  if (negative) value = -value;
  if (value < INT_MIN || value > INT_MAX) return std::nullopt;
  // Taken as unsigned, a negative value is far above 254.
  if (value < 0 || value > 254) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

std::optional<std::uint8_t> readFtcFileIdFromJson(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find("fileId");
  if (it == value.end()) return std::nullopt;
  if (it->is_string()) return parseFtcFileId(it->get_ref<const std::string&>());
  if (it->is_number_unsigned()) {
    auto id = it->get<std::uint64_t>();
    if (id <= 254) return static_cast<std::uint8_t>(id);
  } else if (it->is_number_integer()) {
    auto id = it->get<std::int64_t>();
    if (id >= 0 && id <= 254) return static_cast<std::uint8_t>(id);
  }
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> parseHexKey(std::string_view text) {
  std::string digits;
  for (char c : text)
    if (std::string_view("\t\n\r -:_").find(c) == std::string_view::npos) digits.push_back(c);
  if (digits.size() % 2 != 0 || digits.size() > 2 * kFtcDownloadKeyMaxBytes) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> key;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    int high = nibble(digits[i]);
    int low = nibble(digits[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    key.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return key;
}

bool FtcTransferSlots::claim(const std::string& key) {
  std::lock_guard lock(mutex_);
  if (std::find(running_.begin(), running_.end(), key) != running_.end()) return false;
  running_.push_back(key);
  return true;
}

void FtcTransferSlots::release(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = std::find(running_.begin(), running_.end(), key);
  if (it != running_.end()) running_.erase(it);
}

std::size_t FtcTransferSlots::size() const {
  std::lock_guard lock(mutex_);
  return running_.size();
}

RdmFileTransferHttp::RdmFileTransferHttp(std::shared_ptr<IRdmFileTransferCore> core,
                                         core::WorkerPool& workers)
    : core_(std::move(core)), workers_(workers) {}

core::HeaderDecision RdmFileTransferHttp::checkUploadDevice(const std::string& deviceId) const {
  auto answer = [](int status, const std::string& text) {
    return core::HeaderDecision::respond(
        captured([&](const core::Reply& reply) { response::msg(reply, status, text); }));
  };
  try {
    core_->requireDevice(deviceId);
  } catch (const mx::core::DeviceNotFoundError& error) {
    return answer(404, error.what());
  } catch (const std::exception& error) {
    return answer(500, error.what());
  }
  return core::HeaderDecision::proceed();
}

PartDecision RdmFileTransferHttp::decideUploadPart(const PartHeader& header,
                                                   const std::vector<PartHeader>& earlier) const {
  if (header.fieldName == "fileId" && !header.hasFileName)
    return PartDecision::keepText(kFtcFileIdTextLimit);
  if (header.fieldName != "file" || !header.hasFileName) return PartDecision::ignore();
  for (const PartHeader& before : earlier)
    if (before.fieldName == "file" && before.hasFileName) return PartDecision::ignore();
  try {
    return PartDecision::spool(ftcSpoolPath(), kFtcUploadFileLimit);
  } catch (const std::exception& error) {
    OVLOG(4).error(error.what()).message("RDM FTC upload failed to prepare spool file");
    return PartDecision::spool({}, kFtcUploadFileLimit);
  }
}

template <class Transfer>
void RdmFileTransferHttp::start(const core::Reply& reply, const std::string& deviceId,
                                Transfer transfer) {
  std::string key = deviceKey(deviceId);
  if (!slots_->claim(key)) {
    response::msg(reply, 409, kBusyText);
    return;
  }
  auto claim = std::make_shared<SlotClaim>(slots_, key);
  try {
    workers_.submit([claim, reply, transfer = std::move(transfer)](const std::stop_token&) {
      core::Response response;
      try {
        response = transfer();
      } catch (const std::exception& error) {
        response = transferFailure(error);
      }
      // The device is free before the client hears, so its next transfer is not refused.
      claim->release();
      reply(std::move(response));
    });
  } catch (const std::system_error& error) {
    response::msg(reply, 500, std::string("RDM FTC worker cannot be started: ") + error.what());
  }
}

void RdmFileTransferHttp::handleStreamedRdmFtcUpload(const core::Request& request,
                                                     const core::Reply& reply,
                                                     const std::string& deviceId) {
  UploadResult* result = request.upload();
  if (!result || result->reader != UploadResult::Reader::Ok) {
    response::msg(reply, 400, "Invalid multipart upload request");
    return;
  }
  UploadPart* file = nullptr;
  std::string fileIdText;
  for (UploadPart& part : result->parts) {
    if (part.kind == PartDecision::Spool && !file) file = &part;
    if (part.kind == PartDecision::KeepText && fileIdText.empty()) fileIdText = part.text;
  }
  std::optional<std::uint8_t> fileId;
  if (auto query = request.queryParam("fileId")) fileId = parseFtcFileId(*query);
  if (!fileId && !fileIdText.empty()) fileId = parseFtcFileId(fileIdText);
  if (!fileId) {
    response::msg(reply, 400, kFileIdText);
    return;
  }
  if (file && file->tooLarge) {
    response::msg(reply, 413, "RDM FTC file exceeds the 16 MiB limit");
    return;
  }
  if (file && file->writeFailed) {
    response::msg(reply, 500, "Failed to store upload file");
    return;
  }
  if (!file || file->bytes == 0 || file->file.empty()) {
    response::msg(reply, 400, "Missing multipart file field 'file'");
    return;
  }
  // The job reads the spooled file once; the file goes with the job.
  auto spooled = std::make_shared<core::SpoolFile>(std::move(file->file));
  start(reply, deviceId, [core = core_, deviceId, id = *fileId, spooled]() {
    std::ifstream in(spooled->path(), std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    if (!in.eof() && in.fail()) throw std::runtime_error("Spooled RDM FTC file unreadable");
    nlohmann::json result = core->deviceDeviceIdRdmFtcFileUploadPost(deviceId, id, bytes);
    return captured([&](const core::Reply& answer) { response::json(answer, 200, result); });
  });
}

void RdmFileTransferHttp::handleRdmFtcDownload(const core::Request& request,
                                               const core::Reply& reply,
                                               const std::string& deviceId) {
  std::optional<std::uint8_t> fileId;
  if (auto query = request.queryParam("fileId")) fileId = parseFtcFileId(*query);
  std::vector<std::uint8_t> key;
  if (!request.body.empty()) {
    nlohmann::json value = mx::parseJsonOrDiscarded(request.body);
    if (value.is_discarded()) {
      response::msg(reply, 400, "Invalid RDM FTC download request");
      return;
    }
    if (!fileId) fileId = readFtcFileIdFromJson(value);
    if (value.is_object()) {
      auto plain = value.find("downloadKey");
      if (plain != value.end() && plain->is_string()) {
        const std::string& text = plain->get_ref<const std::string&>();
        key.assign(text.begin(), text.end());
      }
      auto hex = value.find("downloadKeyHex");
      if (hex != value.end() && hex->is_string()) {
        auto decoded = parseHexKey(hex->get_ref<const std::string&>());
        if (!decoded) {
          response::msg(reply, 400, "downloadKeyHex must contain at most 16 hexadecimal bytes");
          return;
        }
        key = std::move(*decoded);
      }
    }
  }
  if (!fileId) {
    response::msg(reply, 400, kFileIdText);
    return;
  }
  if (key.size() > kFtcDownloadKeyMaxBytes) {
    response::msg(reply, 400, "downloadKey must be at most 16 bytes");
    return;
  }
  start(reply, deviceId, [core = core_, deviceId, id = *fileId, key]() {
    std::vector<std::uint8_t> bytes;
    std::string fileName;
    core->deviceDeviceIdRdmFtcFileDownloadGet(deviceId, id, key, bytes, fileName);
    core::Response response(200);
    response.headers.set("Content-Type", "application/octet-stream");
    response.headers.set("Content-Disposition", attachmentDisposition(fileName));
    response.body.assign(bytes.begin(), bytes.end());
    return response;
  });
}

void registerRdmFileTransferRoutes(core::Router& router,
                                   std::shared_ptr<RdmFileTransferHttp> transfers) {
  auto decide = [transfers](const core::Request&, const PartHeader& header,
                            const std::vector<PartHeader>& earlier) {
    return transfers->decideUploadPart(header, earlier);
  };
  auto onHeader = [transfers](const core::Request& request) {
    return transfers->checkUploadDevice(std::string(request.param("deviceId")));
  };
  router.add(
      {core::Method::Post}, "/api/device/{deviceId}/rdm-ftc/upload",
      [transfers](const core::Request& request, core::Reply reply) {
        transfers->handleStreamedRdmFtcUpload(request, reply,
                                              std::string(request.param("deviceId")));
      },
      core::RouteOptions(core::BodyPolicy::spoolMultipart(kFtcUploadBodyCap, decide), onHeader));
  router.add(
      {core::Method::Post}, "/api/device/{deviceId}/rdm-ftc/download",
      [transfers](const core::Request& request, core::Reply reply) {
        transfers->handleRdmFtcDownload(request, reply, std::string(request.param("deviceId")));
      },
      core::RouteOptions(core::BodyPolicy::whole(kFtcDownloadBodyLimit)));
}

}  // namespace mx::http
