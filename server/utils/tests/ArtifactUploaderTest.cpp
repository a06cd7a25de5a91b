#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "ArtifactUploader.h"
#include "CapturedLogLines.h"
#include "ProcessRunner.h"
#include "SentryDsn.h"
#include "SentryEndpointPeer.h"

namespace {

namespace fs = std::filesystem;
using mx::test::SentryEndpointOptions;
using mx::test::SentryEndpointPeer;

fs::path scratchFolder(const std::string& name) {
  const fs::path folder = fs::path(::testing::TempDir()) /
                          ("artifact-uploader-" + std::to_string(::getpid()) + "-" + name);
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(SentryDsnSplit, FormsThatSplitAndFormsThatDoNot) {
  const auto dsn = splitSentryDsn("https://abc@sentry.example:8443/12//");
  ASSERT_TRUE(dsn);
  EXPECT_EQ(dsn->scheme, "https");
  EXPECT_EQ(dsn->publicKey, "abc");
  EXPECT_EQ(dsn->host, "sentry.example:8443");
  EXPECT_EQ(dsn->projectId, "12");
  EXPECT_EQ(dsn->endpointBase(), "https://sentry.example:8443");
  EXPECT_EQ(splitSentryDsn("https://k@h/a/b/")->projectId, "a/b");

  for (const char* bad : {"", "ab", "abc@host/1", "https://host/1", "https://k@host",
                          "https://@host/1", "https://k@/1", "https://k@host///"}) {
    EXPECT_FALSE(splitSentryDsn(bad)) << bad;
  }
}

TEST(SentryDsnSplit, PlainHttpOnlyToLoopbackAndComponentsPercentEncoded) {
  EXPECT_TRUE(sentryEndpointAllowed("https", "10.0.0.1"));
  EXPECT_TRUE(sentryEndpointAllowed("http", "127.0.0.1:9000"));
  EXPECT_TRUE(sentryEndpointAllowed("http", "127.8.0.1"));
  EXPECT_TRUE(sentryEndpointAllowed("http", "localhost:80"));
  EXPECT_TRUE(sentryEndpointAllowed("http", "[::1]:9000"));
  EXPECT_FALSE(sentryEndpointAllowed("http", "10.0.0.1"));
  EXPECT_FALSE(sentryEndpointAllowed("http", "127.0.0.1.example"));
  EXPECT_FALSE(sentryEndpointAllowed("ftp", "127.0.0.1"));
  EXPECT_FALSE(ArtifactUploader::configureFromDsn("http://key@10.0.0.1/1"));

  EXPECT_EQ(percentEncode("a-Z_0.~"), "a-Z_0.~");
  EXPECT_EQ(percentEncode("a b/c?d&e=\xC3\xA9"), "a%20b%2Fc%3Fd%26e%3D%C3%A9");
}

TEST(ArtifactNames, SanitizedToTheirLastComponent) {
  const struct {
    std::string name;
    std::string safe;
  } cases[] = {
      {"logs/sub dir/my file.log", "my_file.log"},
      {"C:\\Users\\x\\dump.dmp", "dump.dmp"},
      {"C:dump.dmp", "dump.dmp"},
      {"", "artifact.bin"},
      {".", "artifact.bin"},
      {"..", "artifact.bin"},
      {"a/..", "artifact.bin"},
      {"caf\xC3\xA9.txt", "caf__.txt"},
      {std::string(300, 'x'), std::string(180, 'x')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitizeArtifactFileName(c.name, "artifact.bin"), c.safe) << c.name;
  }
}

TEST(ArtifactDigestText, IsFnv1a64InDecimal) {
  ArtifactDigest empty;
  EXPECT_EQ(empty.text(), "14695981039346656037");
  ArtifactDigest a;
  a.update("a", 1);
  EXPECT_EQ(a.value(), 0xaf63dc4c8601ec8cULL);
  ArtifactDigest pieces;
  pieces.update("foo", 3);
  pieces.update("bar", 3);
  ArtifactDigest whole;
  whole.update("foobar", 6);
  EXPECT_EQ(pieces.text(), whole.text());
}

// The endpoint is process-wide and never cleared: its unconfigured state is looked at before
// any test configures it.
class UnconfiguredEndpointSendsNothing : public ::testing::Environment {
 public:
  void SetUp() override {
    mx::test::CapturedLogLines logs;
    EXPECT_FALSE(ArtifactUploader::configureFromDsn("https://@host/1"));
    EXPECT_FALSE(ArtifactUploader::uploadData("i", "s", "n", "x", "text/plain", "other"));
    EXPECT_EQ(logs.linesWith("[ARTIFACT] Faldrey not configured; skipping").size(), 1u);
  }
};
[[maybe_unused]] ::testing::Environment* const unconfiguredEndpoint =
    ::testing::AddGlobalTestEnvironment(new UnconfiguredEndpointSendsNothing);

TEST(ArtifactUploads, RequestShapeAndDeduplication) {
  SentryEndpointPeer endpoint;
  ASSERT_TRUE(ArtifactUploader::configureFromDsn(endpoint.dsn()));
  mx::test::CapturedLogLines logs;

  const auto url = ArtifactUploader::uploadData("install 1", "session/a", "logs/my file.log",
                                                "hello", "text/plain", "server-log");
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "https://artifacts.test/api/42/artifact/session%2Fa/my_file.log");
  EXPECT_FALSE(
      ArtifactUploader::uploadData("install 1", "session/a", "my file.log", "hello", "t", "k"))
      << "same session, safe name and bytes";
  EXPECT_EQ(logs.linesWith("[ARTIFACT] Unchanged since last upload; skipping").size(), 1u);
  EXPECT_TRUE(ArtifactUploader::uploadData("install 1", "session-b", "my file.log", "hello",
                                           "text/plain", ""));
  EXPECT_TRUE(ArtifactUploader::uploadData("install 1", "session/a", "my file.log", "changed",
                                           "text/plain", "server-log"));

  const auto requests = endpoint.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].target,
            "/api/42/artifact/session%2Fa/my_file.log?sentry_key=key&install_id=install%201"
            "&kind=server-log");
  EXPECT_EQ(requests[0].headers.at("content-type"), "text/plain");
  EXPECT_EQ(requests[0].body, "hello");
  EXPECT_EQ(requests[1].target,
            "/api/42/artifact/session-b/my_file.log?sentry_key=key&install_id=install%201")
      << "no kind part for an empty kind";
  EXPECT_EQ(requests[2].body, "changed");
}

