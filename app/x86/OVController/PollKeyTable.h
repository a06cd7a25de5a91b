#pragma once

// The entry and state tables of one RDM field poller, keyed by PollKey: one open-addressing
// index hashed with FNV-1a over two dense arrays (configurations with their keys, and states)
// in the order the keys came. Keys are never removed, so the index needs no tombstones and a
// walk over the entries reads contiguous memory, which keeps the per-tick pass of hundreds of
// pollers short.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// One entry of the tables: a PID and the index its request carries (personality, sensor,
// interface id or slot offset), or none.
struct PollKey {
  uint16_t pid = 0;
  std::optional<uint32_t> index;

  friend bool operator==(const PollKey&, const PollKey&) = default;
};

// 64-bit FNV-1a over the PID's two bytes and, when present, the index's four bytes, least
// significant byte first.
struct PollKeyHash {
  size_t operator()(const PollKey& key) const noexcept;
};

struct PollEntryConfig {
  int64_t intervalS = 0;
  bool dynamic = false;  // false: read once
  uint8_t priority = 1;  // 0 discovery, 1 normal
  std::optional<uint32_t> index;
};

enum class PollEntryStatus : uint8_t {
  New = 0,
  Waiting = 1,  // sent, or delayed by ACK_TIMER
  Answered = 2,
  TimedOut = 3,
  Finished = 4,  // never polled again
};

struct PollEntryState {
  PollEntryStatus status = PollEntryStatus::New;
  uint16_t attempts = 0;  // sends since the last answer
  uint8_t failures = 0;   // consecutive time-outs of a dynamic entry
  bool givenUp = false;
  int64_t lastSent = 0;
  int64_t lastAnswer = 0;
  int64_t nextDue = 0;  // 0: due at once
  // This PID timed out over that transport (static entries).
  bool artFailed = false;
  bool llrpFailed = false;
  bool signetFailed = false;
};

class PollKeyTable {
 public:
  static constexpr size_t npos = SIZE_MAX;

  struct Entry {
    PollKey key;
    PollEntryConfig config;
  };

  size_t size() const { return entries_.size(); }
  // The key's position, or npos.
  size_t find(const PollKey& key) const;
  // The key's position; a new key gets a zeroed state.
  size_t findOrInsert(const PollKey& key);

  Entry& entry(size_t position) { return entries_[position]; }
  const Entry& entry(size_t position) const { return entries_[position]; }
  PollEntryState& state(size_t position) { return states_[position]; }
  const PollEntryState& state(size_t position) const { return states_[position]; }
  std::span<Entry> entries() { return entries_; }
  std::span<const Entry> entries() const { return entries_; }
  std::span<const PollEntryState> states() const { return states_; }

 private:
  static constexpr int32_t kEmpty = -1;
  void grow();
  size_t slotOf(const PollKey& key) const;

  std::vector<Entry> entries_;
  std::vector<PollEntryState> states_;
  std::vector<int32_t> slots_;  // positions, a power of two of them; kEmpty when free
};
