#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "CapturedLogLines.h"
#include "OVLogSession.h"
#include "RuntimeContainers.h"
#include "ScopedEnvironment.h"
#include "SentryClient.h"
#include "SentryCrashReporting.h"
#include "SentryEndpointPeer.h"
#include "SentryUtils.h"
#include "SessionArtifactUploads.h"
#include "WaitUntil.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct EnvelopeItem {
  json header;
  json item;
  json payload;
};

EnvelopeItem parseEnvelope(const std::string& body) {
  std::istringstream in(body);
  std::string header, item, payload;
  std::getline(in, header);
  std::getline(in, item);
  std::getline(in, payload);
  return {json::parse(header), json::parse(item), json::parse(payload)};
}

// Session payloads the endpoint received, in order.
std::vector<json> sessions(const mx::test::SentryEndpointPeer& endpoint) {
  std::vector<json> result;
  for (const auto& request : endpoint.requests()) {
    if (request.method != "POST" || !request.body) continue;
    const EnvelopeItem envelope = parseEnvelope(*request.body);
    if (envelope.item["type"] == "session") result.push_back(envelope.payload);
  }
  return result;
}

TEST(TelemetryConsent, OnlyExactTrueAndVersionOne) {
  const struct {
    std::map<std::string, std::string> rows;
    bool consent;
  } cases[] = {
      {{{"consent_granted", "true"}, {"consent_version", "1"}}, true},
      {{{"consent_granted", "True"}, {"consent_version", "1"}}, false},
      {{{"consent_granted", "1"}, {"consent_version", "1"}}, false},
      {{{"consent_granted", "true"}}, false},
      {{{"consent_granted", "true"}, {"consent_version", "01"}}, false},
      {{{"consent_granted", "true"}, {"consent_version", "2"}}, false},
      {{{"consent_version", "1"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(readTelemetryConsent(c.rows), c.consent);
}

TEST(TelemetryConsent, ServiceEnvironmentAndDsnSource) {
  mx::test::ScopedEnvironment environment({"MARLIX_SERVICE_ENV", "SENTRY_DSN"});
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "production"}, {"", "production"}, {"prod", "production"},
      {"dev", "development"},       {"Dev", "Dev"},     {"staging", "staging"},
  };
  for (const auto& [value, name] : cases) {
    environment.set("MARLIX_SERVICE_ENV", value);
    EXPECT_EQ(SentryUtils::serviceEnvironment(), name);
  }
  environment.set("SENTRY_DSN", "");
  EXPECT_EQ(SentryUtils::crashReportDsn(), "") << "the setting has no built-in value";
  environment.set("SENTRY_DSN", "https://k@h/1");
  EXPECT_EQ(SentryUtils::crashReportDsn(), "https://k@h/1");
}

class CrashReporting : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::path(::testing::TempDir()) / ("crash-reporting-root-" + std::to_string(::getpid()));
    fs::remove_all(root);
    environment.set("MARLIX_WRITABLE_ROOT", root.string());
    environment.set("MARLIX_SERVICE_ENV", "dev");
    environment.set("SENTRY_DSN", endpoint.dsn());
    OVLogging::LogSession::instance().setInstallId("install-consent");
  }
  void TearDown() override {
    SentryUtils::closeSentry();
    SentryUtils::sentryEnabled = false;
    SentryUtils::telemetryConsent = false;
    SentryUtils::uploadsScheduled = false;
    systemMetadata().with([](auto& rows) { rows.clear(); });
    fs::remove_all(root);
  }
  static MetadataReader rows(std::map<std::string, std::string> metadata) {
    return [metadata](std::map<std::string, std::string>& out) {
      out = metadata;
      return true;
    };
  }
  static std::map<std::string, std::string> consented() {
    return {{"consent_granted", "true"}, {"consent_version", "1"}};
  }

  mx::test::ScopedEnvironment environment{"MARLIX_WRITABLE_ROOT", "MARLIX_SERVICE_ENV",
                                          "SENTRY_DSN"};
  mx::test::SentryEndpointPeer endpoint;
  fs::path root;
};

TEST_F(CrashReporting, SwitchOffOrNoConsentSendsNothing) {
  bool read = false;
  initializeSentryIfEnabled(false, [&](auto&) { return read = true; });
  EXPECT_FALSE(read);
  SentryUtils::setArtifactUploadsEnabled(true);
  EXPECT_TRUE(SentryUtils::telemetryConsent) << "consent kept";
  EXPECT_FALSE(SentryUtils::sentryInitialized);
  EXPECT_FALSE(fs::exists(root / "sentry"));

  SentryUtils::telemetryConsent = false;
  auto rowsWithoutConsent = consented();
  rowsWithoutConsent["consent_granted"] = "TRUE";
  initializeSentryIfEnabled(true, rows(rowsWithoutConsent));
  EXPECT_FALSE(SentryUtils::sentryInitialized);
  EXPECT_EQ(systemMetadata().with([](auto& m) { return m.size(); }), 2u);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(endpoint.requests().empty());
}