TEST(ArtifactUploads, RepliesThatStoreNoUrl) {
  const struct {
    const char* label;
    int status;
    std::optional<std::string> body;
    const char* log;
    bool digestKept;  // a second identical upload is skipped
  } cases[] = {
      {"200 without url", 200, std::string(R"({"id":1})"), nullptr, true},
      {"200 with a url that is no text", 200, std::string(R"({"url":5})"), nullptr, true},
      {"201", 201, std::nullopt, "[ARTIFACT] Upload failed", false},
      {"500", 500, std::nullopt, "[ARTIFACT] Upload failed", false},
      {"200 not JSON", 200, std::string("stored!"), "[ARTIFACT] Upload error", false},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SentryEndpointOptions options;
    options.putStatus = c.status;
    options.putBody = c.body;
    SentryEndpointPeer endpoint(options);
    ASSERT_TRUE(ArtifactUploader::configureFromDsn(endpoint.dsn()));
    mx::test::CapturedLogLines logs;
    const std::string session = "replies-" + std::to_string(round++);
    EXPECT_FALSE(ArtifactUploader::uploadData("i", session, "a.bin", "data", "t", "other"));
    EXPECT_FALSE(ArtifactUploader::uploadData("i", session, "a.bin", "data", "t", "other"));
    if (c.log != nullptr) {
      EXPECT_EQ(logs.linesWith(c.log).size(), 2u);
    }
    EXPECT_EQ(endpoint.requests().size(), c.digestKept ? 1u : 2u);
  }
}

