/*
 * Follows DMX universes on behalf of WebSocket sessions. A tap per universe passes frames to
 * onTapFrame(), which updates the stored slots, timing figures and history queue under
 * universeMutex_; a worker thread turns these records into JSON documents in runPass().
 * subscribe() attaches a tap and adds a record, and the worker drops a record once it has no
 * subscribers and is not in watched_. Tap host, broadcaster and history store are called with
 * universeMutex_ released, so records and batches are first moved to local lists.
 */
#include "DmxUniverseMonitor.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <map>
#include <nlohmann/json.hpp>
#include <numeric>
#include <set>

#include "IDmxLiveDevices.h"
#include "IObservedUniverseRegistry.h"
#include "IUniverseTapHost.h"
#include "IWsBroadcaster.h"
#include "IWsSubscriptionStore.h"
#include "InventoryText.h"
#include "OVLogSession.h"
#include "OVLogging.h"
#include "SacnPacket.h"
#include "StringFunctions.h"
#include "TimeText.h"

using Json = nlohmann::ordered_json;

namespace {

constexpr int64_t NanosPerMs = 1'000'000;
constexpr int64_t FramerateWindowNanos = 2'000'000'000;
constexpr int ObservedWindowSeconds = 20;
constexpr uint16_t ArtNetMaxPortAddress = 0x7FFF;
// Bounds the memory of the framerate window. Two seconds at 44 frames per second need about 88
// entries, so the cap only takes effect at more than about 2000 frames per second or when the
// worker falls behind.
constexpr size_t MaxWindowEntries = 4096;

// One protocol a topic may name: its word, its inclusive universe range, and an address template
// into which parseUniverseTopic() puts the universe number.
struct ProtocolWord {
  std::string_view word;
  uint16_t minUniverse;
  uint16_t maxUniverse;
  UniverseAddress address;
};

// The two signet rows share an address kind and differ only in the second address field, which
// keeps their taps apart although their universe numbers overlap.
constexpr ProtocolWord ProtocolWords[] = {
    {"artnet", 0, ArtNetMaxPortAddress, {UniverseAddress::ArtNetInputKind, 0, 0}},
    {"sacn", sacn::MIN_UNIVERSE, sacn::MAX_UNIVERSE, {UniverseAddress::SacnInputKind, 0, 0}},
    {"signet", 1, 63999, {UniverseAddress::SignetInputKind, 0, 0}},
    {"signet-preview", 1, 63999, {UniverseAddress::SignetInputKind, 1, 0}},
};

// Art-Net is the fallback, so callers pass one of the words of ProtocolWords.
std::string labelOf(const std::string& protocol, uint16_t universe) {
  const std::string number = std::to_string(universe);
  if (protocol == "sacn") return "sACN " + number;
  if (protocol == "signet") return "SigNet " + number;
  if (protocol == "signet-preview") return "Sig-Net Preview " + number;
  return "Art-Net " + number;
}

std::string sourceName(const std::string& kind) {
  if (kind == "graph") return "Graph";
  if (kind == "monitor") return "Viewer";
  if (kind == "debug") return "Debug";
  if (kind == "observed") return "Observed";
  if (kind == "discovery") return "Discovery";
  return kind;
}

// The protocol word of a device port's protocol text; empty for protocols without a row.
std::string normaliseProtocol(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative char values,
  // which bytes above 0x7F can be.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  if (text == "artnet") return text;
  if (text == "sacn" || text == "e1.31" || text == "e131") return "sacn";
  if (text == "signet" || text == "sig-net" || text == "sig_net") return "signet";
  return {};
}

}  // namespace

// The slots of one universe in the order they last changed: a list threaded through
// per-slot links, so that moving a slot to the back and taking the front cost no search.
// Outside the anonymous namespace: the monitor's universe record holds one.
class DmxSlotQueue {
 public:
  // The links start as None because 0 is a valid slot number.
  DmxSlotQueue() {
    next_.fill(None);
    previous_.fill(None);
  }
  bool empty() const { return head_ == None; }
  // Call only when the queue is not empty: None would come out as 65535.
  uint16_t front() const { return uint16_t(head_); }
  // Unlinks a slot in constant time by joining its neighbours, or by moving head_ or tail_ where
  // it has none. With 5, 9, 12 queued, remove(9) sets next_[5] to 12 and previous_[12] to 5.
  void remove(size_t slot) {
    // An unqueued slot has None on both sides, just like a slot that is alone in the list. Without
    // this test, removing it would reset head_ and tail_ and lose the whole queue.
    if (!queued_.test(slot)) return;
    const int16_t before = previous_[slot], after = next_[slot];
    (before == None ? head_ : next_[size_t(before)]) = after;
    (after == None ? tail_ : previous_[size_t(after)]) = before;
    next_[slot] = previous_[slot] = None;
    queued_.reset(slot);
  }
  void pushBack(size_t slot) {
    // Unlinking first keeps a slot in the list at most once, so queueing it again moves it to the
    // back.
    remove(slot);
    previous_[slot] = tail_;
    (tail_ == None ? head_ : next_[size_t(tail_)]) = int16_t(slot);
    tail_ = int16_t(slot);
    queued_.set(slot);
  }

