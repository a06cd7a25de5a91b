/*
 * Two tests hammer shared objects from several threads, then check the state left behind. In the
 * first, workers add, merge, re-key and remove devices while one thread walks and clears the graph
 * and another expires records; once all are joined, each pointer in the graph is matched against
 * what is stored. In the second, four threads push frames into universe inputs while a tick thread
 * advances the clock and a control thread rewires and moves universes. Where the first test needs
 * both locks, it takes the record table's before the device manager's.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "CapturedLogLines.h"
#include "TestSupport.h"
#include "UnifiedDeviceManager.h"
#include "UniverseInput.h"
#include "UniverseManager.h"
#include "UniverseMerger.h"

// Engines create, merge and remove devices from their receive threads while the view model
// walks the graph; frames arrive while the tick runs. Bounded iterations: run under the
// sanitizers, this checks the locking, not the speed.

namespace {

using mx::test::CapturedLogLines;
using testing_support::FakeProtocolManager;
using testing_support::NamedRecord;
using Protocol = UnifiedDevice::Protocol;

// Four workers times 300 rounds make 1200 adds against a model of 256 devices, so the model can
// fill up and refuse some of them.
constexpr int kWorkers = 4;
constexpr int kIterations = 300;

struct Quiet {
  // Debug formatting of every record would dominate the run.
  Quiet() { OVLogging::Logger::get()->setMaxSeverity(OVLogging::Severity::warning); }
  CapturedLogLines capture;  // installs the logger before Quiet's body runs
};

// One simulated engine thread. The manager, record table and clock are shared with the other
// threads; index_, previous_ and owned_ are touched by the worker's own thread alone and need no
// lock.
class GraphWorker {
 public:
  GraphWorker(int index, UnifiedDeviceManager& manager, FakeProtocolManager& rdm,
              std::atomic<int64_t>& clock)
      : index_(index), manager_(manager), rdm_(rdm), clock_(clock) {}

  void run() {
    for (int i = 0; i < kIterations; ++i) {
      const RdmUid uid(uint16_t(0x100 + index_), uint32_t(i + 1));
      // Every third add uses one of a few addresses shared by every worker: those adds
      // collide and become merges.
      const IPv4 sharedIp = i % 3 == 0 ? IPv4::fromOctets(10, 1, 0, uint8_t(1 + i % 12))
                                       : IPv4::fromOctets(10, 2, uint8_t(index_), uint8_t(i));
      const Uuid uuid = UnifiedDeviceId::generateUuid();
      // The result is ignored because a refusal is expected here; the look-ups below find out
      // which device there is to work with.
      manager_.addDevice(UnifiedDevice(UnifiedDeviceId(uuid, sharedIp, uid, zeroCid())));

      // Lock order as in the engines: table, then the unified device manager.
      rdm_.withTableLock([&] {
        // The table lock stays held from here until the record is attached, and the name is set
        // before the attach brings the record within reach of the walking thread, which reads
        // under the manager's mutex alone.
        NamedRecord* record = rdm_.getOrCreate(uid, clock_.load());
        record->name = "worker device";
        manager_.withLock([&] {
          UnifiedDevice* device = manager_.findByUuid(uuid);
          if (device == nullptr) device = manager_.findByIp(sharedIp);  // merge into it
          // Neither look-up succeeds when the model was full, or when a clear came between the add
          // and this lock.
          if (device == nullptr) return;
          if (device->hasProtocol(Protocol::RDM)) {
            device->setDeviceInfo(Protocol::RDM, record);
          } else {
            device->addDevice(Protocol::RDM, record);
          }
          // The previous device may have been cleared by another thread; the new one then hangs
          // from the root. Otherwise each device goes under the one before it, which builds deep
          // chains.
          UnifiedDevice* parent = previous_ ? manager_.findByUuid(*previous_) : nullptr;
          if (parent == nullptr) parent = manager_.getRootDevice();
          parent->addChild(uint16_t(i % 4), device);
          if (device->getId() == UnifiedDeviceId(uuid, {}, {}, zeroCid())) {
            previous_ = uuid;
            owned_.push_back(uuid);
          }
        });
      });

      if (i % 5 == 0 && !owned_.empty()) reassignOne();
      if (i % 7 == 0 && owned_.size() > 2) removeOldest();
      // Erases a record from about half the run ago: i = 22 erases number 12, created in round 11.
      // It may have expired or been cleared already.
      if (i % 11 == 0) rdm_.erase(RdmUid(uint16_t(0x100 + index_), uint32_t(i / 2 + 1)));
    }
  }

 private:
  void reassignOne() {
    const Uuid newUuid = UnifiedDeviceId::generateUuid();
    // On failure, for instance after a clear, the old UUID is kept, and later look-ups with it
    // find nothing.
    if (manager_.reassignUuid(owned_.back(), newUuid)) {
      if (previous_ == owned_.back()) previous_ = newUuid;
      owned_.back() = newUuid;
    }
  }

  void removeOldest() {
    const Uuid oldest = owned_.front();
    owned_.erase(owned_.begin());
    if (previous_ == oldest) previous_.reset();
    // Look-up and removal share one lock, or a clear on another thread could free the device in
    // between.
    manager_.withLock([&] {
      if (UnifiedDevice* device = manager_.findByUuid(oldest)) {
        manager_.removeDevice(nullptr, device);
      }
    });
  }

  int index_;
  UnifiedDeviceManager& manager_;
  FakeProtocolManager& rdm_;
  std::atomic<int64_t>& clock_;
  // Kept as a UUID and not a pointer, since other threads can remove the device between rounds.
  std::optional<Uuid> previous_;
  std::vector<Uuid> owned_;
};

// Every pointer the graph holds leads to a stored device or to a record the table holds.
void expectConsistent(UnifiedDeviceManager& manager, FakeProtocolManager& rdm) {
  rdm.withTableLock([&] {
    std::set<const util::DeviceInfoBase*> records;
    for (auto& entry : rdm.getRemoteDevices()) records.insert(&entry.second);
    manager.withLock([&] {
      // The root is added by hand because the visit covers only stored devices, yet it can be a
      // parent. The set is filled before any check, as a device may point to one later in the
      // list.
      std::set<const UnifiedDevice*> stored{manager.getRootDevice()};
      manager.forEachDevice([&](UnifiedDevice& device) {
        stored.insert(&device);
        return true;
      });
      // Suspect pointers are only compared by address, so a dangling one fails an expectation
      // instead of being dereferenced.
      auto check = [&](const UnifiedDevice& device) {
        for (const auto& entry : device.getDeviceInfos()) {
          EXPECT_TRUE(records.count(entry.second)) << device.getId();
        }
        if (device.getParent() != nullptr) {
          EXPECT_TRUE(stored.count(device.getParent()));
        }
        for (const auto& entry : device.getPorts()) {
          const UnifiedDevice* target = entry.second.getDirectTargetDevice();
          if (target != nullptr) {
            EXPECT_TRUE(stored.count(target));
          }
          // addDevice stores a copy, so the ports must name that copy as owner, not the argument
          // it came from.
          EXPECT_EQ(entry.second.getOwner(), &device);
        }
      };
      check(*manager.getRootDevice());
      manager.forEachDevice([&](UnifiedDevice& device) {
        check(device);
        if (device.getId().hasUuid()) {
          EXPECT_EQ(manager.findByUuid(device.getId().getUuid()), &device);
        }
        return true;
      });
      for (const auto& entry : manager.devicesByIp()) EXPECT_TRUE(stored.count(entry.second));
    });
  });
}

TEST(ConcurrencyStress, EnginesChangeTheGraphWhileItIsWalked) {
  Quiet quiet;
  UnifiedDeviceManager manager;
  std::atomic<int64_t> clock{1'000'000};
  FakeProtocolManager rdm(IProtocolManager::RdmIndex, "RDM", &manager, 50'000);
  manager.addProtocolManager(&rdm);

  std::atomic<int> running{kWorkers};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWorkers; ++w) {
    threads.emplace_back([&, w] {
      GraphWorker(w, manager, rdm, clock).run();
      running.fetch_sub(1);
    });
  }
  // The view model: walks the whole graph and reads every record it points at.
  threads.emplace_back([&] {
    int round = 0;
    while (running.load() > 0) {
      // A table detaches a record through the manager before erasing it, so holding this mutex
      // keeps the records being read alive.
      manager.withLock([&] {
        manager.forEachDevice([&](UnifiedDevice& device) {
          for (const auto& entry : device.getDeviceInfos()) (void)entry.second->displayName();
          (void)device.getDisplayName();
          (void)device.getChildren();
          return true;
        });
      });
      (void)manager.getAllDevices();
      (void)manager.devicesByIp();
      if (++round % 10 == 0) {
        OVLogging::Logger::get()->setMaxSeverity(OVLogging::Severity::debug);
        manager.printStatus();
        OVLogging::Logger::get()->setMaxSeverity(OVLogging::Severity::warning);
      }
      // Called outside withLock: clear has the engines empty their tables, and waiting for a table
      // lock with the mutex held could deadlock with a worker that holds the table and waits for
      // the mutex.
      if (round % 40 == 0) manager.clear();  // a rediscovery
    }
  });
  // The tick: expiry of silent records.
  threads.emplace_back([&] {
    while (running.load() > 0) {
      clock.fetch_add(10'000);
      manager.checkDevicesForTimeouts(clock.load());
      std::this_thread::yield();
    }
  });
  for (auto& thread : threads) thread.join();

  expectConsistent(manager, rdm);
}

class CopyingTap : public UniverseGraphNode {
 public:
  void onFrame(const UniverseFrame& frame) override {
    // Copies the slots so that latest can be read after the call, whatever becomes of the sender's
    // buffer.
    latest.assign(frame.data, frame.length);
    ++frames;
  }
  void onSourceTimedOut(UniverseOwner*) override { ++timeouts; }
  SlotBuffer latest;
  int frames = 0;
  int timeouts = 0;
};

TEST(ConcurrencyStress, FramesEnterUniversesWhileTheTickRuns) {
  Quiet quiet;
  std::atomic<int64_t> clock{1'000'000};
  UniverseManager manager([&] { return clock.load(); });
  UniverseInput inputs[4];
  for (uint16_t i = 0; i < 4; ++i) {
    inputs[i].setUniverseAddress({UniverseAddress::ArtNetInputKind, 0, uint16_t(i + 1)});
    ASSERT_TRUE(manager.addOwner(&inputs[i]));
  }
  UniverseMerger<2> merger({UniverseAddress::MergerKind, 0, 1});
  CopyingTap mergedTap, tap;
  manager.connectNode(&inputs[0], &merger);
  manager.connectNode(&inputs[1], &merger);
  manager.connectNode(&merger, &mergedTap);

  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([&, r] {  // a socket receive thread
      std::vector<uint8_t> data(600, uint8_t(r));
      for (int i = 0; i < 2000; ++i) {
        // Each thread goes round all four inputs, so every input receives frames from several
        // threads.
        UniverseInput& target = inputs[(r + i) % 4];
        // Lengths run from 1 to 600, within the buffer but past the 512 slots that the final check
        // allows.
        target.input({data.data(), size_t(1 + i % 600), nullptr});
        if (i % 50 == 0) target.sync();
      }
    });
  }
  std::thread tick([&] {
    while (!done.load()) {
      clock.fetch_add(500'000);
      manager.tick();
    }
  });
  std::thread control([&] {  // the server layer adding taps and moving universes
    for (int i = 0; i < 500; ++i) {
      manager.connectNode(&inputs[2], &tap);
      (void)inputs[2].frameSnapshot();
      manager.withLock([&] { (void)inputs[3].dmxData(); });
      manager.disconnectNode(&inputs[2], &tap);
      // Alternates between universes 4 and 5, which inputs 0 to 2, on 1 to 3, do not use.
      manager.moveOwner(&inputs[3], {UniverseAddress::ArtNetInputKind, 0, uint16_t(4 + i % 2)});
    }
  });
  for (auto& thread : threads) thread.join();
  control.join();
  // Set only after the senders and the control thread have finished, so the tick runs throughout
  // their work; without it the tick loop would not end.
  done.store(true);
  tick.join();

  manager.withLock([&] {
    EXPECT_LE(mergedTap.latest.length, 512);
    EXPECT_GT(mergedTap.frames, 0);
    EXPECT_LE(merger.sources().size(), 1u);
  });
}

}  // namespace
