#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "ArtifactUploader.h"
#include "CapturedLogLines.h"
#include "OVLogSession.h"
#include "ScopedEnvironment.h"
#include "SentryEndpointPeer.h"
#include "SentryUtils.h"
#include "SessionArtifactUploads.h"
#include "WaitUntil.h"

namespace {

namespace fs = std::filesystem;

void writeUploadFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(CaptureLabels, ByThePortInTheName) {
  const std::pair<const char*, const char*> cases[] = {
      {"marlix-S_port6454.pcap", "Art-Net"}, {"marlix-S_port6454_link10.0.0.2.pcap", "Art-Net"},
      {"marlix-S_port5568.pcap", "sACN"},    {"marlix-S_port5569.pcap", "LLRP"},
      {"marlix-S_port5683.pcap", "Sig-Net"}, {"marlix-S_port9999.pcap", "Capture"},
  };
  for (const auto& [name, label] : cases) EXPECT_EQ(captureLabelForPort(name), label) << name;
}

TEST(LogRedaction, SecretsMaskedAtAnyDepthAndOtherLinesDropped) {
  const struct {
    std::string line;
    std::string sent;  // empty: dropped
  } cases[] = {
      {R"({"msg":"login","password":"hunter2"})", R"({"msg":"login","password":"***"})"},
      {R"({"a":{"b":[{"PassWord":"x","ok":1}]}})", R"({"a":{"b":[{"PassWord":"***","ok":1}]}})"},
      {R"({"offlineTicket":{"nested":"t"},"k0Hex":"ab","K0Passphrase":"p"})",
       R"({"offlineTicket":"***","k0Hex":"***","K0Passphrase":"***"})"},
      {R"({"keys":[1,2],"secret":"s","ticket":"t","registrationProof":"r","TOKEN":"x"})",
       R"({"keys":"***","secret":"***","ticket":"***","registrationProof":"***","TOKEN":"***"})"},
      {R"({"passphrase":"p","tokens":"kept","user":"ann"})",
       R"({"passphrase":"***","tokens":"kept","user":"ann"})"},
      {"plain text with password=hunter2", ""},
      {R"(["password","hunter2"])", ""},
      {R"({"password":"cut off)", ""},
  };
  std::string text;
  std::string expected;
  int dropped = 0;
  for (const auto& c : cases) {
    const RedactedLog one = redactLogText(c.line);
    EXPECT_EQ(one.text, c.sent.empty() ? "" : c.sent + "\n") << c.line;
    EXPECT_EQ(one.droppedLines, c.sent.empty() ? 1 : 0) << c.line;
    text += c.line + "\r\n";
    if (!c.sent.empty()) expected += c.sent + "\n";
    dropped += c.sent.empty() ? 1 : 0;
  }
  const RedactedLog all = redactLogText(text);
  EXPECT_EQ(all.text, expected);
  EXPECT_EQ(all.droppedLines, dropped);
}

// A writable root of its own with crash reporting on and consented, and a loopback endpoint.
class SessionUploads : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::path(::testing::TempDir()) / ("session-uploads-root-" + std::to_string(::getpid()));
    fs::remove_all(root);
    environment.set("MARLIX_WRITABLE_ROOT", root.string());
    logs = OVLogging::logDirectory();
    ASSERT_TRUE(ArtifactUploader::configureFromDsn(endpoint.dsn()));
    SentryUtils::sentryEnabled = true;
    SentryUtils::telemetryConsent = true;
  }
  void TearDown() override {
    SentryUtils::sentryEnabled = false;
    SentryUtils::telemetryConsent = false;
    SentryUtils::uploadsScheduled = false;
    SentryUtils::setUploadTimer({});
    fs::remove_all(root);
  }

  std::vector<std::string> names(const std::vector<ArtifactFile>& files) {
    std::vector<std::string> result;
    for (const auto& file : files) result.push_back(file.name + " " + file.type);
    return result;
  }

  mx::test::ScopedEnvironment environment{"MARLIX_WRITABLE_ROOT"};
  mx::test::SentryEndpointPeer endpoint;
  fs::path root;
  fs::path logs;
};

TEST_F(SessionUploads, CollectsTheSessionsLogsAndCaptures) {
  const std::string s = "s1";
  writeUploadFile(logs / "marlix-server-s1.log", "{}\n");
  writeUploadFile(logs / "marlix-s1_port6454_link10.0.0.2.pcap", "cap");
  writeUploadFile(logs / "marlix-s1_port5683.pcap", "cap");
  writeUploadFile(logs / "marlix-s1_port9999.pcap", "cap");
  writeUploadFile(logs / "marlix-s1_port5568.pcap", "");             // empty
  writeUploadFile(logs / "marlix-s10_port6454.pcap", "cap");         // another session
  writeUploadFile(logs / "marlix-s1_port6454.PCAP", "cap");          // extension in capitals
  writeUploadFile(logs / "sub" / "marlix-s1_port6454.pcap", "cap");  // not in the folder itself
  writeUploadFile(root / "data" / "signet-credentials" / "master.key", "MASTER-KEY-BYTES");
  fs::create_symlink(root / "data" / "signet-credentials" / "master.key",
                     logs / "marlix-s1_port5569.pcap");
  mx::test::CapturedLogLines lines;

  const std::vector<ArtifactFile> files = SentryUtils::collectLogFiles(s);
  ASSERT_GE(files.size(), 1u);
  EXPECT_EQ(files[0].name, "marlix-server-s1.log");
  EXPECT_EQ(files[0].contentType, "text/plain");
  std::vector<std::string> captures = names({files.begin() + 1, files.end()});
  std::sort(captures.begin(), captures.end());
  EXPECT_EQ(captures, (std::vector<std::string>{"marlix-s1_port5683.pcap Sig-Net",
                                                "marlix-s1_port6454_link10.0.0.2.pcap Art-Net",
                                                "marlix-s1_port9999.pcap Capture"}));
  for (const auto& file : files) {
    if (file.type != "Server") {
      EXPECT_EQ(file.contentType, "application/octet-stream");
    }
  }
  const auto warnings = lines.linesWith("[LOG UPLOAD] File not found");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("marlix-client-s1.log"), std::string::npos);
}

