#pragma once

// Ordered multimaps whose size a protocol bounds. Every table declares its bound in its
// type; insertions go through add(), which asks the full test first, so callers always
// handle a refused insert even where the table never refuses.

#include <cstddef>
#include <map>
#include <utility>

// Whether a table's full test compares its size with the declared capacity.
enum class CapacityRule {
  Declared,  // the capacity is documentation: the full test never refuses
  Enforced,  // the full test refuses once the table holds its capacity
};

template <class K, class V>
class StaticMultimapInterface : public std::multimap<K, V> {
 public:
  using std::multimap<K, V>::multimap;
  StaticMultimapInterface() = default;
  StaticMultimapInterface(const StaticMultimapInterface&) = default;
  StaticMultimapInterface(StaticMultimapInterface&&) noexcept = default;
  StaticMultimapInterface& operator=(const StaticMultimapInterface&) = default;
  StaticMultimapInterface& operator=(StaticMultimapInterface&&) noexcept = default;
  virtual ~StaticMultimapInterface() = default;

  virtual bool isFull() const = 0;
};

template <class K, class V, size_t N>
class StaticMultimap : public StaticMultimapInterface<K, V> {
 public:
  static constexpr size_t capacity = N;

  explicit StaticMultimap(CapacityRule rule = CapacityRule::Declared) : rule_(rule) {}

  CapacityRule capacityRule() const { return rule_; }

  bool isFull() const override { return rule_ == CapacityRule::Enforced && this->size() >= N; }

  // Inserts after every entry with an equal key; false, unchanged, when the table is full.
  template <class Key, class Value>
  bool add(Key&& key, Value&& value) {
    if (isFull()) return false;
    this->emplace(std::forward<Key>(key), std::forward<Value>(value));
    return true;
  }

  // The value of the first entry with the key (multimap::find may pick any of them).
  V* findValue(const K& key) {
    auto it = this->lower_bound(key);
    return it == this->end() || this->key_comp()(key, it->first) ? nullptr : &it->second;
  }
  const V* findValue(const K& key) const {
    auto it = this->lower_bound(key);
    return it == this->end() || this->key_comp()(key, it->first) ? nullptr : &it->second;
  }

  bool containsKey(const K& key) const { return this->find(key) != this->end(); }

  // Removes the first entry with the key whose value equals `value`.
  bool removePair(const K& key, const V& value) {
    auto [first, last] = this->equal_range(key);
    for (auto it = first; it != last; ++it) {
      if (it->second == value) {
        this->erase(it);
        return true;
      }
    }
    return false;
  }

  size_t removeKey(const K& key) { return this->erase(key); }

 private:
  CapacityRule rule_;
};

// A table whose protocol forbids growing past N (an Art-Net node's eight bind indexes).
template <class K, class V, size_t N>
class BoundedStaticMultimap : public StaticMultimap<K, V, N> {
 public:
  BoundedStaticMultimap() : StaticMultimap<K, V, N>(CapacityRule::Enforced) {}
};
