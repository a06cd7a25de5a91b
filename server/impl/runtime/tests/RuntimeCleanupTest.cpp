// The clean-up of one runtime generation over recording fakes: the steps, their order, the
// exclusive lock and the proxy calls it waits for.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "CapturedLogLines.h"
#include "DmxUniverseMonitor.h"
#include "MarlixRuntimeHost.h"
#include "RuntimeFakes.h"
#include "StructuredLogRecords.h"

namespace {

using namespace mx::test;

const std::vector<std::string> kAfterTheLock = {
    "networkManagers.clearDiscoveryWindowFinishedCallback",
    "networkManagers.stopDiscoveryWindow",
    "networkManagers.clearPollers",
    "deviceController.clearFirmwareUpdateSessionChangedCallback",
    "commands.shutdown",
    "dmxUniverseMonitor.reset",
    "networkController.saveServerState",
    "networkController.releaseRegistries",
    "networkController.reset",
    "networkManagers.reset",
    "deviceController.reset",
    "shutdownCommands.reset",
    "ownedObjects.clear",
    "networkLinkManager.reset",
};

// A whole generation over fakes, with a tick thread that only waits for its stop.
struct RecordedGeneration {
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::shared_ptr<MarlixRuntimeServices> services = std::make_shared<MarlixRuntimeServices>();
  std::string rig = "rig-1";
  std::function<void()> saveFailure;

  RecordedGeneration() {
    auto& s = *services;
    s.networkLinkManager = std::make_unique<RecordingLinkManager>(journal);
    s.networkManagers = std::make_shared<RecordingNetworkManagers>(journal);
    s.networkController = std::make_shared<RecordingNetworkController>(journal);
    s.deviceController = std::make_shared<RecordingDeviceController>(journal);
    auto j = journal;
    s.dmxUniverseMonitor = std::shared_ptr<DmxUniverseMonitor>(new DmxUniverseMonitor({}, {}),
                                                               [j](DmxUniverseMonitor* monitor) {
                                                                 j->add("dmxUniverseMonitor.reset");
                                                                 delete monitor;
                                                               });
    auto commandsGone = journalOnRelease(journal, "shutdownCommands.reset");
    s.shutdownCommands = [j, commandsGone] { j->add("commands.shutdown"); };
    s.saveServerState = [this] {
      if (saveFailure) saveFailure();
      journal->add("networkController.saveServerState");
    };
    s.releaseRegistries = [j] { j->add("networkController.releaseRegistries"); };
    s.activeRigId = [this] { return rig; };
    s.ownedObjects.push_back(journalOnRelease(journal, "ownedObjects.clear"));
    s.tickRunning = true;
    s.tickThread = std::thread([raw = services.get(), j] {
      std::unique_lock lock(raw->tickMutex);
      raw->tickWake.wait(lock, [raw] { return !raw->tickRunning.load(); });
      j->add("tickThread.ended");
    });
  }
};

std::vector<std::string> withoutTick(std::vector<std::string> entries) {
  std::erase(entries, "tickThread.ended");
  return entries;
}

TEST(RuntimeCleanup, RunsEveryStepInOrderOnce) {
  RecordedGeneration generation;
  generation.services->shutdown();
  auto entries = generation.journal->entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.front(), "tickThread.ended");
  EXPECT_EQ(withoutTick(entries), kAfterTheLock);
  EXPECT_FALSE(generation.services->tickThread.joinable());
  EXPECT_TRUE(generation.services->ownedObjects.empty());

  generation.services->shutdown();
  EXPECT_EQ(generation.journal->entries().size(), entries.size()) << "a second call is a no-op";
}

TEST(RuntimeCleanup, SavesTheServerStateOnlyWithAnActiveRig) {
  RecordedGeneration generation;
  generation.rig = "";
  generation.services->shutdown();
  auto expected = kAfterTheLock;
  std::erase(expected, "networkController.saveServerState");
  EXPECT_EQ(withoutTick(generation.journal->entries()), expected);
}

TEST(RuntimeCleanup, AFailingStepIsLoggedAndTheOthersRun) {
  CapturedLogLines log;
  RecordedGeneration generation;
  generation.saveFailure = [] { throw std::runtime_error("disk full"); };
  generation.services->dmxUniverseMonitor.reset();  // absent members are skipped
  auto j = generation.journal;
  generation.services->shutdownCommands = [j] {
    j->add("commands.shutdown");
    throw 7;
  };
  const size_t before = generation.journal->entries().size();  // the replaced members
  generation.services->shutdown();

  auto expected = kAfterTheLock;
  std::erase(expected, "networkController.saveServerState");
  std::erase(expected, "dmxUniverseMonitor.reset");
  std::erase(expected, "shutdownCommands.reset");  // the replaced callable had no tracker
  auto entries = generation.journal->entries();
  entries.erase(entries.begin(), entries.begin() + before);
  EXPECT_EQ(withoutTick(entries), expected);

  auto failures = structuredRecords(log, "Marlix runtime cleanup step failed");
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0]["metadata"]["step"], "commands.shutdown");
  EXPECT_FALSE(failures[0].contains("error_message"));
  EXPECT_EQ(failures[1]["metadata"]["step"], "networkController.saveServerState");
  EXPECT_EQ(failures[1].value("error_message", ""), "disk full");
}

// A proxy call in progress holds the clean-up at the exclusive lock, after the tick thread
// has ended; new calls back off; a nested call on the holding thread still proceeds.
TEST(RuntimeCleanup, WaitsAtTheLockForACallInProgress) {
  RecordedGeneration generation;
  auto services = generation.services;
  MarlixRuntimeHost host([services] { return services; });
  host.start();
  generation.services.reset();

  Gate holding, nestedTurn, release;
  std::promise<bool> nested;
  std::thread caller([&] {
    RuntimeAccessScope scope(host.currentServices(), true);
    holding.open();
    nestedTurn.wait();
    {
      RuntimeAccessScope inner(scope.services(), true);
      nested.set_value(static_cast<bool>(inner));
    }
    release.wait();
  });
  ASSERT_TRUE(holding.wait());
  auto stopped = std::async(std::launch::async, [&] { host.stop(); });

  // The clean-up got as far as the lock: the tick thread ended, nothing after it ran.
  for (int i = 0; i < 2000 && generation.journal->entries().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(generation.journal->entries(), std::vector<std::string>{"tickThread.ended"});
  EXPECT_TRUE(services->shutdownStarted);

  // New calls: none through the host, and a late holder of the record backs off.
  EXPECT_FALSE(host.access());
  auto late = std::async(std::launch::async, [&] {
    bool threw = false;
    try {
      RuntimeAccessScope scope(services, true);
    } catch (const MarlixRuntimeUnavailableError&) {
      threw = true;
    }
    RuntimeAccessScope quiet(services, false);
    return threw && !quiet;
  });
  ASSERT_EQ(late.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(late.get());

  nestedTurn.open();
  auto nestedResult = nested.get_future();
  ASSERT_EQ(nestedResult.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "the nested call waited behind the clean-up";
  EXPECT_TRUE(nestedResult.get());
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);

  release.open();
  caller.join();
  stopped.get();
  EXPECT_EQ(withoutTick(generation.journal->entries()), kAfterTheLock);
}

}  // namespace
