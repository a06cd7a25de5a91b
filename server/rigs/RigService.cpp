#include "RigService.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "OVLogging.h"
#include "RigApiError.h"

using nlohmann::json;

namespace {

constexpr int kHighestUniverse = 63999;

[[noreturn]] void notFound() { throw RigApiError("rig_not_found", "Rig not found", 404); }

bool blank(const std::string& text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

}  // namespace

RigService::RigService(std::shared_ptr<IRigRepository> rigs, RuntimeStopped runtimeStopped,
                       CurrentRigId currentRigId)
    : rigs_(std::move(rigs)),
      runtimeStopped_(std::move(runtimeStopped)),
      currentRigId_(std::move(currentRigId)) {}

RigDefinition RigService::parseDefinition(const json& definition) {
  auto member = [&](const char* key) -> const json* {
    auto found = definition.find(key);
    return found == definition.end() ? nullptr : &*found;
  };
  const json* name = definition.is_object() ? member("name") : nullptr;
  const json* scopeMode = definition.is_object() ? member("scopeMode") : nullptr;
  const json* universes = definition.is_object() ? member("selectedUniverses") : nullptr;
  if (!name || !name->is_string() || !scopeMode || !scopeMode->is_string() || !universes ||
      !universes->is_array())
    throw RigApiError("invalid_rig", "name, scopeMode, and selectedUniverses are required", 400);
  RigDefinition checked{name->get<std::string>(), scopeMode->get<std::string>(), {}};
  if (blank(checked.name)) throw RigApiError("invalid_rig", "Rig name must not be empty", 400);
  for (const json& element : *universes)
    if (!element.is_number_integer())
      throw RigApiError("invalid_universe", "Universe IDs must be integers", 400);
  for (const json& element : *universes) {
    // Compared as 64-bit so that 2^32 + 5 is not taken for 5.
    const bool inRange =
        element.is_number_unsigned()
            ? element.get<uint64_t>() <= kHighestUniverse
            : element.get<int64_t>() >= 0 && element.get<int64_t>() <= kHighestUniverse;
    if (!inRange)
      throw RigApiError("invalid_universe", "Universe ID must be between 0 and 63999", 400);
    checked.selectedUniverses.push_back(static_cast<int>(element.get<int64_t>()));
  }
  std::sort(checked.selectedUniverses.begin(), checked.selectedUniverses.end());
  checked.selectedUniverses.erase(
      std::unique(checked.selectedUniverses.begin(), checked.selectedUniverses.end()),
      checked.selectedUniverses.end());
  return checked;
}

json RigService::rigToJson(const RigRecord& rig) {
  return {{"id", rig.id},
          {"name", rig.name},
          {"scopeMode", rig.scopeMode},
          {"selectedUniverses", rig.selectedUniverses},
          {"createdAt", rig.createdAt},
          {"updatedAt", rig.updatedAt}};
}

// Refusals pass through; any other failure is logged and shown only as a generic 500.
template <typename Operation>
auto RigService::guarded(const char* operation, Operation&& body) {
  try {
    return body();
  } catch (const RigApiError&) {
    throw;
  } catch (const RigNameConflictError&) {
    throw RigApiError("rig_name_conflict", "A Rig with this name already exists", 409);
  } catch (const std::exception& error) {
    OVLOG(4)
        .event("rigs.request_failed")
        .metadata("operation", operation)
        .error(error.what())
        .message("Rig request failed");
    throw RigApiError("rig_request_failed", "Rig request failed", 500);
  }
}

json RigService::listRigs() {
  return guarded("list", [&] {
    json rigs = json::array();
    for (const RigRecord& rig : rigs_->list()) rigs.push_back(rigToJson(rig));
    return rigs;
  });
}

json RigService::getRig(const std::string& id) {
  return guarded("get", [&] {
    std::optional<RigRecord> rig = rigs_->get(id);
    if (!rig) notFound();
    return rigToJson(*rig);
  });
}

json RigService::createRig(const json& definition) {
  if (runtimeStopped_ && !runtimeStopped_())
    throw RigApiError("runtime_busy", "Stop the runtime before creating a Rig", 409);
  RigDefinition checked = parseDefinition(definition);
  return guarded("create", [&] { return rigToJson(rigs_->create(checked)); });
}

json RigService::updateRig(const std::string& id, const json& definition) {
  if (runtimeStopped_ && !runtimeStopped_())
    throw RigApiError("runtime_busy", "Stop the runtime before editing a Rig", 409);
  return guarded("update", [&] {
    if (!rigs_->get(id)) notFound();
    RigDefinition checked = parseDefinition(definition);
    if (!rigs_->update(id, checked)) notFound();
    std::optional<RigRecord> stored = rigs_->get(id);
    if (!stored) notFound();
    return rigToJson(*stored);
  });
}

void RigService::deleteRig(const std::string& id) {
  if (currentRigId_ && !id.empty() && currentRigId_() == id)
    throw RigApiError("runtime_busy", "The active Rig cannot be deleted", 409);
  guarded("delete", [&] {
    if (!rigs_->remove(id)) notFound();
  });
}
