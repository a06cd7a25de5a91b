// The network routes through NetworkHttpOV and the network core behind the real HTTP layer,
// asked by curl and by python3's http.client.

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "AdapterRoutesFixture.h"
#include "CapturedLogLines.h"

namespace mx::http {
namespace {

using nlohmann::json;
using peer::expectBody;

using CreateDeviceGroup = org::openapitools::server::model::CreateDeviceGroup;

class NetworkHttpPeerTest : public peer::AdapterRoutesFixture {
 public:
  std::string lastGroup;
};

TEST_F(NetworkHttpPeerTest, RequestsAndTheirAnswersAndRecords) {
  using Step = std::function<void(NetworkHttpPeerTest&)>;
  struct Case {
    const char* name;
    Step before;
    const char* method;
    std::string path;  // "$GROUP": the group made last
    std::string body;
    unsigned status;
    json expect;
    const char* logged;     // a text some record holds, or nullptr
    const char* notLogged;  // a text no record may hold, or nullptr
  };
  const json retry = {{"message", std::string(kRetryText)}, {"status", 500}};
  const Step rigOpen = [](auto& t) { t.setOpenRig("rig-1"); };
  const Step noRig = [](auto& t) { t.setOpenRig(""); };
  const Step freshGroup = [](auto& t) {
    t.lastGroup =
        t.network.networkGroupsPost(json{{"name", "Spare"}}.get<CreateDeviceGroup>()).getId();
  };
  const Case cases[] = {
      {"live document over HTTP",
       {},
       "GET",
       "/api/network/live",
       "",
       426,
       {{"message", "network/live is available over WebSocket only"}, {"status", 426}},
       "127.0.0.1:",
       nullptr},
      {"a new group",
       rigOpen,
       "POST",
       "/api/network/groups",
       R"({"name":"Front","color":"#A0B0C0"})",
       201,
       {{"name", "Front"}, {"color", "#A0B0C0"}, {"deviceIds", json::array()}},
       "Group created",
       nullptr},
      {"a group without a name",
       {},
       "POST",
       "/api/network/groups",
       R"({"name":""})",
       400,
       {{"message", "Group name is required"}, {"status", 400}},
       nullptr,
       "Error creating group"},
      {"a group without an open Rig",
       noRig,
       "POST",
       "/api/network/groups",
       R"({"name":"Back"})",
       404,
       {{"message", "No active Rig to create a group in"}, {"status", 404}},
       nullptr,
       "Error creating group"},
      {"a red group",
       rigOpen,
       "POST",
       "/api/network/groups/$GROUP",
       R"({"color":"red"})",
       400,
       {{"message", "Group color must be empty or a #RRGGBB hex value"}, {"status", 400}},
       nullptr,
       "Error updating group"},
      {"a renamed group",
       {},
       "POST",
       "/api/network/groups/$GROUP",
       R"({"name":"Stage"})",
       200,
       {{"message", "Group updated"}, {"status", "ok"}},
       "Group updated",
       nullptr},
      {"an unknown group renamed",
       {},
       "POST",
       "/api/network/groups/nope",
       R"({"name":"x"})",
       404,
       {{"message", "Group not found"}, {"status", 404}},
       "Group not found",
       nullptr},
      {"a deleted group",
       freshGroup,
       "DELETE",
       "/api/network/groups/$GROUP",
       "",
       200,
       {{"message", "Group deleted"}, {"status", "ok"}},
       "Group deleted",
       nullptr},
      {"the same group deleted again",
       {},
       "DELETE",
       "/api/network/groups/$GROUP",
       "",
       404,
       {{"message", "Group not found"}, {"status", 404}},
       "Group not found",
       nullptr},
      {"rediscovery clearing the devices without a Rig", noRig, "POST", "/api/network/rediscover",
       R"({"clearDevices":true})", 500, retry, "Error during faster discovery", nullptr},
      {"rediscovery",
       {},
       "POST",
       "/api/network/rediscover",
       "{}",
       200,
       {{"message", "Faster discovery started"}, {"status", "ok"}},
       nullptr,
       nullptr},
      {"discovery stopped",
       {},
       "POST",
       "/api/network/stop-discovery",
       "",
       200,
       {{"message", "Faster discovery interrupted"}, {"status", "ok"}},
       nullptr,
       nullptr},
      {"Tolvex dictionaries",
       {},
       "GET",
       "/api/network/tolvex-enums",
       "",
       200,
       json::object(),
       nullptr,
       nullptr},
      {"a group body that is no object", rigOpen, "POST", "/api/network/groups", "[]", 400,
       "{\"message\":", nullptr, "Error creating group"},
  };
  runtimeActive = true;
  for (const Case& c : cases) {
    for (const char* client : {"curl", "python3"}) {
      SCOPED_TRACE(std::string(c.name) + " by " + client);
      if (c.before) c.before(*this);
      std::string path = c.path;
      if (const size_t at = path.find("$GROUP"); at != std::string::npos)
        path.replace(at, 6, lastGroup);
      mx::test::CapturedLogLines log;
      const peer::CurlAnswer answer = std::string(client) == "curl"
                                          ? curl(c.method, path, c.body)
                                          : python(c.method, path, c.body);
      EXPECT_EQ(answer.status, c.status);
      expectBody(answer.body, c.expect);
      if (c.logged != nullptr) {
        EXPECT_FALSE(log.linesWith(c.logged).empty());
      }
      if (c.notLogged != nullptr) {
        EXPECT_TRUE(log.linesWith(c.notLogged).empty());
      }
      if (answer.status == 201) lastGroup = json::parse(answer.body)["id"];
    }
  }
}

}  // namespace
}  // namespace mx::http