TEST_F(CrashReporting, AGrantSendsOneSessionWithTagsAndContext) {
  auto metadata = consented();
  metadata["os_name"] = "Debian";
  metadata["board_serial_number"] = "SN-1";
  metadata["network_0_mac"] = "aa:bb:cc:dd:ee:ff";
  metadata["network_0_ipv4"] = "10.1.1.1";
  initializeSentryIfEnabled(true, rows(metadata));
  ASSERT_TRUE(SentryUtils::sentryInitialized);
  SentryUtils::setArtifactUploadsEnabled(true);  // a second grant starts nothing new
  SentryUtils::captureEvent(SentryEvent{"fatal", "test", "hello", {}, {}, {}});
  ASSERT_TRUE(mx::test::waitUntil([&] { return endpoint.requests().size() >= 2; }));

  const auto requests = endpoint.requests();
  EXPECT_EQ(requests[0].target, "/api/42/envelope/");
  EXPECT_EQ(requests[0].headers.at("x-sentry-auth"),
            "Sentry sentry_version=7, sentry_key=key, sentry_client=marlix-native/0.3.0");
  const auto started = sessions(endpoint);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["did"], "install-consent");
  EXPECT_EQ(started[0]["status"], "ok");
  EXPECT_EQ(started[0]["init"], true);
  EXPECT_EQ(started[0]["attrs"]["release"], "marlix@0.3.0");
  EXPECT_EQ(started[0]["attrs"]["environment"], "development");

  const EnvelopeItem event = parseEnvelope(*requests[1].body);
  EXPECT_EQ(event.item["type"], "event");
  EXPECT_EQ(event.payload["tags"]["os"], "linux");
  EXPECT_EQ(event.payload["tags"]["install_id"], "install-consent");
  EXPECT_EQ(event.payload["user"], (json{{"id", "install-consent"}}));
  const json context = event.payload["contexts"]["system_metadata"];
  EXPECT_EQ(context["os_name"], "Debian");
  EXPECT_FALSE(context.contains("board_serial_number"));
  EXPECT_FALSE(context.contains("network_0_mac"));
  EXPECT_FALSE(context.contains("network_0_ipv4"));
}

TEST_F(CrashReporting, GrantWithdrawGrantGivesTwoSessions) {
  initializeSentryIfEnabled(true, rows(consented()));
  SentryUtils::setArtifactUploadsEnabled(false);
  EXPECT_FALSE(SentryUtils::sentryInitialized);
  EXPECT_FALSE(SentryUtils::uploadsScheduled);
  SentryUtils::setArtifactUploadsEnabled(true);
  ASSERT_TRUE(mx::test::waitUntil([&] { return sessions(endpoint).size() >= 3; }));
  const auto all = sessions(endpoint);
  EXPECT_EQ(all[0]["status"], "ok");
  EXPECT_EQ(all[1]["status"], "exited");
  EXPECT_EQ(all[1]["sid"], all[0]["sid"]);
  EXPECT_EQ(all[2]["status"], "ok");
  EXPECT_NE(all[2]["sid"], all[0]["sid"]);
}

