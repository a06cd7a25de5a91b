#pragma once

// Process-wide state of crash reporting, shared by the consent switch, the minidump scans and
// the delayed artifact uploads. The flags are read from upload threads, so they are atomics.

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>

namespace SentryUtils {

inline constexpr std::string_view kServerVersion = "0.3.0";
inline constexpr std::string_view kVariant = "marlix";

// The crash-reporting switch, copied once at start-up from the start-up options.
inline std::atomic<bool> sentryEnabled{false};
// The consent last given to setArtifactUploadsEnabled.
inline std::atomic<bool> telemetryConsent{false};
// The crash-report client has been started and not closed since.
inline std::atomic<bool> sentryInitialized{false};
// The three delayed upload passes are armed.
inline std::atomic<bool> uploadsScheduled{false};

// The writable root joined with "sentry", created when missing; throws the runtime error of
// ensureWritableDirectory when it cannot be made or is no folder.
std::filesystem::path sentryDatabasePath();
// "marlix@" and the server version.
std::string releaseName();

}  // namespace SentryUtils
