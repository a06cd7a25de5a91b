#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "ArtifactUploader.h"
#include "CapturedLogLines.h"
#include "MinidumpReports.h"
#include "OVLogSession.h"
#include "ScopedEnvironment.h"
#include "SentryEndpointPeer.h"
#include "SentryEvent.h"
#include "SentryUtils.h"

namespace {

namespace fs = std::filesystem;

void writeDumpFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A writable root of its own, crash reporting on with consent, events recorded.
class MinidumpScan : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::path(::testing::TempDir()) / ("minidump-scan-root-" + std::to_string(::getpid()));
    fs::remove_all(root);
    environment.set("MARLIX_WRITABLE_ROOT", root.string());
    sentry = root / "sentry";
    fs::create_directories(sentry);
    session = std::make_unique<OVLogging::LogSession>("current-session");
    session->setInstallId("install-7");
    SentryUtils::sentryEnabled = true;
    SentryUtils::telemetryConsent = true;
    SentryUtils::setEventSender([this](const SentryEvent& event) { events.push_back(event); });
  }
  void TearDown() override {
    SentryUtils::setEventSender({});
    SentryUtils::sentryEnabled = false;
    SentryUtils::telemetryConsent = false;
    fs::remove_all(root);
  }

  std::vector<std::string> uploadedNames(const mx::test::SentryEndpointPeer& endpoint) const {
    std::vector<std::string> names;
    for (const auto& request : endpoint.requests()) {
      const std::string path = request.target.substr(0, request.target.find('?'));
      names.push_back(path.substr(path.rfind('/') + 1));
    }
    return names;
  }

  mx::test::ScopedEnvironment environment{"MARLIX_WRITABLE_ROOT"};
  fs::path root;
  fs::path sentry;
  std::unique_ptr<OVLogging::LogSession> session;
  std::vector<SentryEvent> events;
};

TEST_F(MinidumpScan, UploadsEachNewDumpOnceWithItsEvent) {
  mx::test::SentryEndpointPeer endpoint;
  ASSERT_TRUE(ArtifactUploader::configureFromDsn(endpoint.dsn()));
  writeDumpFile(sentry / "crashes" / "a1b2.dmp", "dump bytes");

  SentryUtils::scanAndUploadMinidumps(*session);
  const auto requests = endpoint.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target,
            "/api/42/artifact/current-session/a1b2.dmp?sentry_key=key&install_id=install-7"
            "&kind=minidump");
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/octet-stream");
  ASSERT_EQ(events.size(), 1u);
  const SentryEvent& event = events[0];
  EXPECT_EQ(event.level, "fatal");
  EXPECT_EQ(event.logger, "native-crash");
  EXPECT_EQ(event.message, "Native server crash (a1b2)");
  EXPECT_EQ(event.fingerprint, std::vector<std::string>{"minidump-a1b2.dmp"});
  const std::vector<std::pair<std::string, std::string>> tags{{"install_id", "install-7"},
                                                              {"session_id", "current-session"},
                                                              {"release", "marlix@0.3.0"},
                                                              {"minidump", "true"},
                                                              {"symbolication", "on-demand-elf"}};
  EXPECT_EQ(event.tags, tags);
  EXPECT_EQ(event.contexts.at("artifacts").at("minidump"),
            "https://artifacts.test/api/42/artifact/current-session/a1b2.dmp");
  EXPECT_EQ(readFile(sentry / "uploaded_minidumps.txt"), "a1b2.dmp\n");

  SentryUtils::scanAndUploadMinidumps(*session);
  EXPECT_EQ(endpoint.requests().size(), 1u) << "a second scan sends nothing";
  EXPECT_EQ(events.size(), 1u);
}

