// Seeded random rig definitions and start bodies: every one is accepted or refused with the
// documented error, never anything else. A fuzz target for later.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "RigApiError.h"
#include "RigRuntimeErrors.h"
#include "RigRuntimeService.h"
#include "RigService.h"

using nlohmann::json;

namespace {

// Feeds seeded random JSON to the definition check and to the runtime start, 20000 rounds each,
// and tolerates only acceptance or the expected refusals. randomValue builds a tree by calling
// itself with depth + 1, and its texts and keys are picked so that some bodies come out valid.
// Small stubs stand in for the repository, host and discovery behind the runtime service. An
// exception of another type passes the catch clauses and fails the test.
json randomValue(std::mt19937& random, int depth) {
  // Past depth 2 the modulus is 7, which leaves out arrays and objects, so the recursion ends at
  // depth 3 at the latest.
  switch (random() % (depth > 2 ? 7 : 9)) {
    case 0:
      return nullptr;
    case 1:
      return random() % 2 == 0;
    case 2:
      // Gives -70000 to 69999, which falls on both sides of the accepted range 0 to 63999.
      return static_cast<int64_t>(random() % 140000) - 70000;
    case 3:
      // A multiple of 2^32: code that kept only the low 32 bits would read it as 0, a valid
      // universe.
      return static_cast<uint64_t>(random()) << 32;
    case 4:
      return (random() % 1000) / 7.0;
    case 5: {
      static const char* texts[] = {"", " ", "discover", "active", "rig-1", "\xC3\x28", "5"};
      return texts[random() % 7];
    }
    case 6:
      return std::string(random() % 5, static_cast<char>('a' + random() % 26));
    case 7: {
      json array = json::array();
      for (unsigned i = random() % 6; i > 0; --i) array.push_back(randomValue(random, depth + 1));
      return array;
    }
    default: {
      static const char* keys[] = {"name", "scopeMode", "selectedUniverses", "mode", "rigId", "x"};
      json object = json::object();
      // A key drawn twice overwrites its earlier value, so the object can have fewer members than
      // draws.
      for (unsigned i = random() % 5; i > 0; --i)
        object[keys[random() % 6]] = randomValue(random, depth + 1);
      return object;
    }
  }
}

struct NoRigs : IRigRepository {
  std::vector<RigRecord> list() override { return {}; }
  std::optional<RigRecord> get(const std::string& id) override {
    // "rig-1" is also among the random texts, so an active start can find its rig or miss it.
    return id == "rig-1" ? std::optional<RigRecord>(RigRecord{id, id, "all", {}, "", ""})
                         : std::nullopt;
  }
  RigRecord create(const RigDefinition&) override { return {}; }
  std::optional<RigRecord> update(const std::string&, const RigDefinition&) override { return {}; }
  bool remove(const std::string&) override { return false; }
};

struct IdleHost : IRigRuntimeHost {
  bool running = false;
  bool start() override { return running = true; }
  void stop() override { running = false; }
  RigHostState state() const override {
    return running ? RigHostState::Running : RigHostState::Stopped;
  }
  bool isRunning() const override { return running; }
  std::string lastError() const override { return {}; }
  uint64_t generation() const override { return 0; }
};

struct NoDiscovery : IRigDiscoveryControl {
  bool startDiscoveryWindow(std::chrono::nanoseconds, bool) override { return true; }
  void stopDiscoveryWindow() override {}
  void setSecondDiscoveryWindowFinishedCallback(std::function<void()>) override {}
  void reinstallCallbacks() override {}
};

}  // namespace

TEST(RigInputRandomTest, DefinitionsAreCheckedOrRefusedWithA400) {
  std::mt19937 random(4801);
  for (int round = 0; round < 20000; ++round) {
    json definition = randomValue(random, 0);
    // A fully random value seldom has the right shape. Every third round fixes the keys and
    // scopeMode, so the checks on name and universes are reached more often.
    if (round % 3 == 0) {
      definition = {{"name", randomValue(random, 1)},
                    {"scopeMode", "all"},
                    {"selectedUniverses", randomValue(random, 2)}};
    }
    try {
      RigDefinition checked = RigService::parseDefinition(definition);
      // Equal neighbours pass this check, so it proves the order but not the absence of
      // duplicates.
      ASSERT_TRUE(
          std::is_sorted(checked.selectedUniverses.begin(), checked.selectedUniverses.end()));
      for (int universe : checked.selectedUniverses)
        ASSERT_TRUE(universe >= 0 && universe <= 63999);
    } catch (const RigApiError& error) {
      ASSERT_EQ(error.status(), 400) << definition;
      ASSERT_TRUE(error.code() == "invalid_rig" || error.code() == "invalid_universe");
    }
  }
}

TEST(RigInputRandomTest, StartBodiesStartOrAreRefused) {
  IdleHost host;
  NoDiscovery discovery;
  // One service lives through all rounds, so a start may also meet the mode left by an earlier
  // round.
  RigRuntimeService service(
      host, discovery, {[](auto) { return std::vector<RigObservedUniverse>{}; }, [] {}},
      std::make_shared<NoRigs>(), [] {}, std::chrono::seconds(1),
      RigRuntimeSession{[] { return true; }, [](const std::string&) {}});
  std::mt19937 random(4802);
  int started = 0;
  for (int round = 0; round < 20000; ++round) {
    json body = randomValue(random, 0);
    try {
      json status = service.start(body);
      ASSERT_TRUE(status["mode"] == "discover" || status["mode"] == "active") << body;
      ++started;
    } catch (const std::invalid_argument&) {
    } catch (const RigRuntimeNotFoundError&) {
    }
  }
  // Without this the test would also pass if every body were refused.
  EXPECT_GT(started, 0);
}
