#pragma once

// The dashboard workspace as the WebSocket adapter takes it: a loader and a saver over the
// server core, each holding its own shared pointer to it.

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>

namespace mx::api {

class ServerApiOV;

std::function<nlohmann::json()> dashboardWorkspaceLoader(std::shared_ptr<ServerApiOV> server);
std::function<nlohmann::json(const nlohmann::json&)> dashboardWorkspaceSaver(
    std::shared_ptr<ServerApiOV> server);

}  // namespace mx::api
