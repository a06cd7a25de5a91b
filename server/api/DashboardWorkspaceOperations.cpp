// The shared dashboard workspace of ServerApiOV: load, and save with an optimistic revision
// check. Both run inside the caller's request scope.

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>

#include "BoundedJson.h"
#include "DashboardWorkspaceCallables.h"
#include "IDashboardWorkspaceRepository.h"
#include "ServerApiOV.h"

using nlohmann::json;

namespace mx::api {

namespace {

constexpr const char* kScope = "site";
constexpr std::size_t kMaxWorkspaceBytes = 1048576;
constexpr std::size_t kMaxDashboards = 50;
constexpr std::size_t kMaxWidgets = 100;

constexpr const char* kUnavailable = "Dashboard workspace storage is unavailable";
constexpr const char* kLoadFailed = "Failed to load dashboard workspace";
constexpr const char* kSaveFailed = "Failed to save dashboard workspace";

bool isText(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string();
}

bool isObject(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_object();
}

void refuse(const char* message) { throw std::invalid_argument(message); }

void validateWidgets(const json& widgets) {
  std::set<std::string> ids;
  for (const json& widget : widgets) {
    if (!widget.is_object() || !isText(widget, "id") || !isText(widget, "type") ||
        !isObject(widget, "config") || !isObject(widget, "layout") || !widget.contains("order") ||
        !widget["order"].is_number_integer())
      refuse("widget entries require id, type, config, layout, and order");
    if (!ids.insert(widget["id"].get<std::string>()).second)
      refuse("widget ids must be unique within a dashboard");
    const json& layout = widget["layout"];
    for (const char* field : {"column", "row", "width", "height"}) {
      auto it = layout.find(field);
      if (it == layout.end() || !it->is_number()) refuse("widget layout fields must be numeric");
    }
  }
}

void validateWorkspace(const json& workspace) {
  const bool schemaOne = workspace.is_object() && workspace.contains("schemaVersion") &&
                         workspace["schemaVersion"].is_number_integer() &&
                         workspace["schemaVersion"] == 1;
  if (!schemaOne || !workspace.contains("dashboards") || !workspace["dashboards"].is_array())
    refuse("workspace must contain schemaVersion 1 and a dashboards array");
  // Invalid UTF-8 cannot come from the parser; replacing keeps a built value from throwing.
  if (workspace.dump(-1, ' ', false, json::error_handler_t::replace).size() > kMaxWorkspaceBytes)
    refuse("dashboard workspace exceeds the 1 MiB limit");
  const json& dashboards = workspace["dashboards"];
  if (dashboards.size() > kMaxDashboards)
    refuse("dashboard workspace contains too many dashboards");
  std::set<std::string> ids;
  for (const json& dashboard : dashboards) {
    if (!dashboard.is_object() || !isText(dashboard, "id") ||
        dashboard["id"].get_ref<const std::string&>().empty() || !isText(dashboard, "name") ||
        !dashboard.contains("widgets") || !dashboard["widgets"].is_array())
      refuse("dashboard entries require id, name, and widgets");
    if (!ids.insert(dashboard["id"].get<std::string>()).second)
      refuse("dashboard ids must be unique");
    if (dashboard["widgets"].size() > kMaxWidgets) refuse("dashboard contains too many widgets");
    validateWidgets(dashboard["widgets"]);
  }
}

json documentOf(const DashboardWorkspaceRecord& record, const char* failure) {
  json dashboards = mx::parseJsonOrDiscarded(record.dashboards);
  if (!dashboards.is_array()) throw std::runtime_error(failure);
  return {{"schemaVersion", record.schemaVersion},
          {"revision", record.revision},
          {"dashboards", std::move(dashboards)}};
}

}  // namespace

json ServerApiOV::loadDashboardWorkspace() {
  IDashboardWorkspaceRepository* repository = collaborators_.dashboards;
  if (repository == nullptr) throw std::runtime_error(kUnavailable);
  std::optional<DashboardWorkspaceRecord> record;
  if (!repository->load(kScope, record)) throw std::runtime_error(kLoadFailed);
  return {{"workspace", record ? documentOf(*record, kLoadFailed) : json(nullptr)}};
}

json ServerApiOV::saveDashboardWorkspace(const json& request) {
  IDashboardWorkspaceRepository* repository = collaborators_.dashboards;
  if (repository == nullptr) throw std::runtime_error(kUnavailable);
  if (!request.is_object() || !request.contains("expectedRevision") ||
      !request["expectedRevision"].is_number_integer() || !request.contains("workspace"))
    refuse("expectedRevision and workspace are required");
  const json& revision = request["expectedRevision"];
  if (!revision.is_number_unsigned() && revision.get<int64_t>() < 0)
    refuse("expectedRevision must not be negative");
  const json& workspace = request["workspace"];
  validateWorkspace(workspace);

  DashboardWorkspaceSaveResult result;
  if (revision.is_number_unsigned() &&
      revision.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) {
    // No stored revision can be this large: the answer is the conflict a save would give.
    std::optional<DashboardWorkspaceRecord> stored;
    if (repository->load(kScope, stored)) result = {DashboardWorkspaceSaveStatus::Conflict, stored};
  } else {
    result = repository->save(kScope, revision.get<int64_t>(),
                              workspace["schemaVersion"].get<int32_t>(), workspace["dashboards"]);
  }
  if (result.status == DashboardWorkspaceSaveStatus::Failed || !result.record)
    throw std::runtime_error(kSaveFailed);
  const bool saved = result.status == DashboardWorkspaceSaveStatus::Saved;
  return {{"status", saved ? "ok" : "conflict"},
          {"workspace", documentOf(*result.record, kSaveFailed)}};
}

std::function<json()> dashboardWorkspaceLoader(std::shared_ptr<ServerApiOV> server) {
  return [server = std::move(server)] { return server->loadDashboardWorkspace(); };
}

std::function<json(const json&)> dashboardWorkspaceSaver(std::shared_ptr<ServerApiOV> server) {
  return [server = std::move(server)](const json& request) {
    return server->saveDashboardWorkspace(request);
  };
}

}  // namespace mx::api
