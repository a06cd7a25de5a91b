/*
 * Exercises the graph that carries DMX frames: owners take frames in and a UniverseManager passes
 * them to the nodes connected to them. A UniverseMerger is both, a node to its sources and an
 * owner to what lies downstream. Time-outs are reported from tick(), so a test first moves its
 * clock and then ticks; registering an owner with addOwner is what gets it ticked and found by
 * address, while connectNode is what lets frames through. The later tests cover the lock around
 * the graph, objects destroyed while still connected, address rules and the choice of the current
 * manager.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <numeric>
#include <optional>
#include <thread>
#include <vector>

#include "CapturedLogLines.h"
#include "OVSystemTimeInterface.h"
#include "TestSupport.h"
#include "UniverseInput.h"
#include "UniverseManager.h"
#include "UniverseMerger.h"

namespace {

using mx::test::CapturedLogLines;
using testing_support::ManualClock;

// In microseconds, like every time here; expected times are offsets from it, so kStart + 4'000'000
// is four seconds later.
constexpr int64_t kStart = 1'700'000'000'000'000;

struct ReceivedFrame {
  std::vector<uint8_t> slots;
  UniverseOwner* source;
};

class RecordingNode : public UniverseGraphNode {
 public:
  // The bytes are copied because a frame only points at them, and the buffer behind it may be
  // refilled before the test compares.
  void onFrame(const UniverseFrame& frame) override {
    frames.push_back({{frame.data, frame.data + frame.length}, frame.source});
  }
  void onSourceTimedOut(UniverseOwner* owner) override { timeouts.push_back(owner); }

  std::vector<ReceivedFrame> frames;
  std::vector<UniverseOwner*> timeouts;
};

// An input with the sACN time-outs, counting the sync hooks.
class ShortTimeoutInput : public UniverseInput {
 public:
  // Both time-outs are 2.5 seconds, against the 4 seconds that the plain UniverseInput shows in
  // these tests.
  ShortTimeoutInput() { setTimeouts(2'500'000, 2'500'000); }
  void onSyncStarted() override { ++syncStarted; }
  void onSyncEnded() override { ++syncEnded; }
  int syncStarted = 0;
  int syncEnded = 0;
};

// Counts up from first and wraps after 255, so slots(3, 10) is 10, 11, 12 and slots(600) holds 0
// at index 255. Neighbouring slots differ, which makes a shifted or wrongly cut frame visible.
std::vector<uint8_t> slots(size_t count, uint8_t first = 1) {
  std::vector<uint8_t> data(count);
  std::iota(data.begin(), data.end(), first);
  return data;
}

// The frame points into data and does not own it, so data must live until the call that takes the
// frame returns. A temporary, as in input(frameOf(slots(1))), lasts just long enough.
UniverseFrame frameOf(const std::vector<uint8_t>& data) {
  return {data.data(), data.size(), nullptr};
}

UniverseAddress artNet(uint16_t universe) {
  return {UniverseAddress::ArtNetInputKind, 0, universe};
}

class UniverseOwnerTest : public ::testing::Test {
 protected:
  UniverseOwnerTest() { input.setUniverseAddress(artNet(1)); }

  // Registration is done here and not in the constructor because the ASSERT macros need a function
  // returning void. If one fails, the test body is not run.
  void SetUp() override {
    ASSERT_TRUE(manager.addOwner(&input));
    ASSERT_TRUE(manager.connectNode(&input, &node));
  }

  // The order of the members matters. The manager's clock function reads clock, so clock comes
  // first; node and the inputs come after manager and are destroyed before it, while it can still
  // drop their connections.
  ManualClock clock{kStart};
  UniverseManager manager{[this] { return clock.now(); }};
  ShortTimeoutInput shortInput;
  UniverseInput input;
  RecordingNode node;
};

// Without a first frame there is nothing to lose: the input counts as timed out from the start,
// and no tick reports it, even after 30 seconds.
TEST_F(UniverseOwnerTest, AnOwnerThatNeverHeardAFrameIsTimedOutAndNeverReported) {
  EXPECT_TRUE(input.isTimedOut());
  for (int i = 0; i < 3; ++i) {
    clock.advance(10'000'000);
    manager.tick();
  }
  EXPECT_TRUE(node.timeouts.empty());
}

TEST_F(UniverseOwnerTest, DataTimeOutIsReportedOnceOnTheFirstTickAfterIt) {
  const auto data = slots(4);
  input.input(frameOf(data));
  EXPECT_FALSE(input.isTimedOut());
  EXPECT_EQ(input.lastFrameTime(), kStart);

  // The limit itself still counts as in time: at exactly 4'000'000 microseconds after the frame
  // nothing happens, one microsecond later the tick reports it. The second tick in a row must not
  // report it again.
  clock.set(kStart + 4'000'000);
  manager.tick();
  EXPECT_FALSE(input.isTimedOut());
  EXPECT_TRUE(node.timeouts.empty());

  clock.set(kStart + 4'000'001);
  manager.tick();
  manager.tick();
  EXPECT_TRUE(input.isTimedOut());
  EXPECT_EQ(node.timeouts, std::vector<UniverseOwner*>{&input});

  input.input(frameOf(data));
  EXPECT_FALSE(input.isTimedOut());
}

TEST_F(UniverseOwnerTest, LongFramesAreCutTo512Slots) {
  const auto data = slots(600);
  input.input(frameOf(data));
  ASSERT_EQ(node.frames.size(), 1u);
  EXPECT_EQ(node.frames[0].slots, std::vector<uint8_t>(data.begin(), data.begin() + 512));
  EXPECT_EQ(node.frames[0].source, &input);
  EXPECT_EQ(input.dmxData().length, 512);

  // Held back in synchronous mode, the input buffer is cut the same way.
  input.sync();
  input.input(frameOf(slots(600, 7)));
  EXPECT_EQ(input.inputBuffer()->length, 512);
}

TEST_F(UniverseOwnerTest, SyncHoldsFramesBackUntilTheNextSyncAndEndsAfterItsTimeOut) {
  input.sync();
  EXPECT_TRUE(input.isSynchronous());
  EXPECT_TRUE(node.frames.empty());

  const auto held = slots(3, 10);
  // Held back from the nodes, the frame still counts as heard, so the data time-out does not run
  // on.
  input.input(frameOf(held));
  EXPECT_TRUE(node.frames.empty());
  EXPECT_FALSE(input.isTimedOut());

  clock.advance(1'000'000);
  input.sync();
  ASSERT_EQ(node.frames.size(), 1u);
  EXPECT_EQ(node.frames[0].slots, held);

  // A frame still waiting when the syncs stop stays unpublished.
  input.input(frameOf(slots(3, 20)));
  // The last sync came one second after kStart, and its time-out also includes the limit: four
  // seconds later the mode still holds, one microsecond more ends it. Ending it does not publish
  // the waiting frame 20, 21, 22, so the count stays at 1.
  clock.advance(4'000'000);
  manager.tick();
  EXPECT_TRUE(input.isSynchronous());
  clock.advance(1);
  manager.tick();
  EXPECT_FALSE(input.isSynchronous());
  EXPECT_EQ(node.frames.size(), 1u);

  const auto immediate = slots(2, 30);
  input.input(frameOf(immediate));
  ASSERT_EQ(node.frames.size(), 2u);
  EXPECT_EQ(node.frames[1].slots, immediate);
}

TEST_F(UniverseOwnerTest, ShortTimeOutsOfSacnInputs) {
  shortInput.setUniverseAddress({UniverseAddress::SacnInputKind, 1, 7});
  ASSERT_TRUE(manager.addOwner(&shortInput));
  RecordingNode sacnNode;
  manager.connectNode(&shortInput, &sacnNode);

  // Frame and sync arrive at the same moment, so both time-outs run out in the same tick and one
  // step of the clock tests the two.
  shortInput.input(frameOf(slots(1)));
  shortInput.sync();
  EXPECT_EQ(shortInput.syncStarted, 1);

  clock.set(kStart + 2'500'000);
  manager.tick();
  EXPECT_TRUE(sacnNode.timeouts.empty());
  EXPECT_TRUE(shortInput.isSynchronous());

  clock.set(kStart + 2'500'001);
  manager.tick();
  EXPECT_EQ(sacnNode.timeouts, std::vector<UniverseOwner*>{&shortInput});
  EXPECT_FALSE(shortInput.isSynchronous());
  EXPECT_EQ(shortInput.syncEnded, 1);
}

// Synchronous mode needs an input buffer to hold frames back; without one, sync() changes nothing.
TEST_F(UniverseOwnerTest, AnOwnerWithoutInputBufferIgnoresSync) {
  BufferedUniverseOwner plain({UniverseAddress::MergerKind, 0, 1});
  plain.sync();
  EXPECT_FALSE(plain.isSynchronous());
}

TEST_F(UniverseOwnerTest, NodesReceiveFramesInConnectionOrderUntilDisconnected) {
  RecordingNode second;
  EXPECT_TRUE(manager.connectNode(&input, &second));
  EXPECT_TRUE(manager.connectNode(&input, &node));  // already connected: no second copy

  input.input(frameOf(slots(1)));
  EXPECT_EQ(node.frames.size(), 1u);
  EXPECT_EQ(second.frames.size(), 1u);

  manager.disconnectNode(&input, &node);
  input.input(frameOf(slots(1)));
  EXPECT_EQ(node.frames.size(), 1u);
  EXPECT_EQ(second.frames.size(), 2u);
}

// A node that, at its first frame, connects `next` in its place.
class HandingOverNode : public RecordingNode {
 public:
  // Keeps references only: the manager, the owner and the next node must outlive this one.
  HandingOverNode(UniverseManager& manager, UniverseOwner& owner, UniverseGraphNode& next)
      : manager_(manager), owner_(owner), next_(next) {}
  // Changes the connections while the manager is still delivering this very frame. As the node
  // disconnects itself here, it is not called for the next frame and does the hand-over once.
  void onFrame(const UniverseFrame& frame) override {
    RecordingNode::onFrame(frame);
    manager_.connectNode(&owner_, &next_);
    manager_.disconnectNode(&owner_, this);
  }

 private:
  UniverseManager& manager_;
  UniverseOwner& owner_;
  UniverseGraphNode& next_;
};

// Five frames are sent. node gets all of them. late joins after the first and leaves before the
// fifth, which makes three. handing gets the third only, and successor, connected during the
// third, gets its first with the fourth.
TEST_F(UniverseOwnerTest, ConnectionsChangedWhileFramesFlowHoldFromTheNextFrame) {
  input.input(frameOf(slots(1)));
  RecordingNode late;
  manager.connectNode(&input, &late);
  input.input(frameOf(slots(1)));
  EXPECT_EQ(node.frames.size(), 2u);
  EXPECT_EQ(late.frames.size(), 1u);

  // Changed from inside a callback: the frame under way still reaches the nodes it started
  // with, the next one the new set.
  RecordingNode successor;
  HandingOverNode handing(manager, input, successor);
  manager.connectNode(&input, &handing);
  input.input(frameOf(slots(1)));
  input.input(frameOf(slots(1)));
  EXPECT_EQ(handing.frames.size(), 1u);
  EXPECT_EQ(successor.frames.size(), 1u);
  EXPECT_EQ(late.frames.size(), 3u);

  manager.disconnectNode(&input, &late);
  input.input(frameOf(slots(1)));
  EXPECT_EQ(late.frames.size(), 3u);
  EXPECT_EQ(node.frames.size(), 5u);
}

// Nested holds (every owner call takes the lock) give nothing back before the outermost one
// ends, also with another manager's lock taken in between.
TEST(UniverseRegistry, TheGraphLockIsHeldUntilTheOutermostHoldEnds) {
  CapturedLogLines log;  // two managers at once are logged
  // Created before manager, so that manager is the newest instance and the one a GraphLock without
  // an argument locks.
  UniverseManager other(UniverseManager::Clock{});
  UniverseManager manager(UniverseManager::Clock{});
  std::atomic<bool> released{false};
  std::atomic<bool> enteredAfterRelease{false};
  // Declared outside the block because it may be joined only after outer has ended: the reader
  // waits for the lock, and joining it under the hold would never return.
  std::thread reader;
  {
    UniverseManager::GraphLock outer;
    { UniverseManager::GraphLock inner; }
    {
      UniverseManager::GraphLock elsewhere(&other);
      UniverseManager::GraphLock again;
    }
    // The inner holds have ended by now and outer has not. The reader notes the value of released
    // at the moment it gets the lock, so entering too early stores false. released is set while
    // outer still holds, hence a reader that waited properly sees true.
    reader = std::thread([&] { manager.withLock([&] { enteredAfterRelease = released.load(); }); });
    // The reader is left time to get in wrongly.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    released = true;
  }
  reader.join();
  EXPECT_TRUE(enteredAfterRelease);
  // The other manager's lock was given back too.
  std::thread([&] { other.withLock([] {}); }).join();
}

TEST(UniverseMerger, HoldsTheFirstSourceUntilItTimesOut) {
  ManualClock clock(kStart);
  UniverseManager manager([&] { return clock.now(); });
  UniverseInput sourceA, sourceB;
  sourceA.setUniverseAddress({UniverseAddress::SacnInputKind, 1, 9});
  sourceB.setUniverseAddress({UniverseAddress::SacnInputKind, 2, 9});
  // The merger is not registered here, so tick() reaches it only through its sources, when one of
  // them is reported silent.
  UniverseMerger<2> merger({UniverseAddress::MergerKind, 0, 1});
  RecordingNode downstream;
  ASSERT_TRUE(manager.addOwner(&sourceA));
  ASSERT_TRUE(manager.addOwner(&sourceB));
  manager.connectNode(&sourceA, &merger);
  manager.connectNode(&sourceB, &merger);
  manager.connectNode(&merger, &downstream);

  const auto fromA = slots(2, 1), fromB = slots(2, 50);
  sourceA.input(frameOf(fromA));
  sourceB.input(frameOf(fromB));
  ASSERT_EQ(downstream.frames.size(), 1u);
  EXPECT_EQ(downstream.frames[0].slots, fromA);
  EXPECT_EQ(downstream.frames[0].source, &merger);

  // B keeps sending, A falls silent: the merger reports itself once, then holds B.
  clock.advance(3'000'000);
  // At the tick below A has been silent for 4.5 seconds and B for 1.5, so only A times out. The
  // time-out publishes nothing by itself; B's next frame is the first to go through, and A, coming
  // back later, has to wait.
  sourceB.input(frameOf(fromB));
  clock.advance(1'500'000);
  manager.tick();
  EXPECT_EQ(downstream.timeouts, std::vector<UniverseOwner*>{&merger});
  EXPECT_EQ(downstream.frames.size(), 1u);

  sourceB.input(frameOf(fromB));
  ASSERT_EQ(downstream.frames.size(), 2u);
  EXPECT_EQ(downstream.frames[1].slots, fromB);
  sourceA.input(frameOf(fromA));
  EXPECT_EQ(downstream.frames.size(), 2u);

  merger.onSourceTimedOut(nullptr);
  merger.onSourceTimedOut(&sourceA);  // not held: nothing to report
  EXPECT_EQ(downstream.timeouts.size(), 1u);
}

// What the merger publishes and presents (dmxData and the snapshot) through one source, two,
// and a held source that leaves and comes back: the merger presents its held source's buffer
// as it is, so these pin that it still shows exactly the frames it took in. A source that
// changes its buffer after the merger let it go, or a frame that is not its source's buffer,
// must not show through.
TEST(UniverseMerger, PresentsExactlyTheFramesOfTheSourceItHolds) {
  // The time-out steps call the merger directly instead of waiting for a tick. CutOffA disconnects
  // A and then feeds it, which changes A's buffer unseen by the merger.
  enum Action { SendA, SendB, TimeOutA, TimeOutB, RemoveA, Clear, CutOffA, ReconnectA, ForeignA };
  struct Step {
    Action action;
    std::vector<uint8_t> data;       // what A or B sends
    std::vector<uint8_t> published;  // the frame published downstream by this step; empty: none
    std::vector<uint8_t> presented;  // what the merger presents after it
  };
  // Lengths and value ranges differ, so the bytes tell which frame is showing: a1 is 1 to 4, b1 is
  // 100 to 102, stray is 200 to 204. The full-length a3 followed by the two slots of a2 shows that
  // the length shrinks again.
  const auto a1 = slots(4, 1), a2 = slots(2, 40), a3 = slots(512, 7), b1 = slots(3, 100),
             b2 = slots(6, 150), stray = slots(5, 200);
  const std::vector<uint8_t> none;
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  // The third case shows the idea: once A has timed out, a1 must stay visible although A's own
  // buffer now holds stray. b1 then replaces it, A's a2 is ignored while B is held, and a3 passes
  // after B has timed out.
  const Case cases[] = {
      {"one source, frames of several lengths",
       {{SendA, a1, a1, a1}, {SendA, a2, a2, a2}, {SendA, a3, a3, a3}, {SendA, a2, a2, a2}}},
      {"two sources: the first heard is held",
       {{SendA, a1, a1, a1}, {SendB, b1, none, a1}, {SendA, a2, a2, a2}, {SendB, b2, none, a2}}},
      {"the held source times out, the other takes over, the first comes back",
       {{SendA, a1, a1, a1},
        {TimeOutA, none, none, a1},
        {CutOffA, stray, none, a1},  // A's buffer changes while the merger does not hear it
        {SendB, b1, b1, b1},
        {ReconnectA, none, none, b1},
        {SendA, a2, none, b1},
        {TimeOutB, none, none, b1},
        {SendA, a3, a3, a3}}},
      {"the held source is removed, then heard again",
       {{SendA, a1, a1, a1},
        {RemoveA, none, none, a1},
        {CutOffA, stray, none, a1},
        {ReconnectA, none, none, a1},
        {SendA, a2, a2, a2}}},
      {"the sources are cleared while one is held",
       {{SendA, a3, a3, a3},
        {Clear, none, none, a3},
        {CutOffA, stray, none, a3},
        {SendB, b1, b1, b1}}},
      {"a frame that is not its source's buffer is copied",
       {{SendA, a1, a1, a1},
        {ForeignA, a2, a2, a2},
        {CutOffA, stray, none, a2},
        {ReconnectA, none, none, a2},
        {SendA, a3, a3, a3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a graph of its own, so nothing carries over. The sources are connected but
    // not registered and no tick runs, so only the steps themselves can report a time-out.
    ManualClock clock(kStart);
    UniverseManager manager([&] { return clock.now(); });
    UniverseInput sourceA, sourceB;
    sourceA.setUniverseAddress({UniverseAddress::SacnInputKind, 1, 9});
    sourceB.setUniverseAddress({UniverseAddress::SacnInputKind, 2, 9});
    UniverseMerger<2> merger({UniverseAddress::MergerKind, 0, 1});
    RecordingNode downstream;
    manager.connectNode(&sourceA, &merger);
    manager.connectNode(&sourceB, &merger);
    manager.connectNode(&merger, &downstream);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      const size_t before = downstream.frames.size();
      switch (step.action) {
        case SendA:
          sourceA.input(frameOf(step.data));
          break;
        case SendB:
          sourceB.input(frameOf(step.data));
          break;
        case TimeOutA:
          merger.onSourceTimedOut(&sourceA);
          break;
        case TimeOutB:
          merger.onSourceTimedOut(&sourceB);
          break;
        case RemoveA:
          merger.removeSource(sourceA.universeAddress());
          break;
        case Clear:
          merger.clearSources();
          break;
        case CutOffA:
          // Disconnecting has to come first, or the merger would take the stray frame as one from
          // A.
          manager.disconnectNode(&sourceA, &merger);
          sourceA.input(frameOf(step.data));
          break;
        case ReconnectA:
          manager.connectNode(&sourceA, &merger);
          break;
        case ForeignA:  // a frame in A's name from bytes that are not A's buffer
          // Goes past input(), so A's buffer keeps its old content while the frame names A as its
          // source. The merger must present these bytes and not A's buffer.
          manager.publishFrame({step.data.data(), step.data.size(), &sourceA});
          break;
      }
      if (step.published.empty()) {
        EXPECT_EQ(downstream.frames.size(), before);
      } else {
        // A fatal check, because back() below needs at least one frame; its failure ends the whole
        // test, not just this step.
        ASSERT_EQ(downstream.frames.size(), before + 1);
        EXPECT_EQ(downstream.frames.back().slots, step.published);
        EXPECT_EQ(downstream.frames.back().source, &merger);
      }
      // dmxData() hands out a pointer into a buffer that a source may refill, so the bytes are
      // copied while the graph lock is held. frameSnapshot() returns a copy of its own, is called
      // without the lock and must show the same slots.
      const std::vector<uint8_t> presented = manager.withLock([&] {
        const DmxData data = merger.dmxData();
        return std::vector<uint8_t>(data.data, data.data + data.length);
      });
      EXPECT_EQ(presented, step.presented);
      const SlotBuffer snapshot = merger.frameSnapshot();
      EXPECT_EQ(
          std::vector<uint8_t>(snapshot.data.begin(), snapshot.data.begin() + snapshot.length),
          step.presented);
      clock.advance(1000);
    }
  }
}

// Registered, the merger is ticked like every owner: its own data time-out runs out in the
// tick that reports its last source silent, and must not report it a second time.
TEST(UniverseMerger, ARegisteredMergerReportsItsTimeOutOnce) {
  ManualClock clock(kStart);
  UniverseManager manager([&] { return clock.now(); });
  UniverseInput source;
  source.setUniverseAddress({UniverseAddress::SacnInputKind, 1, 9});
  UniverseMerger<2> merger({UniverseAddress::MergerKind, 0, 1});
  RecordingNode downstream;
  ASSERT_TRUE(manager.addOwner(&source));
  ASSERT_TRUE(manager.addOwner(&merger));
  manager.connectNode(&source, &merger);
  manager.connectNode(&merger, &downstream);

  source.input(frameOf(slots(2)));
  // The source and the merger last saw data at the same time, so one tick finds both past their
  // limit of four seconds. Only a new frame arms the report again, which gives the second one at
  // the end.
  clock.advance(4'000'001);
  manager.tick();
  EXPECT_EQ(downstream.timeouts, std::vector<UniverseOwner*>{&merger});
  EXPECT_TRUE(merger.isTimedOut());
  clock.advance(10'000'000);
  manager.tick();
  EXPECT_EQ(downstream.timeouts.size(), 1u);

  source.input(frameOf(slots(2)));
  EXPECT_FALSE(merger.isTimedOut());
  clock.advance(4'000'001);
  manager.tick();
  EXPECT_EQ(downstream.timeouts.size(), 2u);
}

// Owners and nodes destroyed without removeOwner or disconnectNode: nothing the graph can
// reach is left behind, and an object built in the same storage starts unconnected.
TEST(UniverseRegistry, ADestroyedOwnerLeavesNoRegistrationOrConnection) {
  ManualClock clock(kStart);
  UniverseManager manager([&] { return clock.now(); });
  RecordingNode node;
  // An optional builds each new object in the same storage, so the second owner has the address of
  // the first. Had a connection been kept under that pointer, the new owner would inherit it and
  // node would receive its frame.
  std::optional<UniverseInput> owner;
  owner.emplace();
  owner->setUniverseAddress(artNet(1));
  ASSERT_TRUE(manager.addOwner(&*owner));
  manager.connectNode(&*owner, &node);
  UniverseInput* const storage = &*owner;

  // An unregistered owner that carries the same address takes no registration with it.
  {
    UniverseInput stranger;
    stranger.setUniverseAddress(artNet(1));
  }
  EXPECT_EQ(manager.findOwner(artNet(1)), storage);

  owner.reset();
  EXPECT_EQ(manager.findOwner(artNet(1)), nullptr);
  // Past the time-out, a tick would call into the destroyed owner if its registration were still
  // there.
  clock.advance(10'000'000);
  manager.tick();

  owner.emplace();
  ASSERT_EQ(&*owner, storage);
  owner->setUniverseAddress(artNet(2));
  ASSERT_TRUE(manager.addOwner(&*owner));
  owner->input(frameOf(slots(1)));
  EXPECT_TRUE(node.frames.empty());

  // A registered merger is an owner and a node at once.
  auto merger =
      std::make_unique<UniverseMerger<2>>(UniverseAddress{UniverseAddress::MergerKind, 0, 1});
  ASSERT_TRUE(manager.addOwner(merger.get()));
  manager.connectNode(&*owner, merger.get());
  manager.connectNode(merger.get(), &node);
  // Destroying the merger has to undo both roles: the next input would call it as a node, and the
  // tick after that would visit it as an owner.
  merger.reset();
  owner->input(frameOf(slots(1)));
  manager.tick();
  EXPECT_EQ(manager.findOwner({UniverseAddress::MergerKind, 0, 1}), nullptr);
  EXPECT_TRUE(node.frames.empty());
}

TEST(UniverseRegistry, ADestroyedNodeIsNoLongerCalled) {
  ManualClock clock(kStart);
  UniverseManager manager([&] { return clock.now(); });
  UniverseInput input;
  input.setUniverseAddress(artNet(1));
  ASSERT_TRUE(manager.addOwner(&input));

  auto tap = std::make_unique<RecordingNode>();
  manager.connectNode(&input, tap.get());
  input.input(frameOf(slots(1)));
  tap.reset();
  // A frame and then a time-out report are sent after tap is gone, one for each callback that a
  // left-over connection would call.
  input.input(frameOf(slots(1)));
  clock.advance(10'000'000);
  manager.tick();

  std::optional<RecordingNode> reused;
  reused.emplace();
  RecordingNode* const storage = &*reused;
  manager.connectNode(&input, storage);
  reused.reset();
  reused.emplace();
  ASSERT_EQ(&*reused, storage);
  input.input(frameOf(slots(1)));
  EXPECT_TRUE(reused->frames.empty());
}

TEST(UniverseRegistry, RefusesATakenAddressAndAFullTable) {
  CapturedLogLines log;
  ManualClock clock(kStart);
  UniverseManager manager([&] { return clock.now(); }, CapacityRule::Enforced);
  UniverseInput inputs[11];
  for (uint16_t i = 0; i < 11; ++i) inputs[i].setUniverseAddress(artNet(i + 1));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(manager.addOwner(&inputs[i])) << i;

  // The table already holds ten owners at this point, yet the log names the taken address: that
  // check comes before the one for a free place. The addresses are logged as one number plus the
  // universe, 167772161 for 1 and 167772171 for 11.
  UniverseInput duplicate;
  duplicate.setUniverseAddress(artNet(1));
  EXPECT_FALSE(manager.addOwner(&duplicate));
  EXPECT_EQ(manager.findOwner(artNet(1)), &inputs[0]);

  EXPECT_FALSE(manager.addOwner(&inputs[10]));
  EXPECT_EQ(manager.findOwner(artNet(11)), nullptr);

  EXPECT_EQ(log.messagesOf("UniverseManager::addOwner"),
            (std::vector<std::string>{
                "UniverseManager: Tried to add universe owner with already existing "
                "address167772161(1)",
                "UniverseManager: universe owner table is full, could not add address "
                "167772171(11)"}));
}

TEST(UniverseRegistry, RemoveAndMoveWorkOnAddresses) {
  CapturedLogLines log;
  ManualClock clock(kStart);
  UniverseManager manager([&] { return clock.now(); });
  UniverseInput registered, stranger;
  registered.setUniverseAddress(artNet(1));
  stranger.setUniverseAddress(artNet(1));
  ASSERT_TRUE(manager.addOwner(&registered));

  // Moving an owner that is not registered only changes its address, even when another
  // owner holds the address it carries.
  EXPECT_TRUE(manager.moveOwner(&stranger, artNet(2)));
  EXPECT_EQ(stranger.universeAddress(), artNet(2));
  EXPECT_EQ(manager.findOwner(artNet(1)), &registered);
  EXPECT_EQ(manager.findOwner(artNet(2)), nullptr);

  // Finds the owner by its old address, changes the address and registers it under the new one.
  // With no owner at the old address, as for 7 below, the call logs its one line and changes
  // nothing.
  manager.changeInputUniverse(artNet(1), artNet(5));
  EXPECT_EQ(manager.findOwner(artNet(1)), nullptr);
  EXPECT_EQ(manager.findOwner(artNet(5)), &registered);
  EXPECT_EQ(registered.universeAddress(), artNet(5));

  log.take();
  manager.changeInputUniverse(artNet(7), artNet(8));
  EXPECT_EQ(log.messagesOf("UniverseManager::changeInputUniverse"),
            std::vector<std::string>{"changeInputUniverse: OLD=167772167 NEW=167772168"});
  EXPECT_EQ(log.records().size(), 1u);

  // Removal goes by address: it also takes an owner other than the one passed.
  stranger.setUniverseAddress(artNet(5));
  EXPECT_TRUE(manager.removeOwner(&stranger));
  EXPECT_EQ(manager.findOwner(artNet(5)), nullptr);
  EXPECT_FALSE(manager.removeOwner(&stranger));

  // A move whose new address is taken leaves the owner unregistered and says so.
  ASSERT_TRUE(manager.addOwner(&registered));
  UniverseInput other;
  other.setUniverseAddress(artNet(9));
  ASSERT_TRUE(manager.addOwner(&other));
  // The owner is taken out under its old address before the new one turns out to be taken, so
  // afterwards it is found under neither.
  EXPECT_FALSE(manager.moveOwner(&registered, artNet(9)));
  EXPECT_EQ(manager.findOwner(artNet(9)), &other);
  EXPECT_EQ(manager.findOwner(artNet(5)), nullptr);
}

class FixedClock : public OVSystemTimeInterface {
 public:
  int64_t nowMicros() const override { return kStart; }
};

TEST(UniverseRegistry, OwnersReadTheProcessClockGivenToTheManager) {
  FixedClock clock;
  UniverseManager manager(&clock);
  // Never registered, yet it stamps its frame with the clock given to the manager.
  UniverseInput input;
  const uint8_t slot = 1;
  input.input({&slot, 1, nullptr});
  EXPECT_EQ(input.lastFrameTime(), kStart);
}

TEST(UniverseRegistry, TheNewestManagerIsTheInstance) {
  CapturedLogLines log;
  // Holds only if the managers of earlier tests are gone, so a test must not leave one alive.
  EXPECT_FALSE(UniverseManager::hasInstance());
  auto first = std::make_unique<UniverseManager>(UniverseManager::Clock{});
  EXPECT_EQ(UniverseManager::instance(), first.get());
  {
    UniverseManager second(UniverseManager::Clock{});
    EXPECT_EQ(UniverseManager::instance(), &second);
    const auto errors = log.messagesOf("UniverseManager::UniverseManager");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(
        errors[0].starts_with("Created at least two instances of UniverseManager. Outside "
                              "of tests, this should never happen."));
    // Destroying an older manager must not clear the instance, which by now is second. Once second
    // ends as well, none is left.
    first.reset();
    EXPECT_EQ(UniverseManager::instance(), &second);
  }
  EXPECT_FALSE(UniverseManager::hasInstance());
}

}  // namespace
