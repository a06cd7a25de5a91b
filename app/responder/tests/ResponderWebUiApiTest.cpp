#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "CapturedLogLines.h"
#include "CommandJournal.h"
#include "ResponderTestDevice.h"
#include "ResponderWebUi.h"

using nimbrel::webui::AuthResponse;

namespace {

using namespace responder_test;

const WebHeaderList kPageHeaders = {{"Host", "127.0.0.1:8080"}};

struct ApiCase {
  const char* method;
  const char* path;
  const char* body;
  int status;        // 0: not taken, the listener's own routes answer
  const char* json;  // the whole reply, or "" when only the status is checked
};

class ResponderWebUiApiTest : public ::testing::Test {
 protected:
  std::optional<AuthResponse> call(const std::string& method, const std::string& path,
                                   const std::string& body = "",
                                   const WebHeaderList& headers = kPageHeaders) {
    return device.app->handleWebUiApi(method, path, "", body, headers);
  }
  void runCases(const std::vector<ApiCase>& cases) {
    for (const ApiCase& c : cases) {
      SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
      auto reply = call(c.method, c.path, c.body);
      if (c.status == 0) {
        EXPECT_FALSE(reply.has_value());
        continue;
      }
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(reply->status, c.status);
      EXPECT_EQ(reply->contentType, "application/json; charset=utf-8");
      ASSERT_FALSE(reply->body.empty());
      EXPECT_EQ(reply->body.back(), '\n');
      if (*c.json != '\0') {
        EXPECT_EQ(nlohmann::json::parse(reply->body), nlohmann::json::parse(c.json));
      }
    }
  }

  TestDevice device;
  mx::test::CapturedLogLines log;
};

TEST_F(ResponderWebUiApiTest, RoutesWithFailureInjectionEnabled) {
  ASSERT_TRUE(device.start({{"web", {{"enabled", true}, {"failure_injection_enabled", true}}}}))
      << device.errors.str();
  runCases({
      {"PUT", "/api/runtime/inject/failure",
       R"({"target":"rdm:DEVICE_LABEL","mode":"no_response"})", 200, R"({"ok":true})"},
      {"PUT", "/api/runtime/inject/failure", R"({"mode":"no_response"})", 400,
       R"({"error":"Required string fields: target, mode"})"},
      {"PUT", "/api/runtime/inject/failure", "{not json", 400, R"({"error":"Invalid JSON body"})"},
      {"GET", "/api/runtime/inject/failure", "", 405, R"({"error":"Method Not Allowed"})"},
      {"GET", "/api/sensors/none", "", 405, R"({"error":"Method Not Allowed"})"},
      {"POST", "/api/sensors", "", 405, R"({"error":"Method Not Allowed"})"},
      {"GET", "/api/devices/identify", "", 405, R"({"error":"Method Not Allowed"})"},
      {"PUT", "/api/devices/unknown", "{}", 405, R"({"error":"Method Not Allowed"})"},
      {"DELETE", "/api/runtime", "", 405, R"({"error":"Method Not Allowed"})"},
      {"GET", "/api/runtimex", "", 405, R"({"error":"Method Not Allowed"})"},
      {"GET", "/api/config/raw", "", 0, ""},
      {"POST", "/api/config/raw", "{}", 0, ""},
      {"GET", "/api/devices", "", 0, ""},
      {"GET", "/index.html", "", 0, ""},
      {"GET", "/api/version", "", 200, ""},
  });
  auto rules = device.app->failureInjection().rules();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].target, "rdm:0x0082");
  EXPECT_EQ(rules[0].count, 1);
  EXPECT_FALSE(log.linesWith("Failure injection added: rdm:0x0082 remaining=1").empty());

  runCases({{"DELETE", "/api/runtime/inject", "", 200, R"({"cleared":true})"}});
  EXPECT_TRUE(device.app->failureInjection().rules().empty());

  call("PUT", "/api/runtime/inject/failure", R"({"target":"rdm:0x00F0","mode":"no_response"})");
  device.app->rdmDevices().getLocalDevice()->identify = 1;
  runCases({{"POST", "/api/runtime/inject/reset", "", 200, R"({"reset":true})"}});
  EXPECT_TRUE(device.app->failureInjection().rules().empty());
  device.app->tickOnce();  // identify belongs to the device thread
  EXPECT_EQ(device.app->rdmDevices().getLocalDevice()->identify, 0);

  auto version = nlohmann::json::parse(call("GET", "/api/version")->body);
  EXPECT_TRUE(version["version"].is_string());
  EXPECT_TRUE(version["commit"].is_string());
  EXPECT_FALSE(version["isRelease"].get<bool>());
}

TEST_F(ResponderWebUiApiTest, FailureInjectionRoutesAreRefusedWhenDisabled) {
  ASSERT_TRUE(device.start({{"web", {{"enabled", true}}}})) << device.errors.str();
  runCases({
      {"PUT", "/api/runtime/inject/failure", R"({"target":"rdm:0x0082","mode":"no_response"})", 405,
       R"({"error":"Method Not Allowed"})"},
      {"DELETE", "/api/runtime/inject", "", 405, R"({"error":"Method Not Allowed"})"},
      {"POST", "/api/runtime/inject/reset", "", 405, R"({"error":"Method Not Allowed"})"},
  });
  EXPECT_TRUE(device.app->failureInjection().rules().empty());
}

