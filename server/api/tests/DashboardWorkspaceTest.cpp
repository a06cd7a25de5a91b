// The shared dashboard workspace through ServerApiOV over the SQLite repository on a temporary
// store.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "DashboardWorkspaceRepository.h"
#include "Keldra.h"
#include "OVLogSession.h"
#include "ServerApiFakes.h"
#include "ServerApiOV.h"
#include "SettingsRepository.h"
#include "StoreTestSupport.h"

namespace {

using mx::api::ServerApiOV;
using nlohmann::json;

json widget(const std::string& id) {
  return {{"id", id},
          {"type", "dmx"},
          {"config", json::object()},
          {"layout", {{"column", 0}, {"row", 0}, {"width", 2}, {"height", 1}}},
          {"order", 0}};
}

json dashboard(const std::string& id, json widgets = json::array()) {
  return {{"id", id}, {"name", "Main"}, {"widgets", std::move(widgets)}};
}

json workspace(json dashboards) {
  return {{"schemaVersion", 1}, {"revision", 0}, {"dashboards", std::move(dashboards)}};
}

json request(json revision, json body) {
  return {{"expectedRevision", std::move(revision)}, {"workspace", std::move(body)}};
}

json many(std::size_t count, const std::function<json(std::size_t)>& make) {
  json list = json::array();
  for (std::size_t i = 0; i < count; ++i) list.push_back(make(i));
  return list;
}

// A valid workspace whose compact text is exactly `bytes` long.
json workspaceOfSize(std::size_t bytes) {
  json body = workspace(json::array({dashboard("d")}));
  const std::size_t base = body.dump().size() + std::string(R"(,"padding":"")").size();
  body["padding"] = std::string(bytes - base, 'x');
  return body;
}

class DashboardWorkspaceTest : public ::testing::Test {
 protected:
  DashboardWorkspaceTest() { api = make(&repository); }

  std::unique_ptr<ServerApiOV> make(IDashboardWorkspaceRepository* dashboards) {
    ServerApiOV::Collaborators collaborators;
    collaborators.settings = settings;
    collaborators.links = &links;
    collaborators.networkManagers = &managers;
    collaborators.dashboards = dashboards;
    return std::make_unique<ServerApiOV>(collaborators, &session);
  }
  json save(const json& body) { return api->saveDashboardWorkspace(body); }
  // Stores revisions 1 to `revision`.
  void storeRevisions(int64_t revision) {
    for (int64_t r = 0; r < revision; ++r)
      ASSERT_EQ(save(request(r, workspace(json::array())))["status"], "ok");
  }
  json stored() { return api->loadDashboardWorkspace()["workspace"]; }

  store_test::TempFolder root;
  Keldra keldra{store_test::optionsIn(root.path())};
  std::shared_ptr<SettingsRepository> settings = std::make_shared<SettingsRepository>(keldra);
  DashboardWorkspaceRepository repository{keldra};
  server_api_test::FakeNetworkManagers managers;
  server_api_test::FakeLinkManager links;
  OVLogging::LogSession session{"dashboard-test"};
  std::unique_ptr<ServerApiOV> api;
};

TEST_F(DashboardWorkspaceTest, SavesAndLoadsWithTheRevisionCheck) {
  EXPECT_EQ(api->loadDashboardWorkspace(), json({{"workspace", nullptr}}));

  const json first = workspace(json::array({dashboard("d1", json::array({widget("w")}))}));
  json reply = save(request(0, first));
  json expected = first;
  expected["revision"] = 1;
  EXPECT_EQ(reply, json({{"status", "ok"}, {"workspace", expected}}));
  EXPECT_EQ(stored(), expected);

  // A second client still on revision 0 gets the first one's workspace back.
  reply = save(request(0, workspace(json::array())));
  EXPECT_EQ(reply, json({{"status", "conflict"}, {"workspace", expected}}));
  EXPECT_EQ(stored(), expected);

  // A new core over the same store sees it.
  EXPECT_EQ(make(&repository)->loadDashboardWorkspace()["workspace"], expected);
}

TEST_F(DashboardWorkspaceTest, RevisionOutcomes) {
  storeRevisions(5);
  const json before = stored();
  const json reply = save(request(4, workspace(json::array({dashboard("x")}))));
  EXPECT_EQ(reply["status"], "conflict");
  EXPECT_EQ(reply["workspace"], before);
  EXPECT_EQ(stored()["revision"], 5);
  // Larger than any revision the store can hold: still only a conflict.
  EXPECT_EQ(save(request(UINT64_MAX, workspace(json::array())))["status"], "conflict");
  EXPECT_EQ(save(request(5u, workspace(json::array())))["workspace"]["revision"], 6);
}

TEST_F(DashboardWorkspaceTest, ConflictOnAnEmptyStoreIsAFailure) {
  for (json revision : {json(3), json(UINT64_MAX)}) {
    SCOPED_TRACE(revision.dump());
    try {
      save(request(revision, workspace(json::array())));
      ADD_FAILURE() << "saved";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "Failed to save dashboard workspace");
    }
  }
  EXPECT_EQ(stored(), nullptr);
}