TEST_F(SessionUploads, LogsLeaveMaskedAndUnchangedFilesAreNotSentAgain) {
  writeUploadFile(logs / "marlix-server-p1.log", R"({"msg":"sign-in","password":"hunter2"})"
                                                 "\nnot json\n");
  writeUploadFile(logs / "marlix-client-p1.log",
                  R"({"event":"offline","offlineTicket":"TICKET-9"})");
  writeUploadFile(logs / "marlix-p1_port6454.pcap", "capture bytes");
  writeUploadFile(root / "data" / "signet-credentials" / "master.key", "MASTER-KEY-BYTES");
  fs::create_symlink(root / "data" / "signet-credentials" / "master.key",
                     logs / "marlix-p1_port5683.pcap");

  const ArtifactUploadSummary first = SentryUtils::uploadSessionArtifacts("inst", "p1");
  EXPECT_EQ(first.total, 3);
  EXPECT_EQ(first.uploaded, 3);
  EXPECT_EQ(first.failed, 0);
  ASSERT_EQ(first.artifacts.size(), 3u);
  EXPECT_EQ(first.artifacts[0].type, "Server");
  EXPECT_EQ(first.artifacts[1].type, "Client");
  EXPECT_EQ(first.artifacts[2].type, "Art-Net");

  auto requests = endpoint.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[0].target.find("&kind=server-log"), std::string::npos);
  EXPECT_EQ(requests[0].body, "{\"msg\":\"sign-in\",\"password\":\"***\"}\n");
  EXPECT_NE(requests[1].target.find("&kind=client-log"), std::string::npos);
  EXPECT_EQ(requests[1].body, "{\"event\":\"offline\",\"offlineTicket\":\"***\"}\n");
  EXPECT_NE(requests[2].target.find("&kind=pcap"), std::string::npos);
  for (const auto& request : requests) {
    ASSERT_TRUE(request.body);
    EXPECT_EQ(request.body->find("MASTER-KEY"), std::string::npos);
    EXPECT_EQ(request.body->find("hunter2"), std::string::npos);
    EXPECT_EQ(request.body->find("TICKET-9"), std::string::npos);
  }
  EXPECT_TRUE(fs::is_empty(root / "uploads")) << "filtered copies are removed";

  // A later pass: the grown server log goes again, the finished capture and client log not.
  std::ofstream(logs / "marlix-server-p1.log", std::ios::app) << "{\"msg\":\"later\"}\n";
  const ArtifactUploadSummary second = SentryUtils::uploadSessionArtifacts("inst", "p1");
  EXPECT_EQ(second.uploaded, 1);
  EXPECT_EQ(second.failed, 2);
  requests = endpoint.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_NE(requests[3].target.find("marlix-server-p1.log"), std::string::npos);
}

TEST_F(SessionUploads, PassesArmOnceAndDoNothingAfterWithdrawal) {
  struct Timer {
    std::chrono::milliseconds delay;
    std::function<void()> task;
  };
  std::vector<Timer> timers;
  SentryUtils::setUploadTimer(
      [&](std::chrono::milliseconds delay, std::function<void()> task) {
        timers.push_back({delay, std::move(task)});
      },
      {std::chrono::milliseconds(1), std::chrono::milliseconds(2), std::chrono::milliseconds(3)});
  const std::string session = OVLogging::LogSession::instance().sessionId();
  writeUploadFile(logs / ("marlix-server-" + session + ".log"), "{\"msg\":\"first\"}\n");
  mx::test::CapturedLogLines lines;

  SentryUtils::scheduleSentryUploads();
  SentryUtils::scheduleSentryUploads();
  EXPECT_EQ(lines.linesWith("[SENTRY] Scheduled uploads").size(), 1u);
  ASSERT_EQ(timers.size(), 3u);
  EXPECT_EQ(timers[0].delay, std::chrono::milliseconds(1));

  timers[0].task();
  ASSERT_TRUE(mx::test::waitUntil(
      [&] { return !lines.linesWith("[SENTRY] Uploaded artifacts to Faldrey").empty(); },
      std::chrono::seconds(10)));
  EXPECT_EQ(endpoint.requests().size(), 1u);
  EXPECT_NE(lines.linesWith("Uploading log files to artifact store")[0].find("70"),
            std::string::npos);

  SentryUtils::telemetryConsent = false;
  std::ofstream(logs / ("marlix-server-" + session + ".log"), std::ios::app) << "{}\n";
  timers[1].task();
  timers[2].task();
  SentryUtils::uploadAll(180);
  EXPECT_EQ(lines.linesWith("Uploading log files to artifact store").size(), 1u);

  // With consent withdrawn nothing arms; consent again re-arms only once cleared.
  SentryUtils::scheduleSentryUploads();
  EXPECT_EQ(timers.size(), 3u);
  SentryUtils::telemetryConsent = true;
  SentryUtils::scheduleSentryUploads();
  EXPECT_EQ(timers.size(), 3u) << "still armed";
}

}  // namespace