TEST_F(ResponderWebUiApiTest, LastCommandsListsTheNewestFiveFirst) {
  ASSERT_TRUE(device.start({{"web", {{"enabled", true}}}})) << device.errors.str();
  CommandJournal::instance().clear();
  for (int i = 0; i < 6; ++i) {
    CommandJournalEntry entry;
    entry.transport = "RDM";
    entry.pid = uint16_t(0x0080 + i);
    entry.pidName = "P" + std::to_string(i);
    entry.commandClass = "GET";
    entry.target = "T" + std::to_string(i);
    entry.hasPort = i % 2 == 1;
    entry.port = uint8_t(i);
    CommandJournal::instance().record(entry);
  }
  auto reply = call("GET", "/api/runtime/last-commands");
  ASSERT_TRUE(reply.has_value());
  auto json = nlohmann::json::parse(reply->body);
  EXPECT_EQ(json["max_free"], 5);
  ASSERT_EQ(json["commands"].size(), 5u);
  EXPECT_EQ(json["commands"][0]["target"], "T5");
  EXPECT_EQ(json["commands"][0]["port"], 5);
  EXPECT_EQ(json["commands"][0]["pid"], 0x85);
  EXPECT_EQ(json["commands"][0]["pid_name"], "P5");
  EXPECT_EQ(json["commands"][0]["command_class"], "GET");
  EXPECT_EQ(json["commands"][0]["transport"], "RDM");
  EXPECT_TRUE(json["commands"][0]["timestamp_ms"].is_number());
  EXPECT_FALSE(json["commands"][1].contains("port"));
  EXPECT_EQ(json["commands"][4]["target"], "T1");
}

TEST_F(ResponderWebUiApiTest, RequestsFromAnotherSiteAreRefused) {
  ASSERT_TRUE(device.start({{"web", {{"enabled", true}, {"failure_injection_enabled", true}}}}))
      << device.errors.str();
  auto reply = call("DELETE", "/api/runtime/inject", "", {{"Host", "evil.example"}});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 403);
  // The refusal covers the listener's own routes too.
  auto listenerRoute = call("GET", "/api/config/raw", "", {});
  ASSERT_TRUE(listenerRoute.has_value());
  EXPECT_EQ(listenerRoute->status, 403);
}

TEST(ResponderWebUiTest, HostAndOriginMustNameTheListener) {
  struct Case {
    const char* bind;
    WebHeaderList headers;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", {{"Host", "127.0.0.1:8080"}}, true},
      {"127.0.0.1", {{"host", "LOCALHOST:8080"}}, true},
      {"127.0.0.1", {{"Host", "localhost"}, {"Origin", "http://localhost:8080"}}, true},
      {"::1", {{"Host", "[::1]:8080"}, {"Origin", "http://[::1]:8080"}}, true},
      {"10.0.0.5", {{"Host", "10.0.0.5:8080"}, {"Origin", "http://10.0.0.5:8080"}}, true},
      {"127.0.0.1", {}, false},
      {"127.0.0.1", {{"Host", "evil.example"}}, false},
      {"127.0.0.1", {{"Host", "localhost.evil.example"}}, false},
      {"127.0.0.1", {{"Host", "127.0.0.1"}, {"Origin", "http://evil.example"}}, false},
      {"127.0.0.1", {{"Host", "127.0.0.1"}, {"Origin", "null"}}, false},
      {"127.0.0.1", {{"Host", "127.0.0.1"}, {"Origin", "https://127.0.0.1.evil"}}, false},
      {"0.0.0.0", {{"Host", "10.0.0.5:8080"}}, false},
      {"0.0.0.0", {{"Host", "0.0.0.0:8080"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.bind) + " " + (c.headers.empty() ? "" : c.headers[0].second));
    EXPECT_EQ(webUiRequestAllowed(c.headers, c.bind), c.allowed);
  }
}

TEST(ResponderWebUiTest, SecretsAreRedactedAndComeBackOnSave) {
  const std::string stored = R"({
    "device": {"signet": {"k0_hex": "00ff", "root_key_hex": "aa", "citizen_key_hex": "bb",
                          "scope": "s"},
               "artnet": {"ports": [{"rdm_devices": [{"download_key": "dk", "label": "x"}]}]}},
    "web": {"port": 8080}})";
  auto shown = nlohmann::json::parse(redactConfigText(stored));
  EXPECT_EQ(shown["device"]["signet"]["k0_hex"], kRedactedSecret);
  EXPECT_EQ(shown["device"]["signet"]["root_key_hex"], kRedactedSecret);
  EXPECT_EQ(shown["device"]["signet"]["citizen_key_hex"], kRedactedSecret);
  EXPECT_EQ(shown["device"]["signet"]["scope"], "s");
  EXPECT_EQ(shown["device"]["artnet"]["ports"][0]["rdm_devices"][0]["download_key"],
            kRedactedSecret);
  EXPECT_EQ(shown["web"]["port"], 8080);
  EXPECT_EQ(redactConfigText(stored).find("00ff"), std::string::npos);
  EXPECT_EQ(redactConfigText("{broken"), "{}\n");

  // Saving what the page showed keeps the keys; a key the page changed is taken.
  shown["device"]["signet"]["root_key_hex"] = "cc";
  restoreRedactedSecrets(shown, nlohmann::json::parse(stored));
  EXPECT_EQ(shown["device"]["signet"]["k0_hex"], "00ff");
  EXPECT_EQ(shown["device"]["signet"]["root_key_hex"], "cc");
  EXPECT_EQ(shown["device"]["artnet"]["ports"][0]["rdm_devices"][0]["download_key"], "dk");
}

TEST(ResponderWebUiTest, InvalidUtf8IsReplacedNotThrown) {
  AuthResponse reply;
  EXPECT_NO_THROW(reply = jsonErrorReply(400, "bad \xff label"));
  EXPECT_EQ(reply.status, 400);
  EXPECT_NE(reply.body.find("bad"), std::string::npos);
  EXPECT_NO_THROW(nlohmann::json::parse(reply.body));
}

}  // namespace
