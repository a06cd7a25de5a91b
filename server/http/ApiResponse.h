#pragma once

// The replies of every HTTP handler: JSON results, message bodies that never show a
// server-side failure's text to the client, and file downloads.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "Reply.h"

namespace mx::http {

// Sent in place of the real text for every status from 500 up.
inline constexpr std::string_view kRetryText =
    "The Marlix server could not complete the request. Please retry. If the problem continues, "
    "restart Marlix.";

// Compact, keys in ascending byte order, UTF-8 unescaped; throws nlohmann's type_error for
// text that is not valid UTF-8.
std::string compactJson(const nlohmann::json& value);

// "attachment; filename=\"...\"" with '"' and '\\' escaped and control bytes left out.
std::string attachmentDisposition(std::string_view fileName);

// The download name of a file read from a device by RDM file transfer; `timeTicks` counts
// 100 ns since 1970-01-01 UTC.
std::string makeFtcFileName(std::string_view deviceName, std::uint8_t fileId,
                            std::string_view description, std::string_view suffix,
                            std::int64_t timeTicks);

namespace response {

void json(const core::Reply& reply, unsigned status, const nlohmann::json& body);
void msg(const core::Reply& reply, int status, const std::string& text);
// The response msg sends, for answers made before a handler runs (a streamed route's header
// hook).
core::Response message(int status, const std::string& text);
// 404 "File not found" when the file cannot be opened; otherwise the file, streamed.
void file(const core::Reply& reply, const std::filesystem::path& path,
          std::string_view downloadName);

// The adapters' exception table for what is not a not-found error: std::invalid_argument
// 400 with its text, anything else 500 (logged, retry text sent).
void exception(const core::Reply& reply, const std::exception& error);

}  // namespace response
}  // namespace mx::http
