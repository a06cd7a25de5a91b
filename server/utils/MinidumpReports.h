#pragma once

// Minidumps left below the crash-report folder by the crash handler: each one not yet in the
// ledger "uploaded_minidumps.txt" is uploaded as an artifact and reported by one crash event
// that links to it.

namespace OVLogging {
class LogSession;
}

namespace SentryUtils {

// Does nothing unless crash reporting is switched on and consented. Blocks on uploads: run it
// on a thread of its own.
void scanAndUploadMinidumps(const OVLogging::LogSession& session);

}  // namespace SentryUtils