TEST_F(MinidumpScan, WhatIsACandidate) {
  const struct {
    const char* label;
    std::vector<std::string> dumps;  // relative to the crash-report folder
    std::string ledgerBefore;        // "-" for no ledger
    std::vector<std::string> failNames;
    std::vector<std::string> uploaded;
    std::string ledgerAfter;  // "-" for no ledger
  } cases[] = {
      {"empty folder", {}, "-", {}, {}, "-"},
      {"in a sub-folder", {"x/y/deep.dmp"}, "-", {}, {"deep.dmp"}, "deep.dmp\n"},
      {"capital extension", {"LOUD.DMP", "other.txt"}, "-", {}, {}, "-"},
      {"named in the ledger",
       {"old.dmp", "new.dmp"},
       "old.dmp\n",
       {},
       {"new.dmp"},
       "new.dmp\nold.dmp\n"},
      {"ledger line with a trailing blank",
       {"b.dmp"},
       "b.dmp \n",
       {},
       {"b.dmp"},
       "b.dmp\nb.dmp \n"},
      {"same name in two folders",
       {"one/same.dmp", "two/same.dmp"},
       "-",
       {},
       {"same.dmp"},
       "same.dmp\n"},
      {"one of three fails",
       {"d1.dmp", "d2.dmp", "d3.dmp"},
       "-",
       {"d2.dmp"},
       {"d1.dmp", "d2.dmp", "d3.dmp"},
       "d1.dmp\nd3.dmp\n"},
      {"ledger kept when nothing is handled",
       {"f.dmp"},
       "gone.dmp\n",
       {"f.dmp"},
       {"f.dmp"},
       "gone.dmp\n"},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(sentry);
    fs::create_directories(sentry);
    events.clear();
    for (const auto& dump : c.dumps) writeDumpFile(sentry / dump, "bytes of " + dump);
    if (c.ledgerBefore != "-") writeDumpFile(sentry / "uploaded_minidumps.txt", c.ledgerBefore);
    mx::test::SentryEndpointOptions options;
    options.failNames = c.failNames;
    mx::test::SentryEndpointPeer endpoint(options);
    ASSERT_TRUE(ArtifactUploader::configureFromDsn(endpoint.dsn()));
    session = std::make_unique<OVLogging::LogSession>("candidates-" + std::to_string(round++));

    SentryUtils::scanAndUploadMinidumps(*session);
    auto uploaded = uploadedNames(endpoint);
    std::sort(uploaded.begin(), uploaded.end());
    EXPECT_EQ(uploaded, c.uploaded);
    EXPECT_EQ(events.size(), c.uploaded.size() - c.failNames.size());
    const fs::path ledger = sentry / "uploaded_minidumps.txt";
    if (c.ledgerAfter == "-") {
      EXPECT_FALSE(fs::exists(ledger));
    } else {
      EXPECT_EQ(readFile(ledger), c.ledgerAfter);
    }
  }
}

TEST_F(MinidumpScan, LinksAreNotFollowed) {
  mx::test::SentryEndpointPeer endpoint;
  ASSERT_TRUE(ArtifactUploader::configureFromDsn(endpoint.dsn()));
  writeDumpFile(root / "data" / "signet-credentials" / "master.key", "MASTER-KEY-BYTES");
  writeDumpFile(root / "elsewhere" / "real.dmp", "dump elsewhere");
  fs::create_symlink(root / "data" / "signet-credentials" / "master.key", sentry / "key.dmp");
  fs::create_symlink(root / "elsewhere" / "real.dmp", sentry / "linked.dmp");
  fs::create_directory_symlink(root / "elsewhere", sentry / "linked-folder");

  SentryUtils::scanAndUploadMinidumps(*session);
  EXPECT_TRUE(endpoint.requests().empty());
  EXPECT_TRUE(events.empty());
}

TEST_F(MinidumpScan, NothingWithoutSwitchOrConsent) {
  mx::test::SentryEndpointPeer endpoint;
  ASSERT_TRUE(ArtifactUploader::configureFromDsn(endpoint.dsn()));
  writeDumpFile(sentry / "c.dmp", "dump");
  for (const auto& [enabled, consent] : {std::pair{false, true}, std::pair{true, false}}) {
    SentryUtils::sentryEnabled = enabled;
    SentryUtils::telemetryConsent = consent;
    SentryUtils::scanAndUploadMinidumps(*session);
  }
  EXPECT_TRUE(endpoint.requests().empty());
  EXPECT_FALSE(fs::exists(sentry / "uploaded_minidumps.txt"));
}

}  // namespace
