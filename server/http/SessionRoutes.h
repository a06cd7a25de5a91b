#pragma once

// The routes of the browser client's session: dashboard images, the log file, the session
// user, telemetry consent and feedback artifacts. Registered after the server route table, so
// the session handlers here are the ones that serve.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "DashboardImageQuota.h"
#include "Router.h"

namespace mx::api {
class ServerApiOV;
}
namespace mx::http::core {
class WorkerPool;
}
namespace OVLogging {
class LogSession;
}

namespace mx::http {

// Uploads one artifact and returns its URL, or nothing; blocks for the transfer.
using ArtifactUpload = std::function<std::optional<std::string>(
    const std::string& installId, const std::string& sessionId, const std::string& name,
    const std::string& bytes, const std::string& contentType, const std::string& kind)>;

inline constexpr std::uint64_t kFeedbackArtifactLimit = 20u << 20;

struct SessionRoutes {
  std::shared_ptr<mx::api::ServerApiOV> server;
  ArtifactUpload upload;
  core::WorkerPool* workers = nullptr;       // runs the uploads
  OVLogging::LogSession* session = nullptr;  // null: the process's
  dashboard_image::Quota imageQuota;         // the dashboard image folder's room
};

void registerSessionAliases(core::Router& router, const SessionRoutes& routes);

}  // namespace mx::http
