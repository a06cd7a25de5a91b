// curl as an independent client against HttpServer on loopback.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "HttpServer.h"
#include "ProcessRunner.h"

namespace mx::http {
namespace {

namespace fs = std::filesystem;

class HttpCurlPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MX_SKIP_WITHOUT_PROGRAM("curl");
    dir_ = fs::temp_directory_path() / ("mx-http-curl-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "public/assets");
    std::ofstream(dir_ / "public/index.html") << "<html>client</html>";
    std::ofstream(dir_ / "public/assets/app.js") << "run()";
    std::ofstream(dir_ / "secret.txt") << "secret";
    fs::create_symlink(dir_ / "secret.txt", dir_ / "public/link.txt");
    {
      std::ofstream big(dir_ / "big.json");
      big << std::string((2u << 20) + 1, ' ');
    }
    {
      std::ofstream upload(dir_ / "upload.bin");
      upload << std::string(3u << 20, 'u');
    }
    ::setenv("MARLIX_WRITABLE_ROOT", (dir_ / "root").c_str(), 1);
    HttpServer::Options options;
    options.publicRoot = dir_ / "public";
    server_ = std::make_unique<HttpServer>(nullptr, options);
    server_->addRouteGroup([this](core::Router& router) {
      router.add({core::Method::Post}, "/api/json", [this](const core::Request& q, core::Reply r) {
        ++posted_;
        r(core::Response::json(200, "{\"bytes\":" + std::to_string(q.body.size()) + "}"));
      });
      router.add(
          {core::Method::Post}, "/api/upload",
          [](const core::Request& q, core::Reply r) {
            r(core::Response::json(200, "{\"bytes\":" + std::to_string(q.body.size()) + "}"));
          },
          core::RouteOptions{core::BodyPolicy::whole(8u << 20)});
      // The first file part of a form goes to disk; the reply tells what arrived there.
      router.add(
          {core::Method::Post}, "/api/spooled",
          [](const core::Request& q, core::Reply r) {
            const auto& parts = q.upload()->parts;
            std::uintmax_t onDisk = 0;
            std::uint64_t bytes = 0;
            for (const auto& p : parts) {
              if (p.kind != core::PartDecision::Spool || p.file.empty()) continue;
              bytes = p.bytes;
              onDisk = fs::file_size(p.file.path());
            }
            r(core::Response::json(200, "{\"bytes\":" + std::to_string(bytes) +
                                            ",\"onDisk\":" + std::to_string(onDisk) + "}"));
          },
          core::RouteOptions(core::BodyPolicy::spoolMultipart(
              1'207'959'552, [this](const core::Request&, const core::PartHeader& h,
                                    const std::vector<core::PartHeader>&) {
                if (!h.hasFileName) return core::PartDecision::ignore();
                return core::PartDecision::spool(dir_ / "spooled.bin", 1u << 30);
              })));
    });
    runner_ = std::thread([this] { server_->run(0, "127.0.0.1", 1); });
    port_ = server_->waitUntilListening(std::chrono::seconds(5));
    base_ = "http://127.0.0.1:" + std::to_string(port_);
  }
  void TearDown() override {
    if (server_) {
      server_->quit();
      runner_.join();
    }
    ::unsetenv("MARLIX_WRITABLE_ROOT");
    fs::remove_all(dir_);
  }
  // "<status> <body>" as curl saw it.
  std::string curl(std::vector<std::string> args) {
    std::vector<std::string> argv = {"curl", "-s", "--max-time", "5",
                                     "-o",   "-",  "-w",         " %{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    return mx::test::runProcess(argv).output;
  }

  fs::path dir_;
  std::unique_ptr<HttpServer> server_;
  std::thread runner_;
  std::uint16_t port_ = 0;
  std::string base_;
  std::atomic<int> posted_{0};
};

TEST_F(HttpCurlPeerTest, ClientRedirectDeepLinksAndAssets) {
  EXPECT_EQ(curl({base_ + "/"}), " 302");
  EXPECT_EQ(curl({"-L", base_ + "/"}), "<html>client</html> 200");
  EXPECT_EQ(curl({base_ + "/client/rigs/4/edit"}), "<html>client</html> 200");
  EXPECT_EQ(curl({base_ + "/client/assets/app.js"}), "run() 200");
  auto type = mx::test::runProcess(
      {"curl", "-s", "-o", "/dev/null", "-w", "%{content_type}", base_ + "/client/assets/app.js"});
  EXPECT_EQ(type.output, "text/javascript; charset=utf-8");
}

TEST_F(HttpCurlPeerTest, TraversalNeverReachesTheFile) {
  for (const char* target : {"/client/../secret.txt", "/client/%2e%2e/secret.txt",
                             "/client/..%2fsecret.txt", "/client/..%5csecret.txt",
                             "/client/link.txt%00", "/client/link.txt", "/client//secret.txt"}) {
    auto out = curl({"--path-as-is", base_ + target});
    EXPECT_EQ(out.find("secret"), std::string::npos) << target << ": " << out;
    EXPECT_TRUE(out == " 400" || out == " 404") << target << ": " << out;
  }
}

TEST_F(HttpCurlPeerTest, HostAndOriginGates) {
  EXPECT_EQ(curl({"-H", "Host: evil.example:" + std::to_string(port_), base_ + "/client"}),
            "{\"code\":\"host_not_allowed\",\"message\":\"Host not allowed\"} 421");
  auto out = curl({"-H", "Origin: http://evil.example", "-H", "Content-Type: application/json",
                   "--data", "{}", base_ + "/api/json"});
  EXPECT_NE(out.find("origin_not_allowed"), std::string::npos) << out;
  EXPECT_EQ(posted_, 0);
}

TEST_F(HttpCurlPeerTest, BodyLimitsAndContinue) {
  const std::string big = "@" + (dir_ / "big.json").string();
  const std::string tooLarge = "{\"code\":\"server_error\",\"message\":\"" +
                               std::string(kErrorHandlerClientText) + "\"} 413";
  EXPECT_EQ(
      curl({"-H", "Content-Type: application/json", "--data-binary", big, base_ + "/api/json"}),
      tooLarge);
  EXPECT_EQ(curl({"-H", "Transfer-Encoding: chunked", "--data-binary", big, base_ + "/api/json"}),
            tooLarge);
  auto verbose =
      mx::test::runProcess({"curl", "-sv", "--max-time", "5", "-o", "/dev/null", "-H",
                            "Expect: 100-continue", "--data-binary", big, base_ + "/api/json"});
  EXPECT_EQ(verbose.output.find("100 Continue"), std::string::npos);
  EXPECT_NE(verbose.output.find("413"), std::string::npos);
  EXPECT_EQ(posted_, 0);

  verbose =
      mx::test::runProcess({"curl", "-sv", "--max-time", "5", "-F",
                            "file=@" + (dir_ / "upload.bin").string(), base_ + "/api/upload"});
  EXPECT_NE(verbose.output.find("HTTP/1.1 100 Continue"), std::string::npos) << verbose.output;
  EXPECT_NE(verbose.output.find("HTTP/1.1 200"), std::string::npos);
}

// Peak memory of this process: VmHWM after clear_refs has reset it to the current size.
std::uint64_t statusKiB(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1));
  return 0;
}

