/*
 * Checks three startup steps one at a time: finding or making the install id, announcing the
 * running status after a delay, and reading the payload logging options. The install id tests use
 * a real store where persistence matters and an in-memory repository where a read or write has to
 * fail. The status tests replace the event loop's timer with one that moves only when told, so
 * delays are checked to the millisecond without waiting. Log records captured during each step
 * serve as evidence beside the returned values.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "CapturedLogLines.h"
#include "Keldra.h"
#include "MetadataRepository.h"
#include "OVConfig.h"
#include "OVLogSession.h"
#include "ServerStartupSteps.h"
#include "StoreTestSupport.h"
#include "StructuredLogRecords.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using store_test::TempFolder;

// A folder that is the writable root while the test runs, so the log session's logs folder
// lands in it.
class WritableRootFixture : public ::testing::Test {
 protected:
  // Runs before the test body, so the variable is in place when a test constructs its LogSession.
  // The environment belongs to the whole process, so these tests cannot share it with others
  // running at the same time.
  void SetUp() override { ::setenv("MARLIX_WRITABLE_ROOT", folder.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("MARLIX_WRITABLE_ROOT"); }

  // As a fixture member the folder exists before SetUp and is removed only after TearDown has
  // cleared the variable.
  TempFolder folder;
};

// Fills the config through a reference because ASSERT_TRUE can only be used in a function that
// returns void.
void loadConfig(OVConfig& config, const fs::path& folder, const json& document) {
  const fs::path file = folder / "config.json";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before loadFromFile opens it.
  std::ofstream(file) << document.dump();
  std::ostringstream out;
  ASSERT_TRUE(config.loadFromFile(file.string(), out)) << out.str();
}

// ---- install id ----

class MemoryMetadata : public IMetadataRepository {
 public:
  // Replaces the caller's map even when the read is set to fail, so only the return value tells
  // the two apart.
  bool getAllMetadata(std::map<std::string, std::string>& values) override {
    values = rows;
    return !failRead;
  }
  // The attempt is counted before it can fail, so a refused write still shows in `writes`. A
  // successful one merges: keys that are not in `values` keep their rows.
  bool storeMetadata(const std::map<std::string, std::string>& values) override {
    ++writes;
    if (failWrite) return false;
    for (const auto& [key, value] : values) rows[key] = value;
    return true;
  }
  std::map<std::string, std::string> rows;
  bool failRead = false;
  bool failWrite = false;
  int writes = 0;
};

// Checks the shape only: 36 characters, dashes at 8, 13, 18 and 23 (groups of 8, 4, 4, 4 and 12),
// hex digits elsewhere. Version and variant digits are not looked at.
bool looksLikeUuid(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // The cast keeps a negative char from reaching isxdigit, where it would be undefined
    // behaviour.
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

using InstallId = WritableRootFixture;

TEST_F(InstallId, MadeOnceAndFoundAgainAfterTheStoreIsReopened) {
  OVLogging::LogSession session("install-id-test");
  mx::test::CapturedLogLines log;
  // Declared outside the block so that the id survives the first store, which closes at the end of
  // the block before the same folder is opened again.
  std::string made;
  {
    Keldra store(store_test::optionsIn(folder.path()));
    MetadataRepository metadata(store);
    made = ensureInstallId(metadata, session);
  }
  EXPECT_TRUE(looksLikeUuid(made)) << made;
  EXPECT_EQ(session.installId(), made);
  const std::vector<json> generated = mx::test::structuredRecords(log, "Generated new install_id");
  ASSERT_EQ(generated.size(), 1u);
  EXPECT_EQ(generated[0]["metadata"]["install_id"], made);

  // A second session stands for the next process start; it has to learn the id from the store, not
  // from the first session.
  OVLogging::LogSession restarted("install-id-test-2");
  Keldra store(store_test::optionsIn(folder.path()));
  MetadataRepository metadata(store);
  EXPECT_EQ(ensureInstallId(metadata, restarted), made);
  EXPECT_EQ(restarted.installId(), made);
  // The capture spans both starts, so a count still at one means the second start generated
  // nothing.
  EXPECT_EQ(mx::test::structuredRecords(log, "Generated new install_id").size(), 1u);
  EXPECT_EQ(store_test::count(store, "SELECT COUNT(*) FROM metadata WHERE key = 'install_id'"), 1);
}

TEST_F(InstallId, EmptyStoredIdIsReplacedAndStored) {
  OVLogging::LogSession session("install-id-test");
  Keldra store(store_test::optionsIn(folder.path()));
  MetadataRepository metadata(store);
  // An empty value counts as no id. The second row is there to show that writing the new id leaves
  // other metadata alone.
  ASSERT_TRUE(metadata.storeMetadata({{"install_id", ""}, {"os.name", "Debian"}}));

  const std::string id = ensureInstallId(metadata, session);
  EXPECT_TRUE(looksLikeUuid(id)) << id;
  EXPECT_EQ(session.installId(), id);
  std::map<std::string, std::string> rows;
  ASSERT_TRUE(metadata.getAllMetadata(rows));
  EXPECT_EQ(rows["install_id"], id);
  EXPECT_EQ(rows["os.name"], "Debian");
}

TEST_F(InstallId, FailedWriteIsLoggedAndTheIdStillUsed) {
  OVLogging::LogSession session("install-id-test");
  mx::test::CapturedLogLines log;
  MemoryMetadata metadata;
  metadata.failWrite = true;
  const std::string first = ensureInstallId(metadata, session);
  EXPECT_TRUE(looksLikeUuid(first)) << first;
  EXPECT_EQ(session.installId(), first);
  // One attempt and no retry: the refused write costs a warning, while the id still reaches the
  // caller and the session.
  EXPECT_EQ(metadata.writes, 1);
  const std::vector<json> warnings =
      mx::test::structuredRecords(log, "Failed to persist install_id");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0]["fn"].get<std::string>().starts_with("ensureInstallId@"));
  // Nothing was kept, so the next start makes another.
  EXPECT_NE(ensureInstallId(metadata, session), first);
}

TEST_F(InstallId, UnreadableMetadataFailsInsteadOfReplacingTheId) {
  OVLogging::LogSession session("install-id-test");
  MemoryMetadata metadata;
  metadata.failRead = true;
  // A failed read says nothing about whether an id exists. Treating it as absent would overwrite a
  // good id, so the step throws before any write and before the session is given an id.
  EXPECT_THROW(ensureInstallId(metadata, session), std::runtime_error);
  EXPECT_EQ(metadata.writes, 0);
  EXPECT_EQ(session.installId(), "");
}

// ---- running status ----

class ManualTimer {
 public:
  void runAfter(std::chrono::milliseconds delay, std::function<void()> fn) {
    pending_.push_back({now_ + delay, std::move(fn)});
  }
  // The returned function holds a pointer to this timer, so the timer has to outlive whatever
  // keeps that function.
  RunAfter function() {
    return [this](std::chrono::milliseconds delay, std::function<void()> fn) {
      runAfter(delay, std::move(fn));
    };
  }
  // Moves the clock by the whole step first, then runs what has come due in the order it was
  // scheduled, not in order of due time.
  void advance(std::chrono::milliseconds step) {
    now_ += step;
    for (auto it = pending_.begin(); it != pending_.end();) {
      // An entry runs when the clock reaches its due time exactly: with a delay of 200 it stays at
      // 199 and runs at 200.
      if (it->due > now_) {
        ++it;
        continue;
      }
      auto fn = std::move(it->fn);
      it = pending_.erase(it);
      fn();
    }
  }
  size_t pending() const { return pending_.size(); }

 private:
  struct Entry {
    std::chrono::milliseconds due;
    std::function<void()> fn;
  };
  std::chrono::milliseconds now_{0};
  std::vector<Entry> pending_;
};

// Has no base class: setupEventLoopCallbacks accepts it for its setServerStatus alone. Keeping a
// list instead of the last value makes a repeated status visible.
struct FakeNetworkController {
  void setServerStatus(int32_t status) { statuses.push_back(status); }
  std::vector<int32_t> statuses;
};

using RunningStatus = WritableRootFixture;

TEST_F(RunningStatus, DelayClampingAndOneRunningStatus) {
  struct Case {
    const char* name;
    std::optional<int64_t> configured;
    int32_t effective;
  };
  // Zero and negative values give the default of 200, not the lower bound of 1; values above 10000
  // are cut to 10000.
  const Case cases[] = {
      {"absent", std::nullopt, 200}, {"0", 0, 200},           {"-5", -5, 200}, {"1", 1, 1},
      {"10000", 10000, 10000},       {"20000", 20000, 10000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OVConfig config;
    json document = {{"server", json::object()}};
    if (c.configured) document["server"]["running_delay_ms"] = *c.configured;
    loadConfig(config, folder.path(), document);

    mx::test::CapturedLogLines log;
    ManualTimer timer;
    auto controller = std::make_shared<FakeNetworkController>();
    setupEventLoopCallbacks(controller, config, timer.function());

    const std::vector<json> clamped =
        mx::test::structuredRecords(log, "Runtime timing config clamped");
    // A warning is due whenever a configured value was changed, so 0 and -5 warn as well as 20000.
    // An absent key gives 200 silently.
    if (c.configured && *c.configured != c.effective) {
      ASSERT_EQ(clamped.size(), 1u);
      EXPECT_TRUE(clamped[0]["fn"].get<std::string>().starts_with("setupEventLoopCallbacks@"));
      EXPECT_EQ(clamped[0]["metadata"], (json{{"key", "server.running_delay_ms"},
                                              {"configuredMs", std::to_string(*c.configured)},
                                              {"effectiveMs", std::to_string(c.effective)}}));
    } else {
      EXPECT_TRUE(clamped.empty());
    }

    // Stops one millisecond short of the delay, then adds the last one: 199 and 200 for the
    // default, 0 and 1 for a delay of 1.
    timer.advance(std::chrono::milliseconds(c.effective - 1));
    EXPECT_TRUE(controller->statuses.empty());
    timer.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(controller->statuses, std::vector<int32_t>{3});
    // A long further wait shows that the status is sent once and not on a repeating timer.
    timer.advance(std::chrono::milliseconds(20000));
    EXPECT_EQ(controller->statuses, std::vector<int32_t>{3});
    const std::vector<json> running =
        mx::test::structuredRecords(log, "Server status changed to RUNNING");
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(running[0]["metadata"]["delayMs"], std::to_string(c.effective));
  }
}

TEST_F(RunningStatus, ControllerReleasedWithinTheDelayIsNotCalled) {
  OVConfig config;
  mx::test::CapturedLogLines log;
  ManualTimer timer;
  auto controller = std::make_shared<FakeNetworkController>();
  std::weak_ptr<FakeNetworkController> watched = controller;
  setupEventLoopCallbacks(controller, config, timer.function());
  controller.reset();
  EXPECT_TRUE(watched.expired());  // the scheduled closure keeps no strong hold
  // The config was never loaded, so the default delay of 200 applies and this step reaches it.
  timer.advance(std::chrono::milliseconds(200));
  // Nothing pending means the closure did run; it found the controller gone and left without
  // sending or logging.
  EXPECT_EQ(timer.pending(), 0u);
  EXPECT_TRUE(mx::test::structuredRecords(log, "Server status changed to RUNNING").empty());
}

// ---- payload logging options ----

TEST_F(RunningStatus, PayloadLogOptionsFromTheirKeys) {
  {
    // A config that loaded no file has to give the defaults on which the rows below build.
    OVConfig config;
    const mx::http::WsPayloadLogOptions options = makeWsPayloadLogOptions(config);
    EXPECT_TRUE(options.enabled);
    EXPECT_EQ(options.networkLiveIntervalMs, 30000);
    EXPECT_EQ(options.maxPayloadBytes, 65536);
  }
  struct Case {
    const char* key;
    json value;
    mx::http::WsPayloadLogOptions expected;
  };
  // Each row sets one key and expects the other two at their defaults, so a key read into the
  // wrong field shows up. The largest 32-bit signed value passes through without a clamp.
  const Case cases[] = {
      {"enabled", false, {false, 30000, 65536}},
      {"network_live_interval_ms", 5000, {true, 5000, 65536}},
      {"max_payload_bytes", 2147483647, {true, 30000, 2147483647}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    OVConfig config;
    loadConfig(config, folder.path(),
               {{"server", {{"logging", {{"ws_payload", {{c.key, c.value}}}}}}}});
    const mx::http::WsPayloadLogOptions options = makeWsPayloadLogOptions(config);
    EXPECT_EQ(options.enabled, c.expected.enabled);
    EXPECT_EQ(options.networkLiveIntervalMs, c.expected.networkLiveIntervalMs);
    EXPECT_EQ(options.maxPayloadBytes, c.expected.maxPayloadBytes);
  }
}

}  // namespace
