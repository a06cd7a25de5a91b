#include "PollKeyTable.h"

size_t PollKeyHash::operator()(const PollKey& key) const noexcept {
  uint64_t hash = 0xcbf29ce484222325ull;
  auto mix = [&hash](uint8_t byte) {
    hash ^= byte;
    hash *= 0x100000001b3ull;
  };
  mix(uint8_t(key.pid));
  mix(uint8_t(key.pid >> 8));
  if (key.index) {
    for (int shift = 0; shift < 32; shift += 8) mix(uint8_t(*key.index >> shift));
  }
  return size_t(hash);
}

size_t PollKeyTable::slotOf(const PollKey& key) const {
  const size_t mask = slots_.size() - 1;
  for (size_t slot = PollKeyHash()(key) & mask;; slot = (slot + 1) & mask) {
    const int32_t position = slots_[slot];
    if (position == kEmpty || entries_[size_t(position)].key == key) return slot;
  }
}

size_t PollKeyTable::find(const PollKey& key) const {
  if (slots_.empty()) return npos;
  const int32_t position = slots_[slotOf(key)];
  return position == kEmpty ? npos : size_t(position);
}

size_t PollKeyTable::findOrInsert(const PollKey& key) {
  // At most half full, so every probe ends at a free slot.
  if ((entries_.size() + 1) * 2 > slots_.size()) grow();
  const size_t slot = slotOf(key);
  if (slots_[slot] != kEmpty) return size_t(slots_[slot]);
  slots_[slot] = int32_t(entries_.size());
  entries_.push_back(Entry{key, {}});
  states_.emplace_back();
  return entries_.size() - 1;
}

void PollKeyTable::grow() {
  slots_.assign(slots_.empty() ? 64 : slots_.size() * 2, kEmpty);
  for (size_t position = 0; position < entries_.size(); ++position)
    slots_[slotOf(entries_[position].key)] = int32_t(position);
}
