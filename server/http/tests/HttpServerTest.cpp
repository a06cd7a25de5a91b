#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../core/tests/RawHttpClient.h"
#include "CapturedLogLines.h"
#include "HttpServer.h"
#include "OVLogSession.h"

namespace mx::http {
namespace {

namespace fs = std::filesystem;
using test::roundTrip;

// HttpServer over a fixture public folder, with test routes standing for the API.
class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("mx-http-server-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "public");
    std::ofstream(dir_ / "public/index.html") << "<html>client</html>";
    std::ofstream(dir_ / "public/app.js") << "run()";
    ::setenv("MARLIX_WRITABLE_ROOT", (dir_ / "root").c_str(), 1);
    HttpServer::Options options;
    options.publicRoot = dir_ / "public";
    options.allowedOrigins = {"http://tool.example:8080"};
    server_ = std::make_unique<HttpServer>([this] { return active_.load(); }, options);
    server_->addRouteGroup([this](core::Router& router) {
      for (const char* path : {"/api/rigs", "/api/rigs/{id}", "/api/rig", "/api/server/settings",
                               "/api/server/telemetry/consent", "/api/server/auth/offline-login",
                               "/api/network/live", "/api/demo/state"}) {
        router.add({core::Method::Get, core::Method::Post}, path,
                   [this](const core::Request&, core::Reply reply) {
                     ++handled_;
                     reply(core::Response::json(200, "{\"ok\":true}"));
                   });
      }
      router.add({core::Method::Get}, "/api/rigs/{id}/missing",
                 [](const core::Request&, core::Reply reply) {
                   reply(core::Response::json(404, "{\"code\":\"not_found\"}"));
                 });
      router.add({core::Method::Get}, "/api/boom",
                 [](const core::Request&, core::Reply) { throw std::runtime_error("boom"); });
    });
    runner_ = std::thread([this] { server_->run(0, "127.0.0.1", 1); });
    port_ = server_->waitUntilListening(std::chrono::seconds(5));
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    server_->quit();
    runner_.join();
    server_.reset();
    ::unsetenv("MARLIX_WRITABLE_ROOT");
    fs::remove_all(dir_);
  }
  std::optional<test::RawResponse> send(const std::string& method, const std::string& target,
                                        const std::string& extra = "") {
    std::string r = method + " " + target +
                    " HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) + "\r\n" + extra;
    if (method == "POST" || method == "PUT")
      r += "Content-Length: 2\r\n\r\n{}";
    else
      r += "\r\n";
    return roundTrip(port_, r);
  }

  fs::path dir_;
  std::atomic<bool> active_{false};
  std::atomic<int> handled_{0};
  std::unique_ptr<HttpServer> server_;
  std::thread runner_;
  std::uint16_t port_ = 0;
};

TEST_F(HttpServerTest, RuntimeGateTable) {
  struct Case {
    const char* method;
    const char* path;
    int status;
  };
  for (const auto& c : std::vector<Case>{
           {"GET", "/api/rigs", 200},
           {"GET", "/api/rigs/", 404},  // exempt prefix, no such route: the 404 after the gate
           {"GET", "/api/rigs/r1", 200},
           {"GET", "/api/rig", 503},
           {"GET", "/api/server/settings", 503},
           {"POST", "/api/server/telemetry/consent", 200},
           {"POST", "/api/server/auth/offline-login", 200},
           {"GET", "/api/demo/state", 200},
           {"GET", "/api/network/live", 503},
           {"GET", "/api/unknown", 503},  // 503 before 404
           {"GET", "/api/RIGS", 503},
           {"GET", "/API/rigs", 404},  // not under "/api/": never gated
           {"GET", "/client", 200},
       }) {
    auto r = send(c.method, c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path;
    if (c.status == 503) {
      EXPECT_EQ(r->body,
                "{\"code\":\"runtime_inactive\",\"message\":\"Open a Rig before using this "
                "feature.\"}");
      EXPECT_FALSE(r->has("access-control-expose-headers"));
    }
  }
  active_ = true;
  EXPECT_EQ(send("GET", "/api/rig")->status, 200);
  EXPECT_EQ(send("GET", "/api/unknown")->status, 404);
}

TEST_F(HttpServerTest, ErrorShapesAndErrorLog) {
  active_ = true;
  mx::test::CapturedLogLines logs;
  auto r = send("GET", "/api/unknown");
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "{\"code\":\"server_error\",\"message\":\"" +
                         std::string(kErrorHandlerClientText) + "\"}");
  r = send("DELETE", "/api/rigs");
  EXPECT_EQ(r->status, 405);
  r = send("GET", "/nowhere");
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "");
  r = send("GET", "/api/boom");
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "{\"code\":\"server_error\",\"message\":\"" +
                         std::string(kErrorHandlerServerText) + "\"}");
  r = send("GET", "/api/rigs/r1/missing");  // a handler's 404 carries CORS headers
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->header("access-control-expose-headers"),
            "Content-Disposition, X-Tarn-Archive-Sha256");
  EXPECT_EQ(send("GET", "/api/rigs")->status, 200);  // the server is still up
  auto client = logs.linesWith("Client HTTP error");
  auto server = logs.linesWith("Server HTTP error");
  EXPECT_EQ(client.size(), 4u);
  ASSERT_EQ(server.size(), 1u);
  EXPECT_NE(server[0].find("\"path\":\"/api/boom\""), std::string::npos);
  EXPECT_NE(server[0].find("\"method\":\"GET\""), std::string::npos);
}

