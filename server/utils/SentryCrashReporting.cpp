#include "SentryCrashReporting.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "ArtifactUploader.h"
#include "CrashHandler.h"
#include "MinidumpReports.h"
#include "OVConfig.h"
#include "OVLogSession.h"
#include "OVLogging.h"
#include "RuntimeContainers.h"
#include "SentryClient.h"
#include "SentryUtils.h"
#include "SessionArtifactUploads.h"
#include "WritablePaths.h"

bool readTelemetryConsent(const std::map<std::string, std::string>& metadata) {
  const auto granted = metadata.find("consent_granted");
  if (granted == metadata.end() || granted->second != "true") return false;
  const auto version = metadata.find("consent_version");
  return version != metadata.end() && version->second == "1";
}

void initializeSentryIfEnabled(bool enabled, const MetadataReader& readAllMetadata) {
  SentryUtils::sentryEnabled = enabled;
  if (!enabled) return;
  std::map<std::string, std::string> metadata;
  if (!readAllMetadata(metadata)) {
    OVLOG(3).message("Failed to load metadata for Sentry initialization");
  }
  systemMetadata().with([&](auto& rows) { rows = metadata; });
  if (readTelemetryConsent(metadata)) {
    OVLOG(2).message("Telemetry consent present; initializing Sentry");
    SentryUtils::setArtifactUploadsEnabled(true);
  } else {
    OVLOG(2).message("Telemetry consent not granted; Sentry suppressed until opt-in");
  }
}

namespace SentryUtils {
namespace {

struct Running {
  std::mutex mutex;
  std::shared_ptr<SentryClient> client;
};

Running& running() {
  static Running instance;
  return instance;
}

bool endsWith(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Serial numbers and network addresses identify the machine more than a crash needs.
bool leftOutOfCrashReports(const std::string& key) {
  if (key.find("_serial_number") != std::string::npos) return true;
  if (key.rfind("network_", 0) != 0) return false;
  for (const char* suffix : {"_mac", "_ipv4", "_ipv6", "_mask4", "_mask6"}) {
    if (endsWith(key, suffix)) return true;
  }
  return false;
}

}  // namespace

std::string crashReportDsn() {
  const char* variable = std::getenv("SENTRY_DSN");
  if (variable != nullptr && *variable != '\0') return variable;
  return OVConfig::instance().getString("server.sentry_dsn", "");
}

std::string serviceEnvironment() {
  const char* variable = std::getenv("MARLIX_SERVICE_ENV");
  const std::string value = variable != nullptr ? variable : "";
  if (value.empty() || value == "prod") return "production";
  if (value == "dev") return "development";
  return value;
}

void initializeSentry() {
  if (!sentryEnabled || !telemetryConsent || sentryInitialized) return;
  const std::string dsn = crashReportDsn();
  if (dsn.empty()) {
    OVLOG(3)
        .metadata("variant", std::string(kVariant))
        .message("No Sentry DSN configured for this variant; events will not be sent");
  } else if (!ArtifactUploader::configureFromDsn(dsn)) {
    OVLOG(3).message("Could not parse Sentry DSN for artifact uploads; artifact uploads disabled");
  }
  const std::filesystem::path database = sentryDatabasePath();
  OVLOG(2).metadata("path", database.string()).message("Using Sentry database path");

  const OVLogging::LogSession& session = OVLogging::LogSession::instance();
  SentryClientOptions options;
  options.dsn = dsn;
  options.databasePath = database;
  options.release = releaseName();
  options.environment = serviceEnvironment();
  options.installId = session.installId();
  std::shared_ptr<SentryClient> client = SentryClient::start(std::move(options));
  if (!client) {
    OVLOG(3).message("[SENTRY] Crash reporting could not be started");
    return;
  }
  const std::pair<const char*, std::string> tags[] = {
      {"variant", std::string(kVariant)},
      {"surface", "server"},
      {"os", "linux"},
      {"app_version", std::string(kServerVersion)},
      {"server_version", std::string(kServerVersion)},
      {"session_id", session.sessionId()},
  };
  for (const auto& [key, value] : tags) client->setTag(key, value);
  std::map<std::string, std::string> metadata;
  systemMetadata().with([&](auto& rows) {
    for (const auto& [key, value] : rows) {
      if (!leftOutOfCrashReports(key)) metadata[key] = value;
    }
  });
  if (!metadata.empty()) client->setContext("system_metadata", std::move(metadata));

  const std::filesystem::path crashes = ensureWritableDirectory(database / "crashes");
  if (!installCrashHandler(crashes / client->crashDumpName())) {
    OVLOG(3).message("[SENTRY] Crash handler not installed");
  }
  {
    std::lock_guard lock(running().mutex);
    running().client = client;
  }
  setEventSender([client](const SentryEvent& event) { client->captureEvent(event); });
  sentryInitialized = true;
  OVLOG(2).message("Sentry session initialized");
}

void setArtifactUploadsEnabled(bool granted) {
  telemetryConsent = granted;
  if (!sentryEnabled) return;
  if (granted) {
    initializeSentry();
    const OVLogging::LogSession& session = OVLogging::LogSession::instance();
    const std::string installId = session.installId();
    if (!installId.empty()) {
      std::lock_guard lock(running().mutex);
      if (running().client) {
        running().client->setTag("install_id", installId);
        const OVLogging::SessionUser user = session.sessionUser();
        if (user.userId.empty() && user.email.empty() && user.displayName.empty() && !user.guest) {
          running().client->setUser(std::map<std::string, std::string>{{"id", installId}});
        }
      }
    }
    scheduleSentryUploads();
    std::thread([] {
      if (sentryEnabled && telemetryConsent) {
        try {
          scanAndUploadMinidumps(OVLogging::LogSession::instance());
        } catch (const std::exception& error) {
          OVLOG(4).error(error.what()).message("[SENTRY] Minidump scan failed");
        }
      }
    }).detach();
    return;
  }
  if (sentryInitialized) {
    std::shared_ptr<SentryClient> client;
    {
      std::lock_guard lock(running().mutex);
      client = std::move(running().client);
    }
    setEventSender({});
    removeCrashHandler();
    if (client) {
      client->close();
      client->discardOutbox();
    }
    sentryInitialized = false;
    uploadsScheduled = false;
  }
}

void setCrashReportUser(std::optional<std::map<std::string, std::string>> user) {
  if (!sentryInitialized || !telemetryConsent) return;
  std::lock_guard lock(running().mutex);
  if (running().client) running().client->setUser(std::move(user));
}

void closeSentry() {
  if (!sentryInitialized) return;
  std::shared_ptr<SentryClient> client;
  {
    std::lock_guard lock(running().mutex);
    client = std::move(running().client);
  }
  setEventSender({});
  removeCrashHandler();
  if (client) client->close();
  sentryInitialized = false;
}

}  // namespace SentryUtils
