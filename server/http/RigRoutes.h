#pragma once

// The REST surface over Rigs (list, create, read, edit, delete, the backup archive, the cloud
// reset marker) and over the rig runtime (status, open, stop, discovery). The routes check
// who asks and map errors; the services do the work.

#include <memory>

#include "Router.h"

class Keldra;
class RigRuntimeService;
class RigService;
namespace OVLogging {
class LogSession;
}

namespace mx::http {

inline constexpr const char* kRigArchiveContentType = "application/vnd.orvane.rig+gzip";
inline constexpr const char* kRigArchiveDigestHeader = "X-Tarn-Archive-Sha256";

// `session` null: the process's.
void registerRigRoutes(core::Router& router, std::shared_ptr<RigService> rigs, Keldra& store,
                       OVLogging::LogSession* session = nullptr);
void registerRigRuntimeRoutes(core::Router& router, std::shared_ptr<RigRuntimeService> runtime);

}  // namespace mx::http
