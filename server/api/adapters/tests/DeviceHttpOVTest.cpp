// The device route table over the HTTP adapter and a recording core: which operation each
// route reaches, how a command reply's status text becomes the HTTP status, and how the reads
// answer their failures.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "ApiResponse.h"
#include "CapturedLogLines.h"
#include "DeviceHttpOV.h"
#include "DeviceNotFoundError.h"
#include "FakeDeviceCore.h"
#include "RouteCall.h"
#include "Router.h"
#include "ScopedEnvironment.h"
#include "StringFunctions.h"
#include "StructuredLogRecords.h"

namespace mx::test {
namespace {

using http::core::Method;
using http::testing::callRoute;
using nlohmann::json;

constexpr const char* kId = "0f1e2d3c-4b5a-4697-8a7b-6c5d4e3f2a1b";
constexpr const char* kInvalidStatus = "Command response contained invalid HTTP status";

class DeviceHttpOVTest : public ::testing::Test {
 protected:
  void SetUp() override {
    http::DeviceApi::initPathRouting(router_, std::make_shared<http::DeviceHttpOV>(core_, core_));
  }
  http::testing::RouteAnswer post(const std::string& suffix, const std::string& body = {}) {
    return callRoute(router_, Method::Post, std::string("/api/device/") + kId + suffix,
                     body.empty() ? "" : "application/json", body);
  }
  http::testing::RouteAnswer get(const std::string& suffix) {
    return callRoute(router_, Method::Get, std::string("/api/device/") + kId + suffix);
  }

  FakeDeviceCore core_;
  http::core::Router router_;
  CapturedLogLines log_;
};

TEST_F(DeviceHttpOVTest, CommandStatusTextBecomesTheHttpStatus) {
  struct Case {
    const char* status;
    unsigned expected;
  } cases[] = {
      {"409", 409},  {"200", 200},  {"", 500},           {"abc", 500},  {"+200", 500},
      {" 200", 500}, {"200 ", 500}, {"2147483648", 500}, {"-200", 500}, {"299", 500},
      {"418", 418},  {"100", 100},  {"103", 103},        {"226", 226},  {"451", 451},
      {"511", 511},  {"419", 500},  {"509", 500},        {"0", 500},    {"00200", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("status text '") + c.status + "'");
    core_.reply = FakeDeviceCore::make(c.status);
    log_.take();
    auto answer = post("/device-name", R"({"deviceName":"Stage left"})");
    EXPECT_EQ(answer.status, c.expected);
    EXPECT_EQ(answer.contentType, "application/json");
    EXPECT_EQ(json::parse(answer.body), json(core_.reply)) << "the reply JSON goes out unchanged";
    auto records = structuredRecords(log_, kInvalidStatus);
    bool refused = c.expected == 500;
    ASSERT_EQ(records.size(), refused ? 1u : 0u);
    if (refused) {
      EXPECT_EQ(records[0]["metadata"]["command_status"], c.status);
      EXPECT_EQ(records[0]["fn"].get<std::string>().rfind(
                    "mx::http::detail::commandStatusCodeForResponse@", 0),
                0u);
    }
  }
}

TEST_F(DeviceHttpOVTest, EveryCommandRouteReachesItsOperationWithTheDeviceId) {
  struct Case {
    const char* suffix;
    const char* body;
    const char* operation;
  } cases[] = {
      {"/artnet-port", "", "artnetPort"},
      {"/device-name", R"({"deviceName":"A"})", "deviceName"},
      {"/dmx-personality", "", "dmxPersonality"},
      {"/dmx-start-address", "", "dmxStartAddress"},
      {"/factoryReset", "", "factoryReset"},
      {"/firmware-update", "", "firmwareUpdate"},
      {"/identify/ON", "", "identify"},
      {"/ip-config", "", "ipConfig"},
      {"/reboot", "", "reboot"},
  };
  core_.reply = FakeDeviceCore::make("403");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suffix);
    std::size_t before = core_.calls().size();
    auto answer = post(c.suffix, c.body);
    ASSERT_EQ(core_.calls().size(), before + 1);
    const CoreCall call = core_.calls().back();
    EXPECT_EQ(call.operation, c.operation);
    EXPECT_EQ(call.deviceId, kId);
    EXPECT_EQ(answer.status, 403u);
  }
  EXPECT_EQ(core_.calls()[6].argument, "ON") << "identify passes the status path text";
}

TEST_F(DeviceHttpOVTest, DeviceNameWithoutBodyReachesTheOperationWithAnEmptyModel) {
  core_.reply = FakeDeviceCore::make("400");
  core_.reply.setMessage("deviceName is required");
  core_.lastDeviceName.setDeviceName("left over");
  auto answer = post("/device-name");
  EXPECT_EQ(answer.status, 400u);
  EXPECT_EQ(json::parse(answer.body)["message"], "deviceName is required");
  EXPECT_EQ(core_.lastDeviceName, fake_model::UpdateDeviceNameRequest{});
}

