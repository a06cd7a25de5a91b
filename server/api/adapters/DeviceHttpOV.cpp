#include "DeviceHttpOV.h"

#include <charconv>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "ApiResponse.h"
#include "DeviceApiOVBase.h"
#include "DeviceNotFoundError.h"
#include "HttpServer.h"
#include "OVLogging.h"
#include "StringFunctions.h"
#include "WritablePaths.h"

namespace mx::http {

namespace model = org::openapitools::server::model;
using core::PartDecision;
using core::PartHeader;
using core::UploadPart;
using core::UploadResult;
using detail::TolvexUploadKind;

namespace {

constexpr const char* kSource = "server/api/adapters/DeviceHttpOV";

OVLogging::LogBuilder record(const char* function, int line, int level) {
  return OVLogging::LogBuilder(kSource, function, line).withLevel(level);
}

// The status codes a command reply may carry: those the HTTP library defines.
bool isKnownStatusCode(long code) {
  return (code >= 100 && code <= 103) || (code >= 200 && code <= 208) || code == 226 ||
         (code >= 300 && code <= 308) || (code >= 400 && code <= 418) ||
         (code >= 421 && code <= 426) || code == 428 || code == 429 || code == 431 || code == 451 ||
         (code >= 500 && code <= 508) || code == 510 || code == 511;
}

// A read's result as JSON 200; a device that is not there 404, an id that is no UUID 400,
// anything else 500. `notFound` and `failed` are the warnings' texts; the 400 is not logged.
template <class Read>
void replyRead(const core::Reply& reply, const char* function, const char* notFound,
               const char* failed, Read&& read) {
  nlohmann::json body;
  try {
    body = read();
  } catch (const mx::core::DeviceNotFoundError& error) {
    record(function, __LINE__, 3).error(error.what()).message(notFound);
    response::msg(reply, 404, error.what());
    return;
  } catch (const std::invalid_argument& error) {
    response::msg(reply, 400, error.what());
    return;
  } catch (const std::exception& error) {
    record(function, __LINE__, 3).error(error.what()).message(failed);
    response::msg(reply, 500, error.what());
    return;
  }
  response::json(reply, 200, body);
}

std::string kindText(TolvexUploadKind kind) { return std::string(detail::uploadKindText(kind)); }

UploadPart* firstFilePart(UploadResult& result) {
  for (UploadPart& part : result.parts)
    if (part.header.hasFileName) return &part;
  return nullptr;
}

}  // namespace

namespace detail {

std::string_view uploadKindText(TolvexUploadKind kind) {
  return kind == TolvexUploadKind::WebInterface ? "web-interface" : "firmware";
}

int commandStatusCodeForResponse(const model::CommandResponse& response) {
  const std::string& text = response.getStatus();
  int code = 0;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  // from_chars takes an optional "-" and digits only: no "+", no blanks.
  auto [stop, error] = std::from_chars(begin, end, code, 10);
  if (!text.empty() && error == std::errc() && stop == end && isKnownStatusCode(code)) return code;
  record("mx::http::detail::commandStatusCodeForResponse", __LINE__, 4)
      .metadata("command_status", text)
      .message("Command response contained invalid HTTP status");
  return 500;
}

void replyCommandResponse(const core::Reply& reply, const model::CommandResponse& response) {
  response::json(reply, static_cast<unsigned>(commandStatusCodeForResponse(response)),
                 nlohmann::json(response));
}

void respondStreamedTolvexUpload(mx::core::TolvexUploadApi& uploads, TolvexUploadKind kind,
                                 const std::string& deviceId,
                                 std::shared_ptr<const mx::core::TolvexUploadFile> file,
                                 const core::Reply& reply) {
  auto failed = [&](int line, int level, const std::exception& error, const char* message) {
    OVLogging::LogBuilder(kSource, "mx::http::detail::respondStreamedTolvexUpload", line)
        .withLevel(level)
        .deviceId(deviceId)
        .metadata("uploadKind", kindText(kind))
        .error(error.what())
        .message(message);
  };
  try {
    model::CommandResponse answer = kind == TolvexUploadKind::WebInterface
                                        ? uploads.uploadTolvexWebInterfaceFile(deviceId, file)
                                        : uploads.uploadTolvexFirmwareFile(deviceId, file);
    file.reset();
    replyCommandResponse(reply, answer);
  } catch (const mx::core::DeviceNotFoundError& error) {
    failed(__LINE__, 3, error, "Tolvex streamed upload rejected: device not found");
    response::msg(reply, 404, error.what());
  } catch (const std::invalid_argument& error) {
    failed(__LINE__, 3, error, "Tolvex streamed upload rejected: invalid request");
    response::msg(reply, 400, error.what());
  } catch (const std::exception& error) {
    failed(__LINE__, 4, error, "Tolvex streamed upload failed");
    response::msg(reply, 500, "Tolvex upload failed");
  }
}

}  // namespace detail

std::optional<std::string> sanitizeUploadFileName(std::string_view fileName) {
  std::string name(fileName);
  for (char& c : name)
    if (c == '\\') c = '/';
  std::string_view rest = name;
  std::string_view last;
  while (true) {
    std::size_t slash = rest.find('/');
    std::string_view element = rest.substr(0, slash);
    if (element == "..") return std::nullopt;
    if (slash == std::string_view::npos) {
      last = element;
      break;
    }
    rest.remove_prefix(slash + 1);
  }
  if (last.empty()) return std::string("upload.bin");
  std::string cleaned;
  for (char c : last.substr(0, kUploadFileNameMaxBytes)) {
    bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_';
    cleaned.push_back(kept ? c : '_');
  }
  return cleaned;
}

std::filesystem::path tolvexSpoolFolder() { return resolveWritableRoot() / "uploads" / "tolvex"; }

std::filesystem::path makeSpoolPath(const std::string& cleanedName) {
  return tolvexSpoolFolder() / (StringFunctions::generateUuidString() + "_" + cleanedName);
}

std::shared_ptr<const mx::core::TolvexUploadFile> makeSpoolUploadFile(std::filesystem::path path,
                                                                      std::string fileName,
                                                                      std::uint64_t size) {
  auto* file = new mx::core::TolvexUploadFile{std::move(path), std::move(fileName), size};
  return std::shared_ptr<const mx::core::TolvexUploadFile>(
      file, [](const mx::core::TolvexUploadFile* spooled) {
        std::error_code ignored;
        std::filesystem::remove(spooled->path, ignored);
        delete spooled;
      });
}

PartDecision decideTolvexUploadPart(const PartHeader& header,
                                    const std::vector<PartHeader>& earlier, TolvexUploadKind kind) {
  for (const PartHeader& before : earlier)
    if (before.hasFileName) return PartDecision::ignore();
  if (!header.hasFileName) return PartDecision::ignore();
  std::optional<std::string> name = sanitizeUploadFileName(header.fileName);
  if (!name) return PartDecision::refuse();
  try {
    std::filesystem::path path = makeSpoolPath(*name);
    PartDecision decision = PartDecision::spool(path, kTolvexUploadFileLimit);
    // The spool writer opens the file, so the line is written once it knows.
    decision.onOpened = [kind, name = *name, path = path.string()](bool opened) {
      OVPLOG_INFO << "Tolvex " << detail::uploadKindText(kind)
                  << " recovery upload spooling filename='" << name << "' path='" << path
                  << "' opened=" << (opened ? "true" : "false");
    };
    return decision;
  } catch (const std::exception& error) {
    record("mx::http::decideTolvexUploadPart", __LINE__, 4)
        .metadata("uploadKind", kindText(kind))
        .error(error.what())
        .message("Tolvex streamed upload failed to prepare spool file");
    // An empty spool path is a part the layer marks as not written.
    return PartDecision::spool({}, kTolvexUploadFileLimit);
  }
}

void handleStreamedTolvexUpload(mx::core::TolvexUploadApi& uploads, TolvexUploadKind kind,
                                const core::Request& request, const core::Reply& reply,
                                const std::string& deviceId) {
  UploadResult* result = request.upload();
  if (!result || result->reader != UploadResult::Reader::Ok) {
    response::msg(reply, 400, "Invalid multipart upload request");
    return;
  }
  UploadPart* part = firstFilePart(*result);
  if (!part) {
    response::msg(reply, 400, "Missing multipart file field 'file'");
    return;
  }
  if (part->kind == PartDecision::Refuse) {
    response::msg(reply, 400, "Invalid upload filename");
    return;
  }
  if (part->tooLarge) {
    response::msg(reply, 413, "Upload file exceeds the 1 GB limit");
    return;
  }
  if (part->writeFailed || part->file.empty()) {
    response::msg(reply, 500, "Failed to store upload file");
    return;
  }
  std::string name = sanitizeUploadFileName(part->header.fileName).value_or("upload.bin");
  OVPLOG_INFO << "Tolvex " << detail::uploadKindText(kind) << " recovery upload spooled filename='"
              << name << "' path='" << part->file.path().string() << "' bytes=" << part->bytes;
  std::uint64_t bytes = part->bytes;
  auto file = makeSpoolUploadFile(part->file.release(), std::move(name), bytes);
  detail::respondStreamedTolvexUpload(uploads, kind, deviceId, std::move(file), reply);
}

DeviceHttpOV::DeviceHttpOV(mx::core::DeviceApiOVBase& core, mx::core::TolvexUploadApi& uploads)
    : core_(core), uploads_(uploads) {}

void DeviceHttpOV::deviceDeviceIdActivityLogsGet(const Request&, Reply reply,
                                                 std::string deviceId) {
  replyRead(reply, "DeviceHttpOV::deviceDeviceIdActivityLogsGet",
            "Device not found fetching activity logs", "Error fetching activity logs", [&] {
              nlohmann::json entries = nlohmann::json::array();
              for (const auto& entry : core_.deviceDeviceIdActivityLogsGet(deviceId))
                entries.push_back(entry);
              return entries;
            });
}

void DeviceHttpOV::deviceDeviceIdCuesGet(const Request&, Reply reply, std::string deviceId) {
  replyRead(reply, "DeviceHttpOV::deviceDeviceIdCuesGet", "Device not found fetching cues",
            "Error fetching cues",
            [&] { return nlohmann::json(core_.deviceDeviceIdCuesGet(deviceId)); });
}

void DeviceHttpOV::deviceDeviceIdArtnetPortPost(const Request&, Reply reply, std::string deviceId,
                                                model::ArtNetPortUpdate body) {
  detail::replyCommandResponse(reply, core_.deviceDeviceIdArtnetPortPost(deviceId, body));
}

void DeviceHttpOV::deviceDeviceIdDeviceNamePost(const Request&, Reply reply, std::string deviceId,
                                                model::UpdateDeviceNameRequest body) {
  detail::replyCommandResponse(reply, core_.deviceDeviceIdDeviceNamePost(deviceId, body));
}

void DeviceHttpOV::deviceDeviceIdDmxPersonalityPost(const Request&, Reply reply,
                                                    std::string deviceId,
                                                    model::UpdateDmxPersonalityRequest body) {
  detail::replyCommandResponse(reply, core_.deviceDeviceIdDmxPersonalityPost(deviceId, body));
}

void DeviceHttpOV::deviceDeviceIdDmxStartAddressPost(const Request&, Reply reply,
                                                     std::string deviceId,
                                                     model::UpdateDmxStartAddressRequest body) {
  detail::replyCommandResponse(reply, core_.deviceDeviceIdDmxStartAddressPost(deviceId, body));
}

void DeviceHttpOV::deviceDeviceIdFactoryResetPost(const Request&, Reply reply,
                                                  std::string deviceId) {
  detail::replyCommandResponse(reply, core_.deviceDeviceIdFactoryResetPost(deviceId));
}

void DeviceHttpOV::deviceDeviceIdFirmwareUpdatePost(const Request&, Reply reply,
                                                    std::string deviceId) {
  detail::replyCommandResponse(reply, core_.deviceDeviceIdFirmwareUpdatePost(deviceId));
}

void DeviceHttpOV::deviceDeviceIdIdentifyStatusPost(const Request&, Reply reply,
                                                    std::string deviceId, std::string status) {
  detail::replyCommandResponse(reply, core_.deviceDeviceIdIdentifyStatusPost(deviceId, status));
}

void DeviceHttpOV::deviceDeviceIdIpConfigPost(const Request&, Reply reply, std::string deviceId,
                                              model::DeviceDeviceIdIpConfigPost_request body) {
  detail::replyCommandResponse(reply, core_.deviceDeviceIdIpConfigPost(deviceId, body));
}

void DeviceHttpOV::deviceDeviceIdRebootPost(const Request&, Reply reply, std::string deviceId) {
  detail::replyCommandResponse(reply, core_.deviceDeviceIdRebootPost(deviceId));
}

void DeviceHttpOV::deviceDeviceIdTolvexPost(const Request&, Reply reply, std::string deviceId,
                                            model::UpdateTolvexProperty body) {
  detail::replyCommandResponse(reply, core_.deviceDeviceIdTolvexPost(deviceId, body));
}

void DeviceHttpOV::tolvexFirmwareUpload(const Request& request, Reply reply, std::string deviceId) {
  handleStreamedTolvexUpload(uploads_, TolvexUploadKind::Firmware, request, reply, deviceId);
}

void DeviceHttpOV::tolvexWebInterfaceUpload(const Request& request, Reply reply,
                                            std::string deviceId) {
  handleStreamedTolvexUpload(uploads_, TolvexUploadKind::WebInterface, request, reply, deviceId);
}

namespace {

using UploadEntry = void (DeviceHttpOV::*)(const core::Request&, core::Reply, std::string);

void addTolvexUploadRoute(core::Router& router, const std::shared_ptr<DeviceHttpOV>& api,
                          const std::string& suffix, TolvexUploadKind kind, UploadEntry entry) {
  auto decide = [kind](const core::Request&, const PartHeader& header,
                       const std::vector<PartHeader>& earlier) {
    return decideTolvexUploadPart(header, earlier, kind);
  };
  // The id is cut before any body byte is read, so a bad path never spools.
  auto onHeader = [suffix](const core::Request& request) {
    if (!extractDeviceIdFromPath(request.path, suffix))
      return core::HeaderDecision::respond(
          core::Response::json(404, compactJson({{"message", "Not Found"}, {"status", 404}})));
    return core::HeaderDecision::proceed();
  };
  router.add(
      {core::Method::Post}, "/api/device/{deviceId}" + suffix,
      [api, suffix, entry](const core::Request& request, core::Reply reply) {
        std::string deviceId = extractDeviceIdFromPath(request.path, suffix).value_or("");
        ((*api).*entry)(request, std::move(reply), std::move(deviceId));
      },
      core::RouteOptions(core::BodyPolicy::spoolMultipart(kTolvexUploadBodyCap, decide), onHeader));
}

}  // namespace

void registerMultipartUploadRoutes(core::Router& router, std::shared_ptr<DeviceHttpOV> api) {
  addTolvexUploadRoute(router, api, "/tolvex/firmware-upload", TolvexUploadKind::Firmware,
                       &DeviceHttpOV::tolvexFirmwareUpload);
  addTolvexUploadRoute(router, api, "/tolvex/web-interface-upload", TolvexUploadKind::WebInterface,
                       &DeviceHttpOV::tolvexWebInterfaceUpload);
  if (api->fileTransfer()) registerRdmFileTransferRoutes(router, api->fileTransfer());
}

}  // namespace mx::http
