#include "SessionArtifactUploads.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "ArtifactUploader.h"
#include "BoundedJson.h"
#include "OVLogSession.h"
#include "OVLogging.h"
#include "SentryUtils.h"
#include "WritablePaths.h"

namespace fs = std::filesystem;

std::string captureLabelForPort(std::string_view fileName) {
  static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
      {"_port6454", "Art-Net"},
      {"_port5568", "sACN"},
      {"_port5569", "LLRP"},
      {"_port5683", "Sig-Net"},
  };
  for (const auto& [port, label] : kLabels) {
    if (fileName.find(port) != std::string_view::npos) return std::string(label);
  }
  return "Capture";
}

namespace {

bool isSecretMember(std::string key) {
  static constexpr std::string_view kSecrets[] = {
      "password", "passphrase", "k0hex",         "k0passphrase",      "keys",
      "secret",   "ticket",     "offlineticket", "registrationproof", "token"};
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::find(std::begin(kSecrets), std::end(kSecrets), key) != std::end(kSecrets);
}

void maskSecrets(nlohmann::ordered_json& value) {
  if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      if (isSecretMember(key)) {
        member = "***";
      } else {
        maskSecrets(member);
      }
    }
  } else if (value.is_array()) {
    for (auto& element : value) maskSecrets(element);
  }
}

// The line as it may be sent, or nothing when it is no JSON object.
std::optional<std::string> redactLogLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  nlohmann::ordered_json record;
  try {
    record = mx::parseOrderedJson(line);
  } catch (const nlohmann::ordered_json::exception&) {
    return std::nullopt;
  }
  if (!record.is_object()) return std::nullopt;
  maskSecrets(record);
  return record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

RedactedLog redactLogText(std::string_view text) {
  RedactedLog result;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (auto kept = redactLogLine(line)) {
      result.text += *kept;
      result.text += '\n';
    } else {
      ++result.droppedLines;
    }
  }
  return result;
}