TEST_F(HttpServerTest, CorsOnlyForConfiguredOrigins) {
  active_ = true;
  auto r = send("OPTIONS", "/api/anything");
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("access-control-allow-methods"), "GET, POST, PUT, DELETE, OPTIONS");
  EXPECT_FALSE(r->has("access-control-allow-origin"));
  r = send("OPTIONS", "/api/rigs", "Origin: http://tool.example:8080\r\n");
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("access-control-allow-origin"), "http://tool.example:8080");
  EXPECT_EQ(r->header("vary"), "Origin");
  r = send("OPTIONS", "/api/rigs", "Origin: http://evil.example\r\n");
  EXPECT_EQ(r->status, 403);
  EXPECT_FALSE(r->has("access-control-allow-origin"));

  r = send("GET", "/api/rigs", "Origin: http://tool.example:8080\r\n");
  EXPECT_EQ(r->header("access-control-allow-origin"), "http://tool.example:8080");
  r = send("GET", "/api/rigs", "Origin: http://evil.example\r\n");
  EXPECT_FALSE(r->has("access-control-allow-origin"));
  int before = handled_;
  r = send("POST", "/api/rigs", "Origin: http://evil.example\r\n");
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(handled_, before);  // nothing changed
  r = send("GET", "/api/rigs", "Host: evil.example:" + std::to_string(port_) + "\r\n");
  EXPECT_EQ(r->status, 400);  // a second Host
}

TEST_F(HttpServerTest, RootRedirectsAndTheClientServesDeepLinks) {
  auto r = send("GET", "/");
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("location"), "/client");
  for (const char* path : {"/client", "/client/", "/client/rigs/7"}) {
    r = send("GET", path);
    EXPECT_EQ(r->status, 200) << path;
    EXPECT_EQ(r->body, "<html>client</html>") << path;
  }
  r = send("GET", "/client/app.js");
  EXPECT_EQ(r->body, "run()");
  EXPECT_EQ(send("GET", "/client/gone.css")->status, 404);
  EXPECT_TRUE(fs::is_directory(dir_ / "root/uploads"));
}

TEST(HttpServerRun, OnlyOneThread) {
  HttpServer server(nullptr);
  EXPECT_THROW(server.run(0, "127.0.0.1", 2), std::invalid_argument);
}

TEST(HttpServerHelpers, ExtractDeviceIdFromPath) {
  const std::string suffix = "/tolvex/firmware-upload";
  EXPECT_EQ(extractDeviceIdFromPath("/api/device/abc" + suffix, suffix), "abc");
  EXPECT_FALSE(extractDeviceIdFromPath("/api/device/" + suffix, suffix));
  EXPECT_FALSE(extractDeviceIdFromPath("/api/network/abc" + suffix, suffix));
  EXPECT_FALSE(extractDeviceIdFromPath("/api/device/abc/other", suffix));
}

TEST(HttpServerHelpers, SessionUserGate) {
  auto dir = fs::temp_directory_path() / ("mx-session-" + std::to_string(::getpid()));
  ::setenv("MARLIX_WRITABLE_ROOT", dir.c_str(), 1);
  {
    OVLogging::LogSession session("gate-test");
    EXPECT_FALSE(sessionUserPresent(session));
    session.setSessionUser({"", "", "", true});
    EXPECT_TRUE(sessionUserPresent(session));
    session.setSessionUser({"", "a@b.c", "", false});
    EXPECT_TRUE(sessionUserPresent(session));
  }
  ::unsetenv("MARLIX_WRITABLE_ROOT");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace mx::http
