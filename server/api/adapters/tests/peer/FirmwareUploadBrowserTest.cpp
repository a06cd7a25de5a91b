// A browser's own multipart form: headless chromium loads a page from "/client" that posts a
// file from FormData to the firmware upload route and shows the reply.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "DeviceHttpOV.h"
#include "FakeDeviceCore.h"
#include "HttpServer.h"
#include "ProcessRunner.h"
#include "ScopedEnvironment.h"

namespace mx::test {
namespace {

namespace fs = std::filesystem;

// The script writes the status and reply, or the error, into the "out" element, so either outcome
// can be read from the page. The blob holds a zero byte, to show that binary content gets through
// the browser's form.
constexpr const char* kPage = R"(<!doctype html>
<html><body><pre id="out">pending</pre><script>
const form = new FormData();
form.append("file", new Blob(["FIRMWARE\u0000IMAGE"], {type: "application/octet-stream"}),
            "stage-node v2.bin");
fetch("/api/device/0f1e2d3c-4b5a-4697-8a7b-6c5d4e3f2a1b/tolvex/firmware-upload",
      {method: "POST", body: form})
  .then(r => r.text().then(t => { document.getElementById("out").textContent = r.status + " " + t; }))
  .catch(e => { document.getElementById("out").textContent = "failed " + e; });
</script></body></html>
)";

TEST(FirmwareUploadBrowserTest, FormDataPostReachesTheUploadOperation) {
  std::string browser = programInPath("chromium") ? "chromium" : "";
  if (browser.empty()) GTEST_SKIP() << "chromium is not installed";
  fs::path root =
      fs::path(::testing::TempDir()) / ("mx-upload-browser-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "public");
  std::ofstream(root / "public" / "index.html") << kPage;
  ScopedEnvironment env({"MARLIX_WRITABLE_ROOT"});
  // Set before the server starts, so that uploads are spooled below the test's own root.
  ScopedEnvironment::set("MARLIX_WRITABLE_ROOT", (root / "data").string());

  FakeDeviceCore core;
  http::HttpServer::Options options;
  // The page has to come from the same server as the upload route, because the script posts to a
  // relative URL.
  options.publicRoot = root / "public";
  http::HttpServer server(nullptr, options);
  server.addRouteGroup([&core](http::core::Router& router) {
    http::registerMultipartUploadRoutes(router, std::make_shared<http::DeviceHttpOV>(core, core));
  });
  std::thread runner([&server] { server.run(0, "127.0.0.1", 1); });
  std::uint16_t port = server.waitUntilListening(std::chrono::seconds(5));
  ASSERT_NE(port, 0);

  // --dump-dom prints the document as the scripts left it, which is how the reply gets back to the
  // test. The virtual time budget gives the request time to finish before the dump.
  ProcessResult page =
      runProcess({browser, "--headless=new", "--no-sandbox", "--disable-gpu",
                  "--user-data-dir=" + (root / "profile").string(), "--virtual-time-budget=10000",
                  "--dump-dom", "http://127.0.0.1:" + std::to_string(port) + "/client"});
  // Stopped and joined before the checks, so no server thread still works on core while they read
  // it.
  server.quit();
  runner.join();

  std::string expected = "200 " + nlohmann::json(core.reply).dump();
  EXPECT_NE(page.output.find(expected), std::string::npos) << page.output;
  ASSERT_EQ(core.uploads().size(), 1u);
  // The space in the name the browser sent has become an underscore.
  EXPECT_EQ(core.uploads()[0]->fileName, "stage-node_v2.bin");
  // 8 bytes of "FIRMWARE", the zero byte and 5 of "IMAGE".
  EXPECT_EQ(core.uploads()[0]->size, 14u);
  core.dropUploads();
  fs::remove_all(root);
}

}  // namespace
}  // namespace mx::test