 private:
  static constexpr int16_t None = -1;
  std::array<int16_t, DmxUniverseSlots> next_;
  std::array<int16_t, DmxUniverseSlots> previous_;
  std::bitset<DmxUniverseSlots> queued_;
  int16_t head_ = None;
  int16_t tail_ = None;
};

namespace {

// What the device snapshot, the observed traffic and the monitor know about one universe, merged
// by buildOverviewEnvelope().
struct OverviewRow {
  std::string protocol;
  uint16_t universe = 0;
  std::set<std::string> kinds;
  std::vector<std::string> nodeIds;
  std::vector<IPv4> sourceAddresses;    // the senders heard on the network, oldest first
  std::vector<ObservedSender> senders;  // what each of them said of itself, same order
  // Raised to "live" by observed traffic; a monitored universe then overrides it with its own
  // "live" or "stale".
  std::string signalState = "unmonitored";
  int64_t length = 0;
};

}  // namespace

// Connects the universe graph to the monitor: it passes frames and timeouts on with itself as the
// key. It is owned by its MonitoredUniverse and has to be detached from the tap host before that
// record is destroyed.
class DmxUniverseMonitor::UniverseTap : public UniverseGraphNode {
 public:
  UniverseTap(DmxUniverseMonitor& monitor, std::string topic)
      : monitor_(monitor), topic_(std::move(topic)) {}
  void onFrame(const UniverseFrame& frame) override { monitor_.onTapFrame(*this, frame); }
  void onSourceTimedOut(UniverseOwner* owner) override {
    (void)owner;
    monitor_.onTapTimedOut(*this);
  }
  const std::string& topic() const { return topic_; }
  // The record while it is in the monitor's table (under the universe lock), so that a
  // frame finds it without hashing the topic.
  MonitoredUniverse* monitored = nullptr;

 private:
  DmxUniverseMonitor& monitor_;
  std::string topic_;
};

// Everything kept for one monitored universe. Once the record is in universes_, its fields are
// read and written under universeMutex_; `attached` is the exception, being settled before the
// record is inserted.
struct DmxUniverseMonitor::MonitoredUniverse {
  std::string topic;
  UniverseTopic parsed;
  std::unique_ptr<UniverseTap> tap;
  std::array<uint8_t, DmxUniverseSlots> frame{};
  uint16_t length = 0;
  bool stale = false;
  // Set by frames and timeouts, cleared when a document is built, so an idle universe is not
  // published again.
  bool changed = false;
  bool attached = false;
  // Lets the first document go out even if no frame has arrived yet.
  bool documentSent = false;
  int64_t lastDocumentAt = 0;

  uint64_t packetCount = 0;
  int64_t lastFrameAt = 0;
  int64_t lastFrameWallTicks = 0;
  // The interval sum, minimum, maximum and count cover the record's whole life; only `window` is
  // limited to recent frames.
  int64_t intervalSumMicros = 0;
  int64_t intervalMinMicros = 0;
  int64_t intervalMaxMicros = 0;
  uint64_t intervalCount = 0;
  std::deque<std::pair<int64_t, int64_t>> window;  // (arrival, interval in microseconds)
  // Monotonic time of each slot's last change. `pending` is ordered by these times.
  std::array<int64_t, DmxUniverseSlots> slotChangedAt{};
  std::bitset<DmxUniverseSlots> slotRecorded;
  // The slots changed and not recorded yet, oldest change first, so that a frame looks at
  // the slots that are due and no others.
  DmxSlotQueue pending;
};

DmxUniverseMonitor::DmxUniverseMonitor(Collaborators collaborators, Options options, Clocks clocks)
    : collaborators_(collaborators), options_(options), clocks_(std::move(clocks)) {}

DmxUniverseMonitor::~DmxUniverseMonitor() { stop(); }

// Used for intervals, debounce and publishing periods, which must not jump when the system clock
// is set.
int64_t DmxUniverseMonitor::monotonicNow() const {
  return clocks_.monotonic ? clocks_.monotonic() : monotonicNanos();
}

// Ticks of 100 ns: dividing by 10,000 gives the milliseconds used in documents and history
// samples.
int64_t DmxUniverseMonitor::wallTicksNow() const {
  if (clocks_.wallTicks) return clocks_.wallTicks();
  return wallTicks(std::chrono::system_clock::now());
}

void DmxUniverseMonitor::start() {
  // The exchange makes a second start() do nothing. Assigning to worker_ while its thread is still
  // joinable would terminate the program.
  if (running_.exchange(true)) return;
  worker_ = std::thread(&DmxUniverseMonitor::runLoop, this);
}

