#include "SacnCidIndexAllocator.h"

#include <algorithm>

bool SacnCidIndexAllocator::isGiven(uint8_t index) const {
  return std::any_of(indices_.begin(), indices_.end(),
                     [index](const auto& entry) { return entry.second == index; });
}

uint8_t SacnCidIndexAllocator::indexFor(const AcnCid& cid) {
  if (const uint8_t* index = indices_.findValue(cid)) return *index;
  if (indices_.size() >= decltype(indices_)::capacity) return Refused;
  uint8_t index = next_;
  for (int tried = FirstIndex; tried <= LastIndex && isGiven(index); ++tried)
    index = index >= LastIndex ? FirstIndex : uint8_t(index + 1);
  if (isGiven(index) || !indices_.add(cid, index)) return Refused;
  next_ = index;
  return index;
}

void SacnCidIndexAllocator::erase(const AcnCid& cid) { indices_.removeKey(cid); }

void SacnCidIndexAllocator::clear() {
  indices_.clear();
  next_ = FirstIndex;
}
