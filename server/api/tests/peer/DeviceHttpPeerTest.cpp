// The device API end to end over HTTP: HttpServer on loopback with the three route tables,
// adapters that forward to DeviceApiOV over a fake controller, and python3's http.client as
// the client.

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "ApiDeviceFixture.h"
#include "HttpServer.h"
#include "IActivityLogRepository.h"
#include "NetworkApi.h"
#include "ProcessRunner.h"
#include "ServerApi.h"
#include "TestDeviceAdapter.h"

namespace mx::test {
namespace {

namespace model = org::openapitools::server::model;
using http::core::Reply;
using http::core::Request;

std::string sourceFile(const std::string& relative) {
  const char* source = std::getenv("MARLIX_SOURCE_DIR");
  return source && *source ? std::string(source) + "/" + relative : std::string();
}

// Answers the interface switch with what the handler was given.
class ServerAdapter : public http::ServerApi {
 public:
  void serverInterfacesIndexEnabledPut(const Request&, Reply reply, int index,
                                       model::NetworkInterfaceSetEnabledRequest body) override {
    http::response::json(reply, 200, {{"index", index}, {"enabled", body.getEnabled()}});
  }
};

class FailingActivityStore : public IActivityLogRepository {
 public:
  bool insert(const std::string&, const ActivityLogEntry&) override { return false; }
  std::vector<ActivityLogEntry> getEntriesForDevice(const std::string&,
                                                    const std::string&) override {
    throw std::runtime_error("database disk image is malformed");
  }
};

class DeviceHttpPeerTest : public ::testing::Test {
 protected:
  static constexpr const char* kReadOnlyId = "22222222-3333-4444-8555-666666666666";

  void SetUp() override {
    MX_SKIP_WITHOUT_PROGRAM("python3");
    Links links;
    links.rdm = true;
    links.tolvex = true;
    w_.setDevice(links);
    readOnly_ = w_.device;
    readOnly_.uiDevice = std::make_shared<UIDevice>(kReadOnlyId);
    readOnly_.uiDevice->setReadOnly(true);
    w_.controller.resolver = [this](const std::string& id) {
      auto uuid = StringFunctions::parseUuid(id);
      if (uuid == DeviceWorld::kUuid) return w_.device;
      if (uuid == StringFunctions::parseUuid(kReadOnlyId)) return readOnly_;
      return ResolvedDevice{};
    };
    w_.controller.results["setDeviceLabel"] =
        CommandValue(std::string("5b0e8f2a-1c3d-4e5f-8a9b-0c1d2e3f4a5b"));
    // The script checks that the settings change answers this id.
    w_.controller.results["setSettings"] =
        CommandValue(std::string("7c1d2e3f-4a5b-4c6d-8e9f-a0b1c2d3e4f5"));
    w_.api.setActivityLogRepository(&store_);

    ::setenv("MARLIX_WRITABLE_ROOT", (::testing::TempDir() + "mx-api-peer").c_str(), 1);
    server_ = std::make_unique<http::HttpServer>(nullptr);
    server_->addRouteGroup([this](http::core::Router& router) {
      http::DeviceApi::initPathRouting(router, std::make_shared<DeviceAdapter>(w_.api));
      http::NetworkApi::initPathRouting(router, std::make_shared<http::NetworkApi>());
      http::ServerApi::initPathRouting(router, std::make_shared<ServerAdapter>());
    });
    runner_ = std::thread([this] { server_->run(0, "127.0.0.1", 1); });
    port_ = server_->waitUntilListening(std::chrono::seconds(5));
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    if (server_) {
      server_->quit();
      runner_.join();
    }
    ::unsetenv("MARLIX_WRITABLE_ROOT");
  }

  ProcessResult runChecks(const std::string& phase) {
    return runProcess({"timeout", "60", "python3", script_, std::to_string(port_), phase,
                       ApiWorld::kId, kReadOnlyId, ApiWorld::kUnknownId});
  }
  // Runs `change` on the handler thread and waits for it.
  void onHandlerThread(std::function<void()> change) {
    std::promise<void> done;
    server_->post([&] {
      change();
      done.set_value();
    });
    done.get_future().wait();
  }

  ApiWorld w_;
  ResolvedDevice readOnly_;
  FailingActivityStore store_;
  std::unique_ptr<http::HttpServer> server_;
  std::thread runner_;
  std::uint16_t port_ = 0;
  std::string script_ = sourceFile("server/api/tests/peer/device_http_checks.py");
};

TEST_F(DeviceHttpPeerTest, RoutesAnswerOverHttp) {
  if (script_.empty()) GTEST_SKIP() << "MARLIX_SOURCE_DIR is not set (run through ctest)";
  auto result = runChecks("main");
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_EQ(result.output.find("FAIL"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("ok   12abc reaches the handler as 12"), std::string::npos)
      << result.output;
  EXPECT_NE(result.output.find("ok   identify ON 400"), std::string::npos) << result.output;

  // The store's text went to the log only.
  EXPECT_FALSE(w_.log.linesWith("database disk image is malformed").empty());
  // "ON" is not "on": the request was refused and nothing reached the device.
  for (const auto& call : w_.controller.calls) {
    EXPECT_NE(call.operation, "identify") << call.arguments;
  }

  onHandlerThread([this] { w_.controller.paused = true; });
  auto paused = runChecks("paused");
  EXPECT_EQ(paused.exitCode, 0) << paused.output;
  EXPECT_EQ(paused.output.find("FAIL"), std::string::npos) << paused.output;
  EXPECT_NE(paused.output.find("ok   paused 409"), std::string::npos) << paused.output;
}

}  // namespace
}  // namespace mx::test
