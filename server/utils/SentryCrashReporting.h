#pragma once

// Crash reporting with consent: it runs only while the crash-reporting switch is on and the
// user has consented, and it is the gate for every artifact upload.

#include <functional>
#include <map>
#include <optional>
#include <string>

// Whether the metadata rows hold consent: "consent_granted" exactly "true" and
// "consent_version" exactly "1".
bool readTelemetryConsent(const std::map<std::string, std::string>& metadata);

// Reads every metadata row into the map; false when the store could not be read.
using MetadataReader = std::function<bool(std::map<std::string, std::string>&)>;

// Start-up: copies the switch, keeps the metadata rows and applies stored consent.
void initializeSentryIfEnabled(bool sentryEnabled, const MetadataReader& readAllMetadata);

namespace SentryUtils {

// SENTRY_DSN when set and not empty, else the "server.sentry_dsn" setting (no built-in value).
std::string crashReportDsn();
// "production" for unset, empty or "prod", "development" for "dev", anything else unchanged.
std::string serviceEnvironment();

// Starts the crash-report client when switched on, consented and not running yet.
void initializeSentry();
// The consent switch: records consent and starts or stops crash reporting with it.
void setArtifactUploadsEnabled(bool granted);
// The signed-in user's "id", "email" and "username", or nothing to remove the user; ignored
// unless crash reporting runs.
void setCrashReportUser(std::optional<std::map<std::string, std::string>> user);
// Shut-down: closes the client when it runs.
void closeSentry();

}  // namespace SentryUtils
