#include <gtest/gtest.h>

#include "CapturedLogLines.h"
#include "PortConflictRegistry.h"
#include "ProtocolErrorRegistry.h"
#include "TimeText.h"

namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

TEST(PortConflictRegistryTest, FirstRecordStaysListedByPortAndClearsOnce) {
  system_clock::time_point now{seconds(100)};
  PortConflictRegistry registry([&] { return now; });
  mx::test::CapturedLogLines log;

  registry.setConflict(6454, true);
  now += seconds(5);
  registry.setConflict(6454, true);
  registry.setConflict(5683, true);
  registry.setConflict(5568, true);
  registry.setConflict(8080, true);

  EXPECT_EQ(log.linesWith("recorded conflict on port 6454 (artnet)").size(), 1u);
  const auto list = registry.listConflicts();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0], (PortConflictRecord{"conflict:5568", 5568, "sacn", "1970-01-01T00:01:45Z"}));
  EXPECT_EQ(list[1].protocol, "sig-net");
  EXPECT_EQ(list[2], (PortConflictRecord{"conflict:6454", 6454, "artnet", "1970-01-01T00:01:40Z"}));
  EXPECT_EQ(list[3].protocol, "unknown");

  registry.setConflict(6454, false);
  registry.setConflict(6454, false);
  registry.setConflict(5569, false);
  EXPECT_EQ(log.linesWith("cleared conflict on port").size(), 1u);
  EXPECT_EQ(registry.listConflicts().size(), 3u);
}

TEST(ProtocolErrorRegistryTest, RepeatedErrorKeepsFirstTimestampAndListIsChronologicalThenById) {
  ProtocolErrorRegistry registry;
  registry.recordError({"bind:5568", "system", "address in use", "2026-05-02T09:00:00Z"});
  registry.recordError({"bind:5568", "sacn", "permission denied", "2026-05-02T09:00:09Z"});
  registry.recordError({"bind:6454", "system", "x", "2026-05-02T08:59:59Z"});
  registry.recordError({"bind:5683", "system", "y", "2026-05-02T09:00:00Z"});

  const auto list = registry.listErrors();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, "bind:6454");
  EXPECT_EQ(list[1], (ProtocolErrorRecord{"bind:5568", "sacn", "permission denied",
                                          "2026-05-02T09:00:00Z"}));
  EXPECT_EQ(list[2].id, "bind:5683");

  registry.clearError("bind:5568");
  registry.clearError("bind:1");
  ASSERT_EQ(registry.listErrors().size(), 2u);
  EXPECT_EQ(registry.listErrors()[0].id, "bind:6454");
}

}  // namespace
