#pragma once

// HttpServer on loopback with the session, Rig and rig runtime routes over a store in a
// temporary folder, the server core with fakes below it, and a rig runtime over a fake host.
// Requests go through curl.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "DashboardWorkspaceRepository.h"
#include "HttpServer.h"
#include "Keldra.h"
#include "OVLogSession.h"
#include "OfflineSessionLock.h"
#include "ProcessRunner.h"
#include "RigRepository.h"
#include "RigRoutes.h"
#include "RigRuntimeService.h"
#include "RigService.h"
#include "ScopedEnvironment.h"
#include "ServerApiFakes.h"
#include "ServerApiOV.h"
#include "SessionRoutes.h"
#include "SettingsRepository.h"
#include "StoreTestSupport.h"
#include "UserAccountRepository.h"

namespace mx::http::peer {

class RuntimeHostFake : public IRigRuntimeHost {
 public:
  bool start() override {
    state_ = RigHostState::Running;
    ++generation_;
    return true;
  }
  void stop() override { state_ = RigHostState::Stopped; }
  RigHostState state() const override { return state_; }
  bool isRunning() const override { return state_ == RigHostState::Running; }
  std::string lastError() const override { return {}; }
  uint64_t generation() const override { return generation_; }

 private:
  std::atomic<RigHostState> state_{RigHostState::Stopped};
  std::atomic<uint64_t> generation_{0};
};

class DiscoveryFake : public IRigDiscoveryControl {
 public:
  bool startDiscoveryWindow(std::chrono::nanoseconds, bool) override { return true; }
  void stopDiscoveryWindow() override {}
  void setSecondDiscoveryWindowFinishedCallback(std::function<void()>) override {}
  void reinstallCallbacks() override {}
};

struct CurlAnswer {
  unsigned status = 0;
  std::string body;
  std::string headers;  // the header block as curl printed it
};

class ApiRoutesFixture : public ::testing::Test {
 public:
  enum class Who { Nobody, Guest, User };

  void SetUp() override {
    MX_SKIP_WITHOUT_PROGRAM("curl");
    mx::test::ScopedEnvironment::set("MARLIX_WRITABLE_ROOT", root.path().string());
    session = std::make_unique<OVLogging::LogSession>("routes-test");
    mx::api::ServerApiOV::Collaborators collaborators;
    collaborators.settings = std::make_shared<SettingsRepository>(keldra);
    collaborators.links = &links;
    collaborators.networkManagers = &managers;
    collaborators.keepsSessionLock = [] { return false; };
    collaborators.dashboards = &dashboards;
    server = std::make_shared<mx::api::ServerApiOV>(collaborators, session.get());
    server->setUserAccountRepository(&accounts);
    server->setSessionLock(&lock);
    rigRepository = std::make_shared<RigRepository>(keldra);
    rigService = std::make_shared<RigService>(
        rigRepository, [this] { return !host.isRunning(); },
        [this] { return session->activeRigId(); });
    runtime = std::make_shared<RigRuntimeService>(
        host, discovery,
        ObservedUniverseAccess{[](std::chrono::seconds) { return std::vector<RigObservedUniverse>{}; },
                               [] {}},
        rigRepository, [] {}, std::chrono::seconds(5),
        RigRuntimeSession{[this] { return sessionUserPresent(*session); },
                          [this](const std::string& rig) { session->setActiveRigId(rig); }});

    HttpServer::Options options;
    options.publicRoot = root.path() / "public";
    options.limits = limits;
    std::filesystem::create_directories(options.publicRoot);
    http = std::make_unique<HttpServer>([this] { return runtimeActive.load(); }, options);
    http->addRouteGroup([this](core::Router& router) { addServerTable(router); });
    http->addRouteGroup([this](core::Router& router) {
      SessionRoutes routes;
      routes.server = server;
      routes.workers = &http->workers();
      routes.session = session.get();
      routes.imageQuota = imageQuota;
      routes.upload = [this](const std::string& installId, const std::string& sessionId,
                             const std::string& name, const std::string& bytes,
                             const std::string& type, const std::string& kind) {
        return upload ? upload(installId, sessionId, name, bytes, type, kind) : std::nullopt;
      };
      registerSessionAliases(router, routes);
      registerRigRoutes(router, rigService, keldra, session.get());
      registerRigRuntimeRoutes(router, runtime);
    });
    beforeRun();
    runner = std::thread([this] { http->run(0, "127.0.0.1", 1); });
    port = http->waitUntilListening(std::chrono::seconds(5));
    ASSERT_NE(port, 0);
    base = "http://127.0.0.1:" + std::to_string(port);
  }
  void TearDown() override {
    if (http) {
      http->quit();
      if (runner.joinable()) runner.join();
    }
  }

