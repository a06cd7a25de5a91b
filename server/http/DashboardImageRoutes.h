#pragma once

// Pictures uploaded for dashboards: stored as files with fresh names in the image folder under
// the writable root, served back by name.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "DashboardImageQuota.h"
#include "Router.h"

namespace mx::http::dashboard_image {

inline constexpr std::uint64_t kImageLimit = 10'485'760;
// Past the limit the rest of the body is read and dropped up to here, so the client sees 413.
inline constexpr std::uint64_t kUploadDrainCap = 11u << 20;
inline constexpr std::string_view kImageUrlPrefix = "/api/server/dashboard/images/";

// "data/dashboard-images" under the writable root, made (0700) or checked on every call;
// throws the writable-folder error when it cannot be.
std::filesystem::path imageFolder();

// Before any body byte: 415 for a type other than the four, 507 when the folder is full,
// else the file the body is spooled to.
core::HeaderDecision acceptUpload(const core::Request& request, const Quota& quota);
// Once the body is read: checks what arrived (size, first bytes) and answers 201 with the
// image's URL, or the refusal with the file deleted.
void handleUpload(const core::Request& request, const core::Reply& reply);
// The stored image of that name, or 404 "Not found".
void serveImage(const std::string& name, const core::Reply& reply);

// POST "/api/server/dashboard/images" and GET "/api/server/dashboard/images/{name}".
void registerRoutes(core::Router& router, const Quota& quota);

}  // namespace mx::http::dashboard_image
