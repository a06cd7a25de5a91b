// RigRuntimeService over a fake host, discovery control and observed universes.

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <nlohmann/json.hpp>

#include "RigRuntimeErrors.h"
#include "RigRuntimeService.h"

using nlohmann::json;

namespace {

// Drives RigRuntimeService through starts, switches, stops, failures and discovery, with fakes
// that record what they are asked, so no network or store is involved. The service sets the rig id
// through a session callback that writes sessionRig. The fake host reads that same string at each
// start and stop, which shows whether the id was in place at that moment. The fake discovery keeps
// the window-finished callback, and tests call it by hand to end a window. SetUp builds a fresh
// service over these parts for each test.
struct FakeRigs : IRigRepository {
  std::vector<RigRecord> list() override { return {}; }
  std::optional<RigRecord> get(const std::string& id) override {
    if (id != "rig-1" && id != "rig-2") return std::nullopt;
    return RigRecord{id, id, "all", {}, "", ""};
  }
  RigRecord create(const RigDefinition&) override { return {}; }
  std::optional<RigRecord> update(const std::string&, const RigDefinition&) override { return {}; }
  bool remove(const std::string&) override { return false; }
};

// A start goes through Starting to Running or Failed, as fail decides, and can be held in Starting
// by setting blocked.
struct FakeHost : IRigRuntimeHost {
  // Points at the fixture's sessionRig. SetUp must set it before the first start, because it is
  // dereferenced unchecked.
  std::string* sessionRig = nullptr;
  std::vector<std::string> rigAtStart, rigAtStop;
  bool fail = false;
  RigHostState current = RigHostState::Stopped;
  uint64_t generations = 0;
  std::mutex gate;
  std::condition_variable opened;
  bool blocked = false;
  // A promise can be fulfilled only once, so one host supports a single blocked start.
  std::promise<void> entered;

  bool start() override {
    rigAtStart.push_back(*sessionRig);
    current = RigHostState::Starting;
    if (blocked) {
      // Signalled after the state became Starting, so a test that waits for it can count on seeing
      // that state.
      entered.set_value();
      std::unique_lock lock(gate);
      // The condition is tested under the lock before sleeping, so a gate opened early is not
      // missed.
      opened.wait(lock, [&] { return !blocked; });
    }
    if (fail) {
      current = RigHostState::Failed;
      return false;
    }
    // Counts successful starts only; a failed one leaves the generation as it was.
    ++generations;
    current = RigHostState::Running;
    return true;
  }
  void stop() override {
    // A stop while already stopped is not recorded, so rigAtStop lists only stops that changed
    // something.
    if (current == RigHostState::Stopped) return;
    rigAtStop.push_back(*sessionRig);
    current = RigHostState::Stopped;
  }
  RigHostState state() const override { return current; }
  bool isRunning() const override { return current == RigHostState::Running; }
  std::string lastError() const override { return fail ? "Port 6454 is in use" : ""; }
  uint64_t generation() const override { return generations; }
};

struct FakeDiscovery : IRigDiscoveryControl {
  std::function<void()> windowFinished;
  std::vector<std::pair<std::chrono::nanoseconds, bool>> windows;
  int stops = 0, reinstalls = 0;
  bool refuse = false;
  bool startDiscoveryWindow(std::chrono::nanoseconds timeout, bool promote) override {
    // Recorded before the answer, so refused windows count too.
    windows.emplace_back(timeout, promote);
    return !refuse;
  }
  void stopDiscoveryWindow() override { ++stops; }
  void setSecondDiscoveryWindowFinishedCallback(std::function<void()> callback) override {
    windowFinished = std::move(callback);
  }
  void reinstallCallbacks() override { ++reinstalls; }
};

class RigRuntimeServiceTest : public ::testing::Test {
 public:
  std::string sessionRig;
  bool user = true;
  int changes = 0, clears = 0;
  std::vector<RigObservedUniverse> observed;
  // The service holds on to these fakes, so they are declared before it and outlive it on
  // destruction.
  FakeHost host;
  FakeDiscovery discovery;
  std::unique_ptr<RigRuntimeService> service;

  void SetUp() override {
    host.sessionRig = &sessionRig;
    // The 40 seconds given here come back as the length of the discovery window in the tests
    // below.
    service = std::make_unique<RigRuntimeService>(
        host, discovery,
        ObservedUniverseAccess{[this](std::chrono::seconds window) {
                                 EXPECT_EQ(window, std::chrono::seconds(20));
                                 return observed;
                               },
                               [this] { ++clears; }},
        std::make_shared<FakeRigs>(), [this] { ++changes; }, std::chrono::seconds(40),
        RigRuntimeSession{[this] { return user; },
                          [this](const std::string& rig) { sessionRig = rig; }});
  }
};

// Returns the message of the expected exception. If nothing is thrown, the marker text makes the
// comparison fail readably; an exception of another type escapes and fails the test.
template <typename Error>
std::string errorText(const std::function<void()>& call) {
  try {
    call();
  } catch (const Error& error) {
    return error.what();
  }
  return "(no error)";
}

}  // namespace