TEST_F(DeviceHttpOVTest, ReadsAnswerTheirResultsAndFailures) {
  struct Case {
    const char* name;
    const char* suffix;
    std::function<void()> failure;
    unsigned status;
    json body;
    const char* warning;  // the warning record's message, or none
  } cases[] = {
      {"activity, no UUID",
       "/activity-logs",
       [] { throw std::invalid_argument("Invalid uuid"); },
       400,
       {{"message", "Invalid uuid"}, {"status", 400}},
       nullptr},
      {"cues, no UUID",
       "/cues",
       [] { throw std::invalid_argument("Invalid uuid"); },
       400,
       {{"message", "Invalid uuid"}, {"status", 400}},
       nullptr},
      {"activity, unknown",
       "/activity-logs",
       [] { throw core::DeviceNotFoundError("Device not found"); },
       404,
       {{"message", "Device not found"}, {"status", 404}},
       "Device not found fetching activity logs"},
      {"cues, unknown",
       "/cues",
       [] { throw core::DeviceNotFoundError("Device not found"); },
       404,
       {{"message", "Device not found"}, {"status", 404}},
       "Device not found fetching cues"},
      {"activity, store failure",
       "/activity-logs",
       [] { throw std::runtime_error("database disk image is malformed"); },
       500,
       {{"message", http::kRetryText}, {"status", 500}},
       "Error fetching activity logs"},
      {"cues, failure",
       "/cues",
       [] { throw std::runtime_error("tick lock"); },
       500,
       {{"message", http::kRetryText}, {"status", 500}},
       "Error fetching cues"},
      {"activity, no entries", "/activity-logs", nullptr, 200, json::array(), nullptr},
      {"cues, none", "/cues", nullptr, 200, {{"cues", json::array()}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core_.failure = c.failure;
    log_.take();
    auto answer = get(c.suffix);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(json::parse(answer.body), c.body);
    std::size_t warnings = 0;
    for (const json& r : structuredRecords(log_))
      if (r["message"] != "Server HTTP request failed") {
        ++warnings;
        EXPECT_EQ(r["message"], c.warning);
        EXPECT_FALSE(r.value("error_message", "").empty()) << "the exception text is the error";
      }
    EXPECT_EQ(warnings, c.warning ? 1u : 0u);
  }
}

TEST_F(DeviceHttpOVTest, DetailsAndDeviceRecordKeepTheirEmpty501) {
  for (const char* id : {kId, "unknown"}) {
    for (const char* suffix : {"/details", ""}) {
      SCOPED_TRACE(std::string(id) + suffix);
      auto answer = callRoute(router_, Method::Get, std::string("/api/device/") + id + suffix);
      EXPECT_EQ(answer.status, 501u);
      EXPECT_EQ(answer.body, "");
    }
  }
  EXPECT_TRUE(core_.calls().empty());
}

TEST(UploadFileNameTest, LastElementWhitelistedAndCut) {
  struct Case {
    std::string name;
    std::optional<std::string> cleaned;
  } cases[] = {
      {"fw.bin", "fw.bin"},
      {"C:\\images\\fw-2.1_b.bin", "fw-2.1_b.bin"},
      {"a/b/c.tar", "c.tar"},
      {"images/", "upload.bin"},
      {"", "upload.bin"},
      {"..", std::nullopt},
      {"../x.bin", std::nullopt},
      {"a\\..\\b", std::nullopt},
      {"a/../", std::nullopt},
      {"...", "..."},
      {"..bin", "..bin"},
      {"./fw.bin", "fw.bin"},
      {std::string("a\"b\tc\x01"
                   "d\x7f"
                   " e") +
           "\xc3\xa9;'$(x)",
       "a_b_c_d__e______x_"},
      {std::string(300, 'x'), std::string(180, 'x')},
      {std::string(179, 'x') + "\x01" + "yyy", std::string(179, 'x') + "_"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(http::sanitizeUploadFileName(c.name), c.cleaned);
  }
}

TEST(UploadFileNameTest, SpoolPathAndHandle) {
  ScopedEnvironment env({"MARLIX_WRITABLE_ROOT"});
  std::filesystem::path root = std::filesystem::path(::testing::TempDir()) / "mx-spool-path";
  ScopedEnvironment::set("MARLIX_WRITABLE_ROOT", root.string());
  std::filesystem::path a = http::makeSpoolPath("fw.bin");
  std::filesystem::path b = http::makeSpoolPath("fw.bin");
  EXPECT_NE(a, b) << "equal names are kept apart";
  EXPECT_EQ(a.parent_path(), root / "uploads" / "tolvex");
  EXPECT_EQ(a.filename().string().size(), 36u + 7u);
  EXPECT_EQ(a.filename().string().substr(36), "_fw.bin");
  EXPECT_TRUE(StringFunctions::parseUuid(a.filename().string().substr(0, 36)).has_value());

  std::filesystem::create_directories(a.parent_path());
  std::ofstream(a) << "image";
  auto handle = http::makeSpoolUploadFile(a, "fw.bin", 5);
  auto copy = handle;
  EXPECT_EQ(handle->fileName, "fw.bin");
  EXPECT_EQ(handle->size, 5u);
  handle.reset();
  EXPECT_TRUE(std::filesystem::exists(a));
  copy.reset();
  EXPECT_FALSE(std::filesystem::exists(a)) << "the last copy deletes the file";
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace mx::test