// Ends the worker first, so no pass runs while the table is emptied. A second call finds no
// joinable thread and no records.
void DmxUniverseMonitor::stop() {
  {
    // running_ changes under wakeMutex_ so that the worker cannot test its wait condition, miss
    // the change and then sleep through the notification.
    std::lock_guard lock(wakeMutex_);
    running_.store(false);
    ++wakeCount_;
  }
  wakeCondition_.notify_all();
  if (worker_.joinable()) worker_.join();
  std::vector<std::unique_ptr<MonitoredUniverse>> removed;
  {
    std::lock_guard lock(universeMutex_);
    for (auto& [topic, universe] : universes_) {
      // From here on, a frame still arriving through this tap finds no record and is ignored.
      universe->tap->monitored = nullptr;
      removed.push_back(std::move(universe));
    }
    universes_.clear();
  }
  // Detaching happens with universeMutex_ released, because a tap callback in progress may be
  // waiting for that mutex. The records, and with them the taps, live until this function returns.
  for (auto& universe : removed) {
    if (universe->attached && collaborators_.taps != nullptr)
      collaborators_.taps->removeUniverseTap(universe->parsed.address, universe->tap.get());
  }
}

// Counts rather than sets a flag, so a wake during a pass still shows as a difference from the
// count runLoop() read before it.
void DmxUniverseMonitor::wake() {
  {
    std::lock_guard lock(wakeMutex_);
    ++wakeCount_;
  }
  wakeCondition_.notify_all();
}

bool DmxUniverseMonitor::isOverviewTopic(std::string_view topic) { return topic == OverviewTopic; }

// Tests the prefix only; parseUniverseTopic() decides whether the rest names a universe.
bool DmxUniverseMonitor::isUniverseTopic(std::string_view topic) {
  return topic.starts_with(UniverseTopicPrefix);
}

// Accepts the prefix, a protocol word, a slash and one to five decimal digits within that
// protocol's range. "artnet/32767" after the prefix is valid; "artnet/32768" passes the 16-bit
// check but fails the table's maximum.
std::optional<DmxUniverseMonitor::UniverseTopic> DmxUniverseMonitor::parseUniverseTopic(
    std::string_view topic) {
  if (!isUniverseTopic(topic)) return std::nullopt;
  const std::string_view rest = topic.substr(UniverseTopicPrefix.size());
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view word = rest.substr(0, slash);
  const std::string_view digits = rest.substr(slash + 1);
  // Five digits reach at most 99999, so `value` cannot overflow before it is compared with 65535.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + uint32_t(c - '0');
  }
  if (value > 65535) return std::nullopt;
  for (const ProtocolWord& protocol : ProtocolWords) {
    if (protocol.word != word) continue;
    if (value < protocol.minUniverse || value > protocol.maxUniverse) return std::nullopt;
    UniverseAddress address = protocol.address;
    address.universe = uint16_t(value);
    return UniverseTopic{std::string(word), uint16_t(value), address};
  }
  return std::nullopt;
}

// Checks the limits under the lock, attaches a tap without it, then takes it again to insert the
// record. Two calls for the same topic can both get as far as attaching, so the insertion decides
// which record stays.
DmxUniverseMonitor::SubscriptionResult DmxUniverseMonitor::subscribe(const std::string& topic,
                                                                     const std::string& sessionId) {
  static const SubscriptionResult badSubscription{false, "BAD_SUBSCRIPTION",
                                                  "Invalid DMX universe subscription"};
  static const SubscriptionResult capacityLimit{false, "CAPACITY_LIMIT",
                                                "DMX universe monitor subscription limit reached"};
  static const SubscriptionResult attachFailed{false, "ATTACH_FAILED",
                                               "Unable to subscribe to requested DMX universe"};
  const std::optional<UniverseTopic> parsed = parseUniverseTopic(topic);
  if (!parsed) return badSubscription;
  {
    std::lock_guard lock(universeMutex_);
    // An empty session ID, as watchUniverses() passes, or a limit of 0 turns off the per-session
    // limit. The total capacity still applies.
    const bool limited = !sessionId.empty() && options_.sessionLimit != 0;
    size_t held = 0;
    if (limited && collaborators_.subscriptions != nullptr) {
      for (const auto& [monitoredTopic, universe] : universes_) {
        // The subscription store is asked while universeMutex_ is held, here and in runPass(), so
        // any lock it takes comes after that mutex.
        const std::vector<std::string> sessions =
            collaborators_.subscriptions->subscribers(monitoredTopic);
        if (std::find(sessions.begin(), sessions.end(), sessionId) != sessions.end()) ++held;
      }
    }
    // An existing topic may already be counted in `held`, a new one is not, hence > here and >=
    // below. With a limit of 4 and 4 held, an existing topic is accepted and a new one refused.
    if (universes_.contains(topic)) {
      if (limited && held > options_.sessionLimit) return capacityLimit;
      return {};
    }
    if (limited && held >= options_.sessionLimit) return capacityLimit;
    if (universes_.size() >= options_.universeCapacity) return capacityLimit;
  }

  auto universe = std::make_unique<MonitoredUniverse>();
  universe->topic = topic;
  universe->parsed = *parsed;
  // The tap's `monitored` is still null, so frames delivered between attaching and insertion are
  // dropped.
  universe->tap = std::make_unique<UniverseTap>(*this, topic);
  if (collaborators_.taps == nullptr ||
      !collaborators_.taps->addUniverseTap(parsed->address, universe->tap.get()))
    return attachFailed;
  universe->attached = true;

  std::unique_ptr<MonitoredUniverse> duplicate;
  {
    std::lock_guard lock(universeMutex_);
    auto [it, inserted] = universes_.try_emplace(topic, nullptr);
    if (inserted) {
      // Set before the move, which hands over ownership but leaves the record at the same address.
      universe->tap->monitored = universe.get();
      it->second = std::move(universe);
    } else {
      // Another subscribe of the same topic got there first.
      duplicate = std::move(universe);
    }
  }
  // The losing tap is detached while `duplicate` still owns it, and outside the lock.
  if (duplicate) collaborators_.taps->removeUniverseTap(parsed->address, duplicate->tap.get());
  // Lets the worker send the first document without waiting out its period.
  wake();
  return {};
}