TEST_F(HttpCurlPeerTest, A200MegabyteFormIsSpooledWithoutGrowingTheServer) {
  const auto file = dir_ / "sparse.bin";
  constexpr std::uint64_t kSize = 200ull << 20;
  { std::ofstream(file, std::ios::binary); }
  fs::resize_file(file, kSize);  // sparse: costs no disk until the server writes its copy
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  std::uint64_t before = statusKiB("VmRSS");
  auto result = mx::test::runProcess({"curl", "-sv", "--max-time", "180", "-o", "-", "-F",
                                      "file=@" + file.string(), base_ + "/api/spooled"});
  std::uint64_t peak = statusKiB("VmHWM");
  EXPECT_NE(result.output.find("HTTP/1.1 100 Continue"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("{\"bytes\":" + std::to_string(kSize) +
                               ",\"onDisk\":" + std::to_string(kSize) + "}"),
            std::string::npos)
      << result.output.substr(0, 2000);
  RecordProperty("peakGrowthKiB", std::to_string(peak - before));
  EXPECT_LT(peak - before, 32u * 1024) << "KiB: " << before << " -> " << peak;
  for (int i = 0; i < 200 && fs::exists(dir_ / "spooled.bin"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(fs::exists(dir_ / "spooled.bin"));  // gone with its request
}

}  // namespace
}  // namespace mx::http
