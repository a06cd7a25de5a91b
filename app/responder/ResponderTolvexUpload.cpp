/*
 * Turns client-supplied file names into names fit for the intake folder and renders the pages
 * shown around an upload. The status page is built from a TolvexUploadStatus passed in by the
 * caller, with each value escaped on its way into the HTML. The functions keep no state between
 * calls, so they need no lock of their own; a caller sharing a status between threads must pass in
 * a consistent copy.
 */
#include "ResponderTolvexUpload.h"

#include <chrono>

namespace {

constexpr std::size_t kMaxStoredNameBytes = 128;

const char* stateName(TolvexUploadState state) {
  switch (state) {
    case TolvexUploadState::Idle:
      return "idle";
    case TolvexUploadState::Receiving:
      return "receiving";
    case TolvexUploadState::Verifying:
      return "verifying";
    case TolvexUploadState::Stored:
      return "stored";
    case TolvexUploadState::Failed:
      return "failed";
  }
  // Reached only for a value outside the enum, such as one made by a cast.
  return "idle";
}

constexpr const char* kCompatibilityComments =
    "<!-- Compatibility endpoint for the Tolvex firmware-update client. -->\n"
    "<!-- Simplified page: it does not reproduce the full behaviour of a Tolvex node. -->\n";

bool keptByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

}  // namespace

std::string sanitizeUploadFileName(std::string_view name) {
  const std::size_t separator = name.find_last_of("/\\");
  if (separator != std::string_view::npos) name.remove_prefix(separator + 1);
  std::string safe;
  for (char c : name) safe.push_back(keptByte(c) ? c : '_');
  // Each round removes the first pair of dots and searches again from the start, so a run of dots
  // shrinks to one or none: "a...b" becomes "a.b" and "a....b" becomes "ab".
  for (std::size_t at; (at = safe.find("..")) != std::string::npos;) safe.erase(at, 2);
  // No pair is left by now, so at most one leading dot goes: ".bin" becomes "bin". A name of a
  // single dot is emptied and ends as "upload.bin".
  safe.erase(0, safe.find_first_not_of('.') == std::string::npos ? safe.size()
                                                                 : safe.find_first_not_of('.'));
  // The cut is made at the end, so a very long name loses its extension.
  if (safe.size() > kMaxStoredNameBytes) safe.resize(kMaxStoredNameBytes);
  return safe.empty() ? "upload.bin" : safe;
}

std::string currentUnixMillisText() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::string escapeHtmlText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string renderUploadStatusPage(const TolvexUploadStatus& status) {
  const bool stored = status.state == TolvexUploadState::Stored;
  const bool failed = status.state == TolvexUploadState::Failed;
  std::string page = "<!doctype html><html lang=\"en\"><body>\n";
  page += kCompatibilityComments;
  // Only the value is escaped; the keys are literals from the calls below.
  const auto line = [&page](const char* key, std::string_view value) {
    page += "<p>";
    page += key;
    page += "=";
    page += escapeHtmlText(value);
    page += "</p>\n";
  };
  line("state", stateName(status.state));
  line("message", status.message);
  line("source_ip", status.sourceIp);
  line("file_name", status.fileName);
  line("stored_path", status.storedPath);
  line("size_bytes", std::to_string(status.sizeBytes));
  line("sha256", status.sha256);
  // The two flags follow from the state: Stored gives 1 and 1, Failed gives 1 and 2, and a state
  // before the end gives 0 and 0.
  line("upload_data", stored || failed ? "1" : "0");
  line("d_fwuploadflag", stored ? "1" : (failed ? "2" : "0"));
  page += "</body></html>\n";
  return page;
}

std::string updateTipsPage() {
  return std::string("<!doctype html>\n<html lang=\"en\"><body>\n") + kCompatibilityComments +
         "<h1>Update Tips</h1>\n"
         "<p>Upload accepted by Tamsel receiver.</p>\n"
         "<p>Current behavior: store upload, run configured shutdown script, then run configured "
         "software update script.</p>\n"
         "</body></html>\n";
}