// Replaces the set of universes that stay monitored without subscribers. Repeated topics collapse
// in the set, and malformed ones are dropped without counting as refused.
void DmxUniverseMonitor::watchUniverses(const std::vector<std::string>& topics) {
  std::set<std::string> wanted;
  for (const std::string& topic : topics) {
    if (parseUniverseTopic(topic)) wanted.insert(topic);
  }
  {
    // Stored before subscribing: a pass running in between would otherwise drop the new records,
    // which have no subscribers.
    std::lock_guard lock(universeMutex_);
    watched_ = wanted;
  }
  size_t refused = 0;
  for (const std::string& topic : wanted) {
    if (!subscribe(topic, {}).ok) ++refused;
  }
  if (refused > 0) {
    OVLOG(3)
        .metadata("refused", int64_t(refused))
        .metadata("capacity", int64_t(options_.universeCapacity))
        .message("Not every universe of the open Rig can be monitored");
  }
  wake();  // universes no longer watched and without subscribers go at the next pass
}

// A bare number does not tell the protocol, so it gives a topic for each range it fits: 5 gives
// artnet/5 and sacn/5, while 40000 is beyond Art-Net's 32767 and gives only the sACN topic.
std::vector<std::string> DmxUniverseMonitor::rigUniverseTopics(const std::vector<int>& universes) {
  std::vector<std::string> topics;
  for (int universe : universes) {
    const std::string number = std::to_string(universe);
    if (universe >= 0 && universe <= ArtNetMaxPortAddress)
      topics.push_back(std::string(UniverseTopicPrefix) + "artnet/" + number);
    if (universe >= sacn::MIN_UNIVERSE && universe <= sacn::MAX_UNIVERSE)
      topics.push_back(std::string(UniverseTopicPrefix) + "sacn/" + number);
  }
  return topics;
}

// Call with universeMutex_ held. The result is null before the record is inserted and after it is
// removed.
DmxUniverseMonitor::MonitoredUniverse* DmxUniverseMonitor::findLocked(const UniverseTap& tap) {
  return tap.monitored;
}

// Entries are appended in arrival order, so trimming from the front removes the oldest. After more
// than two seconds of silence the window is empty and the framerate becomes null.
void DmxUniverseMonitor::pruneWindow(MonitoredUniverse& universe, int64_t now) {
  while (!universe.window.empty() && (now - universe.window.front().first > FramerateWindowNanos ||
                                      universe.window.size() > MaxWindowEntries))
    universe.window.pop_front();
}

void DmxUniverseMonitor::onTapFrame(const UniverseTap& tap, const UniverseFrame& frame) {
  // Both clocks are read before locking, so waiting for the mutex does not distort the arrival
  // time.
  const int64_t now = monotonicNow();
  const int64_t wall = wallTicksNow();
  std::lock_guard lock(universeMutex_);
  MonitoredUniverse* universe = findLocked(tap);
  if (universe == nullptr) return;
  const bool firstFrame = universe->packetCount == 0;
  if (!firstFrame) {
    const int64_t interval = (now - universe->lastFrameAt) / 1000;
    // Intervals under a microsecond, and negative ones from callers that got the lock out of
    // order, are left out. The window therefore holds only positive values, and the framerate
    // never divides by zero.
    if (interval > 0) {
      universe->intervalSumMicros += interval;
      if (universe->intervalCount == 0) {
        universe->intervalMinMicros = interval;
        universe->intervalMaxMicros = interval;
      } else {
        universe->intervalMinMicros = std::min(universe->intervalMinMicros, interval);
        universe->intervalMaxMicros = std::max(universe->intervalMaxMicros, interval);
      }
      ++universe->intervalCount;
      universe->window.emplace_back(now, interval);
      // Pairs older than the window go in the worker's pass, before anything reads them.
      if (universe->window.size() > MaxWindowEntries) universe->window.pop_front();
    }
  }
  universe->lastFrameAt = now;
  universe->lastFrameWallTicks = wall;
  ++universe->packetCount;

  // A frame without data counts as length 0 and clears all stored slots.
  const size_t length = frame.data != nullptr ? std::min(frame.length, DmxUniverseSlots) : 0;
  if (collaborators_.history == nullptr) {
    storeChangedSlots(universe->frame, frame.data, length, nullptr);
  } else {
    std::array<uint16_t, DmxUniverseSlots> changed;
    size_t changedCount = storeChangedSlots(universe->frame, frame.data, length, changed.data());
    // The stored frame starts as zeros, so slots that are zero in the first frame would not show
    // as changed. Listing them all gives each slot a first history sample.
    if (firstFrame) {
      changedCount = DmxUniverseSlots;
      std::iota(changed.begin(), changed.end(), uint16_t(0));
    }
    recordHistoryLocked(*universe, std::span(changed.data(), changedCount), now, wall);
  }
  universe->length = uint16_t(length);
  universe->stale = false;
  // Set even when no slot differs, because the packet count and timing in the document have moved
  // on.
  universe->changed = true;
}