TEST_F(RigRuntimeServiceTest, StartBodiesAreRefusedInOrder) {
  // Bodies with two faults pin down which is reported. "passive" with an extra field is refused
  // for its mode, and "discover" with one for the field. Three members are answered with "mode is
  // required" even though a valid mode is present.
  const std::vector<std::pair<json, std::string>> cases = {
      {json::array(), "mode is required"},
      {json::object(), "mode is required"},
      {{{"mode", 1}}, "mode is required"},
      {{{"mode", "active"}, {"rigId", "rig-1"}, {"x", 1}}, "mode is required"},
      {{{"mode", "passive"}}, "mode must be discover or active"},
      {{{"mode", "passive"}, {"x", 1}}, "mode must be discover or active"},
      {{{"mode", "discover"}, {"x", 1}}, "request contains unsupported fields"},
      {{{"mode", "discover"}, {"rigId", "rig-1"}}, "rigId is not allowed in discover mode"},
      {{{"mode", "active"}}, "rigId is required for active mode"},
      {{{"mode", "active"}, {"rigId", ""}}, "rigId is required for active mode"},
      {{{"mode", "active"}, {"rigId", 5}}, "rigId is required for active mode"},
  };
  for (const auto& [body, text] : cases)
    EXPECT_EQ(errorText<std::invalid_argument>([&] { service->start(body); }), text) << body;
  EXPECT_EQ(errorText<RigRuntimeNotFoundError>([&] {
              service->start({{"mode", "active"}, {"rigId", "nope"}});
            }),
            "rig_not_found");
  // No refused body, nor the unknown rig, got as far as starting the host.
  EXPECT_TRUE(host.rigAtStart.empty());
  // Without a session user even the read-only status is refused.
  user = false;
  for (const std::function<void()>& call : std::vector<std::function<void()>>{
           [&] {
             service->start({{"mode", "discover"}});
           },
           [&] { service->status(); }, [&] { service->requestStop(); },
           [&] { service->retryDiscovery(); }, [&] { service->discoveryUniverses(); }})
    EXPECT_EQ(errorText<RigRuntimeForbiddenError>(call), "A session user is required");
}

TEST_F(RigRuntimeServiceTest, ActiveStartAndStopSeeTheRigIdAndReportStatus) {
  json status = service->start({{"mode", "active"}, {"rigId", "rig-1"}});
  EXPECT_EQ(host.rigAtStart, std::vector<std::string>{"rig-1"});
  EXPECT_EQ(status, json({{"runtimeState", "running"},
                          {"discoveryState", "idle"},
                          {"complete", false},
                          {"generation", 1},
                          {"mode", "active"},
                          {"activeRigId", "rig-1"},
                          {"error", nullptr}}));
  // An active start reinstalls the discovery callbacks but opens no window.
  EXPECT_EQ(discovery.reinstalls, 1);
  EXPECT_TRUE(discovery.windows.empty());
  EXPECT_TRUE(service->isActive());
  EXPECT_EQ(service->currentRigId(), "rig-1");
  // Returns false while a rig is active; the same call in discover mode further down returns true.
  EXPECT_FALSE(service->stopUnlessActive());

  // The same mode and rig again is no restart.
  service->start({{"mode", "active"}, {"rigId", "rig-1"}});
  EXPECT_EQ(host.rigAtStart.size(), 1u);
  // Another rig stops the first one (rig id still set for its snapshot), then starts.
  service->start({{"mode", "active"}, {"rigId", "rig-2"}});
  EXPECT_EQ(host.rigAtStop, std::vector<std::string>{"rig-1"});
  EXPECT_EQ(host.rigAtStart.back(), "rig-2");

  // Active to discover: the rig closes, the observed universes are cleared, a window opens.
  const int clearsBefore = clears;
  status = service->start({{"mode", "discover"}});
  EXPECT_EQ(host.rigAtStop.back(), "rig-2");
  // Discover mode has no rig, so the id is already empty when the host starts again.
  EXPECT_EQ(host.rigAtStart.back(), "");
  EXPECT_GT(clears, clearsBefore);
  ASSERT_EQ(discovery.windows.size(), 1u);
  // 40 seconds are 40,000,000,000 nanoseconds; the second value is the promote flag.
  EXPECT_EQ(discovery.windows[0], std::make_pair(std::chrono::nanoseconds(40000000000), true));
  EXPECT_EQ(status["mode"], "discover");
  EXPECT_TRUE(status["activeRigId"].is_null());
  EXPECT_EQ(status["discoveryState"], "running");
  EXPECT_FALSE(service->isActive());

  const int changesBefore = changes;
  // Ends the window by hand. That alone must move discovery to complete and announce exactly one
  // change.
  discovery.windowFinished();
  EXPECT_EQ(changes, changesBefore + 1);
  status = service->status();
  EXPECT_EQ(status["discoveryState"], "complete");
  EXPECT_TRUE(status["complete"]);

  EXPECT_TRUE(service->stopUnlessActive());
  status = service->requestStop();
  EXPECT_EQ(status["runtimeState"], "idle");
  EXPECT_TRUE(status["mode"].is_null());
  EXPECT_EQ(sessionRig, "");
  EXPECT_EQ(service->currentRigId(), "");
}