TEST_F(DashboardWorkspaceTest, OnlyTheThreeFieldsAreStored) {
  json body = workspace(json::array({dashboard("d", json::array({widget("w")}))}));
  body["theme"] = "dark";
  body["dashboards"][0]["colour"] = "red";            // kept
  body["dashboards"][0]["widgets"][0]["pin"] = true;  // kept
  body["revision"] = 99;                              // the store counts its own
  save(request(0, body));
  json expected = body;
  expected.erase("theme");
  expected["revision"] = 1;
  EXPECT_EQ(stored(), expected);
}

TEST_F(DashboardWorkspaceTest, RefusalsInValidationOrder) {
  const std::string shape = "workspace must contain schemaVersion 1 and a dashboards array";
  const std::string entry = "dashboard entries require id, name, and widgets";
  const std::string widgetEntry = "widget entries require id, type, config, layout, and order";
  const std::string numeric = "widget layout fields must be numeric";
  const auto dashboards = [](json list) { return request(0, workspace(std::move(list))); };
  const auto withWidget = [&](const std::function<void(json&)>& edit) {
    json w = widget("w");
    edit(w);
    return dashboards(json::array({dashboard("d", json::array({w}))}));
  };
  const auto oneDashboard = [&](const std::function<void(json&)>& edit) {
    json d = dashboard("d");
    edit(d);
    return dashboards(json::array({d}));
  };
  struct Case {
    const char* name;
    json body;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"not an object", json::array(), "expectedRevision and workspace are required"},
      {"no workspace", {{"expectedRevision", 0}}, "expectedRevision and workspace are required"},
      {"no revision",
       {{"workspace", workspace(json::array())}},
       "expectedRevision and workspace are required"},
      {"revision 2.0", request(2.0, workspace(json::array())),
       "expectedRevision and workspace are required"},
      {"revision as text", request("2", workspace(json::array())),
       "expectedRevision and workspace are required"},
      // Checked before the workspace is looked at.
      {"negative revision", request(-1, json::array()), "expectedRevision must not be negative"},
      {"workspace not an object", request(0, json::array()), shape},
      {"no schemaVersion", request(0, {{"dashboards", json::array()}}), shape},
      {"schemaVersion 2", request(0, {{"schemaVersion", 2}, {"dashboards", json::array()}}), shape},
      {"schemaVersion as text", request(0, {{"schemaVersion", "1"}, {"dashboards", json::array()}}),
       shape},
      {"dashboards an object", request(0, {{"schemaVersion", 1}, {"dashboards", json::object()}}),
       shape},
      {"exactly 1 MiB", request(0, workspaceOfSize(1048576)), ""},
      {"one byte more", request(0, workspaceOfSize(1048577)),
       "dashboard workspace exceeds the 1 MiB limit"},
      // The size is checked before the dashboard count and entries.
      {"too large beats too many",
       request(0,
               [] {
                 json body = workspaceOfSize(1048577);
                 body["dashboards"] = many(51, [](std::size_t) { return json(1); });
                 body["padding"] = std::string(1048577, 'x');
                 return body;
               }()),
       "dashboard workspace exceeds the 1 MiB limit"},
      {"50 dashboards",
       dashboards(many(50, [](std::size_t i) { return dashboard("d" + std::to_string(i)); })), ""},
      {"51 dashboards",
       dashboards(many(51, [](std::size_t i) { return dashboard("d" + std::to_string(i)); })),
       "dashboard workspace contains too many dashboards"},
      {"dashboard not an object", dashboards(json::array({1})), entry},
      {"empty id", oneDashboard([](json& d) { d["id"] = ""; }), entry},
      {"numeric id", oneDashboard([](json& d) { d["id"] = 7; }), entry},
      {"no name", oneDashboard([](json& d) { d.erase("name"); }), entry},
      {"widgets an object", oneDashboard([](json& d) { d["widgets"] = json::object(); }), entry},
      {"repeated dashboard id", dashboards(json::array({dashboard("d"), dashboard("d")})),
       "dashboard ids must be unique"},
      // The first dashboard's fault is reported, not the later one's.
      {"entry fault before a later repeat",
       dashboards(json::array({dashboard("d", json::array({1})), dashboard("e"), dashboard("e")})),
       widgetEntry},
      {"100 widgets", oneDashboard([](json& d) {
         d["widgets"] = many(100, [](std::size_t i) { return widget("w" + std::to_string(i)); });
       }),
       ""},
      {"101 widgets",
       oneDashboard([](json& d) { d["widgets"] = many(101, [](std::size_t) { return json(1); }); }),
       "dashboard contains too many widgets"},
      {"widget not an object", oneDashboard([](json& d) { d["widgets"] = {1}; }), widgetEntry},
      {"widget order 1.5", withWidget([](json& w) { w["order"] = 1.5; }), widgetEntry},
      {"widget without type", withWidget([](json& w) { w.erase("type"); }), widgetEntry},
      {"widget config an array", withWidget([](json& w) { w["config"] = json::array(); }),
       widgetEntry},
      {"widget layout missing", withWidget([](json& w) { w.erase("layout"); }), widgetEntry},
      {"widget id a number", withWidget([](json& w) { w["id"] = 3; }), widgetEntry},
      {"repeated widget id", oneDashboard([](json& d) {
         d["widgets"] = {widget("w"), widget("w")};
       }),
       "widget ids must be unique within a dashboard"},
      {"same widget id in two dashboards",
       dashboards(json::array({dashboard("a", {widget("w")}), dashboard("b", {widget("w")})})), ""},
      {"width 1.5", withWidget([](json& w) { w["layout"]["width"] = 1.5; }), ""},
      {"height missing", withWidget([](json& w) { w["layout"].erase("height"); }), numeric},
      {"row as text", withWidget([](json& w) { w["layout"]["row"] = "1"; }), numeric},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json before = stored();
    const int64_t revision = before.is_null() ? 0 : before["revision"].get<int64_t>();
    json body = c.body;
    // Accepted cases are based on the stored revision so that they save.
    if (c.error.empty()) body["expectedRevision"] = revision;
    try {
      const json reply = save(body);
      EXPECT_TRUE(c.error.empty()) << "accepted";
      EXPECT_EQ(reply["status"], "ok");
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(error.what(), c.error);
      EXPECT_EQ(stored(), before);
    }
  }
}

