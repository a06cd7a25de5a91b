// Workspace save bodies through the server core over an in-memory workspace store: every body
// is saved, answered as a conflict or refused with a client error, and a refused body leaves
// the stored workspace as it was.

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "BoundedJson.h"
#include "FuzzSupport.h"
#include "IDashboardWorkspaceRepository.h"
#include "ISettingsRepository.h"
#include "OVLogSession.h"
#include "ServerApiFakes.h"
#include "ServerApiOV.h"

using nlohmann::json;

namespace {

// Every load succeeds with no value and every save is accepted and dropped, so no setting carries
// over from one input to the next.
class NoSettings : public ISettingsRepository {
 public:
  bool load(SettingsField, std::optional<json>& value) override {
    value.reset();
    return true;
  }
  bool save(SettingsField, const json&) override { return true; }
  bool load(const std::string&, std::optional<json>& value) override {
    value.reset();
    return true;
  }
  bool save(const std::string&, const json&) override { return true; }
};

// Holds a single record, whatever string it is asked for, and never reports a storage failure, so
// each save ends as Saved or Conflict.
class MemoryWorkspaces : public IDashboardWorkspaceRepository {
 public:
  bool load(const std::string&, std::optional<DashboardWorkspaceRecord>& out) override {
    out = record;
    return true;
  }
  // The save goes through only if the caller expects the current revision, where an empty store
  // counts as 0. The first save must therefore expect 0 and stores revision 1; repeating it with 0
  // is a conflict that hands back the record at revision 1.
  DashboardWorkspaceSaveResult save(const std::string&, int64_t expected, int32_t schema,
                                    const json& dashboards) override {
    const int64_t current = record ? record->revision : 0;
    // On an empty store, say with 3 expected, the record returned here is empty too, so the caller
    // gets no workspace with the conflict.
    if (expected != current) return {DashboardWorkspaceSaveStatus::Conflict, record};
    record = DashboardWorkspaceRecord{schema, current + 1, dashboards.dump()};
    return {DashboardWorkspaceSaveStatus::Saved, record};
  }
  std::optional<DashboardWorkspaceRecord> record;
};

// The server keeps its place as the last member: it is built from pointers to the members above,
// and being destroyed first it never outlives them.
struct WorkspaceWorld {
  server_api_test::FakeNetworkManagers managers;
  server_api_test::FakeLinkManager links;
  OVLogging::LogSession session{"fuzz"};
  MemoryWorkspaces workspaces;
  std::optional<mx::api::ServerApiOV> server;
  WorkspaceWorld() {
    mx::api::ServerApiOV::Collaborators collaborators;
    collaborators.settings = std::make_shared<NoSettings>();
    collaborators.links = &links;
    collaborators.networkManagers = &managers;
    collaborators.dashboards = &workspaces;
    server.emplace(collaborators, &session);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The stored workspace lives across inputs, so the revision a body must expect depends on how
  // many saves have succeeded before it.
  static WorkspaceWorld world;
  const json body = mx::parseJsonOrDiscarded(mx::fuzz::textOf(data, size));
  if (body.is_discarded()) return 0;
  // A copy taken before the call, because a save replaces the record in place.
  const std::optional<DashboardWorkspaceRecord> before = world.workspaces.record;
  try {
    const json reply = world.server->saveDashboardWorkspace(body);
    MX_FUZZ_CHECK(reply["status"] == "ok" || reply["status"] == "conflict");
    MX_FUZZ_CHECK(reply["workspace"]["dashboards"].is_array());
  } catch (const std::invalid_argument&) {
    // A refused body must change neither the revision nor the stored dashboards.
    MX_FUZZ_CHECK(world.workspaces.record == before);
  } catch (const std::runtime_error&) {
    // A conflict on an empty store is a save failure.
    MX_FUZZ_CHECK(!before);
  }
  return 0;
}
