#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "CapturedLogLines.h"
#include "PortConflictRegistry.h"
#include "ProtocolErrorRegistry.h"
#include "SocketProblemCallbacks.h"
#include "TimeText.h"

namespace {

using namespace std::chrono_literals;

const auto kStart = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 8h;

struct PlainLine {
  OVLogging::Severity severity;
  std::string text;
  bool operator==(const PlainLine&) const = default;
};

std::vector<PlainLine> plainLines(const mx::test::CapturedLogLines& log) {
  std::vector<PlainLine> lines;
  for (const auto& record : log.records()) {
    if (!record.structured && record.message.find("PortConflictRegistry") != std::string::npos) {
      lines.push_back({record.severity, record.message});
    }
  }
  return lines;
}

struct ConflictFixture {
  std::chrono::system_clock::time_point now = kStart;
  PortConflictRegistry registry{[this] { return now; }};
};

TEST(PortConflictRegistryTest, FirstRecordStaysUntilCleared) {
  ConflictFixture f;
  mx::test::CapturedLogLines log;
  f.registry.setConflict(6454, true);
  f.now += 5s;
  f.registry.setConflict(6454, true);
  auto conflicts = f.registry.listConflicts();
  ASSERT_EQ(conflicts.size(), 1u);
  EXPECT_EQ(conflicts[0],
            (PortConflictRecord{"conflict:6454", 6454, "artnet", "2026-03-01T08:00:00Z"}));

  f.registry.setConflict(5568, false);  // never recorded
  f.registry.setConflict(6454, false);
  f.registry.setConflict(6454, false);
  EXPECT_TRUE(f.registry.listConflicts().empty());
  EXPECT_EQ(plainLines(log),
            (std::vector<PlainLine>{
                {OVLogging::Severity::warning,
                 "PortConflictRegistry: recorded conflict on port 6454 (artnet)"},
                {OVLogging::Severity::debug, "PortConflictRegistry: cleared conflict on port 6454"},
            }));
}

TEST(PortConflictRegistryTest, ListedByPortWithTheirProtocols) {
  ConflictFixture f;
  for (uint16_t port : {6454, 8080, 5568, 5683, 5569}) f.registry.setConflict(port, true);
  std::vector<std::pair<uint16_t, std::string>> listed;
  for (const auto& record : f.registry.listConflicts())
    listed.emplace_back(record.port, record.protocol);
  EXPECT_EQ(
      listed,
      (std::vector<std::pair<uint16_t, std::string>>{
          {5568, "sacn"}, {5569, "llrp"}, {5683, "sig-net"}, {6454, "artnet"}, {8080, "unknown"}}));
}

TEST(ProtocolErrorRegistryTest, RepeatedErrorKeepsItsFirstTimestamp) {
  ProtocolErrorRegistry registry;
  registry.recordError(ProtocolErrorRegistry::bindFailure(5568, "Address in use", kStart));
  registry.recordError(ProtocolErrorRegistry::bindFailure(5568, "Permission denied", kStart + 3s));
  EXPECT_EQ(registry.listErrors(),
            (std::vector<ProtocolErrorRecord>{
                {"bind:5568", "system", "Permission denied", "2026-03-01T08:00:00Z"}}));
  registry.recordError({"bind:5568", "sacn", "other", "2026-03-01T09:00:00Z"});
  EXPECT_EQ(registry.listErrors().at(0).protocol, "sacn");
  EXPECT_EQ(registry.listErrors().at(0).timestamp, "2026-03-01T08:00:00Z");
  registry.clearError("bind:6454");  // no such error
  registry.clearError("bind:5568");
  EXPECT_TRUE(registry.listErrors().empty());
}

TEST(ProtocolErrorRegistryTest, ListedByTimestampThenId) {
  ProtocolErrorRegistry registry;
  registry.recordError({"b", "x", "", "2026-03-01T08:00:01Z"});
  registry.recordError({"z", "x", "", "2026-03-01T08:00:00Z"});
  registry.recordError({"a", "x", "", "2026-03-01T08:00:01Z"});
  std::vector<std::string> ids;
  for (const auto& record : registry.listErrors()) ids.push_back(record.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"z", "a", "b"}));
}

TEST(SocketProblemCallbacksTest, ReportsReachTheRegistriesWhileTheyLive) {
  auto errors = std::make_shared<ProtocolErrorRegistry>();
  auto conflicts = std::make_shared<PortConflictRegistry>([] { return kStart; });
  auto callbacks = SocketProblemCallbacks::intoRegistries(errors, conflicts, [] { return kStart; });

  callbacks.bindFailure(5568, "Address already in use");
  callbacks.portShared(6454, true);
  EXPECT_EQ(errors->listErrors(),
            (std::vector<ProtocolErrorRecord>{
                {"bind:5568", "system", "Address already in use", "2026-03-01T08:00:00Z"}}));
  EXPECT_EQ(conflicts->listConflicts().size(), 1u);
  callbacks.bindRecovered(5568);
  callbacks.portShared(6454, false);
  EXPECT_TRUE(errors->listErrors().empty());
  EXPECT_TRUE(conflicts->listConflicts().empty());

  errors.reset();
  conflicts.reset();
  callbacks.bindFailure(5568, "gone");
  callbacks.bindRecovered(5568);
  callbacks.portShared(6454, true);
}

// Socket threads write while a publisher reads; the sanitizer build checks the locking.
TEST(ProblemRegistriesTest, ConcurrentWritersAndReaders) {
  auto errors = std::make_shared<ProtocolErrorRegistry>();
  auto conflicts = std::make_shared<PortConflictRegistry>();
  auto callbacks = SocketProblemCallbacks::intoRegistries(errors, conflicts);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const auto port = static_cast<uint16_t>(6000 + (i + t) % 16);
        callbacks.bindFailure(port, "fail " + std::to_string(i));
        callbacks.portShared(port, i % 2 == 0);
        if (i % 3 == 0) callbacks.bindRecovered(port);
      }
    });
  }
  size_t reads = 0;
  std::thread reader([&] {
    while (!stop.load()) {
      for (const auto& record : conflicts->listConflicts()) EXPECT_FALSE(record.id.empty());
      for (const auto& record : errors->listErrors()) EXPECT_EQ(record.protocol, "system");
      ++reads;
    }
  });
  for (auto& thread : threads) thread.join();
  stop = true;
  reader.join();
  EXPECT_GT(reads, 0u);
  EXPECT_LE(errors->listErrors().size(), 16u);
  EXPECT_LE(conflicts->listConflicts().size(), 16u);
}

}  // namespace