TEST_F(RigRuntimeServiceTest, HostFailureKeepsItsTextAndClearsTheRig) {
  host.fail = true;
  EXPECT_EQ(errorText<RigRuntimeStartFailedError>([&] {
              service->start({{"mode", "active"}, {"rigId", "rig-1"}});
            }),
            "Port 6454 is in use");
  // The id was set for the attempt and is taken back once the host has failed.
  EXPECT_EQ(host.rigAtStart, std::vector<std::string>{"rig-1"});
  EXPECT_EQ(sessionRig, "");
  // The failure outlasts the exception: a later status still reports it, now without a rig.
  json status = service->status();
  EXPECT_EQ(status["runtimeState"], "failed");
  EXPECT_EQ(status["error"], "Port 6454 is in use");
  EXPECT_TRUE(status["activeRigId"].is_null());
  EXPECT_EQ(service->currentRigId(), "");
}

TEST_F(RigRuntimeServiceTest, DiscoveryUniversesAndRetry) {
  // Nothing runs yet, so both calls conflict. Listing universes also conflicts while a rig is
  // active.
  EXPECT_EQ(errorText<RigRuntimeConflictError>([&] { service->retryDiscovery(); }), "runtime_busy");
  EXPECT_EQ(errorText<RigRuntimeConflictError>([&] { service->discoveryUniverses(); }),
            "runtime_busy");
  service->start({{"mode", "active"}, {"rigId", "rig-1"}});
  EXPECT_EQ(errorText<RigRuntimeConflictError>([&] { service->discoveryUniverses(); }),
            "runtime_busy");
  service->start({{"mode", "discover"}});
  // Sig-Net alone lists nothing; 32767 is skipped.
  observed = {{"sacn", 7},       {"artnet", 1}, {"sacn", 1},
              {"artnet", 32767}, {"signet", 3}, {"artnet", 1}};
  EXPECT_EQ(service->discoveryUniverses(),
            json({{{"universeId", 1}, {"protocols", {"artnet", "sacn"}}},
                  {{"universeId", 7}, {"protocols", {"sacn"}}}}));

  // Running already: the status only, no second window.
  EXPECT_EQ(service->retryDiscovery()["discoveryState"], "running");
  EXPECT_EQ(discovery.windows.size(), 1u);
  discovery.windowFinished();
  // The first window has finished, so this retry does open a second one.
  EXPECT_EQ(service->retryDiscovery()["discoveryState"], "running");
  EXPECT_EQ(discovery.windows.size(), 2u);
  discovery.windowFinished();
  discovery.refuse = true;
  json status = service->retryDiscovery();
  // A refused window is reported in the status, not thrown, and discovery falls back to idle.
  EXPECT_EQ(status["error"], "Failed to retry Marlix discovery");
  EXPECT_EQ(status["discoveryState"], "idle");
}

TEST_F(RigRuntimeServiceTest, StatusAnswersWhileAStartBlocks) {
  // Set before the other thread exists, so the start is certain to find the gate closed.
  host.blocked = true;
  auto started = host.entered.get_future();
  auto starting = std::async(std::launch::async, [&] {
    return service->start({{"mode", "active"}, {"rigId", "rig-1"}});
  });
  started.wait();
  // If the service held a lock that status needs throughout the host's start, this call would
  // hang. Returning early from here would hang as well, since a future from std::async waits for
  // its task when destroyed.
  json status = service->status();
  EXPECT_EQ(status["runtimeState"], "starting");
  EXPECT_EQ(status["activeRigId"], "rig-1");
  {
    // Changed under the mutex the waiter uses, so the wake-up cannot fall between its check and
    // its sleep.
    std::lock_guard lock(host.gate);
    host.blocked = false;
  }
  host.opened.notify_all();
  EXPECT_EQ(starting.get()["runtimeState"], "running");
}