// Brings the stored frame to the new one, whose slots beyond `length` read as zero. A show's
// frames mostly change a few slots, or none: blocks of 64 slots are compared first, then the
// groups of eight of a block that differs, and a group is written only when it differs. With
// `changed`, lists the slots that changed; returns how many.
size_t DmxUniverseMonitor::storeChangedSlots(std::array<uint8_t, DmxUniverseSlots>& stored,
                                             const uint8_t* data, size_t length,
                                             uint16_t* changed) {
  constexpr size_t Group = sizeof(uint64_t);
  constexpr size_t Block = 8 * Group;
  // Keeps the last group inside the stored frame, since the loops advance in whole blocks and
  // groups.
  static_assert(DmxUniverseSlots % Block == 0);
  size_t count = 0;
  // One group: `next` holds its new slots.
  auto update = [&](size_t at, const uint8_t* next) {
    uint8_t* before = stored.data() + at;
    if (std::memcmp(next, before, Group) == 0) return;
    if (changed != nullptr) {
      // Slots are visited in ascending order. `changed` needs room for DmxUniverseSlots entries,
      // because every slot may differ.
      for (size_t i = 0; i < Group; ++i) {
        if (next[i] != before[i]) changed[count++] = uint16_t(at + i);
      }
    }
    std::memcpy(before, next, Group);
  };
  size_t at = 0;
  // Only blocks the frame fills completely are compared here. For length 100, `whole` is 64: slots
  // 0 to 63 are one block, and the second loop starts at slot 64.
  for (const size_t whole = length - length % Block; at < whole; at += Block) {
    // The XORs of the eight groups are ORed together, so the result is zero only if all 64 slots
    // match. memcpy reads the words because `data` may not be aligned for uint64_t.
    uint64_t difference = 0;
    for (size_t i = 0; i < Block; i += Group) {
      uint64_t next, before;
      std::memcpy(&next, data + at + i, Group);
      std::memcpy(&before, stored.data() + at + i, Group);
      difference |= next ^ before;
    }
    if (difference == 0) continue;
    for (size_t i = 0; i < Block; i += Group) update(at + i, data + at + i);
  }
  // The block the frame ends in, and the zeros after it.
  for (; at < DmxUniverseSlots; at += Group) {
    // Starts as zeros and takes only slots below `length`: for length 100, the group at 96 copies
    // four slots and keeps four zeros. With length 0, `data` is never read and may be null.
    uint8_t next[Group] = {};
    for (size_t i = 0; i < Group && at + i < length; ++i) next[i] = data[at + i];
    update(at, next);
  }
  return count;
}

