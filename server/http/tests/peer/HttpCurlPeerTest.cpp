// curl as an independent client against HttpServer on loopback.

#include <gtest/gtest.h>

#include <algorithm>

#include "PeerServer.h"

namespace mx::http {
namespace {

namespace fs = std::filesystem;

class HttpCurlPeerTest : public peer::PeerServerTest {
 protected:
  void SetUp() override {
    MX_SKIP_WITHOUT_PROGRAM("curl");
    PeerServerTest::SetUp();
  }
  // "<status> <body>" as curl saw it.
  std::string curl(std::vector<std::string> args) {
    std::vector<std::string> argv = {"curl", "-s", "--max-time", "5",
                                     "-o",   "-",  "-w",         " %{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    return mx::test::runProcess(argv).output;
  }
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
  const std::string tooLarge =
      R"({"code":"payload_too_large","message":"Request body exceeds the limit of 2097152 bytes"})"
      " 413";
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

TEST_F(HttpCurlPeerTest, AHandlerSleepingTwoSecondsLeavesStaticFilesFast) {
  mx::test::BackgroundProcess slow({"curl", "-s", "--max-time", "10", base_ + "/api/sleep"});
  for (int i = 0; i < 500 && !sleeping_; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(sleeping_);
  std::vector<double> seconds;
  for (int i = 0; i < 5; ++i) {
    auto out =
        mx::test::runProcess({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{time_total}",
                              base_ + "/client/assets/app.js"});
    ASSERT_EQ(out.output.substr(0, 4), "200 ") << out.output;
    seconds.push_back(std::stod(out.output.substr(4)));
  }
  EXPECT_TRUE(sleeping_);  // all of them while the handler slept
  std::sort(seconds.begin(), seconds.end());
  RecordProperty("staticSecondsMedian", std::to_string(seconds[2]));
  RecordProperty("staticSecondsMax", std::to_string(seconds.back()));
  EXPECT_LT(seconds[2], 0.050);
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