TEST(DashboardWorkspaceWithoutStore, BothOperationsAreUnavailable) {
  server_api_test::FakeNetworkManagers managers;
  server_api_test::FakeLinkManager links;
  store_test::TempFolder root;
  Keldra keldra{store_test::optionsIn(root.path())};
  OVLogging::LogSession session{"dashboard-test"};
  ServerApiOV::Collaborators collaborators;
  collaborators.settings = std::make_shared<SettingsRepository>(keldra);
  collaborators.links = &links;
  collaborators.networkManagers = &managers;
  ServerApiOV api(collaborators, &session);
  const std::string unavailable = "Dashboard workspace storage is unavailable";
  try {
    api.loadDashboardWorkspace();
    ADD_FAILURE();
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(error.what(), unavailable);
  }
  try {
    api.saveDashboardWorkspace(request(0, workspace(json::array())));
    ADD_FAILURE();
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(error.what(), unavailable);
  }
}

TEST_F(DashboardWorkspaceTest, StoredDocumentThatIsNotAnArrayFailsTheLoad) {
  storeRevisions(1);
  {
    auto guard = keldra.lock();
    keldra.database().exec("UPDATE dashboard_workspaces SET document = '{}'");
  }
  try {
    api->loadDashboardWorkspace();
    ADD_FAILURE();
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Failed to load dashboard workspace");
  }
}

}  // namespace
