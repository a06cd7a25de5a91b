// Feedback artifacts put to a python3 artifact endpoint, and the Rig archive of a user named by
// an openssl-signed proof, checked with sha256sum and gzip.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "ApiResponse.h"
#include "ApiRoutesFixture.h"
#include "OpensslSigner.h"

namespace mx::http {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string headerValue(const std::string& headers, const std::string& name) {
  const size_t at = headers.find(name + ": ");
  if (at == std::string::npos) return {};
  const size_t start = at + name.size() + 2;
  return headers.substr(start, headers.find('\r', start) - start);
}

std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ArtifactsPeerTest : public peer::ApiRoutesFixture {
 public:
  void SetUp() override {
    MX_SKIP_WITHOUT_PROGRAM("python3");
    ApiRoutesFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    fs::create_directories(stored);
    endpoint = std::make_unique<mx::test::BackgroundProcess>(std::vector<std::string>{
        "python3",
        (store_test::sourceFolder() / "server/http/tests/peer/artifact_endpoint.py").string(),
        stored.string()});
    ASSERT_TRUE(endpoint->waitForOutput(" ready", 20000)) << endpoint->output();
    const std::string out = endpoint->output();
    const size_t at = out.find("port ");
    ASSERT_NE(at, std::string::npos) << out;
    endpointBase = "http://127.0.0.1:" + std::to_string(std::stoi(out.substr(at + 5)));
    // The uploader PUTs the bytes with curl, as the artifact client would.
    upload = [this](const std::string&, const std::string&, const std::string& name,
                    const std::string& bytes, const std::string& type,
                    const std::string&) -> std::optional<std::string> {
      const fs::path spool = root.path() / ("put-" + name);
      std::ofstream(spool, std::ios::binary) << bytes;
      const std::string url = endpointBase + (failing ? "/fail/" : "/ok/") + name;
      const auto result =
          mx::test::runProcess({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-T",
                                spool.string(), "-H", "Content-Type: " + type, url});
      fs::remove(spool);
      if (result.output != "200") return std::nullopt;
      return url;
    };
    session->setInstallId("install-1");
  }

  peer::CurlAnswer postArtifact(const std::string& query, const fs::path& body,
                                const std::string& type) {
    return curl("POST", "/api/server/telemetry/feedback-artifacts" + query, {},
                {"-H", "Content-Type: " + type, "--data-binary", "@" + body.string()});
  }

  fs::path stored = root.path() / "endpoint";
  std::unique_ptr<mx::test::BackgroundProcess> endpoint;
  std::string endpointBase;
  std::atomic<bool> failing{false};
};

TEST_F(ArtifactsPeerTest, UploadsTheirRefusalsAndTheSizeCap) {
  const fs::path small = root.path() / "small.png";
  std::ofstream(small, std::ios::binary) << "PNG\x01\x02";
  struct Case {
    const char* name;
    std::string query;
    bool failing;
    unsigned status;
    std::string suffix;  // of the stored artifact's name
  };
  const Case cases[] = {
      {"a path with folders and spaces", "?filename=shots/My%20Shot%201.png", false, 200,
       "-My_Shot_1.png"},
      {"a name of two dots", "?filename=..", false, 200, "-artifact.bin"},
      {"no name", "", false, 200, "-feedback-artifact.bin"},
      {"the endpoint fails", "?filename=a.png", true, 502, ""},
  };
  // "feedback-" and a UUID's 36 characters, then "-" and the safe name.
  auto uuidShaped = [](const std::string& name) {
    if (name.rfind("feedback-", 0) != 0 || name.size() < 46 || name[45] != '-') return false;
    for (size_t i = 9; i < 45; ++i) {
      const bool dash = i == 17 || i == 22 || i == 27 || i == 32;
      if (dash ? name[i] != '-' : !std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
    }
    return true;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    failing = c.failing;
    const peer::CurlAnswer answer = postArtifact(c.query, small, "image/png");
    ASSERT_EQ(answer.status, c.status) << answer.body;
    const json body = json::parse(answer.body);
    if (c.status == 502) {
      EXPECT_EQ(body, (json{{"message", std::string(kRetryText)}, {"status", 502}}));
      continue;
    }
    const std::string name = body.at("filename");
    EXPECT_TRUE(uuidShaped(name)) << name;
    EXPECT_TRUE(name.ends_with(c.suffix)) << name;
    EXPECT_EQ(body.at("url"), endpointBase + "/ok/" + name);
    EXPECT_EQ(fileText(stored / name), "PNG\x01\x02");
    EXPECT_EQ(fileText(stored / (name + ".type")), "image/png");
  }

  failing = false;
  const fs::path atCap = root.path() / "at-cap.bin";
  const fs::path overCap = root.path() / "over-cap.bin";
  std::ofstream(atCap, std::ios::binary) << std::string(kFeedbackArtifactLimit, 'a');
  std::ofstream(overCap, std::ios::binary) << std::string(kFeedbackArtifactLimit + 1, 'a');
  EXPECT_EQ(postArtifact("?filename=cap.bin", atCap, "application/octet-stream").status, 200u);
  EXPECT_EQ(postArtifact("?filename=over.bin", overCap, "application/octet-stream").status, 413u);
  EXPECT_EQ(
      fs::file_size(stored / json::parse(postArtifact("", atCap, "application/octet-stream").body)
                                 .at("filename")
                                 .get<std::string>()),
      kFeedbackArtifactLimit);
}

class ArchivePeerTest : public peer::ApiRoutesFixture {
 public:
  void SetUp() override {
    for (const char* program : {"openssl", "sha256sum", "gzip"}) MX_SKIP_WITHOUT_PROGRAM(program);
    ApiRoutesFixture::SetUp();
  }
};

TEST_F(ArchivePeerTest, AUserSetByAProofBacksUpTheOpenRig) {
  mx::test::OpensslSigner signer;
  server->setRegistrationProofKeys({{"svc-2026", signer.publicKey(), true}});
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::string proof = signer.token(json{{"alg", "EdDSA"}, {"kid", "svc-2026"}}.dump(),
                                         json{{"sub", "u1"},
                                              {"email", "alice@example.com"},
                                              {"provider", "password"},
                                              {"jti", "proof-1"},
                                              {"iat", now - 5},
                                              {"exp", now + 600}}
                                             .dump());
  const std::string rig = createRig("Main stage \xc3\xa9");

  EXPECT_EQ(
      curl("POST", "/api/server/session/user",
           json{{"id", "u1"}, {"email", "alice@example.com"}, {"registrationProof", proof}}.dump())
          .status,
      200u);
  EXPECT_EQ(curl("GET", "/api/rigs/" + rig + "/archive").status, 403u) << "not open yet";
  ASSERT_EQ(
      curl("POST", "/api/rig/runtime", json{{"mode", "active"}, {"rigId", rig}}.dump()).status,
      200u);

  const fs::path archive = root.path() / "rig.gz";
  const fs::path headers = root.path() / "rig.headers";
  const auto fetched =
      mx::test::runProcess({"curl", "-s", "-D", headers.string(), "-o", archive.string(), "-w",
                            "%{http_code}", base + "/api/rigs/" + rig + "/archive"});
  ASSERT_EQ(fetched.output, "200");
  const std::string header = fileText(headers);
  EXPECT_EQ(headerValue(header, "Content-Type"), "application/vnd.orvane.rig+gzip");
  EXPECT_EQ(header.find("\nContent-Disposition:"), std::string::npos) << header;
  const std::string sum = mx::test::runProcessChecked({"sha256sum", archive.string()});
  EXPECT_EQ(headerValue(header, "X-Tarn-Archive-Sha256"), sum.substr(0, 64));

  const std::string text = mx::test::runProcessChecked({"gzip", "-dc", archive.string()});
  const json document = json::parse(text);
  EXPECT_EQ(text, document.dump(-1, ' ', false, json::error_handler_t::strict));
  EXPECT_NE(text.find("Main stage \xc3\xa9"), std::string::npos);

  // Signing out ends the backup right.
  EXPECT_EQ(curl("POST", "/api/server/session/user", "{}").status, 200u);
  EXPECT_EQ(curl("GET", "/api/rigs/" + rig + "/archive").status, 403u);
}

}  // namespace
}  // namespace mx::http