TEST(ArtifactUploads, FilesStreamAndEmptyOrMissingOnesAreSkipped) {
  SentryEndpointPeer endpoint;
  ASSERT_TRUE(ArtifactUploader::configureFromDsn(endpoint.dsn()));
  const fs::path folder = scratchFolder("files");
  mx::test::CapturedLogLines logs;

  writeFile(folder / "empty.pcap", "");
  EXPECT_FALSE(ArtifactUploader::uploadFile("i", "files", "empty.pcap", folder / "empty.pcap",
                                            "application/octet-stream", "pcap"));
  EXPECT_FALSE(ArtifactUploader::uploadFile("i", "files", "gone.pcap", folder / "gone.pcap",
                                            "application/octet-stream", "pcap"));
  EXPECT_FALSE(ArtifactUploader::uploadFile("i", "files", "dir", folder, "application/octet-stream",
                                            "pcap"));
  EXPECT_EQ(logs.linesWith("[ARTIFACT] File missing or empty; skipping").size(), 3u);
  EXPECT_FALSE(ArtifactUploader::uploadData("i", "files", "x", "", "t", "k"));
  EXPECT_EQ(logs.linesWith("[ARTIFACT] Empty artifact; skipping").size(), 1u);

  // Several chunks, so the streamed body is put together in order.
  std::string bytes;
  for (int i = 0; i < 200000; ++i) bytes.push_back(static_cast<char>(i * 7 + (i >> 8)));
  writeFile(folder / "capture.pcap", bytes);
  EXPECT_TRUE(ArtifactUploader::uploadFile("i", "files", "capture.pcap", folder / "capture.pcap",
                                           "application/octet-stream", "pcap"));
  EXPECT_FALSE(ArtifactUploader::uploadData("i", "files", "capture.pcap", bytes, "t", "pcap"))
      << "the file's digest is the digest of its bytes";
  const auto requests = endpoint.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].length, bytes.size());
  EXPECT_EQ(requests[0].body, bytes);
  fs::remove_all(folder);
}

// A self-signed certificate for `name` (an IP address or a DNS name).
void makeCertificate(const fs::path& folder, const std::string& subjectAltName) {
  mx::test::runProcessChecked({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                               "-keyout", (folder / "key.pem").string(), "-out",
                               (folder / "cert.pem").string(), "-days", "1", "-subj",
                               "/CN=marlix-test", "-addext", "subjectAltName=" + subjectAltName});
}

TEST(ArtifactUploads, HttpsChecksCertificateAndHostName) {
  MX_SKIP_WITHOUT_PROGRAM("openssl");
  const struct {
    const char* label;
    const char* subjectAltName;
    bool trusted;
    bool stored;
  } cases[] = {
      {"self-signed, not trusted", "IP:127.0.0.1", false, false},
      {"trusted, host matches", "IP:127.0.0.1", true, true},
      {"trusted, other host name", "DNS:other.example", true, false},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path folder = scratchFolder("tls-" + std::to_string(round));
    makeCertificate(folder, c.subjectAltName);
    SentryEndpointOptions options;
    options.certificate = (folder / "cert.pem").string();
    options.privateKey = (folder / "key.pem").string();
    SentryEndpointPeer endpoint(options);
    if (c.trusted) {
      ArtifactUploader::setCertificateAuthorities(folder / "cert.pem", folder);
    }
    ASSERT_TRUE(ArtifactUploader::configureFromDsn(endpoint.dsn("https")));
    const auto url = ArtifactUploader::uploadData("i", "tls-" + std::to_string(round++), "a.txt",
                                                  "secret-ish", "text/plain", "other");
    ArtifactUploader::setCertificateAuthorities("/etc/ssl/certs/ca-certificates.crt",
                                                "/etc/ssl/certs");
    EXPECT_EQ(url.has_value(), c.stored);
    EXPECT_EQ(endpoint.requests().size(), c.stored ? 1u : 0u) << "nothing goes out";
    fs::remove_all(folder);
  }
}

}  // namespace
