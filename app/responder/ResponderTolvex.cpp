// The Tolvex interface of the device: its emulation and hooks, the listener, the in-process
// entry, the failure rules of the interface and the image upload.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "OVLogging.h"
#include "OVNetworkLinkInterface.h"
#include "ResponderApp.h"
#include "TolvexMultipart.h"

using nimbrel::webui::AuthResponse;

namespace fs = std::filesystem;

namespace {

constexpr const char* kTextType = "text/plain; charset=utf-8";
// Used when a failure rule asks for a hold but gives a delay of 0.
constexpr std::chrono::milliseconds kDefaultHold{30000};

// Removes the temporary image on every way out that did not move it into place.
class TempFileGuard {
 public:
  explicit TempFileGuard(std::string path) : path_(std::move(path)) {}
  ~TempFileGuard() {
    // A failed unlink is ignored, since a destructor has no way to report it.
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  // A copy would unlink the same path a second time, so copying is ruled out.
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;

 private:
  std::string path_;
};

}  // namespace

// Connects the emulator to the device: network, reboot and reset requests become calls on this
// object, and failureCheck lets the injection rules decide about a target. The hooks capture this,
// so the emulator must not outlive the app.
void ResponderApp::createTolvexEmulation() {
  TolvexEmulatorHooks hooks;
  hooks.applyNetwork = [this](IPv4 address, IPv4 mask) {
    return requestTolvexNetworkSave(address, mask);
  };
  hooks.reboot = [this] { return requestShutdownScript("TOLVEX Reboot_Device", 0, false); };
  hooks.resetToDefaults = [this] { return requestFactoryResetScript("TOLVEX Reset_Default"); };
  // Identify requests are accepted without any action.
  hooks.identify = [](bool) { return true; };
  hooks.failureCheck = [this](const std::string& target) {
    return checkTolvexFailureInjection(target);
  };
  tolvexEmulation_ = std::make_unique<TolvexDeviceEmulator>(config_, std::move(hooks), clock_);
  const ArtNetNetworkIdentity& network = nodeNetwork();
  // Without a link the emulator gets a default MAC address.
  const MacAddress mac = networkLink_ != nullptr ? networkLink_->getMac() : MacAddress();
  tolvexEmulation_->setNetworkAddress(network.ip, network.mask, mac.bytes());
}

void ResponderApp::startTolvexHttpServer() {
  std::lock_guard lock(tolvexServerMutex_);
  // Does nothing when the listener already runs, the interface is disabled or the app has shut
  // down. The lock is held until the listener has started, so two callers cannot both create one.
  if (tolvexHttpServer_ || !config_.tolvex.enabled || shutDown_) return;
  auto upload = [this](const std::string& contentType, const std::string& bodyPath,
                       const std::string& sourceIp) {
    return handleTolvexUploadCgi(contentType, bodyPath, sourceIp);
  };
  auto router = [this](const nimbrel::webui::AuthRequest& request) -> std::optional<AuthResponse> {
    // Without an emulator the router returns nullopt instead of a reply.
    if (!tolvexEmulation_) return std::nullopt;
    // The listener's own thread: a hold sleeps here and delays only this listener.
    return tolvexEmulation_->handle(request.method, request.path, request.body);
  };
  tolvexHttpServer_ = std::make_unique<WebServer>(
      config_.tolvex.bindAddress, config_.tolvex.httpPort, WebServer::TextProvider{},
      WebServer::TextProvider{}, upload, [] { return updateTipsPage(); },
      [this] { return renderUploadInfoPage(); }, router,
      WebServer::Options{false, false, false, true}, "Tamsel Tolvex HTTP");
  tolvexHttpServer_->start();
}

void ResponderApp::stopTolvexHttpServer() {
  std::unique_ptr<WebServer> server;
  {
    std::lock_guard lock(tolvexServerMutex_);
    // The move empties the member under the lock, so a second stop finds nothing to join and a
    // later start can create a new listener.
    server = std::move(tolvexHttpServer_);
  }
  // Joined outside the lock: a request the listener holds may take a while to finish.
  server.reset();
}

TolvexHttpResult ResponderApp::handleTolvexHttpRequest(const std::string& method,
                                                       const std::string& target,
                                                       const std::string& contentType,
                                                       const std::string& body,
                                                       const std::string& sourceIp) {
  // Uploads are taken out before the emulator is asked, so they work without one and carry no
  // hold. The prefix test lets a query string follow the path.
  if (method == "POST" && target.starts_with("/upload.cgi")) {
    return {handleTolvexUploadCgi(contentType, body, sourceIp), {}};
  }
  if (!tolvexEmulation_) return {};
  return tolvexEmulation_->handleInProcess(method, target, body);
}

std::optional<AuthResponse> ResponderApp::completeHeldTolvexHttpRequest(const std::string& method,
                                                                        const std::string& target,
                                                                        const std::string& body) {
  if (!tolvexEmulation_) return std::nullopt;
  return tolvexEmulation_->route(method, target, body);
}

// Looks up a rule under "tolvex:" plus the target and turns it into either a reply or a hold, not
// both. An HttpError rule gives a 500 at once. Another mode gives a hold: delayMs 1500 holds for
// 1.5 seconds, delayMs 0 for the default 30. Without a rule the outcome is empty.
TolvexFailureOutcome ResponderApp::checkTolvexFailureInjection(const std::string& target) {
  const std::optional<FailureInjectionRule> rule = failureInjection_.consume("tolvex:" + target);
  if (!rule) return {};
  if (rule->mode == FailureMode::HttpError) {
    return {AuthResponse{500, "Injected HTTP error\n", kTextType, {}}, {}};
  }
  return {std::nullopt,
          rule->delayMs == 0 ? kDefaultHold : std::chrono::milliseconds(rule->delayMs)};
}

// Returns a copy made under the status lock. That lock is separate from uploadMutex_, so progress
// can be read while an upload is still running.
TolvexUploadStatus ResponderApp::tolvexUploadStatus() {
  std::lock_guard lock(uploadStatusMutex_);
  return uploadStatus_;
}

std::string ResponderApp::renderUploadInfoPage() {
  return renderUploadStatusPage(tolvexUploadStatus());
}

// Replaces the whole status under one lock, so a reader does not see the state of one step with
// the file details of another.
void ResponderApp::setUploadStatus(TolvexUploadState state, std::string message,
                                   const std::string& sourceIp, const std::string& fileName,
                                   const std::string& storedPath, const std::string& sha256,
                                   uint64_t sizeBytes) {
  std::lock_guard lock(uploadStatusMutex_);
  uploadStatus_ = {state, std::move(message), sourceIp, fileName, storedPath, sha256, sizeBytes};
}

// Takes an upload from request to running update: temporary file, multipart parsing, field checks,
// stored name, metadata, then the shutdown and update scripts. Each step must succeed before the
// next begins, and the status is updated along the way for the info page.
AuthResponse ResponderApp::handleTolvexUploadCgi(const std::string& contentType,
                                                 const std::string& bodyPath,
                                                 const std::string& sourceIp) {
  // Held to the end, scripts included, so uploads run one after another and share the single
  // status without mixing.
  std::lock_guard serial(uploadMutex_);
  setUploadStatus(TolvexUploadState::Receiving, "receiving upload", sourceIp, "", "", "", 0);
  // Ends an upload that has no usable result: the status loses its file details, and the message
  // goes to the status, the log and the reply alike.
  const auto fail = [&](int status, const std::string& message) {
    setUploadStatus(TolvexUploadState::Failed, message, sourceIp, "", "", "", 0);
    OVPLOG_ERROR << "TOLVEX upload: " << message;
    return AuthResponse{status, message + "\n", kTextType, {}};
  };
  if (config_.softwareExtractionPath.empty()) {
    return fail(500, "integration.software_extraction_path is empty");
  }
  const fs::path incoming = fs::path(config_.softwareExtractionPath) / "incoming";
  try {
    std::error_code error;
    fs::create_directories(incoming, error);
    // An existing folder is no error for create_directories, so its permissions are also reset
    // here to owner-only.
    if (!error) fs::permissions(incoming, fs::perms::owner_all, fs::perm_options::replace, error);
    if (error) return fail(500, "failed to create incoming update directory: " + error.message());
  } catch (const std::exception& e) {
    return fail(500, std::string("failed to create incoming update directory: ") + e.what());
  }

  // A name of our own, made with O_EXCL: no other upload or program shares it.
  std::string tempPath = (incoming / (currentUnixMillisText() + "_upload-XXXXXX.tmp")).string();
  // Replaces the XXXXXX inside tempPath itself, so the string then holds the real name. The 4 is
  // the length of the ".tmp" suffix that must stay untouched.
  const int fd = ::mkostemps(tempPath.data(), 4, O_CLOEXEC);
  if (fd < 0) {
    return fail(500, std::string("failed to create temp upload file: ") + std::strerror(errno));
  }
  ::close(fd);
  // From here on, each early return removes the temporary file. The guard sits in a unique_ptr so
  // that it can be ended before the function does.
  auto guard = std::make_unique<TempFileGuard>(tempPath);

  TolvexUploadParts parts;
  std::string parseError;
  if (!parseMultipartFormDataFile(contentType, bodyPath, tempPath, parts, parseError)) {
    return fail(400, "invalid multipart request: " + parseError);
  }
  if (!parts.hasFile) return fail(400, "missing multipart field 'webUpgradeFile'");
  if (trimWhitespace(parts.uploadFileText) != "Start Upgrade") {
    return fail(400, "missing or invalid multipart field 'uploadfile' (expected 'Start Upgrade')");
  }
  // The name declared in its own field wins over the one in the file part; "upload.bin" is used
  // when both are empty.
  std::string effectiveName = parts.fileName;
  if (const std::string declared = trimWhitespace(parts.declaredFileName); !declared.empty()) {
    effectiveName = declared;
  }
  if (effectiveName.empty()) effectiveName = "upload.bin";
  const std::string declaredSha = trimWhitespace(parts.declaredSha256);
  // The declared hash is optional and may be in upper case. Only that side is lowered, so
  // parts.sha256 has to be lower case already.
  if (!declaredSha.empty() && toLowerAscii(declaredSha) != parts.sha256) {
    return fail(400, "sha256 mismatch for multipart field 'ov_sha256'");
  }
  setUploadStatus(TolvexUploadState::Verifying, "verifying upload", sourceIp, effectiveName, "",
                  parts.sha256, parts.sizeBytes);

  // Hard links fail when the name exists, so no earlier file is ever replaced.
  const std::string storedName =
      currentUnixMillisText() + "_" + sanitizeUploadFileName(effectiveName);
  std::string storedPath = (incoming / storedName).string();
  // Each retry appends a number to the original stored name, not to the last attempt: "5_a.bin",
  // then "5_a.bin_1", then "5_a.bin_2". An error other than a taken name ends the loop.
  for (unsigned n = 1; ::link(tempPath.c_str(), storedPath.c_str()) != 0; ++n) {
    if (errno != EEXIST) {
      return fail(500,
                  std::string("failed to move upload file into place: ") + std::strerror(errno));
    }
    storedPath = (incoming / (storedName + "_" + std::to_string(n))).string();
  }
  guard.reset();  // the image now lives under its stored name only

  // The image is already in place, so a failure from here on answers 500 but leaves the image in
  // the folder.
  try {
    const nlohmann::json metadata = {
        {"effective_filename", effectiveName},
        {"original_filename", parts.fileName},
        {"sha256", parts.sha256},
        {"sha256_provided", !declaredSha.empty()},
        {"size_bytes", parts.sizeBytes},
        {"source_ip", sourceIp},
        {"stored_at_unix_ms", currentUnixMillisText()},
        {"stored_file", storedPath},
    };
    std::ofstream out(storedPath + ".json", std::ios::binary | std::ios::trunc);
    if (!out.is_open()) return fail(500, "failed to write upload metadata file");
    // File names come from the client and may not be valid UTF-8. The replace handler substitutes
    // bad bytes, where the default would throw.
    out << metadata.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    // Flushing first makes a buffered write error show in the check below; the destructor would
    // swallow it.
    out.flush();
    if (!out.good()) return fail(500, "failed to flush upload metadata file");
  } catch (const std::exception& e) {
    return fail(500, std::string("failed to store upload: ") + e.what());
  }

  // Unlike fail, this keeps the file details in the status, because the image is stored even when
  // a script could not be run. Only the Stored state answers 200.
  const auto finish = [&](TolvexUploadState state, const std::string& message) {
    setUploadStatus(state, message, sourceIp, effectiveName, storedPath, parts.sha256,
                    parts.sizeBytes);
    if (state == TolvexUploadState::Stored) {
      OVPLOG_INFO << "TOLVEX upload: stored file='" << storedPath << "' bytes=" << parts.sizeBytes
                  << " sha256=" << parts.sha256;
      return AuthResponse{200, "Upload stored\n", kTextType, {}};
    }
    OVPLOG_ERROR << "TOLVEX upload: " << message << " path=" << storedPath;
    return AuthResponse{500, message + "\n", kTextType, {}};
  };
  if (config_.demoAcceptUploads) {
    return finish(TolvexUploadState::Stored, "upload stored, no script run");
  }
  // The shutdown script must succeed before the update script is requested; if it fails, the
  // update is not launched.
  if (!requestShutdownScript("TOLVEX upload pre-update shutdown", 0, true)) {
    return finish(TolvexUploadState::Failed,
                  "upload stored, but failed to run shutdown script before update");
  }
  if (!requestSoftwareUpdateScript("TOLVEX upload", storedPath)) {
    return finish(TolvexUploadState::Failed,
                  "upload stored, but failed to launch software update script");
  }
  return finish(TolvexUploadState::Stored,
                "upload stored, shutdown completed, update script launched");
}