TEST_F(CrashReporting, UnusableEndpointsSendNothing) {
  for (const char* dsn : {"", "not a dsn", "http://key@10.0.0.1/42"}) {
    SCOPED_TRACE(dsn);
    environment.set("SENTRY_DSN", std::string(dsn));
    initializeSentryIfEnabled(true, rows(consented()));
    EXPECT_FALSE(SentryUtils::sentryInitialized);
    SentryUtils::setArtifactUploadsEnabled(false);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(endpoint.requests().empty());
}

TEST_F(CrashReporting, OutboxKeepsWhatCouldNotBeSentUntilTheNextStart) {
  const std::string deadDsn = endpoint.dsn();
  endpoint.stop();
  SentryClientOptions options;
  options.dsn = deadDsn;
  options.databasePath = root / "sentry";
  options.installId = "i";
  auto client = SentryClient::start(options);
  ASSERT_TRUE(client);
  client->close();
  client.reset();
  size_t waiting = 0;
  for (const auto& entry : fs::directory_iterator(root / "sentry" / "outbox")) {
    ++waiting;
    EXPECT_EQ(entry.status().permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(waiting, 2u) << "the session's start and end";
  // Written within one tick of the kernel's coarse file clock, the two often share a time:
  // give them one, so the order cannot come from the times alone.
  std::optional<fs::file_time_type> stamp;
  for (const auto& entry : fs::directory_iterator(root / "sentry" / "outbox")) {
    if (!stamp) stamp = fs::last_write_time(entry.path());
    fs::last_write_time(entry.path(), *stamp);
  }

  mx::test::SentryEndpointPeer later;
  options.dsn = later.dsn();
  client = SentryClient::start(options);
  client->close();
  const auto all = sessions(later);
  ASSERT_EQ(all.size(), 4u) << "two kept, a new start and its end";
  EXPECT_EQ(all[0]["status"], "ok");
  EXPECT_EQ(all[1]["status"], "exited");
  EXPECT_TRUE(fs::is_empty(root / "sentry" / "outbox"));
}

TEST_F(CrashReporting, StalledEndpointDelaysCloseByTheFlushTimeOnly) {
  mx::test::SentryEndpointOptions stalled;
  stalled.stall = true;
  mx::test::SentryEndpointPeer stalling(stalled);
  SentryClientOptions options;
  options.dsn = stalling.dsn();
  options.databasePath = root / "sentry";
  options.exchangeTimeout = std::chrono::seconds(30);
  auto client = SentryClient::start(options);
  ASSERT_TRUE(client);
  const auto begin = std::chrono::steady_clock::now();
  client->close();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
  EXPECT_FALSE(fs::is_empty(root / "sentry" / "outbox")) << "kept for the next start";
}

}  // namespace

namespace {

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST_F(CrashReporting, ACrashLeavesADumpThatTheNextGrantReportsOnce) {
  const std::string marker = "MARKER-7f3a-SECRET";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    initializeSentryIfEnabled(true, rows(consented()));
    volatile char onStack[64];
    std::memcpy(const_cast<char*>(onStack), marker.c_str(), marker.size() + 1);
    auto* onHeap = new std::string(marker + "-heap");
    // A page nobody may touch: a real fault, not one the sanitizers report first.
    void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = static_cast<int>(onHeap->size()) + onStack[0];
    std::_Exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);

  std::vector<fs::path> dumps;
  for (const auto& entry : fs::directory_iterator(root / "sentry" / "crashes")) {
    dumps.push_back(entry.path());
  }
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_EQ(dumps[0].extension(), ".dmp");
  EXPECT_EQ(fs::status(dumps[0]).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const std::string dump = readAll(dumps[0]);
  EXPECT_NE(dump.find("signal 11\n"), std::string::npos);
  EXPECT_NE(dump.find("\nframes\n"), std::string::npos);
  EXPECT_NE(dump.find("\nmaps\n"), std::string::npos);
  EXPECT_EQ(dump.find("MARKER-7f3a"), std::string::npos);

  const auto childSessions = sessions(endpoint);
  initializeSentryIfEnabled(true, rows(consented()));
  ASSERT_TRUE(mx::test::waitUntil(
      [&] {
        return fs::exists(root / "sentry" / "uploaded_minidumps.txt") &&
               endpoint.requests().size() >= childSessions.size() + 3;
      },
      std::chrono::seconds(10)));
  std::vector<mx::test::SentryEndpointRequest> puts;
  std::vector<json> events;
  bool crashedReported = false;
  for (const auto& request : endpoint.requests()) {
    if (request.method == "PUT") puts.push_back(request);
    if (request.method != "POST" || !request.body) continue;
    const EnvelopeItem envelope = parseEnvelope(*request.body);
    if (envelope.item["type"] == "event") events.push_back(envelope.payload);
    if (envelope.item["type"] == "session" && envelope.payload["status"] == "crashed") {
      crashedReported = true;
    }
  }
  EXPECT_TRUE(crashedReported);
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_NE(puts[0].target.find("&kind=minidump"), std::string::npos);
  ASSERT_EQ(events.size(), 1u);
  const std::string stem = dumps[0].stem().string();
  EXPECT_EQ(events[0]["message"]["formatted"], "Native server crash (" + stem + ")");
  EXPECT_EQ(events[0]["fingerprint"], (json{"minidump-" + stem + ".dmp"}));
  EXPECT_EQ(events[0]["tags"]["symbolication"], "on-demand-elf");
  EXPECT_EQ(events[0]["tags"]["minidump"], "true");
  EXPECT_TRUE(events[0]["contexts"]["artifacts"]["minidump"].is_string());
  EXPECT_EQ(readAll(root / "sentry" / "uploaded_minidumps.txt"), stem + ".dmp\n");

  const size_t before = endpoint.requests().size();
  SentryUtils::setArtifactUploadsEnabled(true);  // a second scan
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (size_t i = before; i < endpoint.requests().size(); ++i) {
    EXPECT_NE(endpoint.requests()[i].method, "PUT");
  }
}

}  // namespace
