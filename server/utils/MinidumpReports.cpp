/*
 * Walks the crash-report folder for minidumps, uploads each new one and captures an event that
 * carries its URL. A ledger of file names, read before the walk and rewritten after it, keeps a
 * dump from being reported twice; the scan itself deletes no dump.
 */
#include "MinidumpReports.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "ArtifactUploader.h"
#include "OVLogSession.h"
#include "OVLogging.h"
#include "SentryEvent.h"
#include "SentryUtils.h"

namespace SentryUtils {
namespace {

namespace fs = std::filesystem;

// Lies in the scanned folder itself; its extension keeps the walk from taking it for a dump.
constexpr const char* kLedgerName = "uploaded_minidumps.txt";

// A missing ledger gives an empty set, so on the first scan every dump counts as new.
std::set<std::string> readLedger(const fs::path& ledger) {
  std::set<std::string> handled;
  std::ifstream in(ledger);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) handled.insert(line);
  }
  return handled;
}

// Replaces the whole ledger, so `handled` must hold the earlier names as well as the new ones.
// Access is narrowed to the owner before any name is written.
void writeLedger(const fs::path& ledger, const std::set<std::string>& handled) {
  std::ofstream out(ledger, std::ios::trunc);
  fs::permissions(ledger, fs::perms::owner_read | fs::perms::owner_write);
  for (const auto& name : handled) out << name << '\n';
  if (!out)
    OVLOG(3).metadata("path", ledger.string()).message("[SENTRY] Minidump ledger not written");
}

SentryEvent minidumpEvent(const std::string& url, const std::string& installId,
                          const std::string& sessionId, const fs::path& dump) {
  SentryEvent event;
  event.level = "fatal";
  event.logger = "native-crash";
  event.message = "Native server crash (" + dump.stem().string() + ")";
  // The file name makes the fingerprint differ per dump, so crashes are not grouped together:
  // a1.dmp gives "minidump-a1.dmp".
  event.fingerprint = {"minidump-" + dump.filename().string()};
  event.tags = {{"install_id", installId},
                {"session_id", sessionId},
                {"release", releaseName()},
                {"minidump", "true"},
                {"symbolication", "on-demand-elf"}};
  event.contexts["artifacts"] = {{"minidump", url}};
  return event;
}

}  // namespace

void scanAndUploadMinidumps(const OVLogging::LogSession& session) {
  if (!sentryEnabled || !telemetryConsent) return;
  const fs::path folder = sentryDatabasePath();
  std::error_code error;
  // symlink_status does not follow a link, so a folder that is itself a link is refused, as is a
  // missing one.
  if (!fs::is_directory(fs::symlink_status(folder, error))) return;

  const fs::path ledger = folder / kLedgerName;
  std::set<std::string> handled = readLedger(ledger);
  const std::string installId = session.installId();
  const std::string sessionId = session.sessionId();
  bool handledAny = false;

  // Links are never followed: a link planted here must not send a file from elsewhere (the
  // credentials under the data folder, say).
  fs::recursive_directory_iterator walk(folder, fs::directory_options::none, error);
  for (const fs::recursive_directory_iterator end; !error && walk != end; walk.increment(error)) {
    const fs::directory_entry& entry = *walk;
    std::error_code statusError;
    if (!fs::is_regular_file(entry.symlink_status(statusError)) || statusError) continue;
    if (entry.path().extension() != ".dmp") continue;
    const std::string name = entry.path().filename().string();
    // Compared by file name without the folder: dumps of the same name in two subfolders count as
    // one.
    if (handled.contains(name)) continue;

    const auto url = ArtifactUploader::uploadFile(installId, sessionId, name, entry.path(),
                                                  "application/octet-stream", "minidump");
    if (!url) continue;  // tried again by the next scan
    captureEvent(minidumpEvent(*url, installId, sessionId, entry.path()));
    // Reached only with a URL in hand, so a failed upload never enters the ledger.
    handled.insert(name);
    handledAny = true;
    OVLOG(2).metadata("minidump", name).message("[SENTRY] Uploaded minidump + linked event");
  }
  if (handledAny) writeLedger(ledger, handled);
}

}  // namespace SentryUtils
