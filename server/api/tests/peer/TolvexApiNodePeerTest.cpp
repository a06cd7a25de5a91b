// The device API's Tolvex operations end to end: DeviceApiOV over the real device controller,
// the device-family runner, the coordinator and tracker with commands.log and the program's own
// HTTP client, against the python3 stand-in node on loopback, which keeps what is posted.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "DeviceApiOV.h"
#include "TolvexNodeRig.h"
#include "TolvexUploadFile.h"
#include "UpdateTolvexProperty.h"

namespace {

using namespace std::chrono_literals;
using namespace org::openapitools::server::model;
using nlohmann::json;
using tolvex::test::FakeTolvexNode;

class TolvexApiNodePeerTest : public ::testing::Test, protected mx::test::TolvexNodeRig {
 protected:
  void SetUp() override {
    tolvex::test::FakeTolvexNodeOptions options = fixedPages();
    options.keepPosts = true;
    start(options, false);
  }

  // True when one request to `path` carried the field with that value.
  bool posted(const std::string& path, const std::string& key, const std::string& value) {
    for (const json& request : requestsTo(path))
      for (const auto& [k, v] : FakeTolvexNode::form(request))
        if (k == key && v == value) return true;
    return false;
  }
  void expectSucceeded(const CommandResponse& response) {
    EXPECT_EQ(response.getStatus(), "200") << response.getMessage();
    ASSERT_FALSE(response.getRequestId().empty());
    EXPECT_EQ(auditEntry(response.getRequestId()).value("result", ""), "succeeded");
    EXPECT_EQ(auditResults(response.getRequestId()), std::vector<std::string>{"succeeded"});
  }

  mx::core::DeviceApiOV api_{controller_, nullptr, &world_.managers, &world_.network};
};

TEST_F(TolvexApiNodePeerTest, SettingsDmxPortAndCueOptionReachTheNode) {
  if (IsSkipped()) return;
  UpdateTolvexProperty settings;
  TolvexDeviceSettingsUpdate name;
  name.setDeviceName("API Stage");
  settings.setSettings(name);
  const CommandResponse named = api_.deviceDeviceIdTolvexPost(kId, settings);
  expectSucceeded(named);

  UpdateTolvexProperty ports;
  TolvexDmxPortUpdate port;
  port.setLabel("API Port");
  ports.setDmxPorts({port});
  const CommandResponse labelled = api_.deviceDeviceIdTolvexPost(kId, ports);
  expectSucceeded(labelled);

  UpdateTolvexProperty cue;
  TolvexCueOption option;  // the second cue as the cue list shows it
  option.setCueNumber(2);
  option.setName("B");
  option.setFadeTime(10);
  cue.setCueOption(option);
  const CommandResponse cued = api_.deviceDeviceIdTolvexPost(kId, cue);
  expectSucceeded(cued);

  std::vector<std::string> ids = {named.getRequestId(), labelled.getRequestId(),
                                  cued.getRequestId()};
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
  EXPECT_TRUE(posted("/save_setting", "DeviceName", "API Stage"));
  EXPECT_TRUE(posted("/save_dmx_port", "ptLabel", "API Port"));
  bool cuePosted = false;
  for (const json& request : node_->requests()) {
    if (request.at("method") != "POST" || request.at("path") == "/save_setting" ||
        request.at("path") == "/save_dmx_port")
      continue;
    for (const auto& [k, v] : FakeTolvexNode::form(request)) cuePosted |= v == "B";
  }
  EXPECT_TRUE(cuePosted);
}

TEST_F(TolvexApiNodePeerTest, FirmwareFileReachesTheNodeWhole) {
  if (IsSkipped()) return;
  const std::vector<uint8_t> image = pseudoRandomImage(200 * 1024, 3);
  const std::filesystem::path spool = folder_.path() / "spool-fw";
  std::ofstream(spool, std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
  auto file = std::make_shared<mx::core::TolvexUploadFile>(
      mx::core::TolvexUploadFile{spool, "fw.bin", image.size()});

  const CommandResponse taken = api_.uploadTolvexFirmwareFile(kId, std::move(file));
  EXPECT_EQ(taken.getStatus(), "200") << taken.getMessage();
  EXPECT_FALSE(taken.getRequestId().empty());
  EXPECT_TRUE(taken.deviceWillDisconnectIsSet() && taken.getDeviceWillDisconnect());

  ASSERT_TRUE(mx::test::waitUntil([&] { return !requestsTo("/upload.cgi").empty(); }, 15s));
  const json parts = requestsTo("/upload.cgi").front().at("parts");
  ASSERT_EQ(parts.size(), 2u) << parts;
  EXPECT_EQ(parts[0].at("filename"), "fw.bin");
  EXPECT_EQ(parts[0].at("size"), image.size());
  EXPECT_EQ(parts[0].at("sha256"), sha256Of(image));
  EXPECT_EQ(parts[1].at("text"), "Start Upgrade");
}

}  // namespace
