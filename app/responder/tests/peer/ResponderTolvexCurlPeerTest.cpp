// curl against the device's Tolvex listener on loopback, as a person would upload an image by
// hand: the image is stored, its sha256sum is the one in the metadata, and a form post of an
// address writes the IP request file and reaches the Art-Net record.

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "../ResponderTestDevice.h"
#include "../integration/LoopbackHttp.h"
#include "CapturedLogLines.h"
#include "ProcessRunner.h"
#include "WaitUntil.h"

namespace {

using namespace responder_test;

// ASSERT is used where later steps need the result, such as a started device or a stored file, and
// EXPECT where the test can go on.
TEST(ResponderTolvexCurlPeerTest, UploadAndSaveInfo) {
  MX_SKIP_WITHOUT_PROGRAM("curl");
  MX_SKIP_WITHOUT_PROGRAM("sha256sum");
  TestDevice device;
  // Capturing begins before the start, so the listening line cannot be missed by the wait below.
  mx::test::CapturedLogLines log;
  const uint16_t port = loopback_http::unusedPort();
  ResponderConfig config = device.baseConfig();
  config.tolvex.enabled = true;
  config.tolvex.bindAddress = "127.0.0.1";
  config.tolvex.httpPort = port;
  config.softwareExtractionPath = (device.folder / "update").string();
  config.demoAcceptUploads = true;
  device.httpListeners = true;
  ASSERT_TRUE(device.start(std::move(config))) << device.errors.str();
  // The port accepts connections only once the listener runs, and curl makes a single attempt.
  ASSERT_TRUE(mx::test::waitUntil(
      [&] { return !log.linesWith("Tamsel Tolvex HTTP listening on").empty(); }));
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  const std::filesystem::path image = device.folder / "img.bin";
  {
    // The fixed seed gives the same 300000 bytes on every run, so a failure can be repeated.
    std::mt19937 random(81);
    std::ofstream out(image, std::ios::binary);
    for (int i = 0; i < 300000; ++i) out.put(char(random()));
  }
  // With -F curl sends a multipart form, and the @ makes it send the file's content under its own
  // name, img.bin.
  const mx::test::ProcessResult upload = mx::test::runProcess(
      {"curl", "-sS", "--max-time", "10", "-F", "webUpgradeFile=@" + image.string(), "-F",
       "uploadfile=Start Upgrade", base + "/upload.cgi"});
  ASSERT_TRUE(upload.ok()) << upload.output;
  // Without -f curl exits with 0 even on an HTTP error status, so the reply text has to show that
  // the upload was taken.
  EXPECT_NE(upload.output.find("Upload stored"), std::string::npos) << upload.output;

  const TolvexUploadStatus status = device.app->tolvexUploadStatus();
  ASSERT_EQ(status.state, TolvexUploadState::Stored);
  std::ifstream metadataFile(status.storedPath + ".json");
  const nlohmann::json metadata = nlohmann::json::parse(metadataFile);
  EXPECT_EQ(metadata["original_filename"], "img.bin");
  const std::string sum = mx::test::runProcessChecked({"sha256sum", status.storedPath});
  // sha256sum prints 64 hex digits before the file name, and only those are compared.
  EXPECT_EQ(sum.substr(0, 64), metadata["sha256"].get<std::string>());
  // Equal sums of the sent and the stored file show that no byte was changed on the way.
  EXPECT_EQ(mx::test::runProcessChecked({"sha256sum", image.string()}).substr(0, 64),
            sum.substr(0, 64));

  const mx::test::ProcessResult saved =
      mx::test::runProcess({"curl", "-sS", "--max-time", "10", "-d",
                            "ipaddress=10.0.0.6&netmask=255.255.255.0", base + "/save_info"});
  ASSERT_TRUE(saved.ok()) << saved.output;
  EXPECT_NE(saved.output.find("OK"), std::string::npos) << saved.output;
  EXPECT_TRUE(std::filesystem::exists(device.folder / "ip"));
  // The IP request file is there already, but the Art-Net record is read only after the device's
  // time has moved on.
  device.advance(1000);
  EXPECT_EQ(device.app->artNetDevices()->getLocalDevice()->network.ip, ip("10.0.0.6"));
}

}  // namespace
