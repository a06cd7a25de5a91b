#pragma once

// The log and capture files of the current log session, uploaded as artifacts in three
// delayed passes once consent is given, so each pass carries the logs as they have grown.

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct ArtifactFile {
  std::string path;
  std::string name;         // file name without folders: the artifact's name
  std::string type;         // "Server", "Client" or the capture label
  std::string contentType;  // "text/plain" for logs, "application/octet-stream" for captures
};

struct UploadedArtifact {
  std::string filename;
  std::string type;
  std::string contentType;
  std::string url;
};

struct ArtifactUploadSummary {
  std::vector<UploadedArtifact> artifacts;
  int uploaded = 0;
  int failed = 0;  // missing at upload time, refused, or unchanged since the last upload
  int total = 0;
};

// "Art-Net", "sACN", "LLRP", "Sig-Net" by the port in a capture's name, else "Capture".
std::string captureLabelForPort(std::string_view fileName);

// Log lines as they may leave the machine: every line must be a JSON object, and members that
// carry secrets are masked at any depth. Other lines are dropped and counted.
struct RedactedLog {
  std::string text;
  int droppedLines = 0;
};
RedactedLog redactLogText(std::string_view text);

namespace SentryUtils {

// Runs `task` once, `delay` from now, on the server's timer loop.
using RunAfter = std::function<void(std::chrono::milliseconds delay, std::function<void()> task)>;
inline constexpr std::array<std::chrono::milliseconds, 3> kUploadPassDelays{
    std::chrono::seconds(70), std::chrono::seconds(180), std::chrono::seconds(960)};

// Wired once at start-up; the delays are replaced only by tests.
void setUploadTimer(RunAfter runAfter,
                    std::array<std::chrono::milliseconds, 3> delays = kUploadPassDelays);

// Arms the three passes unless they are armed already or crash reporting is off or not
// consented.
void scheduleSentryUploads();
// One pass: the session's files, on the calling thread.
void uploadAll(int delaySeconds);
ArtifactUploadSummary uploadSessionArtifacts(const std::string& installId,
                                             const std::string& sessionId);
std::vector<ArtifactFile> collectLogFiles(const std::string& sessionId);

}  // namespace SentryUtils
