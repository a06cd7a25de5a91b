#include "ApiResponse.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "OVLogging.h"

namespace mx::http {

namespace {
bool isAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Kept letters and digits, runs of anything else between them as one "_".
std::string cleanNamePart(std::string_view text, std::string_view fallback) {
  std::string out;
  bool pendingSeparator = false;
  for (char c : text) {
    if (isAsciiAlnum(c)) {
      if (pendingSeparator && !out.empty()) out.push_back('_');
      pendingSeparator = false;
      out.push_back(c);
    } else {
      pendingSeparator = true;
    }
  }
  return out.empty() ? std::string(fallback) : out;
}
}  // namespace

std::string compactJson(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

std::string attachmentDisposition(std::string_view fileName) {
  std::string out = "attachment; filename=\"";
  for (char c : fileName) {
    if (static_cast<unsigned char>(c) < 0x20) continue;
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string makeFtcFileName(std::string_view deviceName, std::uint8_t fileId,
                            std::string_view description, std::string_view suffix,
                            std::int64_t timeTicks) {
  std::time_t seconds = static_cast<std::time_t>(timeTicks / 10'000'000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char timeText[32] = {};
  std::strftime(timeText, sizeof(timeText), "%Y%m%dT%H%M%SZ", &utc);
  std::string name = cleanNamePart(deviceName, "Device") + "-FTCFile" + std::to_string(fileId) +
                     "-" + cleanNamePart(description, "File") + "-" + timeText;
  std::string kept;
  for (char c : suffix)
    if (isAsciiAlnum(c)) kept.push_back(c);
  if (!kept.empty()) name += "." + kept;
  return name;
}

namespace response {

void json(const core::Reply& reply, unsigned status, const nlohmann::json& body) {
  reply(core::Response::json(status, compactJson(body)));
}

core::Response message(int status, const std::string& text) {
  std::string shown = text;
  if (status >= 500) {
    OVLogging::LogBuilder(__FILE__, "response::msg", __LINE__)
        .withLevel(4)
        .error(text)
        .message("Server HTTP request failed");
    shown = std::string(kRetryText);
  }
  nlohmann::json body = {{"message", shown}, {"status", status}};
  unsigned code = status >= 100 && status <= 999 ? static_cast<unsigned>(status) : 500u;
  return core::Response::json(code, compactJson(body));
}

void msg(const core::Reply& reply, int status, const std::string& text) {
  reply(message(status, text));
}

void file(const core::Reply& reply, const std::filesystem::path& path,
          std::string_view downloadName) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  struct stat st {};
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd);
    fd = -1;
  }
  if (fd < 0) {
    reply(core::Response::text(404, "File not found", "text/plain; charset=utf-8"));
    return;
  }
  core::Response r(200);
  r.headers.set("Content-Type", "text/plain; charset=utf-8");
  r.headers.set("Content-Disposition", attachmentDisposition(downloadName));
  r.file = core::OpenFile{fd, static_cast<std::uint64_t>(st.st_size)};
  reply(std::move(r));
}

void exception(const core::Reply& reply, const std::exception& error) {
  if (dynamic_cast<const std::invalid_argument*>(&error)) {
    msg(reply, 400, error.what());
  } else {
    msg(reply, 500, error.what());
  }
}

}  // namespace response
}  // namespace mx::http