// A slot is recorded once its value has stood for the debounce time, with the first frame
// that comes after that time. Only the slots the frame changed are looked at one by one, and
// only the queue's due front otherwise.
void DmxUniverseMonitor::recordHistoryLocked(MonitoredUniverse& universe,
                                             std::span<const uint16_t> changed, int64_t now,
                                             int64_t wall) {
  // A changed slot starts its debounce again; it is not recorded with its new value now.
  for (const uint16_t slot : changed) universe.pending.remove(slot);
  // The changed slots had to leave the queue before this point: universe.frame already holds the
  // new values, so a due slot would be recorded with the wrong one.
  const int64_t debounce = options_.historyDebounceMs * NanosPerMs;
  HistoryBatch batch;
  while (!universe.pending.empty()) {
    const uint16_t slot = universe.pending.front();
    // The queue is ordered by change time, so the first slot not yet due ends the search. With a
    // debounce of 100 ms, a slot changed at 0 ms and steady in frames at 40, 80 and 120 ms is
    // recorded at 120 ms.
    if (now - universe.slotChangedAt[slot] < debounce) break;
    universe.pending.remove(slot);
    // The sample carries the wall time of the frame that records it, not of the change.
    batch.samples.push_back({universe.parsed.protocol, universe.parsed.universe, int32_t(slot),
                             wall / 10'000, universe.frame[slot]});
    universe.slotRecorded.set(slot);
  }
  // Queued after the due slots are taken, with `now` as change time, which keeps the queue in
  // order. Even with a debounce of 0, a change is recorded by the next frame at the earliest.
  for (const uint16_t slot : changed) {
    universe.slotChangedAt[slot] = now;
    universe.slotRecorded.reset(slot);
    universe.pending.pushBack(slot);
  }
  if (!batch.samples.empty()) {
    // The rig is noted now, so a batch written later still belongs to the rig that was active when
    // its frame came.
    batch.rigId = clocks_.activeRigId ? clocks_.activeRigId()
                                      : OVLogging::LogSession::instance().activeRigId();
    // Written by the worker: the store is not written from inside the universe graph.
    pendingHistory_.push_back(std::move(batch));
  }
}

// The last slots and length are kept and published as stale; the next frame clears the mark.
void DmxUniverseMonitor::onTapTimedOut(const UniverseTap& tap) {
  std::lock_guard lock(universeMutex_);
  MonitoredUniverse* universe = findLocked(tap);
  if (universe == nullptr) return;
  universe->stale = true;
  universe->changed = true;
}

// Reads the record without locking, so the caller holds universeMutex_, and has pruned the window
// so that the framerate is current.
std::string DmxUniverseMonitor::buildUniverseDocument(const MonitoredUniverse& universe) {
  // Stays null until the first packet. After a single packet the count and time are known, but
  // there is no interval yet.
  Json stats = nullptr;
  if (universe.packetCount > 0) {
    stats = Json::object();
    stats["packetCount"] = universe.packetCount;
    stats["receivedAtMs"] = universe.lastFrameWallTicks / 10'000;
    if (universe.intervalCount > 0) {
      stats["minIntervalMs"] = double(universe.intervalMinMicros) / 1000.0;
      stats["maxIntervalMs"] = double(universe.intervalMaxMicros) / 1000.0;
      stats["meanIntervalMs"] =
          double(universe.intervalSumMicros) / double(universe.intervalCount) / 1000.0;
    } else {
      stats["minIntervalMs"] = nullptr;
      stats["maxIntervalMs"] = nullptr;
      stats["meanIntervalMs"] = nullptr;
    }
    if (!universe.window.empty()) {
      // The framerate is the inverse of the mean interval: four intervals totalling 100,000
      // microseconds average 25 ms, which gives 40 frames per second.
      double sum = 0;
      for (const auto& [arrival, interval] : universe.window) sum += double(interval);
      const double meanMs = sum / double(universe.window.size()) / 1000.0;
      stats["framerate"] = 1000.0 / meanMs;
    } else {
      stats["framerate"] = nullptr;
    }
  }
  // The array has every slot of the universe, however short the last frame was; "length" tells how
  // many it carried.
  Json slots = Json::array();
  for (uint8_t value : universe.frame) slots.push_back(value);
  Json document = {{"id", ""},
                   {"type", "event"},
                   {"op", universe.topic},
                   {"payload",
                    {{"protocol", universe.parsed.protocol},
                     {"universeId", universe.parsed.universe},
                     {"length", universe.length},
                     {"stale", universe.stale},
                     {"slots", std::move(slots)},
                     {"stats", std::move(stats)}}}};
  return document.dump();
}

std::string DmxUniverseMonitor::overview() { return buildOverviewEnvelope(monotonicNow()); }

// Merges three sources in a fixed order: device ports, observed traffic, then monitored universes,
// whose state and length win. It locks universeMutex_ itself, so the caller must not hold it.
std::string DmxUniverseMonitor::buildOverviewEnvelope(int64_t nowNanos) {
  std::map<std::string, OverviewRow> rows;
  auto rowOf = [&rows](const std::string& protocol, uint16_t universe) -> OverviewRow& {
    // The key sorts as text, so the rows come out with "artnet:10" before "artnet:2".
    auto [it, inserted] = rows.try_emplace(protocol + ":" + std::to_string(universe));
    if (inserted) {
      it->second.protocol = protocol;
      it->second.universe = universe;
    }
    return it->second;
  };

  if (collaborators_.live != nullptr) {
    // A failing snapshot costs only the rest of its own rows; the overview is still built from the
    // other sources.
    try {
      if (std::shared_ptr<const NetworkLiveData> live = collaborators_.live->getLiveData()) {
        for (const NetworkLiveDevice& device : live->devices) {
          for (const NetworkLivePort& port : device.ports) {
            if (!port.universe) continue;
            const std::string protocol = normaliseProtocol(port.protocol);
            // The range is checked before the number is narrowed to 16 bits, which would turn
            // 65536 into universe 0.
            if (protocol.empty() || *port.universe < 0 || *port.universe > 65535) continue;
            OverviewRow& row = rowOf(protocol, uint16_t(*port.universe));
            row.kinds.insert("graph");
            // A device with several ports on the same universe is listed once.
            if (std::find(row.nodeIds.begin(), row.nodeIds.end(), device.id) == row.nodeIds.end())
              row.nodeIds.push_back(device.id);
          }
        }
      }
    } catch (const std::exception& error) {
      OVLOG(3)
          .error(error.what())
          .message("Failed to build live DMX overview from network snapshot");
    }
  }

  if (collaborators_.observed != nullptr) {
    const ObservedUniverseSnapshot observed =
        collaborators_.observed->snapshot(ObservedWindowSeconds, ObservedSnapshotDetail::Senders);
    auto addObserved = [&](const std::vector<ObservedUniverse>& list, const std::string& protocol) {
      for (const ObservedUniverse& entry : list) {
        if (protocol == "artnet" && entry.universe == ArtNetMaxPortAddress) continue;
        OverviewRow& row = rowOf(protocol, entry.universe);
        row.kinds.insert("observed");
        if (row.signalState == "unmonitored") row.signalState = "live";
        row.length = std::max<int64_t>(row.length, entry.slotCount);
        // Both lists come from the same entry, so a sender can be matched to its address by index
        // below.
        row.sourceAddresses = entry.sources;
        row.senders = entry.senders;
      }
    };
    addObserved(observed.artNet, "artnet");
    addObserved(observed.sacn, "sacn");
    addObserved(observed.signet, "signet");
    addObserved(observed.signetPreview, "signet-preview");
  }

  {
    std::lock_guard lock(universeMutex_);
    for (const auto& [topic, universe] : universes_) {
      OverviewRow& row = rowOf(universe->parsed.protocol, universe->parsed.universe);
      row.kinds.insert("monitor");
      row.signalState = universe->stale ? "stale" : "live";
      row.length = universe->length;
    }
  }

  Json universes = Json::array();
  int64_t live = 0, stale = 0, unmonitored = 0, autoDetected = 0, artnet = 0, sacnRows = 0,
          signet = 0;
  for (const auto& [key, row] : rows) {
    std::string summary;
    // The set is sorted by kind, not by display name: graph, monitor and observed give "Graph,
    // Viewer, Observed".
    for (const std::string& kind : row.kinds) {
      if (!summary.empty()) summary += ", ";
      summary += sourceName(kind);
    }
    // Being monitored does not count as detected, so a universe known only through a subscription
    // stays false.
    const bool isAutoDetected = row.kinds.contains("graph") || row.kinds.contains("observed") ||
                                row.kinds.contains("discovery");
    const size_t nodeCount = row.nodeIds.size();
    const size_t rdmCount = 0;
    // "sourcePriorities", "sourceNames" and "sourceAgesMs" run parallel to "sourceAddresses":
    // each sender's last priority (sACN: the packet's; Sig-Net: the highest of its slot
    // priorities) and its sACN source name, null where its protocol carries none, and how
    // long ago it was last heard (null when unknown). A sender stays listed while the
    // universe is heard at all, so its age tells a stopped console from a live one. A name is
    // made valid UTF-8 here; the registry keeps the bytes as sent.
    Json addresses = Json::array();
    Json priorities = Json::array();
    Json names = Json::array();
    Json ages = Json::array();
    for (size_t i = 0; i < row.sourceAddresses.size(); ++i) {
      addresses.push_back(StringFunctions::ipv4ToString(row.sourceAddresses[i]));
      // Addresses beyond the end of `senders` get null in all three parallel lists, which keeps
      // the lists the same length.
      const ObservedSender* sender = i < row.senders.size() ? &row.senders[i] : nullptr;
      if (sender != nullptr && sender->priority)
        priorities.push_back(*sender->priority);
      else
        priorities.push_back(nullptr);
      const std::optional<std::string_view> name = sender ? sender->nameText() : std::nullopt;
      // The repair is needed because dump() throws on strings that are not valid UTF-8.
      if (name)
        names.push_back(validUtf8(*name));
      else
        names.push_back(nullptr);
      if (sender != nullptr)
        ages.push_back(sender->ageMs);
      else
        ages.push_back(nullptr);
    }
    universes.push_back(
        {{"protocol", row.protocol},
         {"universeId", row.universe},
         {"label", labelOf(row.protocol, row.universe)},
         {"sources", row.kinds},
         {"sourceSummary", summary},
         {"summary", std::to_string(nodeCount) + (nodeCount == 1 ? " Gateway, " : " Gateways, ") +
                         std::to_string(rdmCount) +
                         (rdmCount == 1 ? " RDM Device" : " RDM Devices")},
         {"nodeCount", nodeCount},
         {"rdmCount", rdmCount},
         {"nodeIds", row.nodeIds},
         {"rdmIds", Json::array()},
         {"signalState", row.signalState},
         {"length", row.length},
         {"isAutoDetected", isAutoDetected},
         {"isDebug", false},
         {"sourceAddresses", std::move(addresses)},
         {"sourcePriorities", std::move(priorities)},
         {"sourceNames", std::move(names)},
         {"sourceAgesMs", std::move(ages)}});
    // Each comparison adds 0 or 1. A row has exactly one of the three states, so these three
    // totals add up to the number of rows.
    live += row.signalState == "live";
    stale += row.signalState == "stale";
    unmonitored += row.signalState == "unmonitored";
    autoDetected += isAutoDetected;
    artnet += row.protocol == "artnet";
    sacnRows += row.protocol == "sacn";
    signet += row.protocol == "signet" || row.protocol == "signet-preview";
  }
  Json document = {{"id", ""},
                   {"type", "event"},
                   {"op", OverviewTopic},
                   {"payload",
                    {{"totals",
                      {{"total", rows.size()},
                       {"live", live},
                       {"stale", stale},
                       {"unmonitored", unmonitored},
                       {"autoDetected", autoDetected},
                       {"debug", 0},
                       {"artnet", artnet},
                       {"sacn", sacnRows},
                       {"signet", signet}}},
                     {"universes", std::move(universes)},
                     {"generatedAtMs", nowNanos / NanosPerMs}}}};
  return document.dump();
}

// Collects documents, dropped records and history under the lock, then does the outside calls
// without it. The overview fields are used here without a lock, so passes must not overlap.
void DmxUniverseMonitor::runPass() {
  struct Outgoing {
    std::string text;
    std::vector<std::string> sessions;
  };
  const int64_t now = monotonicNow();
  std::vector<Outgoing> outgoing;
  std::vector<std::unique_ptr<MonitoredUniverse>> removed;
  std::vector<HistoryBatch> history;
  {
    std::lock_guard lock(universeMutex_);
    // No step in the loop header: each branch advances `it` itself or takes the iterator erase()
    // returns.
    for (auto it = universes_.begin(); it != universes_.end();) {
      MonitoredUniverse& universe = *it->second;
      std::vector<std::string> sessions = collaborators_.subscriptions != nullptr
                                              ? collaborators_.subscriptions->subscribers(it->first)
                                              : std::vector<std::string>{};
      if (sessions.empty()) {
        // A watched universe without subscribers keeps collecting history and statistics but gets
        // no document.
        if (watched_.contains(it->first)) {
          pruneWindow(universe, now);
          ++it;
          continue;
        }
        // Cut off before the record leaves the table, so a late frame cannot reach a record that
        // is about to be destroyed.
        universe.tap->monitored = nullptr;
        removed.push_back(std::move(it->second));
        it = universes_.erase(it);
        continue;
      }
      pruneWindow(universe, now);
      // The first document goes out at once. Later changes are gathered: with an interval of 100
      // ms, a change 30 ms after the last document waits for the first pass at or after 100 ms.
      if (!universe.documentSent ||
          (universe.changed &&
           now - universe.lastDocumentAt >= options_.universePublishIntervalMs * NanosPerMs)) {
        outgoing.push_back({buildUniverseDocument(universe), std::move(sessions)});
        universe.documentSent = true;
        universe.lastDocumentAt = now;
        universe.changed = false;
      }
      ++it;
    }
    // Taking the batches by swap keeps the lock short and leaves an empty list for the next
    // frames.
    history.swap(pendingHistory_);
  }

  if (collaborators_.subscriptions != nullptr) {
    std::vector<std::string> sessions =
        collaborators_.subscriptions->subscribers(std::string(OverviewTopic));
    // overviewBuilt_ makes the first overview independent of the interval, which has no earlier
    // build to count from.
    if (!sessions.empty() &&
        (!overviewBuilt_ || now - lastOverviewAt_ >= options_.overviewIntervalMs * NanosPerMs)) {
      std::string text = buildOverviewEnvelope(now);
      if (text != lastOverviewText_) {
        lastOverviewText_ = text;
        outgoing.push_back({std::move(text), std::move(sessions)});
      }
      overviewBuilt_ = true;
      lastOverviewAt_ = now;
    }
  }

  for (auto& universe : removed) {
    if (universe->attached && collaborators_.taps != nullptr)
      collaborators_.taps->removeUniverseTap(universe->parsed.address, universe->tap.get());
  }
  // The records own their taps, so they are destroyed only after detaching.
  removed.clear();

  if (collaborators_.broadcaster != nullptr) {
    for (const Outgoing& document : outgoing)
      collaborators_.broadcaster->broadcast(document.text, document.sessions);
  }
  if (collaborators_.history != nullptr) {
    for (const HistoryBatch& batch : history) {
      // Caught per batch, so one failed write does not hold back the rest. The failed batch is not
      // tried again.
      try {
        collaborators_.history->insertMany(batch.rigId, batch.samples);
      } catch (const std::exception& error) {
        OVLOG(3).error(error.what()).message("Failed to record DMX universe history");
      }
    }
  }
}

void DmxUniverseMonitor::runLoop() {
  while (running_.load()) {
    uint64_t seen;
    {
      std::lock_guard lock(wakeMutex_);
      // Read before the pass: if `seen` is 7 and a subscribe during the pass raises the count to
      // 8, the wait below returns at once and another pass runs.
      seen = wakeCount_;
    }
    runPass();
    std::unique_lock lock(wakeMutex_);
    // Without a wake, the timeout starts the next pass, which is how throttled changes and the
    // periodic overview get sent.
    wakeCondition_.wait_for(lock, std::chrono::milliseconds(options_.workerPeriodMs),
                            [&] { return wakeCount_ != seen || !running_.load(); });
  }
}

// Counts records in the table, including watched universes that have no subscriber.
size_t DmxUniverseMonitor::monitoredCount() const {
  std::lock_guard lock(universeMutex_);
  return universes_.size();
}