  // The server table, registered before the aliases replace some of its routes; here only its
  // defaults on those paths.
  virtual void addServerTable(core::Router& router) {
    for (const char* path : {"/api/server/session/logs", "/api/server/session/user"})
      router.add({core::Method::Get, core::Method::Post}, path,
                 [](const core::Request&, core::Reply reply) { reply(core::Response(501)); });
  }

  // Setters that must come before run.
  virtual void beforeRun() {}

  void become(Who who) {
    if (who == Who::Nobody) session->clearSessionUser();
    if (who == Who::Guest) session->setSessionUser({{}, {}, {}, true});
    if (who == Who::User) session->setSessionUser({"u1", "alice@example.com", "Alice", false});
  }

  CurlAnswer curl(const std::string& method, const std::string& path, const std::string& body = {},
                  std::vector<std::string> extra = {}) {
    const std::filesystem::path bodyFile = root.path() / "request-body";
    const std::filesystem::path headerFile = root.path() / "answer-headers";
    std::vector<std::string> argv = {"curl", "-s",   "--max-time", "30",
                                     "-X",   method, "-D",         headerFile.string(),
                                     "-o",   "-",    "-w",         "\n%{http_code}"};
    // `extra` may bring a body of its own.
    if (!body.empty() || (extra.empty() && (method == "POST" || method == "PUT"))) {
      std::ofstream(bodyFile, std::ios::binary | std::ios::trunc) << body;
      argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary",
                               "@" + bodyFile.string()});
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(base + path);
    const std::string out = mx::test::runProcess(argv).output;
    CurlAnswer answer;
    const size_t split = out.rfind('\n');
    answer.body = out.substr(0, split);
    answer.status = unsigned(std::stoul(out.substr(split + 1)));
    std::ifstream headers(headerFile, std::ios::binary);
    answer.headers.assign(std::istreambuf_iterator<char>(headers), {});
    return answer;
  }

  // The page at `url` after its scripts ran, as headless chromium leaves it.
  std::string dumpDom(const std::string& url) {
    return mx::test::runProcess(
               {"timeout", "90", "chromium", "--headless=new", "--no-sandbox", "--disable-gpu",
                "--disable-dev-shm-usage", "--user-data-dir=" + (root.path() / "profile").string(),
                "--no-first-run", "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--disable-default-apps", "--disable-extensions",
                "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
                "--virtual-time-budget=15000", "--dump-dom", url})
        .output;
  }

  std::string createRig(const std::string& name) {
    return rigService->createRig(
        {{"name", name}, {"scopeMode", "selected"}, {"selectedUniverses", {1}}})["id"];
  }

  mx::test::ScopedEnvironment environment{"MARLIX_WRITABLE_ROOT"};
  store_test::TempFolder root;
  Keldra keldra{store_test::optionsIn(root.path())};
  UserAccountRepository accounts{keldra};
  DashboardWorkspaceRepository dashboards{keldra};
  mx::auth::OfflineSessionLock lock;
  server_api_test::FakeNetworkManagers managers;
  server_api_test::FakeLinkManager links;
  std::unique_ptr<OVLogging::LogSession> session;
  std::shared_ptr<mx::api::ServerApiOV> server;
  std::shared_ptr<RigRepository> rigRepository;
  std::shared_ptr<RigService> rigService;
  RuntimeHostFake host;
  DiscoveryFake discovery;
  std::shared_ptr<RigRuntimeService> runtime;
  ArtifactUpload upload;
  dashboard_image::Quota imageQuota;
  core::ServerLimits limits;
  std::unique_ptr<HttpServer> http;
  std::thread runner;
  std::uint16_t port = 0;
  std::string base;
  std::atomic<bool> runtimeActive{false};  // what the runtime gate is told
};

}  // namespace mx::http::peer