namespace SentryUtils {
namespace {

struct UploadTimer {
  std::mutex mutex;
  RunAfter runAfter;
  std::array<std::chrono::milliseconds, 3> delays = kUploadPassDelays;
};

UploadTimer& uploadTimer() {
  static UploadTimer instance;
  return instance;
}

bool isRegularFile(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(fs::symlink_status(path, error));
}

std::string kindOf(const ArtifactFile& file) {
  if (file.type == "Server") return "server-log";
  if (file.type == "Client") return "client-log";
  return file.contentType == "application/octet-stream" ? "pcap" : "other";
}

// A private file in the uploads folder, removed when it goes.
class TemporaryFile {
 public:
  TemporaryFile() {
    std::string pattern =
        (ensureWritableDirectory(resolveWritableRoot() / "uploads") / ".log-upload-XXXXXX")
            .string();
    const int fd = ::mkstemp(pattern.data());  // mode 0600
    if (fd < 0) throw std::runtime_error("cannot create a temporary file for a log upload");
    ::close(fd);
    path_ = pattern;
  }
  ~TemporaryFile() {
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Streams the log through the redaction filter into `target`, line by line.
bool writeRedactedLog(const fs::path& source, const fs::path& target) {
  std::ifstream in(source, std::ios::binary);
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  if (!in || !out) return false;
  int dropped = 0;
  std::string line;
  while (std::getline(in, line)) {
    if (auto kept = redactLogLine(line)) {
      out << *kept << '\n';
    } else {
      ++dropped;
    }
  }
  if (dropped > 0) {
    OVLOG(3)
        .metadata("path", source.string())
        .metadata("droppedLines", dropped)
        .message("[LOG UPLOAD] Lines that are no JSON object left out");
  }
  return static_cast<bool>(out.flush());
}

std::optional<std::string> uploadOne(const std::string& installId, const std::string& sessionId,
                                     const ArtifactFile& file) {
  const std::string kind = kindOf(file);
  if (file.type != "Server" && file.type != "Client") {
    return ArtifactUploader::uploadFile(installId, sessionId, file.name, file.path,
                                        file.contentType, kind);
  }
  const TemporaryFile redacted;
  if (!writeRedactedLog(file.path, redacted.path())) {
    OVLOG(3).metadata("path", file.path).message("[LOG UPLOAD] Log could not be filtered");
    return std::nullopt;
  }
  return ArtifactUploader::uploadFile(installId, sessionId, file.name, redacted.path(),
                                      file.contentType, kind);
}

}  // namespace

void setUploadTimer(RunAfter runAfter, std::array<std::chrono::milliseconds, 3> delays) {
  std::lock_guard lock(uploadTimer().mutex);
  uploadTimer().runAfter = std::move(runAfter);
  uploadTimer().delays = delays;
}

void scheduleSentryUploads() {
  if (!sentryEnabled || !telemetryConsent || uploadsScheduled) return;
  RunAfter runAfter;
  std::array<std::chrono::milliseconds, 3> delays;
  {
    std::lock_guard lock(uploadTimer().mutex);
    runAfter = uploadTimer().runAfter;
    delays = uploadTimer().delays;
  }
  if (!runAfter) {
    OVLOG(3).message("[SENTRY] No timer for the upload passes; uploads not scheduled");
    return;
  }
  if (uploadsScheduled.exchange(true)) return;
  OVLOG(2).message("[SENTRY] Scheduled uploads");
  for (size_t pass = 0; pass < delays.size(); ++pass) {
    // The pass is named by its nominal delay, whatever the timer was given.
    const int delaySeconds = static_cast<int>(
        std::chrono::duration_cast<std::chrono::seconds>(kUploadPassDelays[pass]).count());
    runAfter(delays[pass], [delaySeconds] {
      if (!sentryEnabled || !telemetryConsent) return;
      try {
        std::thread([delaySeconds] { uploadAll(delaySeconds); }).detach();
      } catch (const std::system_error& error) {
        OVLOG(4).error(error.what()).message("[SENTRY] Upload pass could not be started");
      }
    });
  }
}

void uploadAll(int delaySeconds) {
  if (!sentryEnabled || !telemetryConsent) return;
  try {
    const OVLogging::LogSession& session = OVLogging::LogSession::instance();
    OVLOG(2).metadata("delaySec", delaySeconds).message("Uploading log files to artifact store");
    if (!sentryEnabled || !telemetryConsent) return;
    const ArtifactUploadSummary summary =
        uploadSessionArtifacts(session.installId(), session.sessionId());
    OVLOG(2)
        .metadata("uploadedFiles", summary.uploaded)
        .metadata("failures", summary.failed)
        .message("[SENTRY] Uploaded artifacts to Faldrey");
  } catch (const std::exception& error) {
    // A detached pass must end, never take the server down.
    OVLOG(4).error(error.what()).message("[SENTRY] Upload pass failed");
  }
}

std::vector<ArtifactFile> collectLogFiles(const std::string& sessionId) {
  const fs::path folder = OVLogging::logDirectory();
  std::vector<ArtifactFile> files;
  const std::pair<std::string, std::string> logs[] = {
      {"Server", "marlix-server-" + sessionId + ".log"},
      {"Client", "marlix-client-" + sessionId + ".log"},
  };
  for (const auto& [type, name] : logs) {
    const fs::path path = folder / name;
    if (isRegularFile(path)) {
      files.push_back({path.string(), name, type, "text/plain"});
    } else {
      OVLOG(3)
          .metadata("type", type)
          .metadata("path", path.string())
          .message("[LOG UPLOAD] File not found");
    }
  }
  const std::string marker = "-" + sessionId + "_port";
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code statusError;
    // Never through a link: only the session's own files leave the machine.
    if (!fs::is_regular_file(it->symlink_status(statusError)) || statusError) continue;
    const std::string name = it->path().filename().string();
    if (it->path().extension() != ".pcap" || name.find(marker) == std::string::npos) continue;
    std::error_code sizeError;
    const auto size = it->file_size(sizeError);
    if (!sizeError && size == 0) continue;
    files.push_back(
        {it->path().string(), name, captureLabelForPort(name), "application/octet-stream"});
  }
  return files;
}

ArtifactUploadSummary uploadSessionArtifacts(const std::string& installId,
                                             const std::string& sessionId) {
  ArtifactUploadSummary summary;
  const std::vector<ArtifactFile> files = collectLogFiles(sessionId);
  summary.total = static_cast<int>(files.size());
  for (const ArtifactFile& file : files) {
    if (!isRegularFile(file.path)) {
      OVLOG(3)
          .metadata("type", file.type)
          .metadata("path", file.path)
          .message("[ARTIFACT] File not found");
      ++summary.failed;
      continue;
    }
    if (auto url = uploadOne(installId, sessionId, file)) {
      summary.artifacts.push_back({file.name, file.type, file.contentType, *url});
      ++summary.uploaded;
    } else {
      ++summary.failed;
    }
  }
  return summary;
}

}  // namespace SentryUtils
